// The decoder works in one static workspace sized for the largest window a
// compressed payload may use, so decoding never allocates. It runs on a
// thread of its own, which decodes into a ring of fixed buffers while the
// caller writes out what the ring already holds: decoding and writing then
// overlap instead of taking turns. The thread, its stack and the ring are
// static too, and all of it goes back to the kernel before the child is
// started.
//
// The thread inherits the caller's signal mask, so the launcher's blocked
// signals stay blocked in both threads and are taken by the caller alone.

#include "payload/decompress.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "payload/format.h"

const char kCompressedInputUnreadable[] = "the compressed bytes can't be read";

namespace {

// 2^23 for the window, the rest for the context, a block and slack.
constexpr size_t kWorkspaceSize = (size_t{1} << morvex::kMaxWindowLog) + 512 * 1024;
alignas(4096) unsigned char workspace[kWorkspaceSize];

// The ring: kSlotCount buffers of kSlotSize decoded bytes each. Each is
// preceded by room for kDecodeWindowSize bytes, where the reader puts what
// was left unread of the buffer before, so that a text that straddles two
// buffers is still read in one piece.
constexpr size_t kSlotCount = 4;
constexpr size_t kSlotSize = 512 * 1024;
constexpr size_t kSlotStride = kDecodeWindowSize + kSlotSize;
alignas(4096) unsigned char ring[kSlotCount * kSlotStride];

unsigned char* slotData(uint64_t slot) {
  return ring + (slot % kSlotCount) * kSlotStride + kDecodeWindowSize;
}

// The decoder thread's stack, so that starting it allocates nothing. zstd's
// decoder needs little stack; this leaves room for the sanitizers' frames.
alignas(4096) unsigned char threadStack[512 * 1024];

// What the decoder thread said of a buffer it filled: how many bytes it
// holds, whether the frame ended with it, and, when decoding failed after
// those bytes, why.
struct Slot {
  size_t length;
  bool last;
  const char* failure;
};
Slot slots[kSlotCount];

// Shared between the two threads, under `lock`: buffers are filled in turn,
// `filled` counts those the thread has filled, `returned` those the reader
// has given back. The thread waits while all are full, the reader while it
// has read all that were filled.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t slotFilled = PTHREAD_COND_INITIALIZER;
pthread_cond_t slotReturned = PTHREAD_COND_INITIALIZER;
uint64_t filled;
uint64_t returned;
bool stopRequested;

pthread_t thread;
bool threadRunning;

// The decoder thread's own state.
ZSTD_DCtx* decoder;
ZSTD_inBuffer input;
uint64_t expectedSize;  // U from the header
uint64_t producedSize;  // decoded so far
bool releaseInput;
uintptr_t releasedUpTo;
uintptr_t pageMask;
// Compressed bytes are read at a quarter of the rate that decoded ones are
// written, or less; handed back in steps of this much, they stay a small part
// of the run's memory.
constexpr uintptr_t kReleaseStep = 2 << 20;
// A fault just past what was handed back maps its neighbours in the page
// cache in again, behind it as well (fault-around: 64 KiB by default), and
// those stayed: 12 MiB of them over a 1 GiB payload. Each release starts
// this far before the last one ended, which takes them along.
constexpr uintptr_t kRefaultSpan = 256 << 10;
uintptr_t releaseStart;  // the first page of the compressed bytes
// Where a fault on the compressed bytes returns to (see decoderTakesFault).
sigjmp_buf inputFault;
volatile sig_atomic_t inputFaultArmed;

// The reader's state.
uint64_t readSlot;  // the buffer being read; valid once readerHasSlot
bool readerHasSlot;
const unsigned char* cursor;  // into that buffer (or the room before it)
const unsigned char* limit;   // the end of its bytes
uint64_t consumedSize;        // moved past by the cursor
bool frameEnded;              // the buffer being read is the last one
const char* pendingFailure;   // what ended decoding after the buffer being read

uint64_t readLittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

uint32_t readLittleEndian32(const unsigned char* bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return value;
}

void releaseConsumedInput(uintptr_t minimumStep) {
  if (!releaseInput) return;
  uintptr_t consumed =
      (reinterpret_cast<uintptr_t>(input.src) + static_cast<uintptr_t>(input.pos)) & ~pageMask;
  if (consumed <= releasedUpTo || consumed - releasedUpTo < minimumStep) return;
  uintptr_t begin =
      releasedUpTo - releaseStart > kRefaultSpan ? releasedUpTo - kRefaultSpan : releaseStart;
  madvise(reinterpret_cast<void*>(begin), consumed - begin, MADV_DONTNEED);
  releasedUpTo = consumed;
}

// Called on the decoder thread only; describes into a buffer of its own.
const char* describeError(size_t result) {
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_checksum_wrong:
      return "compressed data fails its checksum";
    case ZSTD_error_frameParameter_windowTooLarge:
      return "compressed data needs a window over 8 MiB";
    default:
      break;
  }
  static char text[160];
  snprintf(text, sizeof text, "compressed data is damaged (%s)", ZSTD_getErrorName(result));
  return text;
}

