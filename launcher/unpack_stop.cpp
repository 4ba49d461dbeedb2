#include "launcher/unpack_stop.h"

#include <stdint.h>
#include <time.h>

#include "launcher/base.h"
#include "launcher/signals.h"

namespace {

// The clock is read through the vDSO, without a system call, so a tree of
// small files costs a clock read per entry instead of a sigtimedwait per
// entry; and since no single step between two looks (one write of a bounded
// size, one open, one directory) takes long, a termination signal is still
// taken well within 1 ms of its arrival.
constexpr int64_t kStopCheckInterval = 200 * 1000;

// When the last look for a pending termination signal was taken.
int64_t lastStopCheck;

int64_t monotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

void startStopChecks() {
  lastStopCheck = monotonicNanoseconds();
  stopIfTold();
}

void stopIfTold() {
  int signalNumber = takePendingTerminationSignal();
  if (signalNumber != 0) stopRunBySignal(signalNumber);
}

void stopIfDue() {
  int64_t now = monotonicNanoseconds();
  if (now - lastStopCheck < kStopCheckInterval) return;
  lastStopCheck = now;
  stopIfTold();
}
