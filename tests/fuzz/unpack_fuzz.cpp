// Arbitrary payload bytes through the real unpacking, into a scratch run
// directory. A run either completes or ends through the launcher's failure
// path (caught here by wrapping exit), and a failed run must leave nothing.
//
// The payload's names are trusted by design (the packager wrote them), so an
// input could write outside the scratch directory through ".." or a link to
// an absolute path. Such inputs are skipped: fuzzing runs as root. So are
// compressed payloads, whose names this check can't see: they have a
// target of their own.

#include "unpack_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= morvex::kCompressedMagicSize &&
      memcmp(data, morvex::kCompressedMagic, morvex::kCompressedMagicSize) == 0) {
    return 0;
  }
  if (fuzzsupport::couldEscape(data, size)) return 0;
  fuzzsupport::unpackOnce(data, size);
  return 0;
}
