#include "launcher/supervision.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include "launcher/base.h"
#include "launcher/signals.h"

namespace {

constexpr long kPollIntervalNanoseconds = 200L * 1000 * 1000;
// 5 seconds, counted in poll intervals rather than measured: a step that a
// signal cuts short still counts in full, so signals can't stretch it.
constexpr int kGracePeriodSteps = 25;

enum class PollResult { kRunning, kGone, kFailed };

// One non-blocking look at the child; a status collected here is kept.
PollResult pollChild(pid_t child, int* status, bool* collected) {
  for (;;) {
    int polled = 0;
    pid_t result = waitpid(child, &polled, WNOHANG);
    if (result == 0) return PollResult::kRunning;
    if (result > 0) {
      *status = polled;
      *collected = true;
      return PollResult::kGone;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error == ECHILD) return PollResult::kGone;
    reportErrno("waitpid", error);
    return PollResult::kFailed;
  }
}

bool collectKilled(pid_t child, int* status) {
  for (;;) {
    int collected = 0;
    if (waitpid(child, &collected, 0) >= 0) {
      *status = collected;
      return true;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool superviseChild(pid_t child, int firstSignal, int* status) {
  bool collected = false;
  // Each termination signal starts the period afresh the first time it comes
  // during it; the same signal again is left pending and changes nothing.
  sigset_t seen;
  sigemptyset(&seen);
  if (firstSignal != 0) sigaddset(&seen, firstSignal);
  int steps = 0;
  PollResult result = pollChild(child, status, &collected);
  while (result == PollResult::kRunning) {
    int taken = waitOneStep(kPollIntervalNanoseconds, &seen);
    ++steps;
    if (taken != 0) {
      sigaddset(&seen, taken);
      steps = 0;
    }
    if (steps >= kGracePeriodSteps) break;
    result = pollChild(child, status, &collected);
  }
  if (result == PollResult::kGone) return collected;
  kill(child, SIGKILL);
  return collectKilled(child, status);
}
