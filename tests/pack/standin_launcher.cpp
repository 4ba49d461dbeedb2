// A launcher image that only reports what it was packed with: `texts`
// prints the three texts and the run template, one per line, then whether
// the payload is page-aligned; `payload` writes the payload bytes to stdout
// unchanged.
// C headers alone: like the launcher, the stand-in is built against the
// image's C library, without libstdc++.
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "payload/layout.h"

namespace {

bool writeAll(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(1, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeLine(const char* text) { return writeAll(text, strlen(text)) && writeAll("\n", 1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "payload") == 0) {
    const unsigned char* begin = morvex::payloadBegin();
    return writeAll(begin, static_cast<size_t>(morvex::payloadEnd() - begin)) ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "texts") == 0) {
    const bool aligned = reinterpret_cast<uintptr_t>(morvex::payloadBegin()) % 4096 == 0;
    return writeLine(morvex::companyText()) && writeLine(morvex::productText()) &&
                   writeLine(morvex::versionText()) && writeLine(morvex::runDirectoryTemplate()) &&
                   writeLine(aligned ? "aligned" : "unaligned")
               ? 0
               : 1;
  }
  return 2;
}
