// What the unpacking fuzz targets share: a scratch run directory, a clean
// launch state, the skip test for inputs that could write outside the
// scratch directory, and a run of the real unpacking that catches the
// launcher's exit(2) and checks that a failed run leaves nothing.
#pragma once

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
#include "launcher/unpack.h"
#include "payload/format.h"
#include "payload/little_endian.h"

namespace fuzzsupport {

inline jmp_buf failedRun;
inline bool insideUnpack = false;
inline int failedExitCode = 0;

// Walks the entries as the unpacking will and rejects any ".." and any link
// to an absolute target; where the walk runs off the end, the unpacking
// stops there too.
inline bool couldEscape(const uint8_t* data, size_t size) {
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
      uint64_t contentSize = morvex::readLittleEndian(data + position, morvex::kSizeFieldBytes);
      position += morvex::kSizeFieldBytes;
      if (contentSize > size - position) return false;
      position += contentSize;
    }
  }
  return false;
}

inline const std::string& scratchDirectory() {
  static std::string path = [] {
    const char* temp = getenv("TMPDIR");
#ifdef MORVEX_TEST_TAG
    // Tagged with the build, like the other tests' scratch directories.
    const char* name = "/morvex-fuzz-" MORVEX_TEST_TAG "-XXXXXX";
#else
    const char* name = "/morvex-fuzz-XXXXXX";
#endif
    std::string pattern = std::string(temp && *temp ? temp : "/tmp") + name;
    if (mkdtemp(pattern.data()) == nullptr) abort();
    return pattern;
  }();
  // Removed when the process ends normally (the replay's end, or
  // libFuzzer's), after the string is made and before it is destroyed:
  // each run is removed after it, so only the directory itself is left.
  static const bool removedAtExit = [] {
    atexit([] { removeDirectoryTree(path.c_str()); });
    return true;
  }();
  (void)removedAtExit;
  return path;
}

inline void resetLaunchState() {
  resetUnpackState();
  memset(&launchState, 0, sizeof launchState);
  std::string run = scratchDirectory() + "/run";
  memcpy(launchState.run.path, run.c_str(), run.size() + 1);
}

// Unpacks a private copy of the bytes, exactly their size, so the sanitizer
// sees any read past the end. Aborts on anything but success or a clean
// failure with exit code 2.
inline void unpackOnce(const uint8_t* data, size_t size) {
  resetLaunchState();
  std::vector<unsigned char> payload(data, data + size);

  failedExitCode = 0;
  insideUnpack = true;
  if (setjmp(failedRun) == 0) {
    PayloadBytes bytes = {payload.data(), payload.data() + payload.size(), false};
    unpackPayload(bytes, &launchState.run, nullptr);
    insideUnpack = false;
    if (launchState.run.created) removeDirectoryTree(launchState.run.path);
  } else {
    insideUnpack = false;
    if (failedExitCode != 2) abort();
    // A failure leaves the decoder thread where it was; it reads the
    // payload, so it stops before the bytes go.
    resetUnpackState();
  }
  // Whatever the outcome, nothing of the run may remain.
  if (access(launchState.run.path, F_OK) == 0) abort();
}

}  // namespace fuzzsupport

extern "C" [[noreturn]] void __real_exit(int code);

// The launcher ends a failed run with exit(2); here that returns to the
// input loop instead. Any other exit is the process's own.
extern "C" [[noreturn]] void __wrap_exit(int code) {
  if (fuzzsupport::insideUnpack) {
    fuzzsupport::failedExitCode = code;
    longjmp(fuzzsupport::failedRun, 1);
  }
  __real_exit(code);
}
