// A SIGBUS anywhere but on the payload's pages is none of ours: it goes on
// under the disposition the launcher found.

#include "launcher/payload_guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/own_file.h"
#include "launcher/unpack_threads.h"
#include "payload/decompress.h"

sigjmp_buf payloadFault;

namespace {

// Consumed payload pages are handed back in steps of at least the caller's
// minimum; a fault just past what was handed back maps its neighbours in
// the page cache in again, behind it as well (fault-around: 64 KiB by
// default), and those would stay until the end: each release starts this
// far before the last one ended, which takes them along.
constexpr uintptr_t kRefaultSpan = 256 << 10;

struct GuardState {
  PayloadBytes payload;
  uintptr_t pageMask;
  // The payload is part of the launcher's file-backed image. Only
  // file-backed bytes are released: bytes in anonymous memory would read
  // back as zeros.
  uintptr_t releasedUpTo;
  // The thread that unpacks, the only one that may take the jump back.
  pthread_t unpackingThread;
  bool guarding;
};

GuardState guard;
volatile sig_atomic_t payloadFaultArmed;
struct sigaction busBefore;

// Taken on the instruction that touched the page, and turned into the
// failure path: back to the unpacking, which ends the run with one line and
// removes what was written.
void onBusError(int, siginfo_t* info, void*) {
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  uintptr_t begin = reinterpret_cast<uintptr_t>(guard.payload.begin) & ~guard.pageMask;
  uintptr_t end =
      (reinterpret_cast<uintptr_t>(guard.payload.end) + guard.pageMask) & ~guard.pageMask;
  if (address >= begin && address < end) {
    // The decoder thread reads the compressed bytes; its fault ends its
    // decoding, and the unpacking learns of it from the decoder.
    if (decoderTakesFault()) leaveDecoderAfterFault();
    // So does a writing thread's: the launcher's thread learns of it from
    // what the thread recorded.
    if (unpackThreadTakesFault()) leaveUnpackThreadAfterFault();
    if (payloadFaultArmed && pthread_equal(pthread_self(), guard.unpackingThread)) {
      payloadFaultArmed = 0;
      siglongjmp(payloadFault, 1);
    }
  }
  // Returning runs the faulting instruction again, now under the default
  // action.
  sigaction(SIGBUS, &busBefore, nullptr);
}

}  // namespace

void startPayloadGuard(const PayloadBytes& payload) {
  guard.payload = payload;
  guard.pageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  guard.releasedUpTo = reinterpret_cast<uintptr_t>(payload.begin) & ~guard.pageMask;
  guard.unpackingThread = pthread_self();
  guard.guarding = payload.fileBacked;
  if (!guard.guarding) return;
  struct sigaction action = {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &busBefore);
}

void armPayloadGuard() { payloadFaultArmed = 1; }

void endPayloadGuard() {
  payloadFaultArmed = 0;
  if (!guard.guarding) return;
  guard.guarding = false;
  sigaction(SIGBUS, &busBefore, nullptr);
}

void failUnreadablePayload() {
  bool fileBacked = guard.payload.fileBacked;
  endPayloadGuard();
  if (fileBacked) {
    uint64_t needed = imageFileLength();
    uint64_t length = 0;
    if (needed != 0 && ownFileLength(&length) && length < needed) failTruncated(length, needed);
  }
  failRun(STDERR_FILENO, Reason::kNone,
          "Error, couldn't read the payload from the program file; download it again.");
}

void releaseConsumedPayload(const unsigned char* cursor, uintptr_t minimumStep) {
  if (!guard.payload.fileBacked) return;
  uintptr_t consumed = reinterpret_cast<uintptr_t>(cursor) & ~guard.pageMask;
  if (consumed <= guard.releasedUpTo || consumed - guard.releasedUpTo < minimumStep) return;
  uintptr_t start = reinterpret_cast<uintptr_t>(guard.payload.begin) & ~guard.pageMask;
  uintptr_t begin =
      guard.releasedUpTo - start > kRefaultSpan ? guard.releasedUpTo - kRefaultSpan : start;
  madvise(reinterpret_cast<void*>(begin), consumed - begin, MADV_DONTNEED);
  guard.releasedUpTo = consumed;
}

// Releasing up to the cursor is not enough: a fault maps its neighbours in
// the page cache along with it (fault-around), behind the cursor as well,
// and those would stay mapped while the application runs.
void releaseWholePayload() {
  if (!guard.payload.fileBacked) return;
  uintptr_t begin = reinterpret_cast<uintptr_t>(guard.payload.begin) & ~guard.pageMask;
  uintptr_t end =
      (reinterpret_cast<uintptr_t>(guard.payload.end) + guard.pageMask) & ~guard.pageMask;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  guard.releasedUpTo = end;
}

void touchPayloadPages(const unsigned char* data, size_t count) {
  size_t page = static_cast<size_t>(guard.pageMask) + 1;
  for (size_t at = 0; at < count; at += page) {
    volatile unsigned char byte = data[at];
    (void)byte;
  }
}
