// Signal forwarding, chosen at pack time: the launcher passes the signals it
// receives on to the application and waits for it to end by itself, as an
// init for a container would. As process 1 it also reaps the orphans that
// the kernel hands it.
#pragma once

#include <sys/types.h>

#include "launcher/signals.h"

// Blocks SIGUSR1, SIGUSR2 and SIGWINCH as well (each unless it was
// inherited ignored), so that one arriving before the child runs waits for
// it instead of ending the launcher. Call right after takeOverSignals.
void takeOverForwardedSignals();

// Waits until `child` has ended, sending each handled termination signal,
// SIGUSR1, SIGUSR2 and SIGWINCH that reaches the launcher on to it, except
// those the terminal sent to the whole foreground group, which reached the
// child already. Never kills the child. Gives how the wait ended: kEnded with
// the wait status in `status`, kLost or kFailed.
WaitEnd waitForwardingSignals(pid_t child, int* status);
