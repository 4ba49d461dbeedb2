// The decoder works in one static workspace sized for the largest window a
// compressed payload may use, so decoding never allocates and its memory
// goes back to the kernel with one madvise before the child is started.

#include "payload/decompress.h"

#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "payload/format.h"

namespace {

// 2^23 for the window, the rest for the context, a block and slack.
constexpr size_t kWorkspaceSize = (size_t{1} << morvex::kMaxWindowLog) + 512 * 1024;
alignas(4096) unsigned char workspace[kWorkspaceSize];
alignas(4096) unsigned char window[kDecodeWindowSize];

ZSTD_DCtx* decoder;
ZSTD_inBuffer input;
size_t windowStart;
size_t windowEnd;
uint64_t expectedSize;  // U from the header
uint64_t producedSize;  // decoded so far
uint64_t consumedSize;  // moved past by the cursor
bool frameEnded;

bool releaseInput;
uintptr_t releasedUpTo;
uintptr_t pageMask;
constexpr uintptr_t kReleaseStep = 1 << 20;

uint64_t readLittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

uint32_t readLittleEndian32(const unsigned char* bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

void releaseConsumedInput(uintptr_t minimumStep) {
  if (!releaseInput) return;
  uintptr_t consumed =
      (reinterpret_cast<uintptr_t>(input.src) + static_cast<uintptr_t>(input.pos)) & ~pageMask;
  if (consumed <= releasedUpTo || consumed - releasedUpTo < minimumStep) return;
  madvise(reinterpret_cast<void*>(releasedUpTo), consumed - releasedUpTo, MADV_DONTNEED);
  releasedUpTo = consumed;
}

const char* describeError(size_t result) {
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_checksum_wrong:
      return "compressed data fails its checksum";
    case ZSTD_error_frameParameter_windowTooLarge:
      return "compressed data needs a window over 8 MiB";
    default:
      break;
  }
  static char text[160];
  snprintf(text, sizeof text, "compressed data is damaged (%s)", ZSTD_getErrorName(result));
  return text;
}

// One call of the decoder into the free end of the window.
const char* decodeStep() {
  ZSTD_outBuffer output = {window, sizeof window, windowEnd};
  size_t inputBefore = input.pos;
  size_t result = ZSTD_decompressStream(decoder, &output, &input);
  if (ZSTD_isError(result)) return describeError(result);
  size_t produced = output.pos - windowEnd;
  if (produced > expectedSize - producedSize)
    return "compressed data holds more than its header says";
  producedSize += produced;
  windowEnd = output.pos;
  releaseConsumedInput(kReleaseStep);
  if (result == 0) {
    // The frame is complete and its checksum held.
    frameEnded = true;
    if (producedSize != expectedSize) return "compressed data holds less than its header says";
    if (input.pos != input.size) return "bytes follow the compressed data";
    return nullptr;
  }
  if (produced == 0 && input.pos == inputBefore && input.pos == input.size) {
    return "compressed data ends early";
  }
  return nullptr;
}

}  // namespace

bool isCompressedPayload(const unsigned char* begin, const unsigned char* end) {
  return static_cast<size_t>(end - begin) >= morvex::kCompressedMagicSize &&
         memcmp(begin, morvex::kCompressedMagic, morvex::kCompressedMagicSize) == 0;
}

