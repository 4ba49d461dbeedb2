// Supervision of the child at the end of a run and on termination signals,
// and the removal of the run directory.
#pragma once

#include <signal.h>

// Installs onTerminationSignal for SIGINT, SIGQUIT and SIGTERM, replacing
// whatever the launcher inherited, and lets the three through.
void installTerminationHandler();

void onTerminationSignal(int signalNumber);

// The default action for the three again, in the child before it execs.
void restoreDefaultTerminationSignals();

// Makes sure the child is gone (grace period, then SIGKILL) and removes the
// run directory if this run created it.
void cleanUpRun();

// Removes the directory tree at `path` without following any link. Gives 0
// when the listing was worked through, -1 at the first failure.
int removeDirectoryTree(const char* path);

// The clean-up runs inside the signal handler. Every stretch that calls
// something a handler must not interrupt (malloc and free, stdio, directory
// streams, setenv) holds the three signals back, so a handler only starts at
// a safe point. `saved` receives the mask to restore.
void holdTerminationSignals(sigset_t* saved);
void releaseTerminationSignals(const sigset_t* saved);

// The signal mask the launcher inherited; the child restores it before exec.
const sigset_t* inheritedSignalMask();
