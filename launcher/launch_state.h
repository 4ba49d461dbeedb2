// The one process-wide record of a launcher run. It exists, zero-filled, from
// the start of the process to its end and is never freed. It holds what more
// than one unit reads; the unpacker's working buffers are its own.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "payload/format.h"

// A NUL-terminated path of at most 4095 bytes.
typedef char PathBuffer[morvex::kPathBufferSize];

struct LaunchState {
  // Named from the run template before anything is written; never changed
  // afterwards.
  PathBuffer runDirectory;

  // The payload's first entry: what the child executes.
  PathBuffer mainExecutablePath;

  // Set once the payload's magic is accepted: from then on an ending of the
  // run may touch the file system.
  uint8_t eraseRunDirectory;
  // Set once this run has created the run directory itself. Nothing is ever
  // removed from a directory that someone else put at our path.
  uint8_t runDirectoryCreated;
  // Set in the child right after the fork: the run directory is the parent's
  // to remove, never the child's.
  uint8_t isChild;
  // The child's process id in the parent once fork has returned; 0 before
  // that, after a failed fork, and always in the child.
  pid_t childPid;

  // The launcher's own file and its directory.
  PathBuffer ownExecutablePath;
  char ownDirectory[morvex::kPathBufferSize + 1];
};

extern LaunchState launchState;
