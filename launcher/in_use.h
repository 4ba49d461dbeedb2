// Whether a directory is free to be taken: by its lock, then by what /proc
// shows of the live processes. Every check errs towards "in use": a wrong
// "free" loses someone's files, a wrong "in use" costs disk space until a
// later run.
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// True when /proc shows every process that could use a directory: the
// launcher runs in the first pid namespace. In a pid namespace of its own
// (a container, `unshare --pid`) a directory that a process outside uses
// looks idle, so nothing is taken on /proc's word there.
bool procSeesEveryProcess();

// For each of the `count` paths, sets `inUse[i]` when a live process other
// than `self` of the effective user (any, for root) has its executable, its
// working or root directory, an open descriptor or a mapped file at that
// path or below it; a process whose main thread has ended while others run
// counts by its threads. A process that may not be looked into is passed
// over. Without a mounted /proc, or where it can't see every process, every
// path is in use. One listing of /proc serves every path. `stop`, when
// given, is asked before each process; true ends the look there, with every
// path in use. `alsoSelf`, when not 0, is a second process whose
// descriptors are the caller's own (the launcher that handed its sweep on).
void directoriesInUse(const char* const* paths, size_t count, uid_t euid, pid_t self, bool* inUse,
                      bool (*stop)() = nullptr, pid_t alsoSelf = 0);

// The same for one path.
bool directoryInUse(const char* path, uid_t euid, pid_t self);

// What taking a directory that was judged by its lstat `seen` gave.
enum class ClaimVerdict {
  kClaimed,          // `*locked` holds it, with an exclusive lock
  kGone,             // not the directory that was judged any more
  kNotADirectory,    // something else in its place
  kOtherFileSystem,  // a mount of its own, or on another mount than its parent
  kUnmarked,         // no launcher's mark (launcher/run_mark.h) proves it one
  kTooNew,           // marked after `markedBy`
  kLocked,           // a run holds its lock (or the file system has none)
  kInUse,            // a live process runs from it or has something in it open
};

// The entry `name` of `parent`, opened again (O_NOFOLLOW | O_DIRECTORY)
// while it is still the directory `seen` names, on its parent's mount,
// carrying a launcher's mark made no later than `markedBy`, and locked
// exclusively without waiting. /proc is not asked. On kClaimed `*locked` is
// that descriptor; otherwise it is -1.
ClaimVerdict lockMarkedDirectory(int parent, const char* name, const struct stat& seen,
                                 time_t markedBy, int* locked);

// lockMarkedDirectory, and then no live process of `euid` (but `self`) in
// it, as directoryInUse tells (`parentPath` is the parent's path with links
// resolved, as /proc shows paths).
ClaimVerdict claimIdleDirectory(int parent, const char* parentPath, const char* name,
                                const struct stat& seen, time_t markedBy, uid_t euid, pid_t self,
                                int* locked);
