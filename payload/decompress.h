// Decoding a compressed payload (see payload/format.h) a buffer at a time,
// so the unpacking can read the uncompressed payload as if it were in
// memory while only a small part of it ever is. A thread of the decoder's
// own decodes ahead into a buffer while the caller reads there (for a
// payload in frames, up to three threads each stream their frames into a
// ring of that buffer); they start with startDecoding and have ended once
// finishDecoding succeeded or releaseDecoder returned. The compressed bytes
// are read in place; every buffer, the threads' stacks included, is static
// (payload/decoder_memory.h). Functions that can fail
// return null, or the reason as a phrase for "Error, malformed payload:
// %s.", or kCompressedInputUnreadable.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The most that decodeAtLeast can be asked for at once: room for a name and
// its NUL with some to spare.
inline constexpr size_t kDecodeWindowSize = 4096;

// What a failure is when a page of the compressed bytes could not be read
// (see decoderTakesFault): the payload's file, not its contents, is at fault.
extern const char kCompressedInputUnreadable[];

// True when [begin, end) starts with the compressed payload's magic.
bool isCompressedPayload(const unsigned char* begin, const unsigned char* end);

// Checks the header of the compressed payload [begin, end) and the header of
// its frame, and readies the decoder. With `releaseInput`, pages of the
// compressed bytes are handed back to the kernel once decoded: only for
// bytes in a file-backed mapping, where they can be read in again.
const char* startDecoding(const unsigned char* begin, const unsigned char* end, bool releaseInput);

// The decoded bytes at the cursor that are readable now: what is left of
// the buffer being read. A larger request waits for the next buffers.
const unsigned char* decodedCursor();
size_t decodedAvailable();
// The bytes of the uncompressed payload after the cursor, decoded or not.
uint64_t decodedRemaining();

// Makes at least `count` bytes readable at the cursor (count is at most
// kDecodeWindowSize), or every byte that remains when fewer do; waits for the
// decoder thread when it has not got that far yet.
const char* decodeAtLeast(size_t count);
// Moves the cursor past `count` readable bytes.
void consumeDecoded(size_t count);

// Once the end marker has been consumed: what remains must be exactly the
// length field, holding the offset it stands at, and the frame must end
// there with its checksum intact.
const char* finishDecoding();

// Stops the decoder thread if it still runs and waits for its end, then
// hands the decoder's memory back to the kernel (workspace, buffer, the
// thread's stack); startDecoding may follow.
void releaseDecoder();

// True from a successful startDecoding until the thread has been waited for.
bool decoderThreadRunning();

// For a SIGBUS handler: true when the fault is the decoder thread's, taken
// while it reads the compressed bytes. leaveDecoderAfterFault then ends the
// thread's decoding from within the handler; what the reader gets next is
// kCompressedInputUnreadable.
bool decoderTakesFault();
[[noreturn]] void leaveDecoderAfterFault();

// The size of the decoder's static workspace and what its context needs,
// and the size of its buffer (without the room to decode ahead) and what a
// frame with the largest window needs there; each first must hold its
// second.
size_t decoderWorkspaceSize();
size_t decoderWorkspaceNeeded();
size_t decoderBufferSize();
size_t decoderBufferNeeded();
