#include "launcher/watcher.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/descriptors.h"
#include "launcher/machine.h"
#include "launcher/removal.h"

namespace {

// Without pidfds the watcher looks at /proc this often: an ending is seen
// within a fifth of a second, at a cost too small to measure.
constexpr long kPollIntervalNanoseconds = 200L * 1000 * 1000;

// How the watcher knows the application: a pidfd, or else its pid and the
// start time the launcher read before it started the watcher.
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

// This process, taken hold of before it execs the application: a pidfd
// (close-on-exec, so only the watcher keeps it), or its start time.
bool holdThisProcess(Watched* watched) {
  watched->pid = getpid();
  watched->pidfd = static_cast<int>(syscall(SYS_pidfd_open, watched->pid, 0));
  if (watched->pidfd >= 0) return true;
  char state = 0;
  return readProcessStat(watched->pid, &state, &watched->startTime);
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

// Closes every descriptor but the standard ones and those of `kept`
// (`count` of them, each above the standard ones; repeats allowed).
void closeAllBut(int* kept, int count) {
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && kept[j - 1] > kept[j]; --j) {
      int swap = kept[j];
      kept[j] = kept[j - 1];
      kept[j - 1] = swap;
    }
  }
  unsigned next = 3;
  for (int i = 0; i < count; ++i) {
    unsigned descriptor = static_cast<unsigned>(kept[i]);
    if (descriptor >= next) closeDescriptorRange(next, descriptor - 1);
    if (descriptor + 1 > next) next = descriptor + 1;
  }
  closeDescriptorRange(next, ~0u);
}

[[noreturn]] void watch(const Watched& watched, int directory, void (*onceStarted)()) {
  launchState.isChild = 0;
  launchState.run.descriptor = directory;
  // A session that it leads: the middle's was only there to keep the
  // caller's signals off it until now.
  setsid();
  // The run directory in use: a sweep of abandoned run directories leaves
  // alone one that a watcher holds. The launcher's lock is on the same open
  // directory; this one outlives the launcher's descriptor, which the exec
  // closes.
  flock(directory, LOCK_SH | LOCK_NB);
  if (onceStarted != nullptr) onceStarted();
  waitForEnd(watched);
  removeRunDirectory();
  _exit(0);
}

// What the middle process hands the watcher. Static, not on the middle's
// stack: that stack is the launcher's, which the launcher uses again once the
// middle has ended, while the watcher may not have read this yet.
struct WatcherStart {
  Watched watched;
  int directory;
  // The read end of a pipe whose only write end is the launcher's,
  // close-on-exec: end-of-file once the launcher has exec'd or ended.
  int launcherGone;
  void (*onceStarted)();
  unsigned char* stackTop;
};
WatcherStart watcherStart;

// The stack the watcher runs on, the sweep and the removal included: a
// mapping of its own, whose lowest page is a guard that no access may
// touch, so that a stack that outgrows the rest ends the watcher by SIGSEGV
// there instead of writing over whatever lies below. (A guard inside the
// image's own data would also fault a sanitizer's scan of it.) Where the
// mapping can't be made, the static stack serves, unguarded.
constexpr size_t kWatcherGuardSize = 4096;
constexpr size_t kWatcherStackSize = 64 * 1024;
alignas(64) unsigned char fallbackWatcherStack[kWatcherStackSize];
unsigned char* guardedWatcherStack;

