// The decoder decodes each block of the frame straight into one round
// buffer, which is also where the caller reads the decoded bytes: nothing is
// copied between the decoding and the writing. The buffer holds the frame's
// window (the history that later blocks refer back to) and room to decode
// ahead of the reader; it is static and sized for the largest window a
// compressed payload may use, so decoding never allocates. The decoding
// runs on a thread of its own while the caller writes out what is decoded
// already: decoding and writing overlap instead of taking turns. The
// thread, its stack and the buffer are static too, and all of it goes back
// to the kernel before the child is started.
//
// The thread inherits the caller's signal mask, so the launcher's blocked
// signals stay blocked in both threads and are taken by the caller alone.

#include "payload/decompress.h"

#include <pthread.h>
#include <sched.h>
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

// The decoder's context alone: the window lives in the round buffer.
constexpr size_t kWorkspaceSize = 256 * 1024;
alignas(4096) unsigned char workspace[kWorkspaceSize];

// One call of the decoder for a block may write anywhere in the room it is
// given: the block's bytes first, and its literals after them. It is given
// exactly this much, at most two blocks of the largest size and some slack,
// so that what it may touch is known.
constexpr size_t kBlockRoom = 2 * ZSTD_BLOCKSIZE_MAX + 4096;
// How far the decoding may run ahead of the reader, beyond the window.
constexpr size_t kRunAhead = 1 << 20;

// The round buffer: blocks are decoded one after the other from its start
// until less than kBlockRoom is left, and then from its start again (a new
// round). A block written at the start of a round overwrites the oldest
// bytes of the round before, which must then be older than the window and
// already read; the buffer in use is sized so that the first always holds
// (see roundSize), and the thread waits for the reader for the second.
// Before the buffer lies room for kDecodeWindowSize bytes, where the reader
// puts what was left unread at the end of a round, so that a text that
// straddles two rounds is still read in one piece.
constexpr size_t kRoundCapacity = (size_t{1} << morvex::kMaxWindowLog) + 2 * kBlockRoom + kRunAhead;
alignas(4096) unsigned char roundArea[kDecodeWindowSize + kRoundCapacity];
unsigned char* const roundBuffer = roundArea + kDecodeWindowSize;

// The decoder thread's stack, so that starting it allocates nothing. zstd's
// decoder needs little stack; this leaves room for the sanitizers' frames.
alignas(4096) unsigned char threadStack[512 * 1024];

// Shared between the two threads, under `lock`. Rounds are numbered from 0.
// The thread has decoded round `decodedRound` up to `decodedEnd`, and the
// round before it ended at `previousRoundEnd`. The reader is in round
// `readRound`, and everything of it before `readOffset` has been read.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t moreDecoded = PTHREAD_COND_INITIALIZER;
pthread_cond_t moreRead = PTHREAD_COND_INITIALIZER;
uint64_t decodedRound;
size_t decodedEnd;
size_t previousRoundEnd;
uint64_t readRound;
size_t readOffset;
// Set by the thread once it has stopped: the frame ended with its checksum
// intact, or `failure` says why decoding can't go on.
bool decodingOver;
const char* failure;
bool stopRequested;
bool readerWaits;
bool threadWaits;

pthread_t thread;
bool threadRunning;
// The payload is in independent frames (see below), decoded by threads of
// their own.
bool framed;

// The decoder thread's own state.
ZSTD_DCtx* decoder;
ZSTD_inBuffer input;
size_t roundSize;       // of the buffer in use for this frame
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
// cache in again, behind it as well (fault-around), and those would stay to
// the end of a long payload. Each release starts this far before the last
// one ended, which takes them along.
constexpr uintptr_t kRefaultSpan = 256 << 10;
uintptr_t releaseStart;  // the first page of the compressed bytes
// Where a fault on the compressed bytes returns to (see decoderTakesFault).
sigjmp_buf inputFault;
volatile sig_atomic_t inputFaultArmed;

