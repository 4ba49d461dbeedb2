// The one decoder interface over the two decoders: the payload's header is
// checked here, and the decoder its frame log asks for (stream_decoder.cpp
// for one frame, frame_decoder.cpp for independent frames) moves the
// reader's cursor on. The length field at the end is checked here too,
// since both kinds end with the same uncompressed payload.

#include "payload/decompress.h"

#include <string.h>

#include "payload/decoded_cursor.h"
#include "payload/decoder_memory.h"
#include "payload/format.h"
#include "payload/frame_decoder.h"
#include "payload/little_endian.h"
#include "payload/stream_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

const char kCompressedInputUnreadable[] = "the compressed bytes can't be read";

namespace {

enum class Decoder { none, stream, frames };

// Names the decoder that readMore, consumeDecoded and the fault hooks dispatch to. It is none
// after a failed start or a release.
Decoder active = Decoder::none;
DecodedCursor cursor;
// It includes the trailing length field, and decodedRemaining counts down from it.
uint64_t expectedSize;  // U from the header

// It only stops the decoder; callers reset `active` and the cursor themselves.
void stopActive() {
  if (active == Decoder::stream) stopStreamDecoder();
  if (active == Decoder::frames) stopFrameDecoders();
}

const char* readMore() {
  if (active == Decoder::stream) return streamReadMore(cursor);
  if (active == Decoder::frames) return framesReadMore(cursor);
  // With no decoder active, a request for more bytes reports the payload as short.
  return "compressed data holds less than its header says";
}

}  // namespace

bool isCompressedPayload(const unsigned char* begin, const unsigned char* end) {
  return static_cast<size_t>(end - begin) >= morvex::kCompressedMagicSize &&
         memcmp(begin, morvex::kCompressedMagic, morvex::kCompressedMagicSize) == 0;
}

const char* startDecoding(const unsigned char* begin, const unsigned char* end, bool release) {
  // Nothing of an earlier decoding goes on into this one.
  stopActive();
  // The reset happens before any check, so a header that fails leaves no stale cursor or size
  // behind.
  active = Decoder::none;
  cursor = {nullptr, nullptr, 0};
  expectedSize = 0;
  size_t size = static_cast<size_t>(end - begin);
  if (size < morvex::kCompressedHeaderSize) return "compressed header runs past the end";
  uint32_t check = morvex::readLittleEndian32(begin + morvex::kCompressedCheckOffset);
  // The check covers every header byte before the check field itself.
  if (check != morvex::headerCheck(begin, morvex::kCompressedCheckOffset)) {
    return "compressed header fails its check";
  }
  uint8_t version = begin[morvex::kCompressedMagicSize];
  if (version < 1 || version > morvex::kCompressedVersion) {
    return "compressed payload of an unknown version";
  }
  int frameLog = begin[morvex::kCompressedFrameLogOffset];
  if (!morvex::frameLogAllowed(version, frameLog)) return "compressed header is damaged";
  int windowLog = begin[morvex::kCompressedWindowLogOffset];
  // A payload in frames may not ask for a window larger than one frame.
  if (frameLog != 0 && windowLog > frameLog) return "compressed header is damaged";
  if (windowLog > morvex::kMaxWindowLog) return "compressed data needs a window over 8 MiB";
  if (windowLog < morvex::kMinWindowLog) return "compressed header is damaged";
  uint64_t frameSize = morvex::readLittleEndian64(begin + morvex::kCompressedFrameSizeOffset);
  // The frames must fill exactly what follows the header, so extra or missing bytes fail here.
  if (frameSize != size - morvex::kCompressedHeaderSize) {
    return "compressed data is not the size its header says";
  }
  uint64_t payloadSize = morvex::readLittleEndian64(begin + morvex::kCompressedSizeOffset);
  // A payload too small to hold its magic, one byte and the length field is rejected.
  if (payloadSize < morvex::kPayloadMagicSize + 1 + morvex::kLengthFieldBytes) {
    return "compressed header is damaged";
  }
  expectedSize = payloadSize;

  const unsigned char* frames = begin + morvex::kCompressedHeaderSize;
  // Chosen before a thread starts: a thread may fault on the compressed
  // bytes before its creator hears that it started, and the handler asks
  // the decoder in use.
  const char* failure = nullptr;
  if (frameLog != 0) {
    active = Decoder::frames;
    failure = startFrameDecoders(frames, static_cast<size_t>(frameSize), payloadSize, frameLog,
                                 windowLog, release, cursor);
    // A start that left no thread running leaves no decoder active, whatever failure text was
    // returned.
    if (!frameDecodersRunning()) active = Decoder::none;
  } else {
    active = Decoder::stream;
    failure = startStreamDecoder(frames, static_cast<size_t>(frameSize), payloadSize, windowLog,
                                 release, cursor);
    if (!streamDecoderRunning()) active = Decoder::none;
  }
  return failure;
}

