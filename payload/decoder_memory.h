// The decoders' memory: the buffer the decoded bytes are read from, each
// decoder thread's zstd workspace and stack. All of it is static, so that
// decoding never allocates and starting a thread never maps a stack, and all
// of it goes back to the kernel before the application starts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "payload/decompress.h"
#include "payload/format.h"

// At most this many threads decode at once.
inline constexpr int kMaxDecoderThreads = 3;

// A zstd decoding context alone: the window lives in the decode buffer.
inline constexpr size_t kDecoderWorkspaceSize = 256 * 1024;

// zstd's decoder needs little stack; this leaves room for the sanitizers'
// frames.
inline constexpr size_t kDecoderStackSize = 512 * 1024;

// One call of zstd's decoder for a block may write anywhere in the room it
// is given: the block's bytes first, and its literals after them. It is
// given exactly this much, at most two blocks of the largest size and some
// slack, so that what it may touch is known.
inline constexpr size_t kLargestBlock = size_t{1} << 17;
inline constexpr size_t kBlockRoom = 2 * kLargestBlock + 4096;

// How far a decoder streaming into the buffer may run ahead of the reader,
// beyond the window.
inline constexpr size_t kRunAhead = 1 << 20;

// The decode buffer holds the largest window a payload may ask for, room
// for a block beside it and for running ahead. Before it lies room for
// kDecodeWindowSize bytes, where the reader carries what it left unread at
// the end of one stretch of decoded bytes, so that a text across two
// stretches is still read in one piece.
inline constexpr size_t kDecodeBufferCapacity =
    (size_t{1} << morvex::kMaxWindowLog) + 2 * kBlockRoom + kRunAhead;
unsigned char* decodeBuffer();

// Decoder thread `decoder`'s (0 to kMaxDecoderThreads - 1) workspace, of
// kDecoderWorkspaceSize bytes, and stack, of kDecoderStackSize.
unsigned char* decoderWorkspace(int decoder);
unsigned char* decoderStack(int decoder);

// Which decoder thread the caller is, or -1: told by the stack it runs on,
// never by an id, since a thread may fault before its creator has the id
// back from pthread_create (and a new thread has no alternate signal stack,
// so a handler runs on its own).
int decoderOfThisThread();

// Asks for the decode buffer in huge pages, where a decoder writes it all
// over.
void adviseHugeDecodeBuffer();

// Hands every page of the buffer, the workspaces and the stacks back.
void releaseDecoderMemory();
