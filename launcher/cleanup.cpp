// Supervision and clean-up. cleanUpRun runs at the end of every run and
// inside the handler for SIGINT, SIGQUIT and SIGTERM, which may interrupt the
// launch sequence anywhere after installation, clean-up included.

#include "launcher/cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/launch.h"

namespace {

constexpr long kPollIntervalNanoseconds = 200L * 1000 * 1000;
constexpr long kNanosecondsPerSecond = 1000L * 1000 * 1000;
constexpr long kGracePeriodSeconds = 5;

sigset_t savedInheritedMask;

sigset_t terminationSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

enum class PollResult { kRunning, kGone, kFailed };

// One non-blocking look at the child. A status collected here is kept, so
// the launch sequence can still report how the child ended.
PollResult pollChild(pid_t child) {
  for (;;) {
    int status = 0;
    pid_t result = waitpid(child, &status, WNOHANG);
    if (result == 0) return PollResult::kRunning;
    if (result > 0) {
      launchState.collectedChildStatus = kCollectedStatusTag | (status & 0xffff);
      return PollResult::kGone;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == ECHILD) return PollResult::kGone;
    reportErrno("waitpid", error);
    return PollResult::kFailed;
  }
}

// The grace period is counted in sleeps, not measured: a sleep that a signal
// cuts short still counts in full, so nested clean-ups can't stretch it.
void superviseChild(pid_t child) {
  PollResult result = pollChild(child);
  long seconds = 0;
  long nanoseconds = 0;
  while (result == PollResult::kRunning) {
    struct timespec interval = {0, kPollIntervalNanoseconds};
    nanosleep(&interval, nullptr);
    nanoseconds += kPollIntervalNanoseconds;
    seconds += nanoseconds / kNanosecondsPerSecond;
    nanoseconds %= kNanosecondsPerSecond;
    if (seconds >= kGracePeriodSeconds) break;
    result = pollChild(child);
  }
  if (result != PollResult::kGone) kill(child, SIGKILL);
}

[[noreturn]] void failOutOfMemory() {
  fputs("Error, couldn't allocate memory.\n", stdout);
  fflush(stdout);
  _exit(2);
}

char* joinPath(const char* directory, const char* name) {
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(name);
  char* path = static_cast<char*>(malloc(directoryLength + nameLength + 2));
  if (path == nullptr) failOutOfMemory();
  memcpy(path, directory, directoryLength);
  path[directoryLength] = '/';
  memcpy(path + directoryLength + 1, name, nameLength + 1);
  return path;
}

// A link at `path` itself, also at the top, is never followed.
DIR* openDirectoryNoFollow(const char* path) {
  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  DIR* directory = fdopendir(descriptor);
  if (directory == nullptr) close(descriptor);
  return directory;
}

struct dirent* nextEntry(DIR* directory) {
  for (;;) {
    struct dirent* entry = readdir(directory);
    if (entry == nullptr) return nullptr;
    const char* name = entry->d_name;
    bool dotOrDotDot = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    if (!dotOrDotDot) return entry;
  }
}

int removeEntry(const char* path) {
  struct stat status;
  if (lstat(path, &status) != 0) return -1;
  if (S_ISDIR(status.st_mode)) return removeDirectoryTree(path);
  return unlink(path);
}

}  // namespace

void holdTerminationSignals(sigset_t* saved) {
  sigset_t set = terminationSignalSet();
  sigprocmask(SIG_BLOCK, &set, saved);
}

void releaseTerminationSignals(const sigset_t* saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }

const sigset_t* inheritedSignalMask() { return &savedInheritedMask; }

void onTerminationSignal(int) {
  int savedErrno = errno;
  cleanUpRun();
  errno = savedErrno;
}

void installTerminationHandler() {
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  // The handler stays installed, holds back its own signal while it runs and
  // lets the calls it interrupts restart.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A mask inherited with these blocked would keep the handler from ever
  // running; the child gets the inherited mask back before exec.
  sigset_t set = terminationSignalSet();
  sigprocmask(SIG_UNBLOCK, &set, &savedInheritedMask);
}

void restoreDefaultTerminationSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGQUIT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void cleanUpRun() {
  pid_t child = launchState.childPid;
  if (child != 0) superviseChild(child);
  if (launchState.eraseRunDirectory && launchState.runDirectoryCreated) {
    removeDirectoryTree(launchState.runDirectory);
  }
}

int removeDirectoryTree(const char* path) {
  sigset_t saved;
  holdTerminationSignals(&saved);
  DIR* directory = openDirectoryNoFollow(path);
  releaseTerminationSignals(&saved);
  if (directory == nullptr) return -1;

  // Each turn frees the previous entry's path, reads the next entry and
  // builds its path in one held stretch; the removal itself runs unheld so a
  // nested clean-up can still start between the system calls.
  char* entryPath = nullptr;
  int result = 0;
  for (;;) {
    holdTerminationSignals(&saved);
    free(entryPath);
    entryPath = nullptr;
    struct dirent* entry = result == 0 ? nextEntry(directory) : nullptr;
    if (entry == nullptr) {
      closedir(directory);
      releaseTerminationSignals(&saved);
      break;
    }
    entryPath = joinPath(path, entry->d_name);
    releaseTerminationSignals(&saved);
    result = removeEntry(entryPath);
  }
  if (result != 0) return -1;
  rmdir(path);
  return 0;
}
