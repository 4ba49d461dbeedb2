// The watcher of a run whose application runs in the launcher's own process
// (it execs in place): a process apart that removes the run directory once
// the application has ended, however it ends.
//
// It is made by a double fork, so it is never the application's child (an
// application that waits for all its children never sees it). It has a
// session of its own, holds no descriptor but the run directory's (and,
// while it waits, what holds the application: its pidfd, or its directory
// in /proc), its standard streams are
// /dev/null, every signal it can block is blocked and its working directory
// is "/": it keeps nothing of the caller's alive, a pipe's reader gets its
// end-of-file when the application closes it, and a signal to the
// application's process group never reaches it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Starts the watcher of this process and returns once it exists and holds
// it: a pidfd of this process, or where the kernel has none, its directory
// in /proc and its start time, taken here and inherited, so that a reused
// pid can't fool it. The watcher removes the run directory once the
// application has ended, and only then: a look that can't tell is tried
// again, and a watcher that still can't tell leaves the directory. The watcher
// shares this process's memory until the exec, copies nothing of it, and
// then keeps that memory as its own. The middle process is reaped and
// its SIGCHLD taken, so the application inherits neither. A failure ends the
// run with one "Error, " line and exit code 2.
// `onceStarted`, when given, is what the watcher does as soon as the
// application has replaced the launcher: work that must not delay it.
void startWatcher(void (*onceStarted)() = nullptr);

// The guard page below the watcher's stack, made inaccessible, as
// startWatcher makes it before the watcher starts; null when the stack's
// mapping couldn't be made.
const void* watcherStackGuard();

// What the watcher takes from a /proc/<pid>/stat line.
struct ProcessStat {
  char state;          // field 3: 'R', 'S', 'Z' for a zombie, ...
  uint64_t threads;    // field 20: the threads of the process, an ended main thread included
  uint64_t startTime;  // field 22, in clock ticks
};

// Reads what the text of a /proc/<pid>/stat describes into `stat`; false
// when the text is not such a line (a short or odd read). The name in
// parentheses may hold anything, ')' included.
bool parseProcessStat(const char* text, ProcessStat* stat);

// What one look at the application found. The watcher removes the run
// directory on kEnded alone; kUnknown is looked at again.
enum class ApplicationLook {
  kRunning,
  kEnded,
  kUnknown,  // the look failed, or its answer can't be read
};

// What a stat line that was read says of the application the launcher
// started with `startTime`: ended when it is another process given the pid
// again, or a zombie without other threads; a main thread that ended while
// others still run is the application running.
ApplicationLook lookFromStat(const ProcessStat& stat, uint64_t startTime);

// What a look that failed with `error` says: ended for ENOENT and ESRCH
// (the process is gone), nothing for anything else (EMFILE, ENOMEM,
// EACCES, ...).
ApplicationLook lookFromError(int error);