// The reader's state, its own alone.
uint64_t cursorRound;         // the round the cursor reads
const unsigned char* cursor;  // into that round (or the room before it)
const unsigned char* limit;   // the end of what is readable there now
uint64_t consumedSize;        // moved past by the cursor
size_t publishedOffset;       // readOffset as the reader last set it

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

// Hands back the pages of the compressed bytes before `end` that are
// wholly decoded, once that is `minimumStep` more than last time.
void releaseInputBefore(uintptr_t end, uintptr_t minimumStep) {
  if (!releaseInput) return;
  uintptr_t consumed = end & ~pageMask;
  if (consumed <= releasedUpTo || consumed - releasedUpTo < minimumStep) return;
  uintptr_t begin =
      releasedUpTo - releaseStart > kRefaultSpan ? releasedUpTo - kRefaultSpan : releaseStart;
  madvise(reinterpret_cast<void*>(begin), consumed - begin, MADV_DONTNEED);
  releasedUpTo = consumed;
}

void releaseConsumedInput(uintptr_t minimumStep) {
  releaseInputBefore(reinterpret_cast<uintptr_t>(input.src) + static_cast<uintptr_t>(input.pos),
                     minimumStep);
}

// Describes into `text`, which belongs to the calling decoder thread.
const char* describeError(size_t result, char (&text)[160]) {
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_checksum_wrong:
      return "compressed data fails its checksum";
    case ZSTD_error_frameParameter_windowTooLarge:
      return "compressed data needs a window over 8 MiB";
    default:
      break;
  }
  snprintf(text, sizeof text, "compressed data is damaged (%s)", ZSTD_getErrorName(result));
  return text;
}

// The thread's position, outside its frame, since it must keep its value
// across the jump back from a fault.
uint64_t fillingRound;
size_t fillingEnd;

// A waiting reader is woken once this much more is decoded, at the end of
// a round, or once decoding is over: a wake-up per block (up to 128 KiB)
// costs more than the reader gains by starting early.
constexpr size_t kWakeStep = 512 * 1024;
size_t wokenAt;  // decodedEnd when the reader was last woken in this round

// Tells the reader how far the thread has got, or that it has stopped.
void publishDecoded(uint64_t round, size_t end, const char* why, bool over) {
  pthread_mutex_lock(&lock);
  decodedRound = round;
  decodedEnd = end;
  if (over) {
    decodingOver = true;
    failure = why;
  }
  if (readerWaits && (over || end - wokenAt >= kWakeStep)) {
    wokenAt = end;
    pthread_cond_signal(&moreDecoded);
  }
  pthread_mutex_unlock(&lock);
}

// Not enough room is left for the largest block: decoding goes on at the
// start of the buffer, and the reader learns where the round ended.
void startNextRound() {
  pthread_mutex_lock(&lock);
  previousRoundEnd = fillingEnd;
  decodedRound = ++fillingRound;
  decodedEnd = fillingEnd = 0;
  wokenAt = 0;
  if (readerWaits) pthread_cond_signal(&moreDecoded);
  pthread_mutex_unlock(&lock);
}

// Waits until [at, at + kBlockRoom) of round `round` may be written: the
// reader has left what the round before held there. False when told to stop
// instead.
bool waitForRoom(uint64_t round, size_t at) {
  pthread_mutex_lock(&lock);
  while (!stopRequested && round > 0 &&
         (readRound + 1 < round || (readRound + 1 == round && readOffset < at + kBlockRoom))) {
    threadWaits = true;
    pthread_cond_wait(&moreRead, &lock);
    threadWaits = false;
  }
  bool stop = stopRequested;
  pthread_mutex_unlock(&lock);
  return !stop;
}

