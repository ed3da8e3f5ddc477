// Fuzz target: an SD file from anywhere, through the reader and everything a
// use-model entry goes through after it. Input: one byte of reader flags
// (bits 0-5: pruneH, checkValences, checkFragments, rejectCharged, makeFormula,
// dtAsHydrogen; bit 6: 3D descriptor; bit 7 clear: the counters run first),
// then the file. Every record read, whatever the reader says, must keep the
// record's promises; the ones it accepts are described.
#include "FuzzUtil.h"
#include "Pipeline.h"
#include "molecule/ReadSDF.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::LoadPipeline();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in{data, size};
  const uint8_t flags = in.U8();
  size_t len = 0;
  const uint8_t *file = in.Take(in.left, &len);
  static const std::string path = fuzz::Scratch("in.sdf");
  fuzz::WriteBytes(path, file, len);
  fuzz::ReadSdFile(path.c_str(), flags);
  return 0;
}
