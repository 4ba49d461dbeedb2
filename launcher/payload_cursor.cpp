/*
 * Reads the payload's fields through one cursor, whether the payload is stored and read in place
 * or compressed and read through the decoder. startPayloadCursor must come first, because every
 * other call reads the static state it sets. After each read, the caller's advance moves the
 * cursor. Any shortfall or decoder failure ends the run through failMalformed, so the callers
 * never see a short read.
 */
#include "launcher/payload_cursor.h"

#include <string.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/payload_guard.h"
#include "payload/decompress.h"
#include "payload/format.h"
#include "payload/little_endian.h"

namespace {

struct CursorState {
  const unsigned char* end;
  const unsigned char* cursor;
  // Set when the payload is compressed: its bytes then come from the
  // decoder and the cursor is the decoder's.
  bool decoding;
};

CursorState state;

}  // namespace

void startPayloadCursor(const PayloadBytes& payload) {
  state.end = payload.end;
  state.cursor = payload.begin;
  state.decoding = false;
  if (!isCompressedPayload(payload.begin, payload.end)) return;
  // A decoder that can't start is a malformed payload. failMalformed does not return, so decoding
  // is set only on success.
  if (const char* failure = startDecoding(payload.begin, payload.end, payload.fileBacked)) {
    failMalformed(failure);
  }
  state.decoding = true;
}

bool cursorDecodes() { return state.decoding; }

const unsigned char* storedCursor() { return state.cursor; }

uint64_t bytesRemaining() {
  if (state.decoding) return decodedRemaining();
  return static_cast<uint64_t>(state.end - state.cursor);
}

const unsigned char* readable(size_t count) {
  if (!state.decoding) return state.cursor;
  // Reports the bytes actually decoded, so callers compare against bytesRemaining before trusting
  // `count` of them.
  if (const char* failure = decodeAtLeast(count)) failMalformed(failure);
  return decodedCursor();
}

void advance(size_t count) {
  if (state.decoding) {
    consumeDecoded(count);
  } else {
    state.cursor += count;
  }
}

void failMalformed(const char* what) {
  // The check compares pointers, not text: only the decoder's own unreadable-input constant leads
  // to the unreadable-payload path.
  if (what == kCompressedInputUnreadable) failUnreadablePayload();
  failRun(STDERR_FILENO, Reason::kNone, "Error, malformed payload: %s.", what);
}

void checkMagic() {
  const unsigned char* magic = readable(morvex::kPayloadMagicSize);
  // readable may hand back fewer bytes than the magic's size, so the length check must fail first
  // and keep memcmp from reading past the end.
  if (bytesRemaining() < morvex::kPayloadMagicSize ||
      memcmp(magic, morvex::kPayloadMagic, morvex::kPayloadMagicSize) != 0) {
    failRun(STDOUT_FILENO, Reason::kNone, "Error, couldn't find attached data header.");
  }
  advance(morvex::kPayloadMagicSize);
}

void readText(const TextKind& kind, char* out) {
  uint64_t remaining = bytesRemaining();
  if (remaining == 0) failMalformed(kind.missing);
  // Caps the search at the name buffer so the copy below can't overflow it. A text with no NUL in
  // a full buffer is too long. With, say, 10 bytes left and no NUL, the text runs past the end.
  size_t limit = remaining > morvex::kNameBufferSize ? morvex::kNameBufferSize
                                                     : static_cast<size_t>(remaining);
  const unsigned char* text = readable(limit);
  const void* terminator = memchr(text, 0, limit);
  if (terminator == nullptr) {
    failMalformed(limit == morvex::kNameBufferSize ? kind.tooLong : kind.runsPastEnd);
  }
  size_t length = static_cast<size_t>(static_cast<const unsigned char*>(terminator) - text);
  // Copies the NUL too, so `out` is always terminated.
  memcpy(out, text, length + 1);
  advance(length + 1);
}

uint8_t readFlags() {
  if (bytesRemaining() < 1) failMalformed("entry flags run past the end");
  uint8_t flags = *readable(1);
  advance(1);
  return flags;
}

uint64_t readSize() {
  if (bytesRemaining() < morvex::kSizeFieldBytes) failMalformed("entry size runs past the end");
  const unsigned char* field = readable(morvex::kSizeFieldBytes);
  uint64_t size = morvex::readLittleEndian(field, morvex::kSizeFieldBytes);
  advance(morvex::kSizeFieldBytes);
  // Checked after moving past the field, so the contents alone must fit in what remains.
  if (size > bytesRemaining()) failMalformed("entry contents run past the end");
  return size;
}

const unsigned char* nextPiece(uint64_t size, size_t most, size_t* piece) {
  if (size < most) most = static_cast<size_t>(size);
  if (!state.decoding) {
    *piece = most;
    return state.cursor;
  }
  // The decoder may hold fewer bytes than asked. For example, with size 5000, most 4096 and 1000
  // bytes decoded, the piece is 1000. The cursor stays put until the caller advances.
  if (const char* failure = decodeAtLeast(1)) failMalformed(failure);
  size_t available = decodedAvailable();
  *piece = available < most ? available : most;
  return decodedCursor();
}

void finishPayloadCursor() {
  if (!state.decoding) return;
  if (const char* failure = finishDecoding()) failMalformed(failure);
}