const char* startDecoding(const unsigned char* begin, const unsigned char* end, bool release) {
  size_t size = static_cast<size_t>(end - begin);
  if (size < morvex::kCompressedHeaderSize) return "compressed header runs past the end";
  uint32_t check = readLittleEndian32(begin + morvex::kCompressedCheckOffset);
  if (check != morvex::headerCheck(begin, morvex::kCompressedCheckOffset)) {
    return "compressed header fails its check";
  }
  if (begin[morvex::kCompressedMagicSize] != morvex::kCompressedVersion) {
    return "compressed payload of an unknown version";
  }
  if (begin[morvex::kCompressedReservedOffset] != 0) return "compressed header is damaged";
  int windowLog = begin[morvex::kCompressedWindowLogOffset];
  if (windowLog > morvex::kMaxWindowLog) return "compressed data needs a window over 8 MiB";
  if (windowLog < morvex::kMinWindowLog) return "compressed header is damaged";
  uint64_t frameSize = readLittleEndian64(begin + morvex::kCompressedFrameSizeOffset);
  if (frameSize != size - morvex::kCompressedHeaderSize) {
    return "compressed data is not the size its header says";
  }
  expectedSize = readLittleEndian64(begin + morvex::kCompressedSizeOffset);
  if (expectedSize < morvex::kPayloadMagicSize + 1 + morvex::kLengthFieldBytes) {
    return "compressed header is damaged";
  }

  const unsigned char* frame = begin + morvex::kCompressedHeaderSize;
  // Only standard frames: the checks below rest on their header.
  if (frameSize < 4 || readLittleEndian32(frame) != ZSTD_MAGICNUMBER) {
    return "compressed data is not a zstd frame";
  }
  ZSTD_frameHeader header;
  size_t headerResult = ZSTD_getFrameHeader(&header, frame, static_cast<size_t>(frameSize));
  if (ZSTD_isError(headerResult) || headerResult != 0) return "compressed data is damaged";
  if (header.frameType != ZSTD_frame || header.frameContentSize != expectedSize ||
      !header.checksumFlag || header.dictID != 0) {
    return "compressed data does not match its header";
  }
  if (header.windowSize > (uint64_t{1} << windowLog)) {
    return "compressed data needs a window over 8 MiB";
  }

  decoder = ZSTD_initStaticDCtx(workspace, sizeof workspace);
  if (decoder == nullptr) return "compressed data can't be decoded here";
  ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, windowLog);
  input = {frame, static_cast<size_t>(frameSize), 0};
  windowStart = windowEnd = 0;
  producedSize = consumedSize = 0;
  frameEnded = false;
  releaseInput = release;
  pageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  releasedUpTo = reinterpret_cast<uintptr_t>(frame) & ~pageMask;
  return nullptr;
}

const unsigned char* decodedCursor() { return window + windowStart; }
size_t decodedAvailable() { return windowEnd - windowStart; }
uint64_t decodedRemaining() { return expectedSize - consumedSize; }

const char* decodeAtLeast(size_t count) {
  if (count > decodedRemaining()) count = static_cast<size_t>(decodedRemaining());
  if (decodedAvailable() >= count) return nullptr;
  // What is left moves to the front, so the rest of the window can fill.
  size_t left = decodedAvailable();
  memmove(window, window + windowStart, left);
  windowStart = 0;
  windowEnd = left;
  while (decodedAvailable() < count) {
    if (frameEnded) return "compressed data holds less than its header says";
    if (const char* failure = decodeStep()) return failure;
  }
  return nullptr;
}

void consumeDecoded(size_t count) {
  windowStart += count;
  consumedSize += count;
}

const char* finishDecoding() {
  if (const char* failure = decodeAtLeast(morvex::kLengthFieldBytes)) return failure;
  if (decodedAvailable() < morvex::kLengthFieldBytes) return "length field runs past the end";
  if (readLittleEndian64(decodedCursor()) != consumedSize) {
    return "length field does not match the payload";
  }
  consumeDecoded(morvex::kLengthFieldBytes);
  if (decodedRemaining() != 0) return "bytes follow the length field";
  // Everything is out; the frame's end, and with it the checksum, may not
  // have been reached yet.
  while (!frameEnded) {
    windowStart = windowEnd = 0;
    if (const char* failure = decodeStep()) return failure;
  }
  return nullptr;
}

void releaseDecoder() {
  releaseConsumedInput(1);
  decoder = nullptr;
  madvise(workspace, sizeof workspace, MADV_DONTNEED);
  madvise(window, sizeof window, MADV_DONTNEED);
}

size_t decoderWorkspaceSize() { return sizeof workspace; }
size_t decoderWorkspaceNeeded() {
  return ZSTD_estimateDStreamSize(size_t{1} << morvex::kMaxWindowLog);
}
