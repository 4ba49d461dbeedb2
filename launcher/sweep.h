// The sweep of what dead runs left: run directories of this template, beside
// this run's own, whose runs were killed before they could remove them (by
// SIGKILL, a crash, a power loss) or whose application outlived them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "paths/run_name.h"

// A left directory must have kept its status this long: a run that has just
// made its directory and not yet locked it is never taken for a dead one.
inline constexpr time_t kLeftDirectoryMinimumAge = 10;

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
  kOtherFileSystem,  // on another file system than its parent
  kTooNew,           // its status changed within kLeftDirectoryMinimumAge
  kLocked,           // a run holds its lock (or the file system has none)
  kInUse,            // a live process runs from it or has something in it open
};

// Whether the entry `name` of the place is a directory a dead run left. On
// kRemove, `*locked` is a descriptor of it (O_NOFOLLOW | O_DIRECTORY) with
// an exclusive lock held; otherwise it is -1. The checks go from the
// cheapest to the dearest: the in-use test reads /proc, and only for a
// directory that passed every other one.
LeftVerdict judgeLeftDirectory(const SweepPlace& place, const char* name, int* locked);

// True when a live process other than `self` of the effective user (any,
// for root) has its executable, its working or root directory, an open
// descriptor or a mapped file at `path` or below it. A process that may not
// be looked into is passed over. Without a mounted /proc nothing can be
// known, and the answer is true.
bool directoryInUse(const char* path, uid_t euid, pid_t self);

// What taking a directory that was judged by its lstat `seen` gave.
enum class ClaimVerdict {
  kClaimed,        // `*locked` holds it, with an exclusive lock
  kGone,           // not the directory that was judged any more
  kNotADirectory,  // something else in its place
  kLocked,         // a run holds its lock (or the file system has none)
  kInUse,          // a live process runs from it or has something in it open
};

// The entry `name` of `parent` (whose path is `parentPath`), opened again
// (O_NOFOLLOW | O_DIRECTORY) while it is still the directory `seen` names,
// and taken only when it is free: its exclusive lock had without waiting,
// and then no live process of `euid` (but `self`) in it, as directoryInUse
// tells. On kClaimed `*locked` is that descriptor; otherwise it is -1.
ClaimVerdict claimIdleDirectory(int parent, const char* parentPath, const char* name,
                                const struct stat& seen, uid_t euid, pid_t self, int* locked);

// Removes from the place every directory that judgeLeftDirectory says a
// dead run left, reading the parent once; stops when a signal is pending.
void sweepPlace(const SweepPlace& place);

// After the application has started: removes every directory in the parent
// of this run's directory that judgeLeftDirectory says a dead run left,
// with the bounded removal, never crossing into another file system. The
// parent is read once. Stops at once when a signal is pending (the
// application ended, or the launcher is told to stop), and leaves silently
// whatever it can't remove. Does nothing for a template whose directories
// can't be told apart by name.
void sweepLeftRunDirectories(const char* runTemplate, const char* runPath,
                             const RunNameValues& values);

// The same for a cached tree at `publishedPath`, on a run that unpacked: the
// private siblings that first runs killed while they unpacked left beside
// it, under the same conditions.
void sweepKilledFirstRuns(const char* publishedPath);
