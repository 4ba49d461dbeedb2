// The one process-wide record of a launcher run. It exists, zero-filled, from
// the start of the process to its end and is never freed. It holds what more
// than one unit reads; the unpacker's working buffers are its own.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "payload/format.h"

// A NUL-terminated path of at most 4095 bytes.
typedef char PathBuffer[morvex::kPathBufferSize];

// A directory known by what names it for good.
struct DirectoryIdentity {
  dev_t device;
  ino_t inode;
};

// How many of the directories a run makes above its own it remembers, and
// so removes again: a template names a handful at most.
inline constexpr size_t kMaxMadeAncestors = 16;

// A tree that a run unpacks into, and what the unpacking has made of it so
// far. It is filled in as the work goes, so that a failure part way through
// finds in it what there is to remove.
struct RunTree {
  // Where the tree goes. Named from the run template before anything is
  // written; a cached run points it at its private sibling while it unpacks
  // and at the published tree afterwards.
  PathBuffer path;
  // Set once this run has created `path` itself. Nothing is ever removed
  // from a directory that someone else put there.
  uint8_t created;
  // Once created: the directory, held open (close-on-exec) for as long as
  // the run may write into it or remove it, and its identity, by which the
  // path is checked before anything is run from it or removed at it.
  int descriptor;
  dev_t device;
  ino_t inode;
  // Set while `device` and `inode` name the directory at `path` that the
  // run uses: the one it made, or the published tree it chose.
  uint8_t identified;
  // The payload's first entry: what the child executes.
  PathBuffer mainExecutablePath;
  // The directories right above `path` that this run made for it, as a
  // temp directory that wasn't there yet comes into being with the run:
  // how many, and the identity of each, innermost first (at most
  // kMaxMadeAncestors of them are kept). Only those, once empty, go with
  // the tree.
  uint8_t madeAncestors;
  DirectoryIdentity madeAncestor[kMaxMadeAncestors];
};

struct LaunchState {
  // The run directory: what the failure path and the clean-up remove.
  RunTree run;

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
