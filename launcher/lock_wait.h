// Taking a file lock that another run may hold, without ever blocking in
// flock: the launcher's termination signals are blocked for its whole life,
// so a blocking flock would be a wait that Ctrl-C can't break, and a holder
// stopped with Ctrl-Z would keep every later run waiting for good.
#pragma once

// Locks `descriptor` with `operation` (LOCK_SH or LOCK_EX). With LOCK_NB in
// it, one attempt. Otherwise attempts again, a few milliseconds apart, while
// another holds a lock that conflicts, taking termination signals between
// attempts (one ends the run as it would anywhere else), for at most
// kLockWaitSeconds. 0 once locked; -1 with errno: ETIMEDOUT when the wait
// gave up, EWOULDBLOCK for a single attempt that found the lock held, or
// flock's own error (a file system without locks).
int lockTakingSignals(int descriptor, int operation);

// How long a run waits for another run's lock: a heal and an eviction hold
// theirs only for an exchange of names, so a longer wait is a holder that
// has stopped or hangs.
inline constexpr int kLockWaitSeconds = 10;
