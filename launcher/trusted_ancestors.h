// The directories above a run directory, cached or fresh: each must be one
// that only root or we can change, or someone could swap the tree under a
// run (or the run directory itself, between its unpacking and the start of
// the program in it). Also the refusal messages for a directory that fails,
// on the way or at the cached path itself.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "payload/format.h"

enum class RunDirProblemKind {
  kNone,
  kNoName,            // the path has no last component to publish under
  kTooLong,           // a path built from it would not fit a PathBuffer
  kForeignOwner,      // owned by someone else (root excepted for ancestors)
  // Owned by a user this user namespace doesn't map (stat shows the
  // overflow user): the host's root and any other user of the host look
  // the same from inside, so it is refused like another user's.
  kOutsideNamespace,
  kWritableByOthers,  // group or others may write (and it is not sticky)
  kLink,              // the cached directory itself is a symbolic link
  kNotDirectory,      // a file where a directory must be
  kSystem,            // a call failed; `error` and `operation` say which
};

struct RunDirProblem {
  RunDirProblemKind kind;
  int error;
  const char* operation;
  char path[morvex::kPathBufferSize];
};

// Fills in `problem`; `path` is cut to fit.
void setRunDirProblem(RunDirProblem* problem, RunDirProblemKind kind, const char* path,
                      int error = 0, const char* operation = nullptr);

// The one "Error, " line for a problem with the run directory `runPath`,
// formatted into `text`; `noun` is what the line calls it.
inline constexpr const char kCachedNoun[] = "cached run directory";
inline constexpr const char kFreshNoun[] = "run directory";
void describeRunDirProblem(const RunDirProblem& problem, const char* runPath, char* text,
                           size_t capacity, const char* noun = kCachedNoun);

// The check of a fresh run directory's temp directory, made before anything
// is written: every directory from the root down to the parent of `runPath`
// must be a trusted ancestor, as written and after links are resolved.
// Nothing is created. A directory on the way that isn't there, or isn't a
// directory, ends the check with a pass: making the run directory then
// fails with its own reason.
bool checkRunParent(const char* runPath, RunDirProblem* problem);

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
                        RunDirProblem* problem);
