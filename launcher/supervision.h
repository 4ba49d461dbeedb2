// How the launcher waits for its child in the default mode, and the grace
// period it gives the child before it kills it.
//
// A termination signal that the terminal sent to the foreground group (a
// Ctrl-C, a Ctrl-\, a hang-up) reached the child as well: the launcher goes
// on waiting, as a shell waits for its foreground job, and the application
// decides. One sent to the launcher alone (kill, a service manager, a
// container runtime) is passed on to the child, once; the child then has
// the grace period to end, and is killed with SIGKILL, to that process
// alone, if it is still running after it, with one line on the standard
// error that says so.
#pragma once

#include <sys/types.h>

// Waits until `child` is gone. Gives true and the child's wait status in
// `status` when the child was collected; false when it is gone but its
// status is not ours to have, or when the wait failed (the child is then
// given endAfterFailedWait).
bool superviseChild(pid_t child, int* status);

// After a wait that failed, in any mode: the child must not outlive the
// launcher. It gets the grace period (the default one where the one file
// says never to kill: a wait that fails can't be sat out for good), then
// SIGKILL. Gives true and the wait status when the child was collected.
bool endAfterFailedWait(pid_t child, int* status);
