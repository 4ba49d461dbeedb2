// What every unit of the launcher builds on: one-line messages, the one
// failure path, ending the process as a signal would, bounded copies,
// numbers in the environment and the launcher's own path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/launch_state.h"

// Whether a failure's line ends in ": <strerror(errno)>".
enum class Reason { kNone, kErrno };

// The text for an errno value, as glibc's strerror gives it, whatever C
// library the launcher is linked against; "Unknown error N" for a number it
// has none for. The text of an unknown number lasts until the next call.
const char* errorText(int errorNumber);

// One line "label: <errorText(errorNumber)>" on stderr, in one write; the
// run goes on.
void reportErrno(const char* label, int errorNumber);

// The formatted text and a newline on `descriptor`, in one write, so it can't
// interleave with the application's output on a shared stream.
void writeLine(int descriptor, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Ends the run after a failure: takes errno before anything else can change
// it, removes what this run created (never in the child), writes the line
// (the text, then ": <strerror>" for Reason::kErrno) in one write on
// `descriptor`, and exits with code 2.
[[noreturn]] void failRun(int descriptor, Reason reason, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Ends the run where going on would be unsound (its own path unreadable, a
// text over its fixed buffer, a run directory that can't be named): writes
// the line on stderr in one write, removes what this run created (never in
// the child), and aborts, so that the end is SIGABRT as before, but without a
// core file: the line says all there is to say.
[[noreturn]] void abortRun(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While other threads write into the run directory: `stop` ends them (and
// returns once they have ended), and the failure path above and below calls
// it before it removes anything, so nothing is written after the removal.
// Null when the launcher's thread writes alone.
void setRunWritersStop(void (*stop)());

// Ends the run because the launcher was told to stop by `signalNumber`:
// removes what this run created, then ends as that signal would.
[[noreturn]] void stopRunBySignal(int signalNumber);

// Ends the process by `signalNumber`, as a process that doesn't handle it
// would end: the default action again, no core file of our own, the signal
// let through. A signal whose default is not to end a process (SIGCHLD,
// SIGSTOP, ...) ends it with exit code 128 + the number instead.
[[noreturn]] void endBySignal(int signalNumber);

// The absolute path of the launcher's own file, read once from
// /proc/self/exe. Aborts (abortRun) if the link can't be read.
const char* getOwnExecutablePath();

void setEnvNumber(const char* name, int64_t value);

// Copies `source` with its NUL into `destination`; aborts (abortRun) when it
// doesn't fit.
void copyBounded(char* destination, const char* source, size_t capacity);

// "<directory>/<name>" into `out` ("/<name>" below the root); false when it
// doesn't fit `capacity`, the NUL included.
bool joinPath(char* out, size_t capacity, const char* directory, const char* name);
