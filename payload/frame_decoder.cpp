// Every frame holds 2^F bytes of the payload (the last one what is left)
// and refers to nothing outside itself (format.h), so several threads
// decode whole frames at once, each straight into a slot of the decode
// buffer, and the reader reads the slots in turn: frame j is in slot
// j % slotCount. A thread decodes frame j once the reader has left the
// frame its slot held before. Before each slot lies room for what a text
// that straddles two frames leaves unread of the first.
//
// The threads inherit the caller's signal mask, so the launcher's blocked
// signals stay blocked in them and are taken by the caller alone.

#include "payload/frame_decoder.h"

#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "payload/compressed_input.h"
#include "payload/decoder_memory.h"

namespace {

// The fewest bytes a frame with content and its checksum takes: its magic
// (4), a frame header of at least 2, one block header (3) and the checksum
// (4).
constexpr size_t kSmallestFrame = 13;
constexpr size_t kMaxSlots = 4;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t moreDecoded = PTHREAD_COND_INITIALIZER;
pthread_cond_t moreRead = PTHREAD_COND_INITIALIZER;

uint64_t expectedSize;  // of the whole payload
size_t frameBytes;      // 2^F
uint64_t frameCount;
size_t slotStride;  // the room before a slot, and the slot
size_t slotCount;
int windowLogLimit;
CompressedPages pages;

pthread_t decoders[kMaxDecoderThreads];
int decodersStarted;

// Under `lock`: how many of the threads have returned (once all have, no
// slot will be filled again, and a reader still waiting for one hears so);
// frames handed out so far, where the next one starts (known once the
// thread that took the one before has found its end), the slots' state,
// the frame the reader is in, and the first frame that can't be decoded,
// with `failure`.
int decodersEnded;
uint64_t framesTaken;
const unsigned char* nextFrameInput;
const unsigned char* framesInputEnd;
bool frameWalking;  // a thread is finding where the frame it took ends
int walkingDecoder;
uint64_t slotFrame[kMaxSlots];
bool slotDecoded[kMaxSlots];
const unsigned char* slotInputEnd[kMaxSlots];
uint64_t readFrame;
uint64_t failedFrame;
const char* failure;
bool stopRequested;
bool readerWaits;

// Each thread's own: where a fault on the compressed bytes returns to,
// the frame it works on, and room to describe what went wrong.
sigjmp_buf frameFault[kMaxDecoderThreads];
volatile sig_atomic_t frameFaultArmed[kMaxDecoderThreads];
uint64_t decoderFrame[kMaxDecoderThreads];
DecodeFailureText failureText[kMaxDecoderThreads];

unsigned char* slotOf(uint64_t frame) {
  return decodeBuffer() + static_cast<size_t>(frame % slotCount) * slotStride;
}

uint64_t frameSizeOf(uint64_t frame) {
  uint64_t start = frame * frameBytes;
  return expectedSize - start < frameBytes ? expectedSize - start : frameBytes;
}

// Under `lock`: frame `frame` can't be decoded, for `why`.
void frameFailed(uint64_t frame, const char* why) {
  if (frame < failedFrame) {
    failedFrame = frame;
    failure = why;
  }
  pthread_cond_broadcast(&moreDecoded);
  pthread_cond_broadcast(&moreRead);
}

// Takes the next frame and finds where it ends: false when there is
// nothing more to take, or the thread is to stop.
bool takeFrame(int self, uint64_t* frame, const unsigned char** src, size_t* size) {
  pthread_mutex_lock(&lock);
  while (frameWalking && !stopRequested) pthread_cond_wait(&moreRead, &lock);
  if (stopRequested || framesTaken == frameCount || failedFrame != UINT64_MAX) {
    pthread_mutex_unlock(&lock);
    return false;
  }
  *frame = decoderFrame[self] = framesTaken++;
  *src = nextFrameInput;
  frameWalking = true;
  walkingDecoder = self;
  pthread_mutex_unlock(&lock);

  // Reads a header per block, which may fault like any compressed byte.
  size_t found = ZSTD_findFrameCompressedSize(*src, static_cast<size_t>(framesInputEnd - *src));

  pthread_mutex_lock(&lock);
  frameWalking = false;
  pthread_cond_broadcast(&moreRead);
  bool taken = true;
  if (ZSTD_isError(found)) {
    frameFailed(*frame, found == static_cast<size_t>(-ZSTD_error_srcSize_wrong)
                            ? "compressed data ends early"
                            : "compressed data is damaged");
    taken = false;
  } else {
    nextFrameInput = *src + found;
    *size = found;
    if (*frame + 1 == frameCount && nextFrameInput != framesInputEnd) {
      frameFailed(*frame, "bytes follow the compressed data");
      taken = false;
    }
  }
  pthread_mutex_unlock(&lock);
  return taken;
}

// Decodes `frame` into its slot once the reader has left it. Null, or why
// the frame can't be decoded.
const char* decodeOneFrame(ZSTD_DCtx* context, int self, uint64_t frame, const unsigned char* src,
                           size_t size) {
  pthread_mutex_lock(&lock);
  while (!stopRequested && frame >= readFrame + slotCount) pthread_cond_wait(&moreRead, &lock);
  bool stop = stopRequested;
  pthread_mutex_unlock(&lock);
  if (stop) return nullptr;

  ZSTD_frameHeader header;
  size_t headerResult = ZSTD_getFrameHeader(&header, src, size);
  if (ZSTD_isError(headerResult) || headerResult != 0) return "compressed data is damaged";
  if (header.frameType != ZSTD_frame || header.frameContentSize != frameSizeOf(frame) ||
      !header.checksumFlag || header.dictID != 0) {
    return "compressed data does not match its header";
  }
  if (header.windowSize > (uint64_t{1} << windowLogLimit)) {
    return "compressed data needs a larger window than its header says";
  }
  size_t produced = ZSTD_decompressDCtx(context, slotOf(frame), frameBytes, src, size);
  if (ZSTD_isError(produced)) return describeDecodeFailure(produced, failureText[self]);
  if (produced != frameSizeOf(frame)) return "compressed data holds less than its header says";
  // The frame's compressed bytes are done with: handed back now, not once
  // the reader reaches the frame, so that what the threads decode ahead
  // never holds their input as well as their output. A page shared with a
  // neighbouring frame is read in again from the page cache if need be.
  releaseCompressedSpan(pages, src, size);

  pthread_mutex_lock(&lock);
  size_t slot = static_cast<size_t>(frame % slotCount);
  slotFrame[slot] = frame;
  slotDecoded[slot] = true;
  slotInputEnd[slot] = src + size;
  if (readerWaits) pthread_cond_signal(&moreDecoded);
  pthread_mutex_unlock(&lock);
  return nullptr;
}

// Every way out of a decoder thread passes here.
void* decoderEnds() {
  pthread_mutex_lock(&lock);
  ++decodersEnded;
  pthread_cond_broadcast(&moreDecoded);
  pthread_mutex_unlock(&lock);
  return nullptr;
}

void* decodeFrames(void* argument) {
  int self = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  ZSTD_DCtx* context = ZSTD_initStaticDCtx(decoderWorkspace(self), kDecoderWorkspaceSize);
  if (sigsetjmp(frameFault[self], 1) != 0) {
    pthread_mutex_lock(&lock);
    if (frameWalking && walkingDecoder == self) frameWalking = false;
    frameFailed(decoderFrame[self], kCompressedInputUnreadable);
    pthread_mutex_unlock(&lock);
    return decoderEnds();
  }
  if (context == nullptr) {
    pthread_mutex_lock(&lock);
    frameFailed(0, "compressed data can't be decoded here");
    pthread_mutex_unlock(&lock);
    return decoderEnds();
  }
  frameFaultArmed[self] = 1;
  uint64_t frame = 0;
  const unsigned char* src = nullptr;
  size_t size = 0;
  while (takeFrame(self, &frame, &src, &size)) {
    if (const char* why = decodeOneFrame(context, self, frame, src, size)) {
      pthread_mutex_lock(&lock);
      frameFailed(frame, why);
      pthread_mutex_unlock(&lock);
      break;
    }
  }
  frameFaultArmed[self] = 0;
  return decoderEnds();
}

// How many threads decode: one per core the launcher may run on, up to
// kMaxDecoderThreads and the number of frames.
int decodersFor(uint64_t frames) {
  cpu_set_t cpus;
  int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (count > kMaxDecoderThreads) count = kMaxDecoderThreads;
  if (static_cast<uint64_t>(count) > frames) count = static_cast<int>(frames);
  return count < 1 ? 1 : count;
}

}  // namespace

