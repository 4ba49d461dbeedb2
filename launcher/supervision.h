// The child's grace period once the launcher has been told to stop, or once
// its own wait failed: the child may end on its own for 5 seconds, then it
// is killed with SIGKILL, to that process alone.
#pragma once

#include <sys/types.h>

// Supervises `child` until it is gone. `firstSignal` is the termination
// signal that started the grace period, 0 after a failed wait. Gives true and
// the child's wait status in `status` when the child was collected.
bool superviseChild(pid_t child, int firstSignal, int* status);
