/*
 * Forwards signals to a child the launcher waits on. takeOverForwardedSignals builds the wake set
 * from the handled termination signals plus SIGUSR1, SIGUSR2 and SIGWINCH, then blocks it.
 * waitForwardingSignals reads that set, so it must come second.
 */
#include "launcher/forwarding.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "launcher/signals.h"

namespace {

constexpr int kForwardedOnly[] = {SIGUSR1, SIGUSR2, SIGWINCH};

// The handled termination signals and the three above.
sigset_t forwardWake;

}  // namespace

void takeOverForwardedSignals() {
  forwardWake = *handledTerminationSignals();
  for (int signalNumber : kForwardedOnly) {
    struct sigaction current;
    // A signal inherited ignored is left out of the set, so it stays ignored instead of being
    // forwarded.
    if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&forwardWake, signalNumber);
  }
  sigprocmask(SIG_BLOCK, &forwardWake, nullptr);
}

WaitEnd waitForwardingSignals(pid_t child, int* status) {
  // Orphans are reaped only when the launcher is process 1.
  ChildWait wait = {.child = child,
                    .wake = &forwardWake,
                    .step = nullptr,
                    .reapOrphans = getpid() == 1,
                    .followStops = true};
  for (;;) {
    siginfo_t info;
    WaitEnd end = waitForChild(wait, status, &info);
    if (end != WaitEnd::kSignal) return end;
    // The terminal sends to the whole foreground group, the child included.
    if (info.si_code == SI_KERNEL) continue;
    kill(child, info.si_signo);
  }
}
