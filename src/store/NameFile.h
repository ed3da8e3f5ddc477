// The names of a model's database molecules, as their records gave them: one
// file of the model directory beside the connection tables. Models built
// before it have none and work as before, only without names.
#ifndef ORVANE_NAMEFILE_H
#define ORVANE_NAMEFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"

// The file's name in a model directory. Big-endian: the count n (uint32),
// n end offsets (uint32, each at least the one before) into the text that
// follows, and the names' bytes one after the other, without terminators.
// Each name has at most kMolNameLen - 1 bytes and no NUL byte; the last end
// offset is the text's length, which ends the file.
constexpr const char kMolNameFile[] = "mol_name";

// The names of a model's database molecules in their order.
struct NameTable {
  std::vector<uint32_t> ends;  // end offset of each name in text
  std::string text;
  uint32_t Count() const { return static_cast<uint32_t>(ends.size()); }
  // Name i (from 0) into out (cap bytes, cut to fit); "" past the end.
  void Get(uint32_t i, char *out, size_t cap) const;
};

// Writes modelDir + kMolNameFile from `names` (n names, each read as a C
// string of at most kMolNameLen - 1 bytes; slots of `stride` bytes). Returns
// 0, kErrOpenData or kErrWriteData.
ErrCode WriteNameFile(const char *modelDir, uint32_t n, const char *names, size_t stride);

// Reads modelDir + kMolNameFile into *out. *present false (and 0) when the
// model has none. kErrReadData for a file whose count, offsets or text do
// not fit its size or the rules above; kErrMemory.
ErrCode ReadNameFile(const char *modelDir, NameTable *out, bool *present);

#endif
