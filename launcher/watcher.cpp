#include "launcher/watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/removal.h"

namespace {

// Without pidfds the watcher looks at /proc this often: an ending is seen
// within a fifth of a second, at a cost too small to measure.
constexpr long kPollIntervalNanoseconds = 200L * 1000 * 1000;

constexpr char kHolding = 'y';

// How the watcher knows the application: a pidfd, or else its pid and the
// start time it had while the launcher waited for the watcher.
struct Watched {
  pid_t pid;
  int pidfd;
  uint64_t startTime;
};

// Reads /proc/<pid>/stat; false when the process is gone or the line
// can't be read.
bool readProcessStat(pid_t pid, char* state, uint64_t* startTime) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  char text[1024];
  ssize_t length = 0;
  for (;;) {
    ssize_t got = read(descriptor, text + length, sizeof text - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += got;
    if (static_cast<size_t>(length) == sizeof text - 1) break;
  }
  close(descriptor);
  text[length] = '\0';
  return parseProcessStat(text, state, startTime);
}

bool holdApplication(pid_t pid, Watched* watched) {
  watched->pid = pid;
  watched->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (watched->pidfd >= 0) return true;
  char state = 0;
  return readProcessStat(pid, &state, &watched->startTime);
}

bool applicationEnded(const Watched& watched) {
  char state = 0;
  uint64_t startTime = 0;
  if (!readProcessStat(watched.pid, &state, &startTime)) return true;
  // A zombie has ended; a process of another start time is a new one that
  // was given the pid again.
  return state == 'Z' || state == 'X' || startTime != watched.startTime;
}

void waitForEnd(const Watched& watched) {
  if (watched.pidfd >= 0) {
    struct pollfd ending = {watched.pidfd, POLLIN, 0};
    while (poll(&ending, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  struct timespec interval = {0, kPollIntervalNanoseconds};
  while (!applicationEnded(watched)) nanosleep(&interval, nullptr);
}

void closeRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  // A kernel before close_range: every descriptor the limit allows.
  struct rlimit limit;
  unsigned end = last;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur - 1 < end) {
    end = static_cast<unsigned>(limit.rlim_cur - 1);
  }
  for (unsigned descriptor = first; descriptor <= end && descriptor >= first; ++descriptor) {
    close(static_cast<int>(descriptor));
  }
}

// Closes every descriptor but the standard ones and `a` and `b` (each above
// them).
void closeAllBut(int a, int b) {
  unsigned low = static_cast<unsigned>(a < b ? a : b);
  unsigned high = static_cast<unsigned>(a < b ? b : a);
  closeRange(3, low - 1);
  closeRange(low + 1, high - 1);
  closeRange(high + 1, ~0u);
}

[[noreturn]] void watch(pid_t application, int ready, void (*onceStarted)()) {
  setsid();
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  if (chdir("/") != 0) {
  }
  // Above the standard streams first: a launcher started with one of them
  // closed may hold either in its place.
  int directory = fcntl(launchState.run.descriptor, F_DUPFD_CLOEXEC, 3);
  ready = fcntl(ready, F_DUPFD_CLOEXEC, 3);
  if (directory < 0 || ready < 0) _exit(1);
  launchState.run.descriptor = directory;
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream <= 2; ++stream) {
    if (nothing < 0 || dup2(nothing, stream) < 0) close(stream);
  }
  closeAllBut(directory, ready);
  // The run directory in use: a sweep of abandoned run directories leaves
  // alone one that a watcher holds.
  flock(directory, LOCK_SH | LOCK_NB);
  Watched watched = {};
  if (!holdApplication(application, &watched)) _exit(1);
  char holding = kHolding;
  if (write(ready, &holding, 1) != 1) _exit(1);
  close(ready);
  if (onceStarted != nullptr) onceStarted();
  waitForEnd(watched);
  removeRunDirectory();
  _exit(0);
}

}  // namespace

bool parseProcessStat(const char* text, char* state, uint64_t* startTime) {
  const char* close = strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
  *state = close[2];
  // The fields after the name count from the state, field 3.
  const char* at = close + 2;
  for (int field = 3; field < 22; ++field) {
    at = strchr(at, ' ');
    if (at == nullptr) return false;
    ++at;
  }
  if (*at < '0' || *at > '9') return false;
  uint64_t value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    uint64_t digit = static_cast<uint64_t>(*at - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (*at != ' ' && *at != '\n' && *at != '\0') return false;
  *startTime = value;
  return true;
}

void startWatcher(void (*onceStarted)()) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't start the watcher (pipe)");
  }
  pid_t application = getpid();
  pid_t middle = fork();
  if (middle == 0) {
    // Only the watcher may remove the run directory; this process ends at
    // once, so that the watcher is nobody's child.
    launchState.isChild = 1;
    close(ready[0]);
    pid_t watcher = fork();
    if (watcher == 0) {
      launchState.isChild = 0;
      watch(application, ready[1], onceStarted);
    }
    _exit(watcher < 0 ? 1 : 0);
  }
  int error = errno;
  close(ready[1]);
  if (middle < 0) {
    close(ready[0]);
    errno = error;
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't start the watcher (fork)");
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The middle process's SIGCHLD, pending and blocked, would reach the
  // application.
  sigset_t childSignal;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  struct timespec now = {0, 0};
  while (sigtimedwait(&childSignal, nullptr, &now) > 0) {
  }
  char answer = 0;
  ssize_t got;
  while ((got = read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (got != 1 || answer != kHolding) {
    failRun(STDERR_FILENO, Reason::kNone,
            "Error, couldn't start the watcher of run directory '%s'.", launchState.run.path);
  }
}
