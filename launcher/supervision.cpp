#include "launcher/supervision.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/signals.h"
#include "payload/layout.h"

namespace {

constexpr long kPollIntervalNanoseconds = 200L * 1000 * 1000;
// The period is counted in poll intervals rather than measured: a step that
// a signal cuts short still counts in full, so signals can't stretch it.
constexpr long kStepsPerSecond = 5;

// A signal the kernel generated (the terminal's, to the foreground group)
// rather than one a process sent with kill, sigqueue or tgkill: those have
// a code of 0 or below.
bool sentByTheKernel(const siginfo_t& info) { return info.si_code > 0; }

const char* signalName(int signalNumber) {
  switch (signalNumber) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "a signal";
  }
}

// As process 1 every child is ours to reap, orphans included.
bool reapsOrphans() { return getpid() == 1; }

// After SIGKILL the child ends for certain: wait for it without a step.
bool collectKilled(pid_t child, int* status) {
  sigset_t none;
  sigemptyset(&none);
  ChildWait wait = {.child = child,
                    .wake = &none,
                    .step = nullptr,
                    .reapOrphans = reapsOrphans(),
                    .followStops = false};
  siginfo_t info;
  return waitForChild(wait, status, &info) == WaitEnd::kEnded;
}

// The grace period after `passedOn` was passed on to the child (0: nothing
// was, the launcher's own wait failed), `seconds` long, 0 for no end.
bool giveGracePeriod(pid_t child, int passedOn, uint32_t seconds, int* status) {
  // Each termination signal sent to the launcher alone is passed on the
  // first time it comes and starts the period afresh; the same signal again
  // is left pending and changes nothing. The terminal's reached the child
  // already and change nothing either.
  sigset_t unseen = *handledTerminationSignals();
  if (passedOn != 0) sigdelset(&unseen, passedOn);
  struct timespec step = {0, kPollIntervalNanoseconds};
  const long lastStep = static_cast<long>(seconds) * kStepsPerSecond;
  long steps = 0;
  for (;;) {
    ChildWait wait = {.child = child,
                      .wake = &unseen,
                      .step = seconds != 0 ? &step : nullptr,
                      .reapOrphans = reapsOrphans(),
                      .followStops = false};
    siginfo_t info;
    WaitEnd end = waitForChild(wait, status, &info);
    if (end == WaitEnd::kEnded) return true;
    if (end == WaitEnd::kLost) return false;
    if (end == WaitEnd::kFailed) {
      reportErrno("waitpid", errno);
      kill(child, SIGKILL);
      return collectKilled(child, status);
    }
    ++steps;
    if (end == WaitEnd::kSignal && !sentByTheKernel(info)) {
      kill(child, info.si_signo);
      sigdelset(&unseen, info.si_signo);
      passedOn = info.si_signo;
      steps = 0;
    }
    if (seconds != 0 && steps >= lastStep) break;
  }
  kill(child, SIGKILL);
  if (passedOn != 0) {
    writeLine(STDERR_FILENO,
              "Killed the application: it was still running %u second%s after %s was passed on "
              "to it.",
              seconds, seconds == 1 ? "" : "s", signalName(passedOn));
  }
  return collectKilled(child, status);
}

}  // namespace

bool superviseChild(pid_t child, int* status) {
  ChildWait wait = {.child = child,
                    .wake = handledTerminationSignals(),
                    .step = nullptr,
                    .reapOrphans = reapsOrphans(),
                    .followStops = true};
  for (;;) {
    siginfo_t info;
    WaitEnd end = waitForChild(wait, status, &info);
    switch (end) {
      case WaitEnd::kEnded:
        return true;
      case WaitEnd::kLost:
        return false;
      case WaitEnd::kSignal:
        if (sentByTheKernel(info)) continue;
        kill(child, info.si_signo);
        return giveGracePeriod(child, info.si_signo, morvex::gracePeriodSeconds(), status);
      case WaitEnd::kRunning:
      case WaitEnd::kFailed:
        // Without a wait there is no status to pass on, but the child must
        // still not outlive the launcher.
        endAfterFailedWait(child, status);
        return false;
    }
  }
}

bool endAfterFailedWait(pid_t child, int* status) {
  uint32_t seconds = morvex::gracePeriodSeconds();
  return giveGracePeriod(child, 0, seconds != 0 ? seconds : morvex::kDefaultGracePeriod, status);
}
