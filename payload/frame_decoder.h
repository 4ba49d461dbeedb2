// A compressed payload in independent frames (see payload/format.h),
// decoded by up to kMaxDecoderThreads threads at once, each a whole frame
// at a time into a slot of the decode buffer, which the reader reads in
// turn.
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

// Makes more decoded bytes readable at the cursor: the frame there once it
// is decoded, or the next one when it is read to its end. Null, or why
// there is nothing more.
const char* framesReadMore(DecodedCursor& cursor);

// Stops the threads and waits for their end.
void stopFrameDecoders();

bool frameDecodersRunning();

// The SIGBUS handler's part, as for the stream.
bool framesTakeFault(int decoder);
[[noreturn]] void leaveFramesAfterFault(int decoder);
