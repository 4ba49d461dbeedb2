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
#include "launcher/proc_file.h"
#include "launcher/removal.h"

namespace {

// Without pidfds the watcher looks at /proc this often: an ending is seen
// within a fifth of a second, at a cost too small to measure.
constexpr long kPollIntervalNanoseconds = 200L * 1000 * 1000;

// A look that can't tell (the kernel refused it for want of memory or
// descriptors, /proc answered oddly) is tried again after a pause that
// doubles from the first up to the longest; after this many such looks in a
// row the watcher gives up, leaving the run directory to a later run's
// sweep: removing it on a guess could take it from under an application
// that still runs. The pauses add up to about eleven seconds.
constexpr long kFirstRetryNanoseconds = 100L * 1000 * 1000;
constexpr long kLongestRetryNanoseconds = 2000L * 1000 * 1000;
constexpr int kFailedLooksBeforeGivingUp = 10;

// How the watcher knows the application: a pidfd, or else its directory in
// /proc (which names that one process for as long as the descriptor is
// open, and never another that is given the pid again) and the start time
// the launcher read there before it started the watcher.
struct Watched {
  int pidfd;
  int process;
  uint64_t startTime;
};

// The descriptor that holds the application: its pidfd or its directory.
int heldDescriptor(const Watched& watched) {
  return watched.pidfd >= 0 ? watched.pidfd : watched.process;
}

// One look at /proc/<pid>/stat through the held directory.
ApplicationLook lookInProc(const Watched& watched, ProcessStat* stat) {
  char text[1024];
  ssize_t length = readProcFile(watched.process, "stat", text, sizeof text);
  if (length < 0) return lookFromError(errno);
  if (!parseProcessStat(text, stat)) return ApplicationLook::kUnknown;
  return ApplicationLook::kRunning;
}

// This process, taken hold of before it execs the application: a pidfd
// (close-on-exec, so only the watcher keeps it), or its directory in /proc
// and its start time. "/proc/self" is this process as that /proc numbers
// it, whichever pid namespace it belongs to.
bool holdThisProcess(Watched* watched) {
  watched->process = -1;
  watched->pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (watched->pidfd >= 0) return true;
  watched->process = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ProcessStat stat = {};
  if (watched->process < 0 || lookInProc(*watched, &stat) != ApplicationLook::kRunning) {
    if (watched->process >= 0) close(watched->process);
    watched->process = -1;
    return false;
  }
  watched->startTime = stat.startTime;
  return true;
}

// Waits on the pidfd, which becomes readable once the whole process has
// ended: a main thread that ended while others run doesn't make it so.
ApplicationLook waitOnPidfd(int pidfd) {
  for (;;) {
    struct pollfd ending = {pidfd, POLLIN, 0};
    int ready = poll(&ending, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 1 && (ending.revents & (POLLIN | POLLHUP)) != 0) return ApplicationLook::kEnded;
    return ApplicationLook::kUnknown;
  }
}

ApplicationLook lookAtApplication(const Watched& watched) {
  if (watched.pidfd >= 0) return waitOnPidfd(watched.pidfd);
  ProcessStat stat = {};
  ApplicationLook look = lookInProc(watched, &stat);
  return look == ApplicationLook::kRunning ? lookFromStat(stat, watched.startTime) : look;
}

void sleepFor(long nanoseconds) {
  struct timespec interval = {nanoseconds / 1000000000L, nanoseconds % 1000000000L};
  while (nanosleep(&interval, &interval) != 0 && errno == EINTR) {
  }
}

// True once the application has ended; false when the looks kept failing
// and the watcher gives up. Every signal it can block stays blocked: only
// SIGKILL ends it, here as anywhere.
bool waitForEnd(const Watched& watched) {
  int failedLooks = 0;
  long retry = kFirstRetryNanoseconds;
  for (;;) {
    ApplicationLook look = lookAtApplication(watched);
    if (look == ApplicationLook::kEnded) return true;
    if (look == ApplicationLook::kRunning) {
      failedLooks = 0;
      retry = kFirstRetryNanoseconds;
      sleepFor(kPollIntervalNanoseconds);
      continue;
    }
    if (++failedLooks == kFailedLooksBeforeGivingUp) return false;
    sleepFor(retry);
    retry = retry * 2 < kLongestRetryNanoseconds ? retry * 2 : kLongestRetryNanoseconds;
  }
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
  // A watcher that can't tell whether the application has ended leaves the
  // run directory as it is, marked and no longer locked by it: a later
  // run's sweep takes it once nothing uses it. It has no stream of the
  // application's to say so on.
  if (!waitForEnd(watched)) _exit(1);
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
// the record's locks are plain memory, now the watcher's alone. So it
// doesn't fork once more for a record of its own: that fork would copy the
// launcher's page tables while the application starts, and delay the
// application's start by what the copy costs.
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
  int held = fcntl(heldDescriptor(*watched), F_DUPFD_CLOEXEC, 3);
  launcherGone = fcntl(launcherGone, F_DUPFD_CLOEXEC, 3);
  if (directory < 0 || launcherGone < 0 || held < 0) _exit(1);
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = 0; stream <= 2; ++stream) {
    if (nothing < 0 || dup2(nothing, stream) < 0) close(stream);
  }
  int kept[] = {directory, launcherGone, held};
  closeAllBut(kept, 3);
  watcherStart.watched = *watched;
  if (watched->pidfd >= 0) {
    watcherStart.watched.pidfd = held;
  } else {
    watcherStart.watched.process = held;
  }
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

namespace {

// The decimal field at `*at`, which must end in a space, a newline or the
// text's end; `*at` is left after it.
bool readStatNumber(const char** at, uint64_t* number) {
  uint64_t value = 0;
  const char* after = readProcNumber(*at, &value);
  if (after == nullptr || (*after != ' ' && *after != '\n' && *after != '\0')) return false;
  *number = value;
  *at = after;
  return true;
}

}  // namespace

bool parseProcessStat(const char* text, ProcessStat* stat) {
  const char* close = strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0') return false;
  stat->state = close[2];
  // The fields after the name count from the state, field 3: the number of
  // threads is field 20, the start time field 22.
  const char* at = close + 2;
  for (int field = 3; field < 22; ++field) {
    at = strchr(at, ' ');
    if (at == nullptr) return false;
    ++at;
    if (field + 1 == 20 && !readStatNumber(&at, &stat->threads)) return false;
  }
  return readStatNumber(&at, &stat->startTime);
}

ApplicationLook lookFromStat(const ProcessStat& stat, uint64_t startTime) {
  // Another start time: a new process that was given the pid again.
  if (stat.startTime != startTime) return ApplicationLook::kEnded;
  // A zombie has ended, unless it is a main thread that ended while other
  // threads of the process still run: they count for it.
  if ((stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1) return ApplicationLook::kEnded;
  return ApplicationLook::kRunning;
}

ApplicationLook lookFromError(int error) {
  return error == ENOENT || error == ESRCH ? ApplicationLook::kEnded : ApplicationLook::kUnknown;
}

void startWatcher(void (*onceStarted)()) {
  Watched watched = {};
  watched.pidfd = -1;
  watched.process = -1;
  int launcherGone[2];
  // Made here, not in the middle process: it shares this memory, and the
  // mapping stays the watcher's once the launcher has exec'd.
  watcherStart.stackTop = watcherStackTop();
  if (!holdThisProcess(&watched) || pipe2(launcherGone, O_CLOEXEC) != 0) {
    // The removal that the failure makes may need the descriptor.
    if (heldDescriptor(watched) >= 0) close(heldDescriptor(watched));
    failRun(STDERR_FILENO, Reason::kNone,
            "Error, couldn't start the watcher of run directory '%s'.", launchState.run.path);
  }
  pid_t middle = vfork();
  if (middle == 0) startMiddle(&watched, launcherGone[0], onceStarted);
  launchState.isChild = 0;
  int error = errno;
  // Only the write end stays, until the exec.
  close(launcherGone[0]);
  close(heldDescriptor(watched));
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
