// Signals, taken synchronously. The termination signals the launcher handles
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, each unless it was inherited ignored)
// and SIGCHLD stay blocked for the launcher's whole life; nothing runs
// asynchronously. They are consumed at defined points only: between the
// chunks and entries of unpacking (takePendingTerminationSignal), while the
// child runs (waitForChildOrSignal) and in the grace period's polls
// (waitOneStep).
#pragma once

#include <signal.h>
#include <sys/types.h>

// Blocks the handled signals and SIGCHLD, ignores SIGPIPE and SIGXFSZ for
// the launcher's own work (a failing write then returns an error instead of
// ending the launcher), and resets an inherited "ignore SIGCHLD", which would
// make the kernel reap the child and lose its exit status. What the launcher
// inherited is kept for the child. A termination signal that was already
// pending when the launcher started is taken and dropped: nothing of the run
// exists yet.
void takeOverSignals();

// The termination signals the launcher handles (those it didn't inherit
// ignored); set by takeOverSignals.
const sigset_t* handledTerminationSignals();

// In the child before it execs: the dispositions and the mask the launcher
// inherited.
void restoreInheritedSignals();

// A handled termination signal that is pending, taken; 0 when there is none.
int takePendingTerminationSignal();

enum class WaitEnd { kChildEnded, kSignal, kFailed };

// Blocks until the child has ended (its wait status in `status`) or a
// handled termination signal arrives (its number in `signalNumber`). A wait
// that fails with anything but EINTR gives kFailed. A child that is already
// gone (ECHILD) counts as ended with status 0.
WaitEnd waitForChildOrSignal(pid_t child, int* status, int* signalNumber);

// Sleeps one step of `nanoseconds`, or until the child changes state or a
// handled termination signal that is not in `held` arrives: gives that
// signal, or 0. Signals in `held` stay pending and don't cut the step short.
int waitOneStep(long nanoseconds, const sigset_t* held);
