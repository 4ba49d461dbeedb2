#include "payload/compressed_input.h"

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <zstd.h>
#include <zstd_errors.h>

namespace {

// A fault just past what was handed back maps its neighbours in the page
// cache in again, behind it as well (fault-around), and those would stay to
// the end of a long payload. Each release starts this far before the last
// one ended, which takes them along.
constexpr uintptr_t kRefaultSpan = 256 << 10;

}  // namespace

void beginCompressedPages(CompressedPages& pages, const unsigned char* begin, bool release) {
  pages.release = release;
  pages.pageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  pages.first = reinterpret_cast<uintptr_t>(begin) & ~pages.pageMask;
  pages.releasedTo = pages.first;
}

void releaseCompressedBefore(CompressedPages& pages, const unsigned char* end, uintptr_t minimumStep) {
  if (!pages.release) return;
  uintptr_t consumed = reinterpret_cast<uintptr_t>(end) & ~pages.pageMask;
  if (consumed <= pages.releasedTo || consumed - pages.releasedTo < minimumStep) return;
  uintptr_t begin = pages.releasedTo - pages.first > kRefaultSpan ? pages.releasedTo - kRefaultSpan
                                                                 : pages.first;
  madvise(reinterpret_cast<void*>(begin), consumed - begin, MADV_DONTNEED);
  pages.releasedTo = consumed;
}

void releaseCompressedSpan(const CompressedPages& pages, const unsigned char* begin, size_t size) {
  if (!pages.release) return;
  uintptr_t from = reinterpret_cast<uintptr_t>(begin) & ~pages.pageMask;
  uintptr_t to = (reinterpret_cast<uintptr_t>(begin) + size + pages.pageMask) & ~pages.pageMask;
  madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

const char* describeDecodeFailure(size_t result, DecodeFailureText& text) {
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_checksum_wrong:
      return "compressed data fails its checksum";
    case ZSTD_error_frameParameter_windowTooLarge:
      return "compressed data needs a window over 8 MiB";
    default:
      break;
  }
  snprintf(text, sizeof text, "compressed data is damaged (%s)", ZSTD_getErrorName(result));
  return text;
}
