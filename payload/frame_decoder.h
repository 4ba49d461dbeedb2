// A compressed payload in independent frames (see payload/format.h),
// decoded by up to kMaxDecoderThreads threads at once, each streaming its
// frames block by block into a ring of its own in the decode buffer, from
// which the reader reads the frames in turn.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/decoded_cursor.h"

// Starts the threads for `size` bytes of frames, each holding 2^frameLog
// bytes of the `expected` (the last one what is left) and needing a window
// of at most 2^windowLog; the cursor is set to read from the start. Each
// frame's header is checked by the thread that decodes it. Null, or why
// not.
const char* startFrameDecoders(const unsigned char* frames, size_t size, uint64_t expected,
                               int frameLog, int windowLog, bool releaseInput,
                               DecodedCursor& cursor);

// Makes more decoded bytes readable at the cursor, waiting for the threads
// if need be, and moves on to the next frame at the end of one. Null, or why
// there is nothing more.
const char* framesReadMore(DecodedCursor& cursor);

// Tells the thread of the frame being read how far the reader has got, once
// that frees enough room to matter.
void framesNoteRead(const DecodedCursor& cursor);

// Once the reader has read every byte: stops the threads. Null, or why a
// frame fails.
const char* finishFrameDecoders();

// Stops the threads and waits for their end.
void stopFrameDecoders();

bool frameDecodersRunning();

// The SIGBUS handler's part, as for the stream.
bool framesTakeFault(int decoder);
[[noreturn]] void leaveFramesAfterFault(int decoder);