// One call of the decoder into the free part of `output`; null, or why
// decoding can't go on. Sets *ended once the frame is complete and its
// checksum held.
const char* decodeStep(ZSTD_outBuffer* output, bool* ended) {
  size_t outputBefore = output->pos;
  size_t inputBefore = input.pos;
  size_t result = ZSTD_decompressStream(decoder, output, &input);
  if (ZSTD_isError(result)) {
    output->pos = outputBefore;
    return describeError(result);
  }
  size_t produced = output->pos - outputBefore;
  if (produced > expectedSize - producedSize) {
    output->pos = outputBefore;
    return "compressed data holds more than its header says";
  }
  producedSize += produced;
  releaseConsumedInput(kReleaseStep);
  if (result == 0) {
    *ended = true;
    if (producedSize != expectedSize) return "compressed data holds less than its header says";
    if (input.pos != input.size) return "bytes follow the compressed data";
    return nullptr;
  }
  if (produced == 0 && input.pos == inputBefore && input.pos == input.size) {
    return "compressed data ends early";
  }
  return nullptr;
}

// Hands a filled buffer to the reader. False when the reader wants the
// thread to stop.
bool publish(uint64_t slot, const Slot& what) {
  pthread_mutex_lock(&lock);
  slots[slot % kSlotCount] = what;
  filled = slot + 1;
  bool stop = stopRequested;
  pthread_cond_signal(&slotFilled);
  pthread_mutex_unlock(&lock);
  return !stop;
}

// Waits for a free buffer; false when told to stop instead.
bool waitForFreeSlot(uint64_t slot) {
  pthread_mutex_lock(&lock);
  while (!stopRequested && slot - returned >= kSlotCount) {
    pthread_cond_wait(&slotReturned, &lock);
  }
  bool stop = stopRequested;
  pthread_mutex_unlock(&lock);
  return !stop;
}

bool stopWasRequested() {
  pthread_mutex_lock(&lock);
  bool stop = stopRequested;
  pthread_mutex_unlock(&lock);
  return stop;
}

// The buffer the thread fills; outside the thread's frame, since it must
// keep its value across the jump back from a fault.
uint64_t fillingSlot;

void* decodeAll(void*) {
  fillingSlot = 0;
  // A page of the compressed bytes that can't be read raises SIGBUS here,
  // on this thread; the caller's handler sends it back to this point.
  if (sigsetjmp(inputFault, 1) != 0) {
    publish(fillingSlot, Slot{0, true, kCompressedInputUnreadable});
    return nullptr;
  }
  inputFaultArmed = 1;
  for (;; ++fillingSlot) {
    uint64_t slot = fillingSlot;
    if (!waitForFreeSlot(slot)) break;
    ZSTD_outBuffer output = {slotData(slot), kSlotSize, 0};
    bool ended = false;
    const char* failure = nullptr;
    while (output.pos < output.size && !ended && failure == nullptr) {
      failure = decodeStep(&output, &ended);
      if (failure == nullptr && !ended && stopWasRequested()) break;
    }
    if (!publish(slot, Slot{output.pos, ended || failure != nullptr, failure})) break;
    if (ended || failure != nullptr) break;
  }
  inputFaultArmed = 0;
  return nullptr;
}

