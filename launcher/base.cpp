#include "launcher/base.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "generated/error_texts.h"
#include "launcher/removal.h"

LaunchState launchState;

namespace {

// Room for the longest line: a 4095-byte path, the text around it and the
// system's reason.
constexpr size_t kLineCapacity = 2 * morvex::kPathBufferSize;

struct Line {
  char text[kLineCapacity];
  size_t length;
};

void appendFormatted(Line& line, const char* format, va_list arguments) {
  size_t room = sizeof line.text - line.length;
  int added = vsnprintf(line.text + line.length, room, format, arguments);
  if (added < 0) return;
  line.length += static_cast<size_t>(added) < room ? static_cast<size_t>(added) : room - 1;
}

void append(Line& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(Line& line, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  appendFormatted(line, format, arguments);
  va_end(arguments);
}

// A cut line still ends with its newline.
void finish(Line& line) {
  if (line.length >= sizeof line.text - 1) line.length = sizeof line.text - 2;
  line.text[line.length++] = '\n';
}

// One write; only what the kernel didn't take in one go is written again.
// A failing write (a closed pipe: SIGPIPE is ignored) is given up silently.
void writeWhole(int descriptor, const Line& line) {
  size_t done = 0;
  while (done < line.length) {
    ssize_t written = write(descriptor, line.text + done, line.length - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

// See setRunWritersStop.
void (*runWritersStop)();

// Before the run directory is removed: nothing may write into it any more.
void stopRunWriters() {
  void (*stop)() = runWritersStop;
  runWritersStop = nullptr;
  if (stop != nullptr) stop();
}

}  // namespace

void setRunWritersStop(void (*stop)()) { runWritersStop = stop; }

const char* errorText(int errorNumber) {
  constexpr int kKnown = static_cast<int>(sizeof kErrorTexts / sizeof kErrorTexts[0]);
  if (errorNumber >= 0 && errorNumber < kKnown) return kErrorTexts[errorNumber];
  static char unknown[32];
  snprintf(unknown, sizeof unknown, "Unknown error %d", errorNumber);
  return unknown;
}

void reportErrno(const char* label, int errorNumber) {
  Line line = {};
  append(line, "%s: %s", label, errorText(errorNumber));
  finish(line);
  writeWhole(STDERR_FILENO, line);
}

void writeLine(int descriptor, const char* format, ...) {
  Line line = {};
  va_list arguments;
  va_start(arguments, format);
  appendFormatted(line, format, arguments);
  va_end(arguments);
  finish(line);
  writeWhole(descriptor, line);
}

void failRun(int descriptor, Reason reason, const char* format, ...) {
  int errorNumber = errno;
  static Line line;
  line.length = 0;
  va_list arguments;
  va_start(arguments, format);
  appendFormatted(line, format, arguments);
  va_end(arguments);
  if (reason == Reason::kErrno) append(line, ": %s", errorText(errorNumber));
  finish(line);
  if (launchState.isChild) {
    writeWhole(descriptor, line);
    _exit(2);
  }
  // The removal comes first: by the time anyone reads the line, nothing of
  // the run is left.
  stopRunWriters();
  removeRunDirectory();
  writeWhole(descriptor, line);
  exit(2);
}

void abortRun(const char* format, ...) {
  static Line line;
  line.length = 0;
  va_list arguments;
  va_start(arguments, format);
  appendFormatted(line, format, arguments);
  va_end(arguments);
  finish(line);
  if (!launchState.isChild) {
    stopRunWriters();
    removeRunDirectory();
  }
  writeWhole(STDERR_FILENO, line);
  endBySignal(SIGABRT);
}

void stopRunBySignal(int signalNumber) {
  stopRunWriters();
  removeRunDirectory();
  endBySignal(signalNumber);
}

void endBySignal(int signalNumber) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
  // A core file would be the launcher's, not the application's: the
  // application's own was written when it died.
  struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  // To the process, not through raise: the watcher runs on in the
  // launcher's memory after its exec, where the C library's thread id is
  // the launcher's, and so the application's. With one thread the two are
  // the same.
  kill(getpid(), signalNumber);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Still here: the signal's default action doesn't end a process.
  _exit(128 + signalNumber);
}

const char* getOwnExecutablePath() {
  static char result[morvex::kPathBufferSize + 1];
  if (result[0]) return result;
  if (!launchState.ownExecutablePath[0]) {
    memset(launchState.ownExecutablePath, 0, sizeof launchState.ownExecutablePath);
    if (readlink("/proc/self/exe", launchState.ownExecutablePath,
                 sizeof launchState.ownExecutablePath - 1) < 0) {
      int error = errno;
      abortRun("Error, couldn't read the launcher's own path from /proc/self/exe: %s.",
               errorText(error));
    }
  }
  memcpy(result, launchState.ownExecutablePath, sizeof launchState.ownExecutablePath);
  return result;
}

void setEnvNumber(const char* name, int64_t value) {
  char text[128];
  snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  setenv(name, text, 1);
}

void copyBounded(char* destination, const char* source, size_t capacity) {
  if (destination == source) return;
  size_t length = strlen(source);
  if (length >= capacity) {
    abortRun("Error, a text of %zu bytes doesn't fit its buffer of %zu bytes.", length, capacity);
  }
  memcpy(destination, source, length + 1);
}

bool joinPath(char* out, size_t capacity, const char* directory, const char* name) {
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(name);
  bool rootOnly = directoryLength == 1 && directory[0] == '/';
  size_t total = directoryLength + (rootOnly ? 0 : 1) + nameLength;
  if (total >= capacity) return false;
  memcpy(out, directory, directoryLength);
  size_t at = directoryLength;
  if (!rootOnly) out[at++] = '/';
  memcpy(out + at, name, nameLength + 1);
  return true;
}