const char* startFrameDecoders(const unsigned char* frames, size_t size, uint64_t expected,
                               int frameLog, int windowLog, bool releaseInput,
                               DecodedCursor& cursor) {
  stopFrameDecoders();
  cursor.at = cursor.limit = decodeBuffer();
  expectedSize = expected;
  frameBytes = size_t{1} << frameLog;
  // Without a sum that could wrap: a size near 2^64 must give many frames,
  // never none.
  frameCount = expectedSize / frameBytes + (expectedSize % frameBytes != 0 ? 1 : 0);
  // Every frame takes room of its own, so a header that claims more frames
  // than the compressed bytes could hold is refused before a thread starts.
  if (frameCount > size / kSmallestFrame) return "compressed data holds less than its header says";
  slotStride = kDecodeWindowSize + frameBytes;
  slotCount = kDecodeBufferCapacity / slotStride;
  if (slotCount > kMaxSlots) slotCount = kMaxSlots;
  if (slotCount < 2) return "compressed data needs a window over 8 MiB";
  // The room before slot 0 is the buffer's own; the others' lie between
  // the slots.
  windowLogLimit = windowLog;
  beginCompressedPages(pages, frames, releaseInput);
  framesTaken = 0;
  nextFrameInput = frames;
  framesInputEnd = frames + size;
  frameWalking = false;
  readFrame = 0;
  failedFrame = UINT64_MAX;
  failure = nullptr;
  stopRequested = false;
  readerWaits = false;
  decodersEnded = 0;
  for (size_t i = 0; i < kMaxSlots; ++i) slotDecoded[i] = false;
  // No huge pages here, unlike the one frame's buffer: the slots are
  // written over and over, so their pages fault in once, and a huge page
  // across a slot's edge would count the room of two slots.

  int wanted = decodersFor(frameCount);
  for (int i = 0; i < wanted; ++i) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) break;
    int failed = pthread_attr_setstack(&attributes, decoderStack(i), kDecoderStackSize);
    if (failed == 0) {
      failed = pthread_create(&decoders[i], &attributes, decodeFrames,
                              reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    }
    pthread_attr_destroy(&attributes);
    if (failed != 0) break;
    ++decodersStarted;
  }
  if (decodersStarted == 0) return "compressed data can't be decoded here";
  return nullptr;
}

