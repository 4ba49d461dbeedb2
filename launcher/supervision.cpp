#include "launcher/supervision.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

#include "launcher/base.h"
#include "launcher/signals.h"

namespace {

constexpr long kPollIntervalNanoseconds = 200L * 1000 * 1000;
// 5 seconds, counted in poll intervals rather than measured: a step that a
// signal cuts short still counts in full, so signals can't stretch it.
constexpr int kGracePeriodSteps = 25;

// After SIGKILL the child ends for certain: wait for it without a step.
bool collectKilled(pid_t child, int* status) {
  sigset_t none;
  sigemptyset(&none);
  ChildWait wait = {child, &none, nullptr, false, false};
  siginfo_t info;
  return waitForChild(wait, status, &info) == WaitEnd::kEnded;
}

}  // namespace

bool superviseChild(pid_t child, int firstSignal, int* status) {
  // Each termination signal starts the period afresh the first time it comes
  // during it; the same signal again is left pending and changes nothing.
  sigset_t unseen = *handledTerminationSignals();
  if (firstSignal != 0) sigdelset(&unseen, firstSignal);
  struct timespec step = {0, kPollIntervalNanoseconds};
  int steps = 0;
  for (;;) {
    ChildWait wait = {child, &unseen, &step, false, false};
    siginfo_t info;
    WaitEnd end = waitForChild(wait, status, &info);
    if (end == WaitEnd::kEnded) return true;
    if (end == WaitEnd::kLost) return false;
    if (end == WaitEnd::kFailed) {
      reportErrno("waitpid", errno);
      break;
    }
    ++steps;
    if (end == WaitEnd::kSignal) {
      sigdelset(&unseen, info.si_signo);
      steps = 0;
    }
    if (steps >= kGracePeriodSteps) break;
  }
  kill(child, SIGKILL);
  return collectKilled(child, status);
}
