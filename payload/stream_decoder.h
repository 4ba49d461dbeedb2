// A compressed payload in one frame (see payload/format.h), decoded by one
// thread block by block into the decode buffer while the reader reads what
// is decoded already; the buffer holds the frame's window, so nothing is
// copied between the decoding and the reading.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/decoded_cursor.h"

// Checks the frame's own header against what the payload's header said (its
// content size `expected` and window log), then starts the thread; the
// cursor is set to read from the start. Null, or why not.
const char* startStreamDecoder(const unsigned char* frame, size_t size, uint64_t expected,
                               int windowLog, bool releaseInput, DecodedCursor& cursor);

// Makes more decoded bytes readable at the cursor, waiting for the thread
// if need be. Null, or why there is nothing more.
const char* streamReadMore(DecodedCursor& cursor);

// Tells the thread how far the reader has got, once that frees enough room
// to matter (always with `always`).
void streamNoteRead(const DecodedCursor& cursor, bool always);

// Once the reader has read every byte: waits for the frame's end and its
// checksum. Null, or why the frame fails.
const char* finishStreamDecoder(const DecodedCursor& cursor);

// Stops the thread if it runs and waits for its end.
void stopStreamDecoder();
// Stops the thread, and hands back the pages of the compressed bytes it has
// decoded.
void releaseStreamDecoder();

bool streamDecoderRunning();

// The SIGBUS handler's part: true when decoder thread `decoder` is the
// stream's, reading compressed bytes; then leaveStreamAfterFault ends its
// decoding.
bool streamTakesFault(int decoder);
[[noreturn]] void leaveStreamAfterFault();
