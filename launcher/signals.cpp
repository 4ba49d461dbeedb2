#include "launcher/signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

namespace {

constexpr int kTerminationSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// Dispositions changed for the launcher's own work and handed back to the
// child.
constexpr int kChangedSignals[] = {SIGPIPE, SIGXFSZ, SIGCHLD};

sigset_t inheritedMask;
struct sigaction inheritedActions[sizeof kChangedSignals / sizeof kChangedSignals[0]];
// The termination signals taken by the launcher.
sigset_t handledSignals;
// Those and SIGCHLD: what the waits wake up for.
sigset_t wakeSignals;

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
  wakeSignals = handledSignals;
  sigaddset(&wakeSignals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &wakeSignals, &inheritedMask);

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

WaitEnd waitForChildOrSignal(pid_t child, int* status, int* signalNumber) {
  for (;;) {
    *status = 0;
    pid_t result = waitpid(child, status, WNOHANG);
    if (result == child) return WaitEnd::kChildEnded;
    if (result < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        *status = 0;
        return WaitEnd::kChildEnded;
      }
      return WaitEnd::kFailed;
    }
    // Still running. A SIGCHLD that came after the look above is pending and
    // ends this wait at once, so an ending is never missed.
    siginfo_t info;
    int taken = sigwaitinfo(&wakeSignals, &info);
    if (taken > 0 && taken != SIGCHLD) {
      *signalNumber = taken;
      return WaitEnd::kSignal;
    }
  }
}

int waitOneStep(long nanoseconds, const sigset_t* held) {
  sigset_t wanted = wakeSignals;
  for (int signalNumber : kTerminationSignals) {
    if (sigismember(held, signalNumber)) sigdelset(&wanted, signalNumber);
  }
  struct timespec step = {0, nanoseconds};
  int taken = sigtimedwait(&wanted, nullptr, &step);
  return taken > 0 && taken != SIGCHLD ? taken : 0;
}