unsigned char* watcherStackTop() {
  if (guardedWatcherStack == nullptr) {
    void* mapping = mmap(nullptr, kWatcherGuardSize + kWatcherStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return fallbackWatcherStack + kWatcherStackSize;
    if (mprotect(mapping, kWatcherGuardSize, PROT_NONE) != 0) {
      munmap(mapping, kWatcherGuardSize + kWatcherStackSize);
      return fallbackWatcherStack + kWatcherStackSize;
    }
    guardedWatcherStack = static_cast<unsigned char*>(mapping);
  }
  return guardedWatcherStack + kWatcherGuardSize + kWatcherStackSize;
}

// The watcher's first instructions. It was cloned sharing the launcher's
// memory (nothing of it is copied, which is most of what a fork would cost
// the launch), so until the launcher has exec'd it touches nothing of that
// memory and goes through no library wrapper: it only waits, on its own
// stack, for the launcher's end of the pipe to close. Then the memory is its
// alone, and it watches from there.
//
// The C library's record of the thread in that memory is still the
// launcher's: its thread id is the application's pid. Nothing the watcher
// runs asks for it (no raise, no abort, no thread calls: the failure and
// signal paths of the base unit end a process through kill(getpid())), and
// the record's locks are plain memory, now the watcher's alone. It used to
// fork once more here to get a record of its own; that fork copied the
// launcher's page tables while the application started, on this kind of
// machine about 0.7 ms of CPU, and delayed the application's start by half
// a millisecond (tiny tree, median of 400 interleaved launches: 5.36 ms
// from spawn to the application's main with it, 4.88 ms without).
__attribute__((no_sanitize("address", "undefined"))) int awaitLaunchersExec(void*) {
  char byte;
  long got;
  while ((got = readRaw(watcherStart.launcherGone, &byte, 1)) == -EINTR) {
  }
  // Anything but the end of the file can't be told from a launcher still
  // running in this memory: the run directory is left to a later sweep.
  if (got != 0) _exit(1);
  close(watcherStart.launcherGone);
  watch(watcherStart.watched, watcherStart.directory, watcherStart.onceStarted);
}

// The middle of the double fork. It shares the launcher's memory until it
// ends (vfork) and changes nothing there but its flag, which the launcher
// puts back, and the watcher's start. What it changes of itself (its
// session, its signal mask, its working directory, its descriptors) the
// watcher inherits, so the watcher holds nothing of the caller's from its
// first instruction on and the launcher need not wait for it. It ends at
// once, so that the watcher is nobody's child.
[[noreturn]] __attribute__((noinline)) void startMiddle(const Watched* watched, int launcherGone,
                                                        void (*onceStarted)()) {
  // Only the watcher may remove the run directory.
  launchState.isChild = 1;
  setsid();
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  if (chdir("/") != 0) {
  }
  // Above the standard streams first: a launcher started with one of them
  // closed may hold either in its place.
  int directory = fcntl(launchState.run.descriptor, F_DUPFD_CLOEXEC, 3);
  int pidfd = watched->pidfd >= 0 ? fcntl(watched->pidfd, F_DUPFD_CLOEXEC, 3) : -1;
  launcherGone = fcntl(launcherGone, F_DUPFD_CLOEXEC, 3);
  if (directory < 0 || launcherGone < 0 || (watched->pidfd >= 0 && pidfd < 0)) _exit(1);
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream <= 2; ++stream) {
    if (nothing < 0 || dup2(nothing, stream) < 0) close(stream);
  }
  int kept[] = {directory, launcherGone, pidfd >= 0 ? pidfd : directory};
  closeAllBut(kept, 3);
  watcherStart.watched = *watched;
  watcherStart.watched.pidfd = pidfd;
  watcherStart.directory = directory;
  watcherStart.launcherGone = launcherGone;
  watcherStart.onceStarted = onceStarted;
  pid_t watcher = clone(awaitLaunchersExec, watcherStart.stackTop, CLONE_VM | SIGCHLD, nullptr);
  // Where a clone that shares memory without being a thread may be refused
  // (see launcher/machine.h), the watcher is a copy of this process, on a
  // copy of its stack: the same watcher, at the price of copying the page
  // tables.
  if (kSharedCloneMayBeRefused && watcher < 0 && errno == EINVAL) {
    watcher = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    if (watcher == 0) awaitLaunchersExec(nullptr);
  }
  _exit(watcher < 0 ? 1 : 0);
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
  Watched watched = {};
  int launcherGone[2];
  // Made here, not in the middle process: it shares this memory, and the
  // mapping stays the watcher's once the launcher has exec'd.
  watcherStart.stackTop = watcherStackTop();
  watched.pidfd = -1;
  if (!holdThisProcess(&watched) || pipe2(launcherGone, O_CLOEXEC) != 0) {
    // The removal that the failure makes may need the descriptor.
    if (watched.pidfd >= 0) close(watched.pidfd);
    failRun(STDERR_FILENO, Reason::kNone,
            "Error, couldn't start the watcher of run directory '%s'.", launchState.run.path);
  }
  pid_t middle = vfork();
  if (middle == 0) startMiddle(&watched, launcherGone[0], onceStarted);
  launchState.isChild = 0;
  int error = errno;
  // Only the write end stays, until the exec.
  close(launcherGone[0]);
  if (watched.pidfd >= 0) close(watched.pidfd);
  if (middle < 0) {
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    failRun(STDERR_FILENO, Reason::kNone,
            "Error, couldn't start the watcher of run directory '%s'.", launchState.run.path);
  }
}

const void* watcherStackGuard() {
  watcherStackTop();
  return guardedWatcherStack;
}
