// Molecule input: the MDL SD-file reader and its record counters. It applies
// the element table (Elements.h), the normalisation (Normalise.h) and the
// formula (Formula.h) to every molecule it reads; this header includes them
// for its callers. The record itself is in MolRec.h; the messages of the
// reader's codes are in base/Messages.
#ifndef ORVANE_READSDF_H
#define ORVANE_READSDF_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/ErrorCodes.h"
#include "molecule/Elements.h"
#include "molecule/Formula.h"
#include "molecule/MolRec.h"
#include "molecule/Normalise.h"

enum {
  kLineLen = 128,          // line buffer: the first 127 characters of a line are kept
  kMaxLineChars = 65536    // longest line a record may hold (line end excluded)
};

// ---- SD-file reading -------------------------------------------------------

// What the caller's run decides about every record: the data item whose
// value is the measurement, and the hydrogen counts of single-entry mode.
struct SdfReadOptions {
  const char *keyword = "";         // key of the data item that holds the measured value
  bool keepHydrogenCounts = false;  // single-entry mode: hydrogen removal leaves hField alone
};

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
// The value of the options.keyword data item goes to mol->logKow; one that is
// no finite number leaves kEmptyValue there and sets mol->logKowRefused.
ErrCode ReadSDF(FILE *f, MolRec *mol, uint8_t *isotopes, bool pruneH, bool checkValences,
                bool checkFragments, bool rejectCharged, bool makeFormula, bool dtAsHydrogen,
                const SdfReadOptions &options = SdfReadOptions());

// What ReadSDF does to a record once its blocks are read, for a record that
// another reader filled as ReadSDF would have: every atom with its symbol,
// element, the valence of its valence field (else its element's), charge and
// hField; every bond with its type; name and formula as read. The valence
// fields the atom cannot have are dropped, then the record is normalised and
// checked as the flags ask, with the same codes.
ErrCode NormaliseReadRecord(MolRec *mol, bool pruneH, bool checkValences, bool checkFragments,
                            bool rejectCharged, bool makeFormula, const SdfReadOptions &options);

// Number of records from the current position to the end, as ReadSDF returns
// them: the "$$$$" lines, and one more for a last record without it that
// holds anything but blank lines. Rewinds the file.
int32_t CountSDF(FILE *f);
// The same, stopping as soon as the count reaches max; rewinds the file.
int32_t CountLotSDF(FILE *f, int16_t max);
// Rewinds, counts all records and the records holding a data item whose key
// equals `keyword` (*kowCount); rewinds the file.
int32_t CountKowSDF(FILE *f, int32_t *kowCount, const char *keyword);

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
