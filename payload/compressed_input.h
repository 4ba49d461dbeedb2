// The compressed bytes as the decoders see them: handing their pages back to
// the kernel once decoded, and what zstd says of bytes it can't decode.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Pages of the compressed bytes handed back so far. Only for bytes in a
// file-backed mapping, where they can be read in again.
struct CompressedPages {
  bool release;
  uintptr_t pageMask;
  uintptr_t first;       // the first page of the compressed bytes
  uintptr_t releasedTo;  // every page before it is handed back
};

// Readies `pages` for the compressed bytes starting at `begin`.
void beginCompressedPages(CompressedPages& pages, const unsigned char* begin, bool release);

// Hands back the pages before `end` that are wholly decoded, once that is
// `minimumStep` more than last time.
void releaseCompressedBefore(CompressedPages& pages, const unsigned char* end, uintptr_t minimumStep);

// Hands back every page that [begin, begin + size) touches, at once.
void releaseCompressedSpan(const CompressedPages& pages, const unsigned char* begin, size_t size);

// Compressed bytes are read at a quarter of the rate that decoded ones are
// written, or less; handed back in steps of this much, they stay a small part
// of the run's memory.
inline constexpr uintptr_t kReleaseStep = 2 << 20;

// Room for describeDecodeFailure's text, one for each thread that may call
// it at once.
using DecodeFailureText = char[160];

// zstd's error `result` as a phrase for "Error, malformed payload: %s.",
// written into `text` where it needs zstd's own words.
const char* describeDecodeFailure(size_t result, DecodeFailureText& text);