// Tells the thread to stop, and waits until it has.
void stopThread() {
  if (!threadRunning) return;
  pthread_mutex_lock(&lock);
  stopRequested = true;
  pthread_cond_broadcast(&slotReturned);
  pthread_mutex_unlock(&lock);
  pthread_join(thread, nullptr);
  threadRunning = false;
}

// The reader gives the buffer it was reading back to the thread.
void returnSlot() {
  pthread_mutex_lock(&lock);
  returned = readSlot + 1;
  pthread_cond_signal(&slotReturned);
  pthread_mutex_unlock(&lock);
  readerHasSlot = false;
}

// Moves the reader on to the next filled buffer, waiting for it if need be;
// the `left` unread bytes at the cursor go into the room before it first.
// Null, or why there is nothing more.
const char* takeNextSlot() {
  if (frameEnded) return "compressed data holds less than its header says";
  if (pendingFailure != nullptr) return pendingFailure;
  uint64_t next = readerHasSlot ? readSlot + 1 : 0;
  pthread_mutex_lock(&lock);
  while (filled <= next) pthread_cond_wait(&slotFilled, &lock);
  Slot taken = slots[next % kSlotCount];
  pthread_mutex_unlock(&lock);

  size_t left = static_cast<size_t>(limit - cursor);
  unsigned char* start = slotData(next) - left;
  if (left != 0) memmove(start, cursor, left);
  if (readerHasSlot) returnSlot();
  readSlot = next;
  readerHasSlot = true;
  cursor = start;
  limit = slotData(next) + taken.length;
  if (taken.failure != nullptr) {
    pendingFailure = taken.failure;
  } else if (taken.last) {
    frameEnded = true;
  }
  return nullptr;
}

void resetShared() {
  filled = returned = 0;
  stopRequested = false;
  readerHasSlot = false;
  readSlot = 0;
  cursor = limit = nullptr;
  consumedSize = 0;
  frameEnded = false;
  pendingFailure = nullptr;
}

}  // namespace

bool isCompressedPayload(const unsigned char* begin, const unsigned char* end) {
  return static_cast<size_t>(end - begin) >= morvex::kCompressedMagicSize &&
         memcmp(begin, morvex::kCompressedMagic, morvex::kCompressedMagicSize) == 0;
}

