#include "launcher/signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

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
  sigemptyset(&handledSignals);
  for (int signalNumber : kTerminationSignals) {
    struct sigaction current;
    // A signal that whoever started us ignores (nohup, a background job of
    // a script) stays ignored, here and in the application.
    if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&handledSignals, signalNumber);
  }
  sigset_t blocked = handledSignals;
  sigaddset(&blocked, SIGCHLD);
  sigprocmask(SIG_BLOCK, &blocked, &inheritedMask);

  setDisposition(SIGPIPE, SIG_IGN, &inheritedActions[0]);
  setDisposition(SIGXFSZ, SIG_IGN, &inheritedActions[1]);
  // Blocked, a default SIGCHLD stays pending until the waits take it.
  setDisposition(SIGCHLD, SIG_DFL, &inheritedActions[2]);

  while (takePendingTerminationSignal() != 0) {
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

// One non-blocking look: the child's ending, or kRunning.
WaitEnd collectChild(const ChildWait& wait, int* status) {
  for (;;) {
    int collected = 0;
    pid_t result = waitpid(wait.reapOrphans ? -1 : wait.child, &collected, WNOHANG);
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
