// The sweep of what dead runs left: run directories of this template, beside
// this run's own, whose runs were killed before they could remove them (by
// SIGKILL, a crash, a power loss) or whose application outlived them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "launcher/in_use.h"
#include "launcher/run_mark.h"
#include "paths/run_name.h"

// Once the application has ended, the launcher sweeps for this long at most
// before it hands the rest of the sweep to a process of its own and ends.
inline constexpr long kSweepNanosecondsAfterEnd = 2L * 1000 * 1000;

// What the sweep knows of the place it looks in.
struct SweepPlace {
  int parent;              // the parent directory, open
  dev_t device;            // its file system
  const char* parentPath;  // its path with links resolved, as /proc shows paths
  const char* ownName;     // this run's directory, never a candidate
  const char* component;   // the template's last component (runNameComponent)
  RunNameValues values;
  // For a cached tree: the published tree's name, whose killed first runs'
  // private siblings are what the sweep looks for instead.
  const char* siblingOf;
  uid_t euid;
  pid_t self;  // the sweeping process, whose own descriptors don't count
  time_t now;  // seconds since the epoch
};

enum class LeftVerdict {
  kRemove,           // every condition holds; `*locked` holds it, locked
  kOwnDirectory,     // this run's own
  kOtherName,        // not a name the template makes
  kGone,             // not there any more
  kNotADirectory,    // a link, a file, anything but a directory
  kNotOurs,          // owned by another user
  kOtherMode,        // not mode 0700
  kOtherFileSystem,  // on another file system or mount than its parent
  kUnmarked,         // no launcher's mark proves it a run directory
  kTooNew,           // marked within kLeftDirectoryMinimumAge (run_mark.h)
  kLocked,           // a run holds its lock (or the file system has none)
  kInUse,            // a live process runs from it or has something in it open
};

// Whether the entry `name` of the place is a directory a dead run left. On
// kRemove, `*locked` is a descriptor of it (O_NOFOLLOW | O_DIRECTORY) with
// an exclusive lock held; otherwise it is -1. The checks go from the
// cheapest to the dearest: the in-use test reads /proc, and only for a
// directory that passed every other one.
LeftVerdict judgeLeftDirectory(const SweepPlace& place, const char* name, int* locked);

// Removes from the place every directory that judgeLeftDirectory says a
// dead run left, reading the parent once and /proc once for each batch of
// candidates. Stops when a termination signal is pending. Once the
// application has ended (its SIGCHLD is pending) and kSweepNanosecondsAfter-
// End have passed, the rest goes on in a forked process of its own (a
// process group of its own, /dev/null for its streams) while the launcher stops; that process
// ends when the sweep does, so sweepLeftRunDirectories and
// sweepKilledFirstRuns return in the launcher alone.
void sweepPlace(const SweepPlace& place);

// After the application has started: removes every directory in the parent
// of this run's directory that judgeLeftDirectory says a dead run left,
// with the bounded removal, never crossing into another file system. The
// parent is read once. Stops as sweepPlace does, and leaves silently
// whatever it can't remove. Does nothing for a template whose directories
// can't be told apart by name (runNameComponent).
void sweepLeftRunDirectories(const char* runTemplate, const char* runPath,
                             const RunNameValues& values);

// The same for a cached tree at `publishedPath`: the private siblings that
// first runs killed while they unpacked left beside it, under the same
// conditions. `atNoCost` (a run that reuses the tree, whose start nothing
// may delay): the first one found hands the whole sweep to a process of its
// own at once.
void sweepKilledFirstRuns(const char* publishedPath, bool atNoCost = false);
