// Arbitrary payload bytes through the real unpacking, into a scratch run
// directory. A run either completes or ends through the launcher's failure
// path (caught here by wrapping exit), and a failed run must leave nothing.
//
// The payload's names are trusted by design (the packager wrote them), so an
// input could write outside the scratch directory through ".." or a link to
// an absolute path. Such inputs are skipped: fuzzing runs as root.

#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/launch_state.h"
#include "launcher/removal.h"
#include "payload/format.h"
#include "payload/unpack.h"

namespace {

jmp_buf failedRun;
bool insideUnpack = false;
int failedExitCode = 0;

// Walks the entries as the unpacking will and rejects any ".." and any link
// to an absolute target; where the walk runs off the end, the unpacking
// stops there too.
bool couldEscape(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == '.' && data[i + 1] == '.') return true;
  }
  size_t position = morvex::kPayloadMagicSize;
  while (position < size) {
    const void* nameEnd = memchr(data + position, 0, size - position);
    if (nameEnd == nullptr) return false;
    size_t nameLength =
        static_cast<size_t>(static_cast<const uint8_t*>(nameEnd) - (data + position));
    if (nameLength == 0) return false;
    position += nameLength + 1;
    if (position >= size) return false;
    uint8_t flags = data[position++];
    if (flags & morvex::kFlagLink) {
      if (position < size && data[position] == '/') return true;
      const void* targetEnd = memchr(data + position, 0, size - position);
      if (targetEnd == nullptr) return false;
      position = static_cast<size_t>(static_cast<const uint8_t*>(targetEnd) - data) + 1;
    } else {
      if (size - position < morvex::kSizeFieldBytes) return false;
      uint64_t contentSize = 0;
      for (size_t i = 0; i < morvex::kSizeFieldBytes; ++i) {
        contentSize |= static_cast<uint64_t>(data[position + i]) << (8 * i);
      }
      position += morvex::kSizeFieldBytes;
      if (contentSize > size - position) return false;
      position += contentSize;
    }
  }
  return false;
}

const std::string& scratchDirectory() {
  static std::string path = [] {
    const char* temp = getenv("TMPDIR");
    std::string pattern = std::string(temp && *temp ? temp : "/tmp") + "/morvex-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }();
  return path;
}

void resetLaunchState() {
  resetUnpackState();
  memset(&launchState, 0, sizeof launchState);
  std::string run = scratchDirectory() + "/run";
  memcpy(launchState.runDirectory, run.c_str(), run.size() + 1);
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int code);

// The launcher ends a failed run with exit(2); here that returns to the
// input loop instead. Any other exit is the process's own.
extern "C" [[noreturn]] void __wrap_exit(int code) {
  if (insideUnpack) {
    failedExitCode = code;
    longjmp(failedRun, 1);
  }
  __real_exit(code);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (couldEscape(data, size)) return 0;
  resetLaunchState();
  std::vector<unsigned char> payload(data, data + size);

  failedExitCode = 0;
  insideUnpack = true;
  if (setjmp(failedRun) == 0) {
    unpackPayloadFrom(payload.data(), payload.data() + payload.size());
    insideUnpack = false;
    if (launchState.runDirectoryCreated) removeDirectoryTree(launchState.runDirectory);
  } else {
    insideUnpack = false;
    if (failedExitCode != 2) abort();
  }
  // Whatever the outcome, nothing of the run may remain.
  if (access(launchState.runDirectory, F_OK) == 0) abort();
  return 0;
}