const char* startDecoding(const unsigned char* begin, const unsigned char* end, bool release) {
  // Nothing of an earlier decoding goes on into this one.
  stopThread();
  resetShared();
  size_t size = static_cast<size_t>(end - begin);
  if (size < morvex::kCompressedHeaderSize) return "compressed header runs past the end";
  uint32_t check = readLittleEndian32(begin + morvex::kCompressedCheckOffset);
  if (check != morvex::headerCheck(begin, morvex::kCompressedCheckOffset)) {
    return "compressed header fails its check";
  }
  if (begin[morvex::kCompressedMagicSize] != morvex::kCompressedVersion) {
    return "compressed payload of an unknown version";
  }
  if (begin[morvex::kCompressedReservedOffset] != 0) return "compressed header is damaged";
  int windowLog = begin[morvex::kCompressedWindowLogOffset];
  if (windowLog > morvex::kMaxWindowLog) return "compressed data needs a window over 8 MiB";
  if (windowLog < morvex::kMinWindowLog) return "compressed header is damaged";
  uint64_t frameSize = readLittleEndian64(begin + morvex::kCompressedFrameSizeOffset);
  if (frameSize != size - morvex::kCompressedHeaderSize) {
    return "compressed data is not the size its header says";
  }
  expectedSize = readLittleEndian64(begin + morvex::kCompressedSizeOffset);
  if (expectedSize < morvex::kPayloadMagicSize + 1 + morvex::kLengthFieldBytes) {
    return "compressed header is damaged";
  }

  const unsigned char* frame = begin + morvex::kCompressedHeaderSize;
  // Only standard frames: the checks below rest on their header.
  if (frameSize < 4 || readLittleEndian32(frame) != ZSTD_MAGICNUMBER) {
    return "compressed data is not a zstd frame";
  }
  ZSTD_frameHeader header;
  size_t headerResult = ZSTD_getFrameHeader(&header, frame, static_cast<size_t>(frameSize));
  if (ZSTD_isError(headerResult) || headerResult != 0) return "compressed data is damaged";
  if (header.frameType != ZSTD_frame || header.frameContentSize != expectedSize ||
      !header.checksumFlag || header.dictID != 0) {
    return "compressed data does not match its header";
  }
  if (header.windowSize > (uint64_t{1} << windowLog)) {
    return "compressed data needs a window over 8 MiB";
  }

  decoder = ZSTD_initStaticDCtx(workspace, sizeof workspace);
  if (decoder == nullptr) return "compressed data can't be decoded here";
  ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, windowLog);
  input = {frame, static_cast<size_t>(frameSize), 0};
  producedSize = 0;
  releaseInput = release;
  pageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  releasedUpTo = reinterpret_cast<uintptr_t>(frame) & ~pageMask;
  releaseStart = releasedUpTo;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return "compressed data can't be decoded here";
  int failed = pthread_attr_setstack(&attributes, threadStack, sizeof threadStack);
  if (failed == 0) failed = pthread_create(&thread, &attributes, decodeAll, nullptr);
  pthread_attr_destroy(&attributes);
  if (failed != 0) return "compressed data can't be decoded here";
  threadRunning = true;
  return nullptr;
}

const unsigned char* decodedCursor() { return cursor; }
size_t decodedAvailable() { return static_cast<size_t>(limit - cursor); }
uint64_t decodedRemaining() { return expectedSize - consumedSize; }

const char* decodeAtLeast(size_t count) {
  if (count > decodedRemaining()) count = static_cast<size_t>(decodedRemaining());
  while (decodedAvailable() < count) {
    if (const char* failure = takeNextSlot()) return failure;
  }
  return nullptr;
}

void consumeDecoded(size_t count) {
  cursor += count;
  consumedSize += count;
}

const char* finishDecoding() {
  if (const char* failure = decodeAtLeast(morvex::kLengthFieldBytes)) return failure;
  if (decodedAvailable() < morvex::kLengthFieldBytes) return "length field runs past the end";
  if (readLittleEndian64(decodedCursor()) != consumedSize) {
    return "length field does not match the payload";
  }
  consumeDecoded(morvex::kLengthFieldBytes);
  if (decodedRemaining() != 0) return "bytes follow the length field";
  // Everything is out; the frame's end, and with it the checksum, may not
  // have been reached yet. Every byte is accounted for, so what follows can
  // only be empty buffers up to the last.
  while (!frameEnded) {
    if (decodedAvailable() != 0) return "compressed data holds more than its header says";
    if (const char* failure = takeNextSlot()) return failure;
  }
  if (decodedAvailable() != 0) return "compressed data holds more than its header says";
  // The thread has published its last buffer and ends of itself.
  stopThread();
  return nullptr;
}

void releaseDecoder() {
  stopThread();
  releaseConsumedInput(1);
  decoder = nullptr;
  resetShared();
  madvise(workspace, sizeof workspace, MADV_DONTNEED);
  madvise(ring, sizeof ring, MADV_DONTNEED);
  madvise(threadStack, sizeof threadStack, MADV_DONTNEED);
}

bool decoderThreadRunning() { return threadRunning; }

bool decoderTakesFault() {
  return threadRunning && inputFaultArmed && pthread_equal(pthread_self(), thread);
}

void leaveDecoderAfterFault() {
  inputFaultArmed = 0;
  siglongjmp(inputFault, 1);
}

size_t decoderWorkspaceSize() { return sizeof workspace; }
size_t decoderWorkspaceNeeded() {
  return ZSTD_estimateDStreamSize(size_t{1} << morvex::kMaxWindowLog);
}
