// Record sources: the molecule files a run may be given (SD files, SMILES
// lists, CSV and TSV tables, each plain or gzip-compressed), read serially as
// raw records with their entry numbers. Turning a raw record into a molecule
// record is in ConvertRecord.h; nothing here parses chemistry.
#ifndef ORVANE_INPUT_RECORDSOURCE_H
#define ORVANE_INPUT_RECORDSOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/ErrorCodes.h"

enum InputFormat : int8_t {
  kFormatAuto = 0,  // from the file name: .sdf .sd .mol, .smi .smiles, .csv, .tsv, each maybe + .gz
  kFormatSDF,
  kFormatSmi,
  kFormatCsv,
  kFormatTsv
};

enum { kColumnNameLen = 64, kSourceMsgLen = 512 };

// How a file is read. Column names are matched without regard to case and to
// blanks around the header cell; an empty name takes the default.
struct SourceOptions {
  InputFormat format = kFormatAuto;
  char smilesColumn[kColumnNameLen] = "";  // default: the first column named "smiles"
  char nameColumn[kColumnNameLen] = "";    // default: the first named "name" or "id"; none: empty names
  char valueColumn[kColumnNameLen] = "";   // default: "LOGKOW"; a missing column means no values
  // Asked while a read waits for bytes (a FIFO, a pipe, a device) and at
  // every refill of the buffer: true ends the source there (SourceStopped).
  // Called on the reading thread; null: never stopped.
  bool (*stopRequested)() = nullptr;
};

// kRecordMol: a molecule of the chemistry toolkit in its binary form (a
// pickle, as the Python module is given RDKit molecules), never read from a
// file.
enum RecordKind : int8_t { kRecordSD = 0, kRecordSmiles = 1, kRecordMol = 2 };

// One record as read, before any chemistry. Reused from call to call: the
// strings keep their storage.
struct RawRecord {
  RecordKind kind = kRecordSD;
  int32_t entry = 0;    // from 1, counting the records (SD) or the non-blank rows (tables)
  ErrCode status = kOk; // kOk, or why the row itself could not be read (kErrReadSmiles,
                        // kErrEofEndOfMolecule for an SD record of a damaged .gz, kErrMemory)
  std::string text;     // SD: the record's lines, "$$$$" line included; tables: the SMILES;
                        // kRecordMol: the molecule's pickle
  std::string name;     // tables: the name cell or the rest of the .smi line; kRecordMol: its name
  std::string value;    // tables: the value cell as written (maybe empty); kRecordMol: the line
                        // of its measured value's data item, empty when it has none
};

struct RecordSource;

// Format that the name of path asks for (kFormatAuto when none fits).
InputFormat FormatFromName(const char *path);

// True when path names something that is not a regular file but can be read
// as a stream of bytes (a FIFO, a character device, a socket): it is read
// once, as it comes, and cannot be looked at before the run reads it.
bool IsStreamPath(const char *path);

// Opens path (a logical path: backslashes are separators, as everywhere in
// the runs) for reading (zlib: plain and gzip-compressed files alike, never
// unpacked to disk) and, for a table, reads its header. Returns the source,
// owned by the caller (FreeRecordSource), or null with *err set and a line
// for people in msg (cap bytes): kErrOpenStructure (unreadable file, a
// directory, a regular file named .gz that is not gzip-compressed, or a
// format that neither the options nor the name give), kErrReadSmiles (a table
// without its SMILES column, or without a header), kErrMemory.
RecordSource *OpenRecordSource(const char *path, const SourceOptions &options, ErrCode *err, char *msg,
                               size_t cap);
void FreeRecordSource(RecordSource *src);

struct RecordSourceDeleter {
  void operator()(RecordSource *s) const { FreeRecordSource(s); }
};
typedef std::unique_ptr<RecordSource, RecordSourceDeleter> RecordSourcePtr;

// The format the source reads (never kFormatAuto).
InputFormat SourceFormat(const RecordSource *src);
// True when the records are SMILES (and so carry no coordinates).
bool SourceIsSmiles(const RecordSource *src);
// True once the source met a damaged stream (a cut-short or corrupt .gz): the
// record read at the damage carries an error status, and the source ends there.
bool SourceDamaged(const RecordSource *src);
// True once options.stopRequested ended the source: the records given
// before are whole, but the input was not read to its end.
bool SourceStopped(const RecordSource *src);

// Reads up to n records into out[0..n-1], in file order, serially. Returns how
// many were filled: fewer than n only at the end of the file, 0 after it. A
// row that cannot be read is still a record, with its entry number and an
// error status; nothing is skipped but blank lines of a table.
int32_t NextRecords(RecordSource *src, RawRecord *out, int32_t n);

// The bytes of a record's texts (its text, name and value).
size_t RecordBytes(const RawRecord &r);

// NextRecords in whole chunks of `chunk` records, ending after the chunk in
// which the records read reach byteCap bytes (RecordBytes): returns how many
// were filled, a multiple of `chunk` unless the file ended, which *ended
// tells (fewer than asked for were there).
int32_t NextRecordsWithin(RecordSource *src, RawRecord *out, int32_t n, int32_t chunk, size_t byteCap,
                          bool *ended);

#endif
