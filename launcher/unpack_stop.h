// Termination signals taken while unpacking: between two writes or two
// entries, never inside one.
#pragma once

// Starts the clock of stopIfDue and takes a signal already pending.
void startStopChecks();

// Told to stop while unpacking: the run ends quietly as that signal would
// end it, after the removal of what was written so far.
void stopIfTold();

// Looked at after every write and every entry, but the look for a pending
// signal (a system call) is taken only once a short interval has passed
// since the last one.
void stopIfDue();