// Decodes the frame block by block into the round buffer. Returns null once
// the frame has ended with its checksum intact, or when the reader told it
// to stop (and so no longer reads); otherwise why it can't go on.
const char* decodeFrame() {
  for (;;) {
    size_t wanted = ZSTD_nextSrcSizeToDecompress(decoder);
    if (wanted == 0) {
      if (producedSize != expectedSize) return "compressed data holds less than its header says";
      if (input.pos != input.size) return "bytes follow the compressed data";
      return nullptr;
    }
    if (wanted > input.size - input.pos) return "compressed data ends early";
    if (roundSize - fillingEnd < kBlockRoom) startNextRound();
    if (!waitForRoom(fillingRound, fillingEnd)) return nullptr;
    size_t produced =
        ZSTD_decompressContinue(decoder, roundBuffer + fillingEnd, kBlockRoom,
                                static_cast<const unsigned char*>(input.src) + input.pos, wanted);
    static char text[160];
    if (ZSTD_isError(produced)) return describeError(produced, text);
    input.pos += wanted;
    if (produced > expectedSize - producedSize) {
      return "compressed data holds more than its header says";
    }
    producedSize += produced;
    fillingEnd += produced;
    releaseConsumedInput(kReleaseStep);
    if (produced != 0) publishDecoded(fillingRound, fillingEnd, nullptr, false);
  }
}

void* decodeAll(void*) {
  fillingRound = 0;
  fillingEnd = 0;
  // A page of the compressed bytes that can't be read raises SIGBUS here,
  // on this thread; the caller's handler sends it back to this point.
  if (sigsetjmp(inputFault, 1) != 0) {
    publishDecoded(fillingRound, fillingEnd, kCompressedInputUnreadable, true);
    return nullptr;
  }
  inputFaultArmed = 1;
  const char* why = decodeFrame();
  inputFaultArmed = 0;
  publishDecoded(fillingRound, fillingEnd, why, true);
  return nullptr;
}

// Tells the thread to stop, and waits until it has.
void stopDecoders();

void stopThread() {
  if (framed) return stopDecoders();
  if (!threadRunning) return;
  pthread_mutex_lock(&lock);
  stopRequested = true;
  pthread_cond_broadcast(&moreRead);
  pthread_mutex_unlock(&lock);
  pthread_join(thread, nullptr);
  threadRunning = false;
}

// The offset of the cursor in its round: what the reader has read of it.
size_t cursorOffset() {
  return cursor < roundBuffer ? 0 : static_cast<size_t>(cursor - roundBuffer);
}

// Tells the thread what the reader has read, once that frees enough room
// to matter or the thread waits for it.
void publishRead(bool always) {
  if (framed) return;  // the decoders of frames hear of whole frames only
  size_t offset = cursorOffset();
  if (!always && offset - publishedOffset < kBlockRoom) return;
  pthread_mutex_lock(&lock);
  readRound = cursorRound;
  readOffset = offset;
  if (threadWaits) pthread_cond_signal(&moreRead);
  pthread_mutex_unlock(&lock);
  publishedOffset = offset;
}

// Makes more decoded bytes readable at the cursor, waiting for the thread if
// need be; at the end of a round, the `left` unread bytes at the cursor go
// into the room before the buffer first. Null, or why there is nothing
// more.
const char* readMoreFrames();

const char* readMore() {
  if (framed) return readMoreFrames();
  publishRead(true);
  pthread_mutex_lock(&lock);
  for (;;) {
    const unsigned char* end = nullptr;
    if (decodedRound == cursorRound) {
      end = roundBuffer + decodedEnd;
    } else {
      end = roundBuffer + previousRoundEnd;
    }
    if (end > limit) {
      limit = end;
      pthread_mutex_unlock(&lock);
      return nullptr;
    }
    if (decodedRound > cursorRound) {
      // The round is read up to its end: on to the next.
      size_t left = static_cast<size_t>(limit - cursor);
      unsigned char* start = roundBuffer - left;
      if (left != 0) memmove(start, cursor, left);
      cursor = start;
      limit = roundBuffer;
      ++cursorRound;
      readRound = cursorRound;
      readOffset = 0;
      publishedOffset = 0;
      if (threadWaits) pthread_cond_signal(&moreRead);
      continue;
    }
    if (decodingOver) {
      const char* why =
          failure != nullptr ? failure : "compressed data holds less than its header says";
      pthread_mutex_unlock(&lock);
      return why;
    }
    readerWaits = true;
    pthread_cond_wait(&moreDecoded, &lock);
    readerWaits = false;
  }
}

