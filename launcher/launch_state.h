// The one process-wide record of a launcher run. It exists, zero-filled, from
// the start of the process to its end and is never freed; the subsystems meet
// through it and through a few named functions.
#pragma once

#include <signal.h>
#include <stdint.h>

#include "payload/format.h"

// A NUL-terminated path of at most 4095 bytes.
typedef char PathBuffer[morvex::kPathBufferSize];

inline constexpr int kMaxCreatedDirectories = 1024;

struct LaunchState {
  // Named from the run template before the termination handler is installed;
  // never changed afterwards, so the handler may read it at any time.
  PathBuffer runDirectory;

  // Working state of unpacking.
  const unsigned char* payloadCursor;
  char entryName[morvex::kNameBufferSize];
  PathBuffer targetPath;
  unsigned char copyBuffer[morvex::kCopyBufferSize];
  char* createdDirectories[kMaxCreatedDirectories];
  int32_t createdDirectoryCount;

  // The payload's first entry: what the child executes.
  PathBuffer mainExecutablePath;

  // The fields below are read by the termination handler. Each is written
  // once, by a single store, so the handler sees either the old or the new
  // value and never half of one.

  // Set once the payload's magic is accepted: from then on a clean-up may
  // touch the file system.
  volatile uint8_t eraseRunDirectory;
  // Set once this run has created the run directory itself. A clean-up never
  // removes a directory that someone else put at our path.
  volatile uint8_t runDirectoryCreated;
  // The child's process id in the parent once fork has returned; 0 before
  // that, after a failed fork, and always in the child.
  volatile int32_t childPid;
  // A wait status collected by a clean-up poll, tagged with
  // kCollectedStatusTag so that 0 means "nothing collected". The launch
  // sequence reads it when its own wait finds the child already gone.
  volatile int32_t collectedChildStatus;

  // The launcher's own file and its directory.
  PathBuffer ownExecutablePath;
  char ownDirectory[morvex::kPathBufferSize + 1];
};

inline constexpr int32_t kCollectedStatusTag = 0x10000;

extern LaunchState launchState;
