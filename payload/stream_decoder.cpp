// The frame is decoded block by block into the decode buffer, which is also
// where the reader reads the decoded bytes. The buffer holds the frame's
// window (the history that later blocks refer back to) and room to decode
// ahead of the reader. Blocks are decoded one after the other from the
// buffer's start until less than kBlockRoom is left, and then from its
// start again: a new lap. A block written at the start of a lap overwrites
// the oldest bytes of the lap before, which must then be older than the
// window and already read; the buffer in use is sized so that the first
// always holds (see lapSize), and the thread waits for the reader for the
// second. Decoding and writing overlap instead of taking turns.
//
// The thread inherits the caller's signal mask, so the launcher's blocked
// signals stay blocked in both threads and are taken by the caller alone.

#include "payload/stream_decoder.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "payload/compressed_input.h"
#include "payload/decoder_memory.h"
#include "payload/little_endian.h"

namespace {

// The stream's thread is decoder thread 0: its stack and workspace.
constexpr int kStreamDecoder = 0;

// Shared between the two threads, under `lock`. Laps are numbered from 0.
// The thread has decoded lap `decodedLap` up to `decodedEnd`, and the lap
// before it ended at `previousLapEnd`. The reader is in lap `readLap`, and
// everything of it before `readOffset` has been read.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t moreDecoded = PTHREAD_COND_INITIALIZER;
pthread_cond_t moreRead = PTHREAD_COND_INITIALIZER;
uint64_t decodedLap;
size_t decodedEnd;
size_t previousLapEnd;
uint64_t readLap;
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

// The thread's own state.
ZSTD_DCtx* decoder;
ZSTD_inBuffer input;
size_t lapSize;         // of the buffer in use for this frame
uint64_t expectedSize;  // the frame's content size
uint64_t producedSize;  // decoded so far
CompressedPages pages;
// Where a fault on the compressed bytes returns to (see streamTakesFault).
sigjmp_buf inputFault;
volatile sig_atomic_t inputFaultArmed;
DecodeFailureText failureText;

// The thread's position, outside its frame, since it must keep its value
// across the jump back from a fault.
uint64_t fillingLap;
size_t fillingEnd;

// A waiting reader is woken once this much more is decoded, at the end of
// a lap, or once decoding is over: a wake-up per block (up to 128 KiB)
// costs more than the reader gains by starting early.
constexpr size_t kWakeStep = 512 * 1024;
size_t wokenAt;  // decodedEnd when the reader was last woken in this lap

// The reader's own: the lap the cursor reads, and readOffset as the reader
// last set it.
uint64_t cursorLap;
size_t publishedOffset;

void releaseConsumedInput(uintptr_t minimumStep) {
  releaseCompressedBefore(pages, static_cast<const unsigned char*>(input.src) + input.pos,
                          minimumStep);
}

// Tells the reader how far the thread has got, or that it has stopped.
void publishDecoded(uint64_t lap, size_t end, const char* why, bool over) {
  pthread_mutex_lock(&lock);
  decodedLap = lap;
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
// start of the buffer, and the reader learns where the lap ended.
void startNextLap() {
  pthread_mutex_lock(&lock);
  previousLapEnd = fillingEnd;
  decodedLap = ++fillingLap;
  decodedEnd = fillingEnd = 0;
  wokenAt = 0;
  if (readerWaits) pthread_cond_signal(&moreDecoded);
  pthread_mutex_unlock(&lock);
}

// Waits until [at, at + kBlockRoom) of lap `lap` may be written: the reader
// has left what the lap before held there. False when told to stop instead.
bool waitForRoom(uint64_t lap, size_t at) {
  pthread_mutex_lock(&lock);
  while (!stopRequested && lap > 0 &&
         (readLap + 1 < lap || (readLap + 1 == lap && readOffset < at + kBlockRoom))) {
    threadWaits = true;
    pthread_cond_wait(&moreRead, &lock);
    threadWaits = false;
  }
  bool stop = stopRequested;
  pthread_mutex_unlock(&lock);
  return !stop;
}

// Decodes the frame block by block into the buffer. Returns null once the
// frame has ended with its checksum intact, or when the reader told it to
// stop (and so no longer reads); otherwise why it can't go on.
const char* decodeFrame() {
  unsigned char* buffer = decodeBuffer();
  for (;;) {
    size_t wanted = ZSTD_nextSrcSizeToDecompress(decoder);
    if (wanted == 0) {
      if (producedSize != expectedSize) return "compressed data holds less than its header says";
      if (input.pos != input.size) return "bytes follow the compressed data";
      return nullptr;
    }
    if (wanted > input.size - input.pos) return "compressed data ends early";
    if (lapSize - fillingEnd < kBlockRoom) startNextLap();
    if (!waitForRoom(fillingLap, fillingEnd)) return nullptr;
    size_t produced =
        ZSTD_decompressContinue(decoder, buffer + fillingEnd, kBlockRoom,
                                static_cast<const unsigned char*>(input.src) + input.pos, wanted);
    if (ZSTD_isError(produced)) return describeDecodeFailure(produced, failureText);
    input.pos += wanted;
    if (produced > expectedSize - producedSize) {
      return "compressed data holds more than its header says";
    }
    producedSize += produced;
    fillingEnd += produced;
    releaseConsumedInput(kReleaseStep);
    if (produced != 0) publishDecoded(fillingLap, fillingEnd, nullptr, false);
  }
}

void* decodeAll(void*) {
  fillingLap = 0;
  fillingEnd = 0;
  // A page of the compressed bytes that can't be read raises SIGBUS here,
  // on this thread; the caller's handler sends it back to this point.
  if (sigsetjmp(inputFault, 1) != 0) {
    publishDecoded(fillingLap, fillingEnd, kCompressedInputUnreadable, true);
    return nullptr;
  }
  inputFaultArmed = 1;
  const char* why = decodeFrame();
  inputFaultArmed = 0;
  publishDecoded(fillingLap, fillingEnd, why, true);
  return nullptr;
}

// The offset of the cursor in its lap: what the reader has read of it.
size_t cursorOffset(const DecodedCursor& cursor) {
  const unsigned char* buffer = decodeBuffer();
  return cursor.at < buffer ? 0 : static_cast<size_t>(cursor.at - buffer);
}

void resetShared() {
  decodedLap = 0;
  decodedEnd = 0;
  wokenAt = 0;
  previousLapEnd = 0;
  readLap = 0;
  readOffset = 0;
  decodingOver = false;
  failure = nullptr;
  stopRequested = false;
  readerWaits = false;
  threadWaits = false;
  cursorLap = 0;
  publishedOffset = 0;
}

}  // namespace

const char* startStreamDecoder(const unsigned char* frame, size_t size, uint64_t expected,
                               int windowLog, bool releaseInput, DecodedCursor& cursor) {
  stopStreamDecoder();
  resetShared();
  expectedSize = expected;
  cursor.at = cursor.limit = decodeBuffer();
  beginCompressedPages(pages, frame, releaseInput);
  input = {frame, size, 0};
  // Only standard frames: the checks below rest on their header.
  if (size < 4 || morvex::readLittleEndian32(frame) != ZSTD_MAGICNUMBER) {
    return "compressed data is not a zstd frame";
  }
  ZSTD_frameHeader header;
  size_t headerResult = ZSTD_getFrameHeader(&header, frame, size);
  if (ZSTD_isError(headerResult) || headerResult != 0) return "compressed data is damaged";
  if (header.frameType != ZSTD_frame || header.frameContentSize != expectedSize ||
      !header.checksumFlag || header.dictID != 0) {
    return "compressed data does not match its header";
  }
  if (header.windowSize > (uint64_t{1} << windowLog)) {
    return "compressed data needs a window over 8 MiB";
  }
  // The window, then room for a block to be decoded at the start of a lap
  // without touching the window's oldest byte still referred to, and for
  // the decoding to run ahead. The decoder refers back no further than the
  // frame's own header allows, which the checks above held to 2^W; with
  // the window at most 2^23 bytes, that is at most the buffer's capacity.
  lapSize = static_cast<size_t>(header.windowSize) + 2 * kBlockRoom + kRunAhead;

  decoder = ZSTD_initStaticDCtx(decoderWorkspace(kStreamDecoder), kDecoderWorkspaceSize);
  if (decoder == nullptr) return "compressed data can't be decoded here";
  if (ZSTD_isError(ZSTD_decompressBegin(decoder))) return "compressed data can't be decoded here";
  adviseHugeDecodeBuffer();
  producedSize = 0;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return "compressed data can't be decoded here";
  int failed =
      pthread_attr_setstack(&attributes, decoderStack(kStreamDecoder), kDecoderStackSize);
  if (failed == 0) failed = pthread_create(&thread, &attributes, decodeAll, nullptr);
  pthread_attr_destroy(&attributes);
  if (failed != 0) return "compressed data can't be decoded here";
  threadRunning = true;
  return nullptr;
}

void streamNoteRead(const DecodedCursor& cursor, bool always) {
  size_t offset = cursorOffset(cursor);
  if (!always && offset - publishedOffset < kBlockRoom) return;
  pthread_mutex_lock(&lock);
  readLap = cursorLap;
  readOffset = offset;
  if (threadWaits) pthread_cond_signal(&moreRead);
  pthread_mutex_unlock(&lock);
  publishedOffset = offset;
}

// At the end of a lap, the unread bytes at the cursor go into the room
// before the buffer first.
const char* streamReadMore(DecodedCursor& cursor) {
  unsigned char* buffer = decodeBuffer();
  streamNoteRead(cursor, true);
  pthread_mutex_lock(&lock);
  for (;;) {
    const unsigned char* end = buffer + (decodedLap == cursorLap ? decodedEnd : previousLapEnd);
    if (end > cursor.limit) {
      cursor.limit = end;
      pthread_mutex_unlock(&lock);
      return nullptr;
    }
    if (decodedLap > cursorLap) {
      // The lap is read up to its end: on to the next.
      size_t left = static_cast<size_t>(cursor.limit - cursor.at);
      unsigned char* start = buffer - left;
      if (left != 0) memmove(start, cursor.at, left);
      cursor.at = start;
      cursor.limit = buffer;
      ++cursorLap;
      readLap = cursorLap;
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

const char* finishStreamDecoder(const DecodedCursor& cursor) {
  // Every byte is out; the frame's end, and with it the checksum, may not
  // have been reached yet. The thread can't decode more than the header
  // says, so all that is left is to hear how it ended.
  streamNoteRead(cursor, true);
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
  stopStreamDecoder();
  return nullptr;
}

void stopStreamDecoder() {
  if (!threadRunning) return;
  pthread_mutex_lock(&lock);
  stopRequested = true;
  pthread_cond_broadcast(&moreRead);
  pthread_mutex_unlock(&lock);
  pthread_join(thread, nullptr);
  threadRunning = false;
}

void releaseStreamDecoder() {
  stopStreamDecoder();
  releaseConsumedInput(1);
  decoder = nullptr;
}

bool streamDecoderRunning() { return threadRunning; }

bool streamTakesFault(int decoder) { return decoder == kStreamDecoder && inputFaultArmed != 0; }

void leaveStreamAfterFault() {
  inputFaultArmed = 0;
  siglongjmp(inputFault, 1);
}