// ---- A payload in independent frames ----------------------------------------
// Every frame holds 2^F bytes of the payload (the last one what is left)
// and refers to nothing outside itself (format.h), so several threads
// decode whole frames at once, each straight into a slot of the round
// area, and the reader reads the slots in turn as it reads rounds: frame j
// is round j, in slot j % slotCount. A thread decodes frame j once the
// reader has left the frame its slot held before. Before each slot lies
// room for what a text that straddles two frames leaves unread of the
// first.

constexpr int kMaxDecoders = 3;
// The fewest bytes a frame with content and its checksum takes: its magic
// (4), a frame header of at least 2, one block header (3) and the checksum
// (4).
constexpr size_t kSmallestFrame = 13;
constexpr size_t kMaxSlots = 4;

size_t frameBytes;  // 2^F
uint64_t frameCount;
size_t slotStride;  // the room before a slot, and the slot
size_t slotCount;
int decoderCount;

pthread_t decoders[kMaxDecoders];
int decodersStarted;
// Under `lock`: how many of them have returned. Once all have, no slot will
// be filled again, and a reader still waiting for one hears so.
int decodersEnded;
// The first decoder uses threadStack and workspace; the others these.
alignas(4096) unsigned char moreStacks[kMaxDecoders - 1][512 * 1024];
alignas(4096) unsigned char moreWorkspaces[kMaxDecoders - 1][kWorkspaceSize];

// Under `lock`: frames handed out so far, where the next one starts (known
// once the thread that took the one before has found its end), the slots'
// state, and the first frame that can't be decoded, with `failure`.
uint64_t framesTaken;
const unsigned char* nextFrameInput;
const unsigned char* framesInputEnd;
bool frameWalking;  // a thread is finding where the frame it took ends
int walkingDecoder;
uint64_t slotFrame[kMaxSlots];
bool slotDecoded[kMaxSlots];
const unsigned char* slotInputEnd[kMaxSlots];
uint64_t failedFrame;
int framesWindowLog;

// Each decoder's own: where a fault on the compressed bytes returns to,
// the frame it works on, and room to describe what went wrong.
sigjmp_buf frameFault[kMaxDecoders];
volatile sig_atomic_t frameFaultArmed[kMaxDecoders];
uint64_t decoderFrame[kMaxDecoders];
char decoderText[kMaxDecoders][160];

