#include "launcher/signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kTerminationSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// Dispositions changed for the launcher's own work and handed back to the
// child.
constexpr int kChangedSignals[] = {SIGPIPE, SIGXFSZ, SIGCHLD};

sigset_t inheritedMask;
struct sigaction inheritedActions[sizeof kChangedSignals / sizeof kChangedSignals[0]];
// The termination signals taken by the launcher.
sigset_t handledSignals;

void setDisposition(int signalNumber, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, previous);
}

}  // namespace

void takeOverSignals() {
  sigprocmask(SIG_BLOCK, nullptr, &inheritedMask);
  sigemptyset(&handledSignals);
  // Pending ones among these are stale: taken and dropped below.
  sigset_t stale;
  sigemptyset(&stale);
  for (int signalNumber : kTerminationSignals) {
    struct sigaction current;
    // A signal that whoever started us ignores (nohup, a background job of
    // a script) stays ignored, here and in the application.
    if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&stale, signalNumber);
    // One that whoever started us blocks is the application's to take
    // when it unblocks it, as it would be without the launcher: it inherits
    // the mask, and the launcher never acts on that signal.
    if (sigismember(&inheritedMask, signalNumber) == 1) continue;
    sigaddset(&handledSignals, signalNumber);
  }
  sigset_t blocked = handledSignals;
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);

  setDisposition(SIGPIPE, SIG_IGN, &inheritedActions[0]);
  setDisposition(SIGXFSZ, SIG_IGN, &inheritedActions[1]);
  // Blocked, a default SIGCHLD stays pending until the waits take it.
  setDisposition(SIGCHLD, SIG_DFL, &inheritedActions[2]);

  struct timespec now = {0, 0};
  while (sigtimedwait(&stale, nullptr, &now) > 0 || errno == EINTR) {
  }
}

const sigset_t* handledTerminationSignals() { return &handledSignals; }

void restoreInheritedSignals() {
  for (size_t i = 0; i < sizeof kChangedSignals / sizeof kChangedSignals[0]; ++i) {
    sigaction(kChangedSignals[i], &inheritedActions[i], nullptr);
  }
  sigprocmask(SIG_SETMASK, &inheritedMask, nullptr);
}

int takePendingTerminationSignal() {
  struct timespec now = {0, 0};
  for (;;) {
    int taken = sigtimedwait(&handledSignals, nullptr, &now);
    if (taken > 0) return taken;
    if (errno != EINTR) return 0;
  }
}

namespace {

// The child stopped (it stopped itself, or a Ctrl-Z reached it): the
// launcher stops too, so that whoever started it (a shell with job control)
// sees its job stopped and takes the terminal back. Once it is continued it
// continues the child, which a SIGCONT to the launcher alone would miss.
void stopAlongside(pid_t child, int stopSignal) {
  // A stop signal that the launcher's inherited disposition or mask would
  // keep from stopping it still has to stop it: the child was stopped.
  struct sigaction current;
  sigset_t mask;
  if (sigaction(stopSignal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
      sigprocmask(SIG_BLOCK, nullptr, &mask) != 0 || sigismember(&mask, stopSignal) != 0) {
    stopSignal = SIGSTOP;
  }
  // Unblocked, a signal sent to oneself acts before kill returns: the
  // launcher is stopped here until it is continued.
  kill(getpid(), stopSignal);
  kill(child, SIGCONT);
}

// One non-blocking look: the child's ending, or kRunning.
WaitEnd collectChild(const ChildWait& wait, int* status) {
  for (;;) {
    int collected = 0;
    int options = WNOHANG | (wait.followStops ? WUNTRACED : 0);
    pid_t result = waitpid(wait.reapOrphans ? -1 : wait.child, &collected, options);
    if (result == wait.child && WIFSTOPPED(collected)) {
      stopAlongside(wait.child, WSTOPSIG(collected));
      continue;
    }
    if (result == wait.child) {
      *status = collected;
      return WaitEnd::kEnded;
    }
    if (result > 0) continue;  // an orphan, reaped
    if (result == 0) return WaitEnd::kRunning;
    if (errno == EINTR) continue;
    return errno == ECHILD ? WaitEnd::kLost : WaitEnd::kFailed;
  }
}

}  // namespace

WaitEnd waitForChild(const ChildWait& wait, int* status, siginfo_t* info) {
  sigset_t wanted = *wait.wake;
  sigaddset(&wanted, SIGCHLD);
  for (;;) {
    WaitEnd looked = collectChild(wait, status);
    if (looked != WaitEnd::kRunning) return looked;
    int taken =
        wait.step != nullptr ? sigtimedwait(&wanted, info, wait.step) : sigwaitinfo(&wanted, info);
    if (taken > 0 && taken != SIGCHLD) return WaitEnd::kSignal;
    if (wait.step == nullptr) continue;
    // The step is over: its time passed, or the child changed state. A
    // failed look leaves waitpid's errno for the caller to report.
    return collectChild(wait, status);
  }
}

int exitCodeFromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return (status >> 8) & 0xff;
}

bool anySignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&pending, number) == 1) return true;
  }
  return false;
}
