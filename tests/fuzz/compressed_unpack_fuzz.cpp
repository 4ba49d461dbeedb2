// Compressed payloads through the real unpacking. An input is taken as a
// compressed payload whose frame size and header check are rewritten to
// match it first, so the fuzzer spends its time on the frame and on the
// other header fields rather than on a 32-bit check it can't guess.
//
// Whatever the launcher decodes before it stops, a reference decoder
// decodes too, and the entries in that much are checked for ".." and
// absolute link targets as in the unpack target: fuzzing runs as root.

#include <zstd.h>

#include "unpack_support.h"

namespace {

// Past this the input is skipped: a fuzz run should not write gigabytes.
constexpr size_t kMaxDecoded = size_t{64} << 20;


// What the frame decodes to before it ends or fails; false when that is
// more than kMaxDecoded.
bool decodedPrefix(const unsigned char* frame, size_t size, std::vector<uint8_t>& decoded) {
  ZSTD_DCtx* decoder = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, morvex::kMaxWindowLog);
  ZSTD_inBuffer input = {frame, size, 0};
  std::vector<uint8_t> chunk(ZSTD_DStreamOutSize());
  bool withinBound = true;
  for (;;) {
    ZSTD_outBuffer output = {chunk.data(), chunk.size(), 0};
    size_t before = input.pos;
    size_t result = ZSTD_decompressStream(decoder, &output, &input);
    decoded.insert(decoded.end(), chunk.data(), chunk.data() + output.pos);
    if (decoded.size() > kMaxDecoded) {
      withinBound = false;
      break;
    }
    // A payload in frames goes on with the next frame.
    if (ZSTD_isError(result) || (result == 0 && input.pos == input.size)) break;
    if (output.pos == 0 && input.pos == before) break;
  }
  ZSTD_freeDCtx(decoder);
  return withinBound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < morvex::kCompressedHeaderSize ||
      memcmp(data, morvex::kCompressedMagic, morvex::kCompressedMagicSize) != 0) {
    return 0;
  }
  std::vector<unsigned char> bytes(data, data + size);
  morvex::writeLittleEndian(bytes.data() + morvex::kCompressedFrameSizeOffset,
                            size - morvex::kCompressedHeaderSize, 8);
  morvex::writeLittleEndian(bytes.data() + morvex::kCompressedCheckOffset,
                            morvex::headerCheck(bytes.data(), morvex::kCompressedCheckOffset), 4);

  std::vector<uint8_t> decoded;
  if (!decodedPrefix(bytes.data() + morvex::kCompressedHeaderSize,
                     size - morvex::kCompressedHeaderSize, decoded)) {
    return 0;
  }
  if (fuzzsupport::couldEscape(decoded.data(), decoded.size())) return 0;
  fuzzsupport::unpackOnce(bytes.data(), bytes.size());
  return 0;
}
