// The directories above a cached run directory: each must be one that only
// root or we can change, or someone could swap the tree under a run. Also
// the refusal messages for a directory that fails, on the way or at the
// cached path itself.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "payload/format.h"

enum class CacheProblemKind {
  kNone,
  kNoName,            // the path has no last component to publish under
  kTooLong,           // a path built from it would not fit a PathBuffer
  kForeignOwner,      // owned by someone else (root excepted for ancestors)
  kWritableByOthers,  // group or others may write (and it is not sticky)
  kLink,              // the cached directory itself is a symbolic link
  kNotDirectory,      // a file where a directory must be
  kSystem,            // a call failed; `error` and `operation` say which
};

struct CacheProblem {
  CacheProblemKind kind;
  int error;
  const char* operation;
  char path[morvex::kPathBufferSize];
};

// Fills in `problem`; `path` is cut to fit.
void setCacheProblem(CacheProblem* problem, CacheProblemKind kind, const char* path, int error = 0,
                     const char* operation = nullptr);

// The one "Error, " line for a problem with the cached directory `cachePath`,
// formatted into `text`.
void describeCacheProblem(const CacheProblem& problem, const char* cachePath, char* text,
                          size_t capacity);

// True when a directory with this status may lie on the way to a cached
// directory: owned by root or `euid`, and writable by nobody else unless it
// is sticky.
bool trustedAncestor(const struct stat& status, uid_t euid);

// Makes sure every directory above `cachePath` exists (creating missing ones
// with mode 0700) and is a trusted ancestor, both as written and after
// symbolic links are resolved. On success `resolved` holds the cached
// directory's path below the resolved parent, which is what later steps use,
// so a link on the way can't be swapped between the check and the use.
// Nothing is created below a directory that fails the check.
bool prepareCacheParent(const char* cachePath, char* resolved, size_t capacity,
                        CacheProblem* problem);
