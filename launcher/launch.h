// The launch sequence and the small helpers that the other subsystems share.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "launcher/launch_state.h"

// Runs the whole launch and gives the exit status; main is a thin wrapper.
int runLauncher(int argc, char** argv);

// One line "label: <strerror(errorNumber)>" on stderr; the run goes on.
void reportErrno(const char* label, int errorNumber);

// Ends a run that failed after it began: prints one line on `stream` (the
// formatted text, then ": <strerror>" when errorNumber is not 0), removes what
// this run created, and exits with code 2. Never used in the child.
[[noreturn]] void failRun(FILE* stream, int errorNumber, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The absolute path of the launcher's own file, read once from
// /proc/self/exe. Aborts if the link can't be read.
const char* getOwnExecutablePath();

void setEnvNumber(const char* name, int64_t value);

// Copies `source` with its NUL into `destination`; aborts when it doesn't fit.
void copyBounded(char* destination, const char* source, size_t capacity);

// The exit code that a wait status stands for, as a shell would report it.
int exitCodeFromWaitStatus(int status);
