#include "launcher/forwarding.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/signals.h"

namespace {

constexpr int kForwardedOnly[] = {SIGUSR1, SIGUSR2, SIGWINCH};

// The handled termination signals, the three above, and SIGCHLD.
sigset_t forwardWake;

enum class Collect { kRunning, kCollected, kFailed };

// Collects whatever has ended. As process 1 every child is ours to reap,
// orphans included; otherwise only the application is looked at, so a
// wait elsewhere is never robbed of its child.
Collect collectEnded(pid_t child, int* status) {
  bool reapAll = getpid() == 1;
  for (;;) {
    int collected = 0;
    pid_t result = waitpid(reapAll ? -1 : child, &collected, WNOHANG);
    if (result == child) {
      *status = collected;
      return Collect::kCollected;
    }
    if (result > 0) continue;  // an orphan, reaped
    if (result == 0) return Collect::kRunning;
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      *status = 0;
      return Collect::kCollected;
    }
    return Collect::kFailed;
  }
}

}  // namespace

void takeOverForwardedSignals() {
  forwardWake = *handledTerminationSignals();
  sigaddset(&forwardWake, SIGCHLD);
  for (int signalNumber : kForwardedOnly) {
    struct sigaction current;
    if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&forwardWake, signalNumber);
  }
  sigprocmask(SIG_BLOCK, &forwardWake, nullptr);
}

bool waitForwardingSignals(pid_t child, int* status) {
  for (;;) {
    switch (collectEnded(child, status)) {
      case Collect::kCollected:
        return true;
      case Collect::kFailed:
        return false;
      case Collect::kRunning:
        break;
    }
    // A SIGCHLD that came after the look above is pending and ends this
    // wait at once.
    siginfo_t info;
    int taken = sigwaitinfo(&forwardWake, &info);
    if (taken <= 0 || taken == SIGCHLD) continue;
    // The terminal sends to the whole foreground group, the child included.
    if (info.si_code == SI_KERNEL) continue;
    kill(child, taken);
  }
}
