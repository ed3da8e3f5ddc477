// Molecule input: the MDL SD-file reader and its record counters, the element
// table with the valence and charge normalisation applied to every molecule
// read, and the canonical molecular formula. The record itself is in MolRec.h;
// the message texts of the reader's codes are in control/Settings.
#ifndef ORVANE_READSDF_H
#define ORVANE_READSDF_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/ErrorCodes.h"
#include "molecule/MolRec.h"

enum {
  kLineLen = 128,          // line buffer: the first 127 characters of a line are kept
  kMaxLineChars = 65536,   // longest line a record may hold (line end excluded)
  kElementCount = 108      // element numbers 0 (no element) to 107
};

// ---- Element table -------------------------------------------------------

// Symbols by element number: 0 is a single blank (matches nothing read from a
// file), 1 to 94 the chemical elements, 95 to 107 query symbols.
extern const char gElementNr[kElementCount][3];
// Default valence by element number.
extern const int16_t gAtomValence[kElementCount];

// Element number (1 to 107) of the first entry whose symbol equals sym
// exactly (case-sensitive); 0 when none does.
int16_t GetElementNr(const char *sym);
// Symbol of an element number; the empty text outside 0 to 107.
const char *GetElementStr(int16_t nr);
// Sets atom->valence to the default of its element. False, nothing set, when
// the element is not within 1 to 107.
bool GetElementValence(MolAtom *atom);
// Charge of an SD atom-block charge code (1..7 -> +3..-3, 4 and any other 0).
int16_t ChargeToLib(int16_t code);

// ---- Normalisation and checks (atom indices 0-based) ----------------------

// Bond-order sum of atom `index`: aromatic 1.5, stereo single 1, other types
// their value; truncated towards zero.
int GetBondVal(const MolRec *mol, int16_t index);
// True when atom `index` has a double bond to an oxygen atom.
bool IsNO(const MolRec *mol, int16_t index);
// Turns every N(+)-O(-) pair into a neutral N=O double bond; both atoms get
// their default valences back (a file's valence field described the charges).
void NeutralizeNO(MolRec *mol);
// Turns an N(+)-N(-) pair, as azides, diazo compounds and aminimides are
// drawn, into its uncharged form: a terminal N(-) gets a triple bond, an
// inner one a bond order more; the N(+) becomes a pentavalent nitrogen
// without hydrogens, like an N-oxide nitrogen. Each N(+) neutralises at most
// one N(-); single and double bonds only. Runs after NeutralizeNO.
void NeutralizeNN(MolRec *mol);
// Adjusts the valences of N-oxides, P, S, As, Se and I to their bonds; returns
// the number of hydrogen atoms of the record.
int16_t ModValences(MolRec *mol);
// True when an atom of the element with that charge can have the valence:
// for the checked main-group elements one of its valences (C 4; N, P, As 3
// or 5; S, Se 2, 4 or 6; Cl, Br, I 1, 3, 5 or 7; ...) or, for a charged atom,
// one of them moved by the size of the charge; for the other elements any
// valence from 0 to 14. The reader honours a valence field only then.
bool IsAllowedValence(int16_t element, int16_t charge, int16_t valence);
// kErrValenceTooHigh for the first checked atom whose bonds exceed its
// valence; kOk otherwise. Charges are not taken into account.
ErrCode CheckValences(const MolRec *mol);
// Removes the h hydrogen atoms and their bonds, remembering on each remaining
// atom how many it carried (hField; left alone in single-entry mode). Returns
// kOk, kErrMemory, kErrAtomBlock (no atom left), kErrBondBlock (negative bond
// count) or kErrPruneProtons (a hydrogen without a bond). The record is left
// unchanged on failure. A bridging hydrogen removes two bonds; the bond count
// then counts only the bonds kept.
ErrCode PruneProtons(MolRec *mol, int16_t h);
// kErrMultipleFragments when not every atom is reached from the first bond;
// kErrMemory; kOk. A record without bonds counts as one fragment.
ErrCode CheckFragments(const MolRec *mol);

