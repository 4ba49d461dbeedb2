// A cursor over the uncompressed payload's bytes: read in place when the
// payload is stored, or from the decoder's window when it is compressed.
// Every read is checked against the bytes that remain, so a malformed
// payload ends the run with a message instead of a read past its end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/unpack.h"

// Starts at payload.begin; a compressed payload (the uncompressed one inside
// a frame) is read through the decoder from here on. The decoder's memory is
// static and only its touched pages count, so nothing here allocates.
void startPayloadCursor(const PayloadBytes& payload);

// True while the bytes come from the decoder.
bool cursorDecodes();

// Where the cursor stands in a stored payload's bytes (only meaningful when
// the cursor doesn't decode).
const unsigned char* storedCursor();

uint64_t bytesRemaining();

// The bytes at the cursor, at least `count` of them (at most the decoder's
// window) or all that remain when fewer do.
const unsigned char* readable(size_t count);

void advance(size_t count);

// Ends the run with "Error, malformed payload: <what>.", or as an unreadable
// payload when the decoder could not read its input.
[[noreturn]] void failMalformed(const char* what);

// The payload's magic at the start, or the run ends.
void checkMagic();

// What a text that doesn't end properly is called in the message.
struct TextKind {
  const char* missing;
  const char* runsPastEnd;
  const char* tooLong;
};
inline constexpr TextKind kEntryName = {"missing end marker", "entry name runs past the end",
                                        "entry name longer than 1023 bytes"};
inline constexpr TextKind kLinkTarget = {"link target runs past the end",
                                         "link target runs past the end",
                                         "link target longer than 1023 bytes"};

// Copies a NUL-terminated text of at most 1023 bytes from the cursor into
// `text` (of morvex::kNameBufferSize bytes) and moves the cursor past its
// NUL.
void readText(const TextKind& kind, char* text);
uint8_t readFlags();
// An entry's size, checked against what remains.
uint64_t readSize();

// The next piece of an entry's contents, at most `size` bytes and at most
// `most`, where it can be written from: stored bytes in place in the
// payload's pages, decoded bytes in the decoder's buffer. Never empty while
// `size` is not 0.
const unsigned char* nextPiece(uint64_t size, size_t most, size_t* piece);

// Once the end marker has been read: a compressed payload is trusted only
// once its frame's checksum held, which the decoder can tell at the frame's
// end alone.
void finishPayloadCursor();
