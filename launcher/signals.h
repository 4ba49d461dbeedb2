// Signals, taken synchronously. The termination signals the launcher handles
// (SIGHUP, SIGINT, SIGQUIT, SIGTERM, each unless it was inherited ignored)
// and SIGCHLD stay blocked for the launcher's whole life; nothing runs
// asynchronously. They are consumed at defined points only: between the
// writes and entries of unpacking (takePendingTerminationSignal), and in
// the one wait for the child (waitForChild), which serves the main wait,
// signal forwarding and the grace period's steps.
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
// ignored or blocked); set by takeOverSignals.
const sigset_t* handledTerminationSignals();

// In the child before it execs: the dispositions and the mask the launcher
// inherited.
void restoreInheritedSignals();

// A handled termination signal that is pending, taken; 0 when there is none.
int takePendingTerminationSignal();

// True when any signal is pending, none taken: the application ended, or
// the launcher has been told something. Work that can wait (the sweep, the
// eviction) yields to it.
bool anySignalPending();

// How a wait for the child ended.
enum class WaitEnd {
  kEnded,    // the child was collected: its wait status is given
  kLost,     // the child is gone but its status is not ours to have (ECHILD:
             // someone else collected it). The launcher can't say how the
             // application ended, so every caller treats this as its own
             // failure and ends with exit code 2, never as a success
  kSignal,   // a signal of the wait's `wake` set arrived
  kRunning,  // a step's time passed (or the child changed state without
             // ending) and the child still runs
  kFailed,   // waitpid failed with anything but EINTR and ECHILD; errno says why
};

struct ChildWait {
  pid_t child;
  // The signals besides SIGCHLD that end the wait; they must be blocked.
  const sigset_t* wake;
  // One step of the grace period: the wait gives kRunning once it has passed
  // or the child has changed state. Null: wait for as long as it takes.
  const struct timespec* step;
  // As process 1 every child is ours to reap, orphans included; otherwise
  // only `child` is looked at, so a wait elsewhere is never robbed of its
  // child.
  bool reapOrphans;
  // The main waits follow the child's stops: when it stops, the launcher
  // stops itself by the same signal, and continues the child once it is
  // continued itself. The grace period's waits don't.
  bool followStops;
};

// The one wait of the launcher: looks at the child, and while it runs
// sleeps in sigwaitinfo/sigtimedwait until the child ends, a signal of
// `wake` arrives (given in `info`), or the step is over. A SIGCHLD that comes
// between the look and the sleep stays pending and ends the sleep at once,
// so an ending is never missed.
WaitEnd waitForChild(const ChildWait& wait, int* status, siginfo_t* info);

// The exit code that a wait status stands for, as a shell would report it.
int exitCodeFromWaitStatus(int status);
