// Decoding a compressed payload (see payload/format.h) a window at a time,
// so the unpacking can read the uncompressed payload as if it were in
// memory while only a small part of it ever is. The compressed bytes are
// read in place; every buffer is static. Functions that can fail return
// null, or the reason as a phrase for "Error, malformed payload: %s.".
#pragma once

#include <stddef.h>
#include <stdint.h>

// The most that decodeAtLeast can be asked for at once.
inline constexpr size_t kDecodeWindowSize = 128 * 1024;

// True when [begin, end) starts with the compressed payload's magic.
bool isCompressedPayload(const unsigned char* begin, const unsigned char* end);

// Checks the header of the compressed payload [begin, end) and the header of
// its frame, and readies the decoder. With `releaseInput`, pages of the
// compressed bytes are handed back to the kernel once decoded: only for
// bytes in a file-backed mapping, where they can be read in again.
const char* startDecoding(const unsigned char* begin, const unsigned char* end, bool releaseInput);

// The decoded bytes at the cursor that are readable now.
const unsigned char* decodedCursor();
size_t decodedAvailable();
// The bytes of the uncompressed payload after the cursor, decoded or not.
uint64_t decodedRemaining();

// Makes at least `count` bytes readable at the cursor (count is at most
// kDecodeWindowSize), or every byte that remains when fewer do.
const char* decodeAtLeast(size_t count);
// Moves the cursor past `count` readable bytes.
void consumeDecoded(size_t count);

// Once the end marker has been consumed: what remains must be exactly the
// length field, holding the offset it stands at, and the frame must end
// there with its checksum intact.
const char* finishDecoding();

// Hands the decoder's memory back to the kernel; startDecoding may follow.
void releaseDecoder();

// The size of the decoder's static workspace, and what a frame with the
// largest window needs; the first must hold the second.
size_t decoderWorkspaceSize();
size_t decoderWorkspaceNeeded();