const unsigned char* decodedCursor() { return cursor.at; }
size_t decodedAvailable() { return static_cast<size_t>(cursor.limit - cursor.at); }
uint64_t decodedRemaining() { return expectedSize - cursor.consumed; }

const char* decodeAtLeast(size_t count) {
  // Near the end a request is clamped: asking for 8 bytes when 3 remain waits only for 3.
  if (count > decodedRemaining()) count = static_cast<size_t>(decodedRemaining());
  while (decodedAvailable() < count) {
    if (const char* why = readMore()) return why;
  }
  return nullptr;
}

void consumeDecoded(size_t count) {
  // There is no bounds check; count must not exceed decodedAvailable. The active decoder is then
  // told the new position.
  cursor.at += count;
  cursor.consumed += count;
  if (active == Decoder::stream) streamNoteRead(cursor, false);
  if (active == Decoder::frames) framesNoteRead(cursor);
}

const char* finishDecoding() {
  if (const char* why = decodeAtLeast(morvex::kLengthFieldBytes)) return why;
  // decodeAtLeast clamps to what remains, so it can succeed with fewer than the 8 bytes the field
  // needs.
  if (decodedAvailable() < morvex::kLengthFieldBytes) return "length field runs past the end";
  // The field must hold its own offset: the count of payload bytes before it.
  if (morvex::readLittleEndian64(decodedCursor()) != cursor.consumed) {
    return "length field does not match the payload";
  }
  consumeDecoded(morvex::kLengthFieldBytes);
  if (decodedRemaining() != 0) return "bytes follow the length field";
  // Only after the payload's own checks does the active decoder check its end.
  if (active == Decoder::frames) return finishFrameDecoders();
  return finishStreamDecoder(cursor);
}

void releaseDecoder() {
  if (active == Decoder::stream) releaseStreamDecoder();
  // Frame decoders have no release step of their own; they are stopped instead.
  if (active == Decoder::frames) stopFrameDecoders();
  active = Decoder::none;
  cursor = {nullptr, nullptr, 0};
  releaseDecoderMemory();
}

// Both decoders are asked whatever `active` says.
bool decoderThreadRunning() { return streamDecoderRunning() || frameDecodersRunning(); }

bool decoderTakesFault() {
  int self = decoderOfThisThread();
  // The caller's stack, not `active`, decides whether the fault is a decoder's; a fault on any
  // other thread is never claimed.
  if (self < 0) return false;
  if (active == Decoder::stream) return streamTakesFault(self);
  if (active == Decoder::frames) return framesTakeFault(self);
  return false;
}

void leaveDecoderAfterFault() {
  if (active == Decoder::frames) leaveFramesAfterFault(decoderOfThisThread());
  // The stream decoder's leave is reached when no frame decoder is active.
  leaveStreamAfterFault();
}

size_t decoderWorkspaceSize() { return kDecoderWorkspaceSize; }
size_t decoderWorkspaceNeeded() { return ZSTD_estimateDCtxSize(); }
// The run-ahead room is left out, so the comparison with decoderBufferNeeded covers only the
// window and the blocks.
size_t decoderBufferSize() { return kDecodeBufferCapacity - kRunAhead; }
size_t decoderBufferNeeded() {
  // zstd's minimum for the largest allowed window, with no known frame size to lower it.
  return ZSTD_decodingBufferSize_min(uint64_t{1} << morvex::kMaxWindowLog, UINT64_MAX);
}
