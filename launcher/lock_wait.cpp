/*
 * Takes a flock without ever blocking in it: each attempt is non-blocking, and between attempts
 * sigtimedwait on the handled termination signals is both the pause and the place where such a
 * signal ends the run.
 */
#include "launcher/lock_wait.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/file.h>
#include <time.h>

#include "launcher/base.h"
#include "launcher/signals.h"

namespace {

constexpr long kRetryNanoseconds = 10L * 1000 * 1000;

int64_t monotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int lockTakingSignals(int descriptor, int operation) {
  bool once = (operation & LOCK_NB) != 0;
  // The deadline is fixed once, so EINTR retries and every pause count against the same 10 s (10 ×
  // 1,000,000,000 ns) budget.
  int64_t deadline = monotonicNanoseconds() + int64_t{kLockWaitSeconds} * 1000000000;
  for (;;) {
    if (flock(descriptor, operation | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || once) return -1;
    if (monotonicNanoseconds() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    struct timespec step = {0, kRetryNanoseconds};
    siginfo_t info;
    int signalNumber = sigtimedwait(handledTerminationSignals(), &info, &step);
    if (signalNumber > 0) stopRunBySignal(signalNumber);
  }
}