unsigned char* slotOf(uint64_t frame) {
  return roundBuffer + static_cast<size_t>(frame % slotCount) * slotStride;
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

void releaseFrameInput(const unsigned char* src, size_t size) {
  if (!releaseInput) return;
  uintptr_t begin = reinterpret_cast<uintptr_t>(src) & ~pageMask;
  uintptr_t end = (reinterpret_cast<uintptr_t>(src) + size + pageMask) & ~pageMask;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Decodes `frame` into its slot once the reader has left it. Null, or why
// the frame can't be decoded.
const char* decodeOneFrame(ZSTD_DCtx* context, int self, uint64_t frame, const unsigned char* src,
                           size_t size) {
  pthread_mutex_lock(&lock);
  while (!stopRequested && frame >= readRound + slotCount) pthread_cond_wait(&moreRead, &lock);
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
  if (header.windowSize > (uint64_t{1} << framesWindowLog)) {
    return "compressed data needs a larger window than its header says";
  }
  size_t produced = ZSTD_decompressDCtx(context, slotOf(frame), frameBytes, src, size);
  if (ZSTD_isError(produced)) return describeError(produced, decoderText[self]);
  if (produced != frameSizeOf(frame)) return "compressed data holds less than its header says";
  // The frame's compressed bytes are done with: handed back now, not once
  // the reader reaches the frame, so that what the threads decode ahead
  // never holds their input as well as their output. A page shared with a
  // neighbouring frame is read in again from the page cache if need be.
  releaseFrameInput(src, size);

  pthread_mutex_lock(&lock);
  size_t slot = static_cast<size_t>(frame % slotCount);
  slotFrame[slot] = frame;
  slotDecoded[slot] = true;
  slotInputEnd[slot] = src + size;
  if (readerWaits) pthread_cond_signal(&moreDecoded);
  pthread_mutex_unlock(&lock);
  return nullptr;
}

// Every way out of a decoder of frames passes here.
void* decoderEnds() {
  pthread_mutex_lock(&lock);
  ++decodersEnded;
  pthread_cond_broadcast(&moreDecoded);
  pthread_mutex_unlock(&lock);
  return nullptr;
}

void* decodeFrames(void* argument) {
  int self = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  unsigned char* space = self == 0 ? workspace : moreWorkspaces[self - 1];
  ZSTD_DCtx* context = ZSTD_initStaticDCtx(space, kWorkspaceSize);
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

void stopDecoders() {
  if (decodersStarted == 0) return;
  pthread_mutex_lock(&lock);
  stopRequested = true;
  pthread_cond_broadcast(&moreRead);
  pthread_cond_broadcast(&moreDecoded);
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < decodersStarted; ++i) pthread_join(decoders[i], nullptr);
  decodersStarted = 0;
  decodersEnded = 0;
  threadRunning = false;
}

// The reader's side of readMore for frames: the frame at the cursor once
// it is decoded, or the next one when it is read to its end.
const char* readMoreFrames() {
  pthread_mutex_lock(&lock);
  for (;;) {
    size_t slot = static_cast<size_t>(cursorRound % slotCount);
    if (slotDecoded[slot] && slotFrame[slot] == cursorRound) {
      const unsigned char* end = slotOf(cursorRound) + frameSizeOf(cursorRound);
      if (end > limit) {
        limit = end;
        pthread_mutex_unlock(&lock);
        return nullptr;
      }
      if (cursorRound + 1 == frameCount) {
        pthread_mutex_unlock(&lock);
        return "compressed data holds less than its header says";
      }
      // On to the next frame, with what is unread of this one before it;
      // then this slot is free for the frame after the ones in the others.
      size_t left = static_cast<size_t>(limit - cursor);
      unsigned char* next = slotOf(cursorRound + 1);
      if (left != 0) memmove(next - left, cursor, left);
      cursor = next - left;
      limit = next;
      const unsigned char* inputEnd = slotInputEnd[slot];
      slotDecoded[slot] = false;
      readRound = ++cursorRound;
      pthread_cond_broadcast(&moreRead);
      pthread_mutex_unlock(&lock);
      releaseInputBefore(reinterpret_cast<uintptr_t>(inputEnd), kReleaseStep);
      pthread_mutex_lock(&lock);
      continue;
    }
    if (failedFrame <= cursorRound) {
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

// How many threads decode: one per core the launcher may run on, up to
// kMaxDecoders and the number of frames.
int decodersFor(uint64_t frames) {
  cpu_set_t cpus;
  int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (count > kMaxDecoders) count = kMaxDecoders;
  if (static_cast<uint64_t>(count) > frames) count = static_cast<int>(frames);
  return count < 1 ? 1 : count;
}

// startDecoding's part for frames, once the header is checked.
const char* startFrames(int frameLog, int windowLog, const unsigned char* frames, size_t size) {
  framed = true;
  frameBytes = size_t{1} << frameLog;
  // Without a sum that could wrap: a size near 2^64 must give many frames,
  // never none.
  frameCount = expectedSize / frameBytes + (expectedSize % frameBytes != 0 ? 1 : 0);
  // Every frame takes room of its own, so a header that claims more frames
  // than the compressed bytes could hold is refused before a thread starts.
  if (frameCount > size / kSmallestFrame) return "compressed data holds less than its header says";
  slotStride = kDecodeWindowSize + frameBytes;
  slotCount = kRoundCapacity / slotStride;
  if (slotCount > kMaxSlots) slotCount = kMaxSlots;
  if (slotCount < 2) return "compressed data needs a window over 8 MiB";
  // The room before slot 0 is the round area's own; the others' lie
  // between the slots.
  framesWindowLog = windowLog;
  framesTaken = 0;
  nextFrameInput = frames;
  framesInputEnd = frames + size;
  frameWalking = false;
  failedFrame = UINT64_MAX;
  decodersEnded = 0;
  for (size_t i = 0; i < kMaxSlots; ++i) slotDecoded[i] = false;
  // No huge pages here, unlike the one frame's buffer: the slots are
  // written over and over, so their pages fault in once, and a huge page
  // across a slot's edge would count the room of two slots.
  cursor = limit = roundBuffer;

  decoderCount = decodersFor(frameCount);
  for (int i = 0; i < decoderCount; ++i) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) break;
    unsigned char* stack = i == 0 ? threadStack : moreStacks[i - 1];
    int failed = pthread_attr_setstack(&attributes, stack, sizeof threadStack);
    if (failed == 0) {
      failed = pthread_create(&decoders[i], &attributes, decodeFrames,
                              reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    }
    pthread_attr_destroy(&attributes);
    if (failed != 0) break;
    ++decodersStarted;
  }
  if (decodersStarted == 0) return "compressed data can't be decoded here";
  threadRunning = true;
  return nullptr;
}

void resetShared() {
  decodedRound = 0;
  decodedEnd = 0;
  wokenAt = 0;
  previousRoundEnd = 0;
  readRound = 0;
  readOffset = 0;
  decodingOver = false;
  failure = nullptr;
  stopRequested = false;
  readerWaits = false;
  threadWaits = false;
  cursorRound = 0;
  cursor = limit = roundBuffer;
  consumedSize = 0;
  publishedOffset = 0;
  framed = false;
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
  int frameLog = begin[morvex::kCompressedFrameLogOffset];
  if (frameLog != 0 && (frameLog < morvex::kMinFrameLog || frameLog > morvex::kMaxFrameLog)) {
    return "compressed header is damaged";
  }
  int windowLog = begin[morvex::kCompressedWindowLogOffset];
  if (frameLog != 0 && windowLog > frameLog) return "compressed header is damaged";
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
  releaseInput = release;
  pageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  releasedUpTo = reinterpret_cast<uintptr_t>(frame) & ~pageMask;
  releaseStart = releasedUpTo;
  if (frameLog != 0) {
    // Each frame's header is checked by the thread that decodes it.
    return startFrames(frameLog, windowLog, frame, static_cast<size_t>(frameSize));
  }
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
  // The window, then room for a block to be decoded at the start of a round
  // without touching the window's oldest byte still referred to, and for
  // the decoding to run ahead. The decoder refers back no further than the
  // frame's own header allows, which the checks above held to 2^W.
  // With the window at most 2^23 bytes, that is at most kRoundCapacity.
  roundSize = static_cast<size_t>(header.windowSize) + 2 * kBlockRoom + kRunAhead;

  decoder = ZSTD_initStaticDCtx(workspace, sizeof workspace);
  if (decoder == nullptr) return "compressed data can't be decoded here";
  if (ZSTD_isError(ZSTD_decompressBegin(decoder))) return "compressed data can't be decoded here";
  // The buffer is written all over as the frame is decoded: in huge pages
  // where the kernel grants them, a few faults instead of thousands, which
  // matters most on a virtual machine, where each fault costs a call to the
  // hypervisor; the peak resident size stays what it is, since the whole
  // buffer is written anyway (docs/benchmarks.md has the figures).
  madvise(roundArea, sizeof roundArea, MADV_HUGEPAGE);
  input = {frame, static_cast<size_t>(frameSize), 0};
  producedSize = 0;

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
    if (const char* why = readMore()) return why;
  }
  return nullptr;
}

void consumeDecoded(size_t count) {
  cursor += count;
  consumedSize += count;
  publishRead(false);
}

const char* finishDecoding() {
  if (const char* why = decodeAtLeast(morvex::kLengthFieldBytes)) return why;
  if (decodedAvailable() < morvex::kLengthFieldBytes) return "length field runs past the end";
  if (readLittleEndian64(decodedCursor()) != consumedSize) {
    return "length field does not match the payload";
  }
  consumeDecoded(morvex::kLengthFieldBytes);
  if (decodedRemaining() != 0) return "bytes follow the length field";
  // Each frame was read only once decoded whole, its checksum checked.
  if (framed) {
    stopDecoders();
    return nullptr;
  }
  // Every byte is out; the frame's end, and with it the checksum, may not
  // have been reached yet. The thread can't decode more than the header
  // says, so all that is left is to hear how it ended.
  publishRead(true);
  pthread_mutex_lock(&lock);
  while (!decodingOver) {
    readerWaits = true;
    pthread_cond_wait(&moreDecoded, &lock);
    readerWaits = false;
  }
  const char* why = failure;
  pthread_mutex_unlock(&lock);
  if (why != nullptr) return why;
  // The thread has said its last and ends of itself.
  stopThread();
  return nullptr;
}

void releaseDecoder() {
  stopThread();
  releaseConsumedInput(1);
  decoder = nullptr;
  resetShared();
  madvise(workspace, sizeof workspace, MADV_DONTNEED);
  madvise(roundArea, sizeof roundArea, MADV_DONTNEED);
  madvise(threadStack, sizeof threadStack, MADV_DONTNEED);
  madvise(moreStacks, sizeof moreStacks, MADV_DONTNEED);
  madvise(moreWorkspaces, sizeof moreWorkspaces, MADV_DONTNEED);
}

bool decoderThreadRunning() { return threadRunning; }

namespace {

// Which decoder thread this is, or -1: told by the stack it runs on, never
// by an id, since a thread may fault before its creator has the id back from
// pthread_create (and a new thread has no alternate signal stack, so the
// handler runs on its own). The stream decoder runs on the first stack, as
// the first decoder of frames does.
int decoderOfThisThread() {
  unsigned char marker;
  uintptr_t here = reinterpret_cast<uintptr_t>(&marker);
  const auto within = [here](const unsigned char* stack, size_t size) {
    uintptr_t low = reinterpret_cast<uintptr_t>(stack);
    return here >= low && here < low + size;
  };
  if (within(threadStack, sizeof threadStack)) return 0;
  for (int i = 1; i < kMaxDecoders; ++i) {
    if (within(moreStacks[i - 1], sizeof moreStacks[i - 1])) return i;
  }
  return -1;
}

}  // namespace

bool decoderTakesFault() {
  int self = decoderOfThisThread();
  if (self < 0) return false;
  return framed ? frameFaultArmed[self] != 0 : self == 0 && inputFaultArmed != 0;
}

void leaveDecoderAfterFault() {
  int self = decoderOfThisThread();
  if (framed) {
    frameFaultArmed[self] = 0;
    siglongjmp(frameFault[self], 1);
  }
  inputFaultArmed = 0;
  siglongjmp(inputFault, 1);
}

size_t decoderWorkspaceSize() { return sizeof workspace; }
size_t decoderWorkspaceNeeded() { return ZSTD_estimateDCtxSize(); }
size_t decoderBufferSize() { return kRoundCapacity - kRunAhead; }
size_t decoderBufferNeeded() {
  return ZSTD_decodingBufferSize_min(uint64_t{1} << morvex::kMaxWindowLog, UINT64_MAX);
}