// ---- Molecular formula ----------------------------------------------------

// Canonical formula from the connection table into mol->formula: C, H, the
// other elements in ASCII order of their symbols, then the net charge. False
// when a bond type is not 1 to 6, an element is outside the table, or the
// formula does not fit the field (formula then empty).
bool GetMolForm(MolRec *mol);
// Rewrites a given formula text (kFormulaLen bytes, at most 20 characters
// examined) in canonical form. 0 on success; 2 for an unknown element symbol;
// 3 when the canonical form does not fit kFormulaLen bytes (text unchanged
// in both cases). Never 1: no memory is needed.
int8_t SortMolForm(char *formula);
// Writes the elements 2 to 107 with a nonzero count, in ASCII order of their
// symbols, each followed by its count when above 1, over out (cap bytes) and
// clears their counts and the carbon count. False when out was too small (it
// then holds a cut, terminated text).
bool BuildAlphabetic(uint16_t counts[kElementCount], char *out, size_t cap);

// ---- SD-file reading -------------------------------------------------------

// Reads the next record of the SD file into mol and normalises and checks it
// as the flags ask. *isotopes receives the number of isotope-labelled centres
// (saturating at 255). Returns kOk or one of the reader's codes below 20; on
// failure mol keeps what was read (in particular name and formula). Whatever
// the result, mol->atoms/bonds hold exactly nAtoms/nBonds entries that were
// read, and every bond names atoms 1 to nAtoms: a block that fails announces
// only its entries read before the failure (counts 0 and no array when none).
// Arrays mol already holds are released first.
// A record is the text up to and including the next "$$$$" line, or up to the
// end of the file; every call takes exactly one record, whatever its result,
// and leaves the file at the start of the next, so the n-th call gives the
// n-th record the counters count. The counts line is the record's fourth
// line; kErrDamagedRecord when it is not one, when a second molecule (a
// second END line or a V2000 counts line) comes before the "$$$$", or when a
// line is longer than kMaxLineChars. A record the file cuts short gives
// kErrEofEndOfMolecule (kErrAtomBlock or kErrBondBlock when cut inside those
// blocks) and is a record like any other. kErrEofBeginOfMolecule: no record
// is left, only blank lines or nothing; the only code that is not a record.
// The value of the gPrefs.keyword data item goes to mol->logKow; one that is
// no finite number leaves kEmptyValue there and sets mol->logKowRefused.
ErrCode ReadSDF(FILE *f, MolRec *mol, uint8_t *isotopes, bool pruneH, bool checkValences,
                bool checkFragments, bool rejectCharged, bool makeFormula, bool dtAsHydrogen);

// Number of records from the current position to the end, as ReadSDF returns
// them: the "$$$$" lines, and one more for a last record without it that
// holds anything but blank lines. Rewinds the file.
int32_t CountSDF(FILE *f);
// The same, stopping as soon as the count reaches max; rewinds the file.
int32_t CountLotSDF(FILE *f, int16_t max);
// Rewinds, counts all records and the records holding a data item whose key
// equals gPrefs.keyword (*kowCount); rewinds the file.
int32_t CountKowSDF(FILE *f, int32_t *kowCount);

// Empties line (kLineLen bytes) and reads one line of at most 127 characters
// into it, line end kept; a longer line arrives in pieces. (The reader itself
// reads whole lines and keeps their first 127 characters.)
void Readln(char *line, FILE *f);
// Copies src up to its first CR, LF or NUL, at most n-1 characters, into dst
// (n bytes) and terminates it. True when the whole line fitted.
bool TerminateStr(char *dst, const char *src, size_t n);
// The text between the first '<' and the next '>' within the first n
// characters of the line goes to dst (n bytes); empty when there is none.
void ExtractKeyWord(char *dst, const char *src, size_t n);
// Skips to the start of the next record (past its "$$$$" line, or to the end
// of the file), still taking name and formula data items into mol (may be
// null) on the way. Does nothing at end of file.
void JumpToNextEntry(FILE *f, MolRec *mol);

#endif
