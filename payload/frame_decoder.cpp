// Every frame holds 2^F bytes of the payload (the last one what is left)
// and refers to nothing outside itself (format.h), so several threads
// decode frames at once. Each thread has a ring of its own in the decode
// buffer and decodes its frames into it block by block, as the stream
// decoder does its one frame: thread t takes frames t, t + n, t + 2n, ...
// of the n threads, one after the other in its ring, and the reader reads
// frame j from ring j % n. A ring holds the frame's window and room to run
// ahead of the reader, never a whole frame, so the frames may be far larger
// than what the threads hold decoded.
//
// Blocks go into a ring from its start until less than kBlockRoom is left,
// then from its start again (a new lap), only where the reader has left
// what the lap before held there. Before each ring lies room where the
// reader puts what it left unread of the frame or lap before, so that a
// text across two of them is still read in one piece; where a frame starts
// in the middle of a ring, that room is the bytes before it, already read,
// which the thread keeps clear of as it writes its next lap.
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
#include "payload/little_endian.h"

namespace {

// The fewest bytes a frame with content and its checksum takes: its magic
// (4), a frame header of at least 2, one block header (3) and the checksum
// (4).
constexpr size_t kSmallestFrame = 13;

// A thread hands back the compressed bytes it has decoded in steps of this
// much: several threads read at once, each its own stretch.
constexpr uintptr_t kFrameReleaseStep = 256 << 10;

// A waiting reader is woken once this much more is decoded in the ring it
// reads, or when a frame ends.
constexpr size_t kWakeStep = 512 * 1024;

struct Ring {
  unsigned char* start;
  // Under `lock`: the thread has decoded lap `decodedLap` up to
  // `decodedEnd`, and the lap before it ended at `previousLapEnd`; the
  // reader is in lap `readLap` of this ring, and has left everything of it
  // before `readOffset`.
  uint64_t decodedLap;
  size_t decodedEnd;
  size_t previousLapEnd;
  uint64_t readLap;
  size_t readOffset;
  bool threadWaits;
  // The thread's own, outside its frame, since they must keep their value
  // across the jump back from a fault.
  uint64_t fillingLap;
  size_t fillingEnd;
  size_t wokenAt;
  uint64_t frame;  // the frame it works on
  CompressedPages pages;
  // The reader's own: where it reads or last read in this ring.
  uint64_t cursorLap;
  size_t cursorOffset;
  size_t publishedOffset;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t moreDecoded = PTHREAD_COND_INITIALIZER;
pthread_cond_t moreRead = PTHREAD_COND_INITIALIZER;

uint64_t expectedSize;  // of the whole payload
uint64_t frameBytes;    // 2^F
uint64_t frameCount;
int windowLogLimit;
size_t ringSize;
int ringCount;
bool releaseInput;
Ring rings[kMaxDecoderThreads];

pthread_t decoders[kMaxDecoderThreads];
int decodersStarted;

// Under `lock`: how many of the threads have returned (once all have,
// nothing more is decoded, and a reader still waiting hears so); how many
// frames have a known start, and where the next one starts; the frame the
// reader is in; and the first frame that can't be decoded, with `failure`.
int decodersEnded;
uint64_t framesFound;
const unsigned char* nextFrameInput;
const unsigned char* framesInputEnd;
uint64_t readFrame;
uint64_t failedFrame;
const char* failure;
bool stopRequested;
bool readerWaits;

// Each thread's own: where a fault on the compressed bytes returns to, and
// room to describe what went wrong.
sigjmp_buf frameFault[kMaxDecoderThreads];
volatile sig_atomic_t frameFaultArmed[kMaxDecoderThreads];
DecodeFailureText failureText[kMaxDecoderThreads];

uint64_t frameSizeOf(uint64_t frame) {
  uint64_t start = frame * frameBytes;
  return expectedSize - start < frameBytes ? expectedSize - start : frameBytes;
}

// Where frame `frame` ends, counted in bytes of the payload.
uint64_t frameEndOf(uint64_t frame) { return frame * frameBytes + frameSizeOf(frame); }

// Under `lock`: frame `frame` can't be decoded, for `why`.
void frameFailed(uint64_t frame, const char* why) {
  if (frame < failedFrame) {
    failedFrame = frame;
    failure = why;
  }
  pthread_cond_broadcast(&moreDecoded);
  pthread_cond_broadcast(&moreRead);
}

// The size of the frame at [src, src + available), from its header and
// its blocks' headers, or zstd's error. Reading a block's header maps the
// pages around it in, most of a frame of large stored blocks, long before
// they are decoded: they are handed back as the walk goes on.
size_t walkFrame(const unsigned char* src, size_t available) {
  ZSTD_frameHeader header;
  size_t headerResult = ZSTD_getFrameHeader(&header, src, available);
  if (ZSTD_isError(headerResult)) return headerResult;
  if (headerResult != 0) return static_cast<size_t>(-ZSTD_error_srcSize_wrong);
  if (header.frameType != ZSTD_frame) return ZSTD_findFrameCompressedSize(src, available);
  CompressedPages walked;
  beginCompressedPages(walked, src, releaseInput);
  size_t at = header.headerSize;
  for (;;) {
    constexpr size_t kBlockHeader = 3;
    if (available - at < kBlockHeader) return static_cast<size_t>(-ZSTD_error_srcSize_wrong);
    uint32_t block = static_cast<uint32_t>(morvex::readLittleEndian(src + at, kBlockHeader));
    at += kBlockHeader;
    uint32_t type = (block >> 1) & 3;
    if (type == 3) return static_cast<size_t>(-ZSTD_error_corruption_detected);
    size_t contents = type == 1 ? 1 : block >> 3;  // a repeated byte, or the block
    if (available - at < contents) return static_cast<size_t>(-ZSTD_error_srcSize_wrong);
    at += contents;
    releaseCompressedBefore(walked, src + at, kFrameReleaseStep);
    if ((block & 1) != 0) break;
  }
  if (header.checksumFlag) {
    if (available - at < 4) return static_cast<size_t>(-ZSTD_error_srcSize_wrong);
    at += 4;
  }
  releaseCompressedSpan(walked, src, at);
  return at;
}

// Waits until frame `frame`'s start is known, and finds where it ends.
// False when the thread is to stop, or the frame can't be found.
bool findFrame(Ring& ring, uint64_t frame, const unsigned char** src, size_t* size) {
  pthread_mutex_lock(&lock);
  while (framesFound != frame && !stopRequested && failedFrame == UINT64_MAX) {
    pthread_cond_wait(&moreRead, &lock);
  }
  bool go = !stopRequested && failedFrame == UINT64_MAX;
  *src = nextFrameInput;
  pthread_mutex_unlock(&lock);
  if (!go) return false;
  ring.frame = frame;

  // Reads a header per block, which may fault like any compressed byte.
  size_t found = walkFrame(*src, static_cast<size_t>(framesInputEnd - *src));

  pthread_mutex_lock(&lock);
  bool taken = true;
  if (ZSTD_isError(found)) {
    frameFailed(frame, found == static_cast<size_t>(-ZSTD_error_srcSize_wrong)
                           ? "compressed data ends early"
                           : "compressed data is damaged");
    taken = false;
  } else if (frame + 1 == frameCount && *src + found != framesInputEnd) {
    frameFailed(frame, "bytes follow the compressed data");
    taken = false;
  } else {
    nextFrameInput = *src + found;
    *size = found;
    ++framesFound;
    pthread_cond_broadcast(&moreRead);
  }
  pthread_mutex_unlock(&lock);
  return taken;
}

// Tells the reader how far the thread has got in its ring.
void publishDecoded(Ring& ring, bool frameEnded) {
  pthread_mutex_lock(&lock);
  ring.decodedLap = ring.fillingLap;
  ring.decodedEnd = ring.fillingEnd;
  if (readerWaits && (frameEnded || ring.fillingEnd - ring.wokenAt >= kWakeStep)) {
    ring.wokenAt = ring.fillingEnd;
    pthread_cond_signal(&moreDecoded);
  }
  pthread_mutex_unlock(&lock);
}

// Not enough room is left for the largest block: decoding goes on at the
// start of the ring, and the reader learns where the lap ended.
void startNextLap(Ring& ring) {
  pthread_mutex_lock(&lock);
  ring.previousLapEnd = ring.fillingEnd;
  ring.decodedLap = ++ring.fillingLap;
  ring.decodedEnd = ring.fillingEnd = 0;
  ring.wokenAt = 0;
  if (readerWaits) pthread_cond_signal(&moreDecoded);
  pthread_mutex_unlock(&lock);
}

// Waits until [at, at + kBlockRoom) of the lap being filled may be
// written: the reader has left what the lap before held there, and the
// room it may put a carried text into before where it stopped. False when
// told to stop instead.
bool waitForRoom(Ring& ring) {
  pthread_mutex_lock(&lock);
  size_t needed = ring.fillingEnd + kBlockRoom + kDecodeWindowSize;
  while (!stopRequested && ring.fillingLap > 0 &&
         (ring.readLap + 1 < ring.fillingLap ||
          (ring.readLap + 1 == ring.fillingLap && ring.readOffset < needed))) {
    ring.threadWaits = true;
    pthread_cond_wait(&moreRead, &lock);
    ring.threadWaits = false;
  }
  bool stop = stopRequested;
  pthread_mutex_unlock(&lock);
  return !stop;
}

// Decodes frame `frame` ([src, src + size)) block by block into the ring.
// Null once it has ended with its checksum intact or the thread is to stop;
// otherwise why the frame can't be decoded.
const char* decodeFrame(ZSTD_DCtx* context, Ring& ring, int self, uint64_t frame,
                        const unsigned char* src, size_t size) {
  ZSTD_frameHeader header;
  size_t headerResult = ZSTD_getFrameHeader(&header, src, size);
  if (ZSTD_isError(headerResult) || headerResult != 0) return "compressed data is damaged";
  uint64_t expected = frameSizeOf(frame);
  if (header.frameType != ZSTD_frame || header.frameContentSize != expected ||
      !header.checksumFlag || header.dictID != 0) {
    return "compressed data does not match its header";
  }
  if (header.windowSize > (uint64_t{1} << windowLogLimit)) {
    return "compressed data needs a larger window than its header says";
  }
  if (ZSTD_isError(ZSTD_decompressBegin(context))) return "compressed data can't be decoded here";
  beginCompressedPages(ring.pages, src, releaseInput);
  size_t taken = 0;
  uint64_t produced = 0;
  for (;;) {
    size_t wanted = ZSTD_nextSrcSizeToDecompress(context);
    if (wanted == 0) break;
    if (wanted > size - taken) return "compressed data ends early";
    // Only a block's contents are written out; the headers and the checksum
    // are read with no room given, so that a frame's last bytes are
    // published only once its checksum holds.
    ZSTD_nextInputType_e next = ZSTD_nextInputType(context);
    size_t room = 0;
    if (next == ZSTDnit_block || next == ZSTDnit_lastBlock) {
      if (ringSize - ring.fillingEnd < kBlockRoom) startNextLap(ring);
      if (!waitForRoom(ring)) return nullptr;
      room = kBlockRoom;
    }
    size_t made = ZSTD_decompressContinue(context, ring.start + ring.fillingEnd, room,
                                          src + taken, wanted);
    if (ZSTD_isError(made)) return describeDecodeFailure(made, failureText[self]);
    taken += wanted;
    if (made > expected - produced) return "compressed data holds more than its header says";
    produced += made;
    ring.fillingEnd += made;
    releaseCompressedBefore(ring.pages, src + taken, kFrameReleaseStep);
    if (made != 0 && produced != expected) publishDecoded(ring, false);
  }
  if (produced != expected) return "compressed data holds less than its header says";
  if (taken != size) return "bytes follow the compressed data";
  // Its compressed bytes are done with; a page shared with the next frame
  // is read in again from the page cache if need be.
  releaseCompressedSpan(ring.pages, src, size);
  publishDecoded(ring, true);
  return nullptr;
}

// Every way out of a decoder thread passes here.
void* decoderEnds() {
  pthread_mutex_lock(&lock);
  ++decodersEnded;
  pthread_cond_broadcast(&moreDecoded);
  pthread_cond_broadcast(&moreRead);
  pthread_mutex_unlock(&lock);
  return nullptr;
}

void* decodeFrames(void* argument) {
  int self = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  Ring& ring = rings[self];
  ring.frame = static_cast<uint64_t>(self);
  ZSTD_DCtx* context = ZSTD_initStaticDCtx(decoderWorkspace(self), kDecoderWorkspaceSize);
  if (sigsetjmp(frameFault[self], 1) != 0) {
    pthread_mutex_lock(&lock);
    frameFailed(ring.frame, kCompressedInputUnreadable);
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
  for (uint64_t frame = static_cast<uint64_t>(self); frame < frameCount;
       frame += static_cast<uint64_t>(ringCount)) {
    const unsigned char* src = nullptr;
    size_t size = 0;
    if (!findFrame(ring, frame, &src, &size)) break;
    const char* why = decodeFrame(context, ring, self, frame, src, size);
    if (why != nullptr) {
      pthread_mutex_lock(&lock);
      frameFailed(frame, why);
      pthread_mutex_unlock(&lock);
      break;
    }
    pthread_mutex_lock(&lock);
    bool stop = stopRequested;
    pthread_mutex_unlock(&lock);
    if (stop) break;
  }
  frameFaultArmed[self] = 0;
  return decoderEnds();
}

// How many threads decode: one per core the launcher may run on, up to
// kMaxDecoderThreads and the number of frames, and as many rings of the
// window's size as the buffer holds.
int decodersFor(uint64_t frames, size_t smallestRing) {
  cpu_set_t cpus;
  int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (count > kMaxDecoderThreads) count = kMaxDecoderThreads;
  if (static_cast<uint64_t>(count) > frames) count = static_cast<int>(frames);
  while (count > 1 && (kDecodeBufferCapacity + kDecodeWindowSize) / static_cast<size_t>(count) <
                          smallestRing + kDecodeWindowSize) {
    --count;
  }
  return count < 1 ? 1 : count;
}

const unsigned char* firstFrameInput;
// The window's ring with kRunAhead to run ahead, as the stream decoder's:
// more than that is memory the reader seldom gains by.
size_t largestRing;

// Readies `count` rings, sharing the buffer out evenly among them, and the
// state the threads share for a start from the first frame.
void startRings(int count) {
  ringCount = count;
  ringSize = (kDecodeBufferCapacity + kDecodeWindowSize) / static_cast<size_t>(ringCount) -
             kDecodeWindowSize;
  // Huge pages only where the rings fill the buffer, which is then written
  // all over anyway; rings smaller than their share would hold the rest of
  // a huge page in memory for nothing.
  if (ringSize <= largestRing) adviseHugeDecodeBuffer();
  if (ringSize > largestRing) ringSize = largestRing;
  for (int i = 0; i < ringCount; ++i) {
    Ring& ring = rings[i];
    memset(&ring, 0, sizeof ring);
    ring.start = decodeBuffer() + static_cast<size_t>(i) * (ringSize + kDecodeWindowSize);
  }
  framesFound = 0;
  nextFrameInput = firstFrameInput;
  readFrame = 0;
  failedFrame = UINT64_MAX;
  failure = nullptr;
  stopRequested = false;
  readerWaits = false;
  decodersEnded = 0;
}

// Its offset in `ring` of a place the reader reads.
size_t offsetIn(const Ring& ring, const unsigned char* at) {
  return at < ring.start ? 0 : static_cast<size_t>(at - ring.start);
}

// Under `lock`: tells ring's thread that the reader has left everything
// before `offset` of its lap `cursorLap`.
void publishRead(Ring& ring, size_t offset) {
  ring.readLap = ring.cursorLap;
  ring.readOffset = offset;
  ring.publishedOffset = offset;
  if (ring.threadWaits) pthread_cond_broadcast(&moreRead);
}

}  // namespace

const char* startFrameDecoders(const unsigned char* frames, size_t size, uint64_t expected,
                               int frameLog, int windowLog, bool release, DecodedCursor& cursor) {
  stopFrameDecoders();
  cursor.at = cursor.limit = decodeBuffer();
  expectedSize = expected;
  frameBytes = uint64_t{1} << frameLog;
  // Without a sum that could wrap: a size near 2^64 must give many frames,
  // never none.
  frameCount = expectedSize / frameBytes + (expectedSize % frameBytes != 0 ? 1 : 0);
  // Every frame takes room of its own, so a header that claims more frames
  // than the compressed bytes could hold is refused before a thread starts.
  if (frameCount > size / kSmallestFrame) return "compressed data holds less than its header says";
  // A ring holds the window, room for a block at the end of a lap and for
  // one at the start of the next without touching the window's oldest byte
  // still referred to, and the room the reader may carry a text into; the
  // buffer is shared out evenly among the rings, and what a ring has beyond
  // that is how far its thread may run ahead of the reader.
  size_t smallestRing = (size_t{1} << windowLog) + 2 * kBlockRoom + kDecodeWindowSize;
  if (smallestRing > kDecodeBufferCapacity) return "compressed data needs a window over 8 MiB";
  largestRing = smallestRing + kRunAhead;
  windowLogLimit = windowLog;
  releaseInput = release;
  firstFrameInput = frames;
  framesInputEnd = frames + size;
  // Frame j is thread j % n's alone: where fewer threads start than asked
  // for, the buffer is shared out again among as many as did.
  int wanted = decodersFor(frameCount, smallestRing);
  while (wanted > 0) {
    startRings(wanted);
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
    if (decodersStarted == wanted) break;
    int started = decodersStarted;
    stopFrameDecoders();
    wanted = started;
  }
  if (wanted == 0) return "compressed data can't be decoded here";
  cursor.at = cursor.limit = rings[0].start;
  return nullptr;
}

void framesNoteRead(const DecodedCursor& cursor) {
  Ring& ring = rings[readFrame % static_cast<uint64_t>(ringCount)];
  size_t offset = offsetIn(ring, cursor.at);
  if (offset - ring.publishedOffset < kBlockRoom || offset < ring.publishedOffset) return;
  pthread_mutex_lock(&lock);
  publishRead(ring, offset);
  pthread_mutex_unlock(&lock);
}

const char* framesReadMore(DecodedCursor& cursor) {
  pthread_mutex_lock(&lock);
  for (;;) {
    Ring& ring = rings[readFrame % static_cast<uint64_t>(ringCount)];
    publishRead(ring, offsetIn(ring, cursor.at));
    // The readable end in this ring, never past the frame's own end.
    size_t decoded = ring.decodedLap == ring.cursorLap ? ring.decodedEnd : ring.previousLapEnd;
    const unsigned char* end = ring.start + decoded;
    uint64_t limitAt = cursor.consumed + static_cast<uint64_t>(cursor.limit - cursor.at);
    uint64_t frameLeft = frameEndOf(readFrame) - limitAt;
    if (end > cursor.limit && static_cast<uint64_t>(end - cursor.limit) > frameLeft) {
      end = cursor.limit + frameLeft;
    }
    if (end > cursor.limit) {
      cursor.limit = end;
      pthread_mutex_unlock(&lock);
      return nullptr;
    }
    size_t left = static_cast<size_t>(cursor.limit - cursor.at);
    if (frameLeft == 0) {
      // The frame is readable to its end: on to the next, in the next
      // ring, with what is unread of this one before where the reader
      // stopped there.
      if (readFrame + 1 == frameCount) {
        pthread_mutex_unlock(&lock);
        return "compressed data holds less than its header says";
      }
      ring.cursorOffset = offsetIn(ring, cursor.limit);
      Ring& next = rings[(readFrame + 1) % static_cast<uint64_t>(ringCount)];
      unsigned char* resume = next.start + next.cursorOffset;
      if (left != 0) memmove(resume - left, cursor.at, left);
      publishRead(ring, ring.cursorOffset);
      cursor.at = resume - left;
      cursor.limit = resume;
      ++readFrame;
      continue;
    }
    if (ring.decodedLap > ring.cursorLap) {
      // The lap is read up to its end: on to the next.
      unsigned char* start = ring.start - left;
      if (left != 0) memmove(start, cursor.at, left);
      cursor.at = start;
      cursor.limit = ring.start;
      ++ring.cursorLap;
      ring.cursorOffset = 0;
      publishRead(ring, 0);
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

const char* finishFrameDecoders() {
  // The reader has read the last byte of the last frame, which its thread
  // publishes only once the frame's checksum holds, as every frame's last
  // bytes: nothing is left to hear.
  stopFrameDecoders();
  return nullptr;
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