const char* framesReadMore(DecodedCursor& cursor) {
  pthread_mutex_lock(&lock);
  for (;;) {
    size_t slot = static_cast<size_t>(readFrame % slotCount);
    if (slotDecoded[slot] && slotFrame[slot] == readFrame) {
      const unsigned char* end = slotOf(readFrame) + frameSizeOf(readFrame);
      if (end > cursor.limit) {
        cursor.limit = end;
        pthread_mutex_unlock(&lock);
        return nullptr;
      }
      if (readFrame + 1 == frameCount) {
        pthread_mutex_unlock(&lock);
        return "compressed data holds less than its header says";
      }
      // On to the next frame, with what is unread of this one before it;
      // then this slot is free for the frame after the ones in the others.
      size_t left = static_cast<size_t>(cursor.limit - cursor.at);
      unsigned char* next = slotOf(readFrame + 1);
      if (left != 0) memmove(next - left, cursor.at, left);
      cursor.at = next - left;
      cursor.limit = next;
      const unsigned char* inputEnd = slotInputEnd[slot];
      slotDecoded[slot] = false;
      ++readFrame;
      pthread_cond_broadcast(&moreRead);
      pthread_mutex_unlock(&lock);
      releaseCompressedBefore(pages, inputEnd, kReleaseStep);
      pthread_mutex_lock(&lock);
      continue;
    }
    if (failedFrame <= readFrame) {
      const char* why = failure;
      pthread_mutex_unlock(&lock);
      return why;
    }
    if (decodersEnded == decodersStarted) {
      pthread_mutex_unlock(&lock);
      return "compressed data holds less than its header says";
    }
    readerWaits = true;
    pthread_cond_wait(&moreDecoded, &lock);
    readerWaits = false;
  }
}

void stopFrameDecoders() {
  if (decodersStarted == 0) return;
  pthread_mutex_lock(&lock);
  stopRequested = true;
  pthread_cond_broadcast(&moreRead);
  pthread_cond_broadcast(&moreDecoded);
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < decodersStarted; ++i) pthread_join(decoders[i], nullptr);
  decodersStarted = 0;
  decodersEnded = 0;
}

bool frameDecodersRunning() { return decodersStarted != 0; }

bool framesTakeFault(int decoder) { return frameFaultArmed[decoder] != 0; }

void leaveFramesAfterFault(int decoder) {
  frameFaultArmed[decoder] = 0;
  siglongjmp(frameFault[decoder], 1);
}
