// Fuzz target: the Kow text file, typed by hand or written by other programs.
// Input: a delimiter choice (a byte below 0xC0 picks one of the names and
// separators below; from 0xC0 on a length byte and that many bytes give a
// literal separator), a 16-bit count of values wanted, then the file itself.
#include <string>

#include "FuzzUtil.h"
#include "control/Settings.h"
#include "store/Files.h"

namespace {

const char *const kDelimiters[] = {"NewLine", "newline", "Space", "space", "Tab", "tab",
                                   ",",       ";",       "\t",    " ",     "%",   "%f",
                                   "%%",      ", ",      " ; ",   "::",    "x",   ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  InitGlobals(kModeHost, "", "LOGKOW", '2', 'l');
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  const uint8_t pick = in.U8();
  std::string delimiter;
  if (pick < 0xC0) {
    delimiter = kDelimiters[pick % (sizeof kDelimiters / sizeof kDelimiters[0])];
  } else {
    size_t len = 0;
    const uint8_t *d = in.Take(in.U8() % 16, &len);
    delimiter.assign(reinterpret_cast<const char *>(d), len);
    delimiter = delimiter.c_str();  // the text stops at a NUL, as a C string does
  }
  const uint32_t n = in.U16() % 2048;
  size_t fileLen = 0;
  const uint8_t *file = in.Take(in.left, &fileLen);
  static const std::string path = fuzz::Scratch("kow.txt");
  fuzz::WriteBytes(path, file, fileLen);

  // Exactly n values, so that ASan sees a store past them.
  MallocPtr<float> values(static_cast<float *>(malloc(sizeof(float) * (n ? n : 1))));
  const ErrCode err = ReadKowTxt(n, path.c_str(), delimiter.c_str(), values.get());
  FUZZ_CHECK(err == kOk || err == kErrKowEntries);
  return 0;
}
