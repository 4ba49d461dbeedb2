// The watcher of a run whose application runs in the launcher's own process
// (it execs in place): a process apart that removes the run directory once
// the application has ended, however it ends.
//
// It is made by a double fork, so it is never the application's child (an
// application that waits for all its children never sees it). It has a
// session of its own, holds no descriptor but the run directory's (and,
// while it waits, the application's pidfd), its standard streams are
// /dev/null, every signal it can block is blocked and its working directory
// is "/": it keeps nothing of the caller's alive, a pipe's reader gets its
// end-of-file when the application closes it, and a signal to the
// application's process group never reaches it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// Starts the watcher of this process and returns once it exists and holds
// it: a pidfd of this process, or where the kernel has none, its start time,
// taken here and inherited, so that a reused pid can't fool it. The watcher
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

// Reads the state and start time (field 22, in clock ticks) of the process
// that the text of its /proc/<pid>/stat describes; false when the text is
// not such a line. The name in parentheses may hold anything, ')' included.
bool parseProcessStat(const char* text, char* state, uint64_t* startTime);
