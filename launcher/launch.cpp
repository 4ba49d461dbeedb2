// The launch sequence: name the run directory, unpack, start the main
// executable with our arguments, wait, clean up, pass the exit code on.

#include "launcher/launch.h"

#include <errno.h>
#include <libgen.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/cleanup.h"
#include "paths/template.h"
#include "payload/layout.h"
#include "payload/unpack.h"

LaunchState launchState;

namespace {

constexpr int kExecAttempts = 10;
constexpr long kExecRetryDelayNanoseconds = 100L * 1000 * 1000;

// The SIGCHLD disposition the launcher inherited, handed back to the child.
struct sigaction inheritedChildAction;

// An inherited "ignore SIGCHLD" would make the kernel reap the child on its
// own, and every wait would then report ECHILD and lose the exit code.
void distrustInheritedSignals() {
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(SIGCHLD, &defaultAction, &inheritedChildAction);
}

// Inherited run values would otherwise name this run's directory.
void clearRunValues() {
  unsetenv("MORVEX_ONEFILE_START");
  unsetenv("MORVEX_ONEFILE_TIME_US");
  unsetenv("MORVEX_ONEFILE_RANDOM");
}

void publishParentPid() { setEnvNumber("MORVEX_ONEFILE_PARENT", getpid()); }

void nameRunDirectory() {
  const char* runTemplate = morvex::runDirectoryTemplate();
  if (!expandTemplatePath(launchState.runDirectory, runTemplate, sizeof launchState.runDirectory)) {
    fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", runTemplate);
    abort();
  }
}

// From here on a handler may run, and setenv allocates.
void setEnvHeld(const char* name, const char* value) {
  sigset_t saved;
  holdTerminationSignals(&saved);
  setenv(name, value, 1);
  releaseTerminationSignals(&saved);
}

void publishOwnDirectory() {
  copyBounded(launchState.ownDirectory, getOwnExecutablePath(), sizeof launchState.ownDirectory);
  setEnvHeld("MORVEX_ONEFILE_DIRECTORY", dirname(launchState.ownDirectory));
}

void publishOriginalArgv0(int argc, char** argv) {
  if (argc > 0) setEnvHeld("MORVEX_ORIGINAL_ARGV0", argv[0]);
}

void sleepNanoseconds(long nanoseconds) {
  struct timespec interval = {0, nanoseconds};
  nanosleep(&interval, nullptr);
}

[[noreturn]] void runChild(int argc, char** argv) {
  // The run directory belongs to the parent: a termination signal that
  // reaches the child before it becomes the application must act on the
  // child as it would on the application (a Ctrl-C ends it), not clean up.
  // Then the application gets the mask and the SIGCHLD disposition we were
  // given; the three signals were held for the fork only.
  restoreDefaultTerminationSignals();
  sigaction(SIGCHLD, &inheritedChildAction, nullptr);
  sigprocmask(SIG_SETMASK, inheritedSignalMask(), nullptr);

  if (!launchState.ownExecutablePath[0]) getOwnExecutablePath();
  // Without any arguments there is no argv[0] to replace: give the child
  // a vector of its own that still ends in the null element.
  char* ownOnly[2] = {launchState.ownExecutablePath, nullptr};
  char** childArgv = argc > 0 ? argv : ownOnly;
  childArgv[0] = launchState.ownExecutablePath;

  int error = 0;
  for (int attempt = 1; attempt <= kExecAttempts; ++attempt) {
    execv(launchState.mainExecutablePath, childArgv);
    error = errno;
    if (error != ETXTBSY) break;
    sleepNanoseconds(kExecRetryDelayNanoseconds);
  }
  reportErrno("Error, couldn't launch child (exec)", error);
  _exit(2);
}

void startChild(int argc, char** argv) {
  // Held across the fork so that a handler never runs inside it (fork takes
  // the allocator's locks) and finds childPid set as soon as there is a child.
  sigset_t saved;
  holdTerminationSignals(&saved);
  pid_t pid = fork();
  if (pid == 0) runChild(argc, argv);
  if (pid < 0) {
    int error = errno;
    releaseTerminationSignals(&saved);
    cleanUpRun();
    failRun(stderr, error, "Error, couldn't launch child (fork)");
  }
  launchState.childPid = pid;
  releaseTerminationSignals(&saved);
}

int waitForChild() {
  for (;;) {
    int status = 0;
    if (waitpid(launchState.childPid, &status, 0) >= 0) return exitCodeFromWaitStatus(status);
    if (errno == EINTR) continue;
    if (errno != ECHILD) return 2;
    // A clean-up poll collected the child first and kept its status for us.
    int collected = launchState.collectedChildStatus;
    return collected != 0 ? exitCodeFromWaitStatus(collected & 0xffff) : 0;
  }
}

}  // namespace

int runLauncher(int argc, char** argv) {
  distrustInheritedSignals();
  clearRunValues();
  publishParentPid();
  nameRunDirectory();
  installTerminationHandler();
  unpackPayload();
  publishOwnDirectory();
  publishOriginalArgv0(argc, argv);
  startChild(argc, argv);
  int exitCode = waitForChild();
  cleanUpRun();
  return exitCode;
}

int exitCodeFromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return (status >> 8) & 0xff;
}

void reportErrno(const char* label, int errorNumber) {
  sigset_t saved;
  holdTerminationSignals(&saved);
  fprintf(stderr, "%s: %s\n", label, strerror(errorNumber));
  releaseTerminationSignals(&saved);
}

void failRun(FILE* stream, int errorNumber, const char* format, ...) {
  // Held to the end: the message and the removal are the last things this
  // process does, and nothing a handler would add is needed any more.
  sigset_t saved;
  holdTerminationSignals(&saved);
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stream, format, arguments);
  va_end(arguments);
  if (errorNumber != 0) fprintf(stream, ": %s", strerror(errorNumber));
  fputc('\n', stream);
  fflush(stream);
  cleanUpRun();
  exit(2);
}

const char* getOwnExecutablePath() {
  static char result[morvex::kPathBufferSize + 1];
  if (result[0]) return result;
  if (!launchState.ownExecutablePath[0]) {
    memset(launchState.ownExecutablePath, 0, sizeof launchState.ownExecutablePath);
    if (readlink("/proc/self/exe", launchState.ownExecutablePath,
                 sizeof launchState.ownExecutablePath - 1) < 0) {
      // Without /proc (a bare chroot, say) nothing can be started; the
      // payload unpacked so far must not stay behind on each attempt.
      cleanUpRun();
      abort();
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
  if (length >= capacity) abort();
  memcpy(destination, source, length + 1);
}
