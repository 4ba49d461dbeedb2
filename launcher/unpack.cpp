// The payload is read in place from the launcher's read-only data, or, when
// it is compressed, decoded a window at a time from there; stored contents
// go from the one file to theirs in the kernel, when it can copy between
// the two. Every length in it is checked against the bytes that remain, so a
// malformed payload ends the run with a message instead of a read past its
// end.

#include "launcher/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/own_file.h"
#include "launcher/run_tree.h"
#include "launcher/signals.h"
#include "payload/decompress.h"
#include "payload/entry_name.h"
#include "payload/format.h"

namespace {

// Consumed payload pages are handed back in steps of this much; see
// releaseConsumedPayload.
constexpr uintptr_t kReleaseStep = 8 << 20;
// A fault just past what was handed back maps its neighbours in the page
// cache in again, behind it as well (fault-around: 64 KiB by default), and
// those would stay until the end: each release starts this far before the
// last one ended, which takes them along.
constexpr uintptr_t kRefaultSpan = 256 << 10;

// A stored file's contents go to the file in copies or writes of at most
// this much: small enough that one write, its page faults included, never
// keeps a termination signal waiting long (see stopIfDue), and large
// enough that a launch spends no more CPU on it than on larger writes.
constexpr size_t kWriteSize = 512 * 1024;

// The unpacking's working state, its own alone. Every call starts it afresh
// but for the directory registry, which resetUnpackState clears.
struct UnpackState {
  // What this call unpacks, and into what.
  PayloadBytes payload;
  RunTree* tree;
  const EntryObserver* observer;
  const unsigned char* payloadCursor;
  // Set when the payload is compressed: its bytes then come from the
  // decoder and the cursor is the decoder's.
  bool decoding;
  // The payload is part of the launcher's file-backed image. Pages whose
  // bytes have been copied out are handed back to the kernel as unpacking
  // goes on, so a 100 MB payload never becomes 100 MB of resident memory.
  // Only file-backed bytes are released: bytes in anonymous memory would
  // read back as zeros.
  uintptr_t releasedUpTo;
  uintptr_t pageMask;
  // The entry's name, or a link's target once targetPath is composed.
  char entryName[morvex::kNameBufferSize];
  // The tree's path, "/" and the name: where the entry is written.
  PathBuffer targetPath;
  size_t nameOffset;  // of the name in targetPath
  // When the last look for a pending termination signal was taken.
  int64_t lastStopCheck;
  // The thread that unpacks, the only one that may take the jump back from
  // a fault on the payload.
  pthread_t unpackingThread;
  // The file that holds the payload's bytes from payload.sourceOffset on,
  // while the kernel copies stored contents from it; -1 when they are
  // written from the payload's pages instead.
  int sourceFile = -1;
};

UnpackState state;

// A page of the payload that can't be read (the file was cut short after
// the start, or the disk fails) raises SIGBUS, which can't be blocked. It is
// taken here, on the instruction that touched the page, and turned into the
// failure path: back to unpackPayload, which ends the run with one line and
// removes what was written. A SIGBUS anywhere else is none of ours.
sigjmp_buf payloadFault;
volatile sig_atomic_t payloadFaultArmed;
struct sigaction busBefore;

void onBusError(int, siginfo_t* info, void*) {
  uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  uintptr_t begin = reinterpret_cast<uintptr_t>(state.payload.begin) & ~state.pageMask;
  uintptr_t end =
      (reinterpret_cast<uintptr_t>(state.payload.end) + state.pageMask) & ~state.pageMask;
  if (address >= begin && address < end) {
    // The decoder thread reads the compressed bytes; its fault ends its
    // decoding, and the unpacking learns of it from the decoder.
    if (decoderTakesFault()) leaveDecoderAfterFault();
    if (payloadFaultArmed && pthread_equal(pthread_self(), state.unpackingThread)) {
      payloadFaultArmed = 0;
      siglongjmp(payloadFault, 1);
    }
  }
  // Returning runs the faulting instruction again, now under the default
  // action.
  sigaction(SIGBUS, &busBefore, nullptr);
}

void takePayloadFaults() {
  struct sigaction action = {};
  action.sa_sigaction = onBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &busBefore);
}

void releasePayloadFaults() {
  payloadFaultArmed = 0;
  sigaction(SIGBUS, &busBefore, nullptr);
}

// The payload's pages failed to read: cut short since the start (told as
// the truncation it is), or an I/O error.
[[noreturn]] void failUnreadablePayload() {
  releasePayloadFaults();
  if (state.payload.fileBacked) {
    uint64_t needed = imageFileLength();
    uint64_t length = 0;
    if (needed != 0 && ownFileLength(&length) && length < needed) failTruncated(length, needed);
  }
  failRun(STDERR_FILENO, Reason::kNone,
          "Error, couldn't read the payload from the program file; download it again.");
}

void releaseConsumedPayload(uintptr_t minimumStep) {
  if (!state.payload.fileBacked) return;
  uintptr_t consumed = reinterpret_cast<uintptr_t>(state.payloadCursor) & ~state.pageMask;
  if (consumed <= state.releasedUpTo || consumed - state.releasedUpTo < minimumStep) return;
  uintptr_t start = reinterpret_cast<uintptr_t>(state.payload.begin) & ~state.pageMask;
  uintptr_t begin =
      state.releasedUpTo - start > kRefaultSpan ? state.releasedUpTo - kRefaultSpan : start;
  madvise(reinterpret_cast<void*>(begin), consumed - begin, MADV_DONTNEED);
  state.releasedUpTo = consumed;
}

// Once everything is out, every page of the payload goes, wherever it is.
// Releasing up to the cursor is not enough: a fault maps its neighbours in
// the page cache along with it (fault-around), behind the cursor as well,
// and those would stay mapped while the application runs.
void releaseWholePayload() {
  if (!state.payload.fileBacked) return;
  uintptr_t begin = reinterpret_cast<uintptr_t>(state.payload.begin) & ~state.pageMask;
  uintptr_t end =
      (reinterpret_cast<uintptr_t>(state.payload.end) + state.pageMask) & ~state.pageMask;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  state.releasedUpTo = end;
}

[[noreturn]] void failMalformed(const char* what);

uint64_t bytesRemaining() {
  if (state.decoding) return decodedRemaining();
  return static_cast<uint64_t>(state.payload.end - state.payloadCursor);
}

// The bytes at the cursor, at least `count` of them (at most the decoder's
// window) or all that remain when fewer do.
const unsigned char* readable(size_t count) {
  if (!state.decoding) return state.payloadCursor;
  if (const char* failure = decodeAtLeast(count)) failMalformed(failure);
  return decodedCursor();
}

void advance(size_t count) {
  if (state.decoding) {
    consumeDecoded(count);
  } else {
    state.payloadCursor += count;
  }
}

[[noreturn]] void failMalformed(const char* what) {
  if (what == kCompressedInputUnreadable) failUnreadablePayload();
  failRun(STDERR_FILENO, Reason::kNone, "Error, malformed payload: %s.", what);
}

// Told to stop while unpacking: the run ends quietly as that signal would
// end it, after the removal of what was written so far.
void stopIfTold() {
  int signalNumber = takePendingTerminationSignal();
  if (signalNumber != 0) stopRunBySignal(signalNumber);
}

int64_t monotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Looked at after every write and every entry, but the look for a pending
// signal (a system call) is taken only once kStopCheckInterval has passed
// since the last one. The clock is read through the vDSO, without a system
// call, so a tree of small files costs a clock read per entry instead of a
// sigtimedwait per entry; and since no single step between two looks (one
// write of at most kWriteSize, one open, one directory) takes long, a
// termination signal is still taken well within 1 ms of its arrival.
constexpr int64_t kStopCheckInterval = 200 * 1000;

void stopIfDue() {
  int64_t now = monotonicNanoseconds();
  if (now - state.lastStopCheck < kStopCheckInterval) return;
  state.lastStopCheck = now;
  stopIfTold();
}

void checkMagic() {
  const unsigned char* magic = readable(morvex::kPayloadMagicSize);
  if (bytesRemaining() < morvex::kPayloadMagicSize ||
      memcmp(magic, morvex::kPayloadMagic, morvex::kPayloadMagicSize) != 0) {
    failRun(STDOUT_FILENO, Reason::kNone, "Error, couldn't find attached data header.");
  }
  advance(morvex::kPayloadMagicSize);
}

// A compressed payload is the uncompressed one inside a frame: from here on
// the rest of the unpacking reads it through the decoder. The decoder's
// memory is static and only its touched pages count, so nothing here
// allocates.
void startDecodingIfCompressed() {
  const PayloadBytes& payload = state.payload;
  state.decoding = false;
  if (!isCompressedPayload(payload.begin, payload.end)) return;
  if (const char* failure = startDecoding(payload.begin, payload.end, payload.fileBacked)) {
    failMalformed(failure);
  }
  state.decoding = true;
}

// What a text that doesn't end properly is called in the message.
struct TextKind {
  const char* missing;
  const char* runsPastEnd;
  const char* tooLong;
};
constexpr TextKind kEntryName = {"missing end marker", "entry name runs past the end",
                                 "entry name longer than 1023 bytes"};
constexpr TextKind kLinkTarget = {"link target runs past the end", "link target runs past the end",
                                  "link target longer than 1023 bytes"};

// Copies a NUL-terminated text of at most 1023 bytes from the cursor into
// entryName and moves the cursor past its NUL.
void readText(const TextKind& kind) {
  uint64_t remaining = bytesRemaining();
  if (remaining == 0) failMalformed(kind.missing);
  size_t limit = remaining > morvex::kNameBufferSize ? morvex::kNameBufferSize
                                                     : static_cast<size_t>(remaining);
  const unsigned char* text = readable(limit);
  const void* terminator = memchr(text, 0, limit);
  if (terminator == nullptr) {
    failMalformed(limit == morvex::kNameBufferSize ? kind.tooLong : kind.runsPastEnd);
  }
  size_t length = static_cast<size_t>(static_cast<const unsigned char*>(terminator) - text);
  memcpy(state.entryName, text, length + 1);
  advance(length + 1);
}

uint8_t readFlags() {
  if (bytesRemaining() < 1) failMalformed("entry flags run past the end");
  uint8_t flags = *readable(1);
  advance(1);
  return flags;
}

uint64_t readSize() {
  if (bytesRemaining() < morvex::kSizeFieldBytes) failMalformed("entry size runs past the end");
  const unsigned char* field = readable(morvex::kSizeFieldBytes);
  uint64_t size = 0;
  for (size_t i = 0; i < morvex::kSizeFieldBytes; ++i) {
    size |= static_cast<uint64_t>(field[i]) << (8 * i);
  }
  advance(morvex::kSizeFieldBytes);
  if (size > bytesRemaining()) failMalformed("entry contents run past the end");
  return size;
}

// A name the packer would refuse is a damaged payload's: it never reaches
// the disk, the main executable's path or a completion record.
void refuseUnsafeName() {
  morvex::EntryNameProblem problem =
      morvex::entryNameProblem(state.entryName, strlen(state.entryName));
  if (problem == morvex::EntryNameProblem::kNone) return;
  failRun(STDERR_FILENO, Reason::kNone, "Error, malformed payload: entry '%s' %s.",
          state.entryName, morvex::describeEntryNameProblem(problem));
}

void composeTargetPath() {
  const char* directory = state.tree->path;
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(state.entryName);
  if (directoryLength + 1 + nameLength >= sizeof state.targetPath) {
    failRun(STDERR_FILENO, Reason::kNone, "Error, path for entry '%s' is longer than 4095 bytes.",
            state.entryName);
  }
  char* target = state.targetPath;
  memcpy(target, directory, directoryLength);
  target[directoryLength] = '/';
  memcpy(target + directoryLength + 1, state.entryName, nameLength + 1);
  state.nameOffset = directoryLength + 1;
}

// errno holds the failure of the write or close.
[[noreturn]] void failUnpack() {
  failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't unpack file to target path.");
}

// errno holds the failure of the open, of the link's creation, or of the
// directory on the way that couldn't be made: a missing parent is told by
// the reason it is missing (a read-only file system, a temp directory that
// is a file), not as "No such file or directory".
[[noreturn]] void failOpen() {
  failRun(STDERR_FILENO, Reason::kErrno, "Error, failed to open '%s' for writing",
          state.targetPath);
}

// Owner execute always; others execute exactly when the group may read.
void makeExecutable(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    // Without the current mode there is nothing sound to add bits to; the
    // file keeps the mode it was created with.
    reportErrno("fstat", errno);
    return;
  }
  mode_t mode = (status.st_mode & 07777) | S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXOTH;
  if (fchmod(descriptor, mode) != 0) reportErrno("fchmod", errno);
}

// The entry's directory, reached from the run tree's descriptor; `leaf` is
// the entry's own last component.
int entryParent(const char** leaf) {
  const char* name = state.targetPath + state.nameOffset;
  int parent = openEntryParent(state.tree, name, leaf);
  if (parent < 0) failOpen();
  return parent;
}

// Writes all of [data, data + count), in as many calls as the kernel takes;
// false with errno set when a write fails. A write that returns 0 for a
// regular file means it can take no more.
bool writeContents(int descriptor, const unsigned char* data, size_t count) {
  while (count > 0) {
    ssize_t written = write(descriptor, data, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    data += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

// Stored contents are copied by the kernel from the one file to theirs with
// sendfile: page cache to page cache, with no page of the payload mapped
// into this process, where a write from the mapping faults each page in and
// hands it back later, at about twice the time (docs/benchmarks.md).
void openSourceFile(const PayloadBytes& payload) {
  state.sourceFile = -1;
  if (!payload.fileBacked || payload.sourcePath == nullptr) return;
  int descriptor = open(payload.sourcePath, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return;
  // A file shorter than the payload's place in it is the one file cut
  // short: the copy is not tried, and reading the mapping then fails as an
  // unreadable payload.
  struct stat status;
  uint64_t length = static_cast<uint64_t>(payload.end - payload.begin);
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<uint64_t>(status.st_size) < payload.sourceOffset ||
      static_cast<uint64_t>(status.st_size) - payload.sourceOffset < length) {
    close(descriptor);
    return;
  }
  state.sourceFile = descriptor;
}

void closeSourceFile() {
  if (state.sourceFile >= 0) close(state.sourceFile);
  state.sourceFile = -1;
}

// Touches every page of [data, data + count): one that can't be read in
// raises SIGBUS, and so ends the run as an unreadable payload.
void touchPayloadPages(const unsigned char* data, size_t count) {
  size_t page = static_cast<size_t>(state.pageMask) + 1;
  for (size_t at = 0; at < count; at += page) {
    volatile unsigned char byte = data[at];
    (void)byte;
  }
}

// Copies up to `count` stored bytes at the cursor from the source file into
// `descriptor`, at its position; returns how many. 0 when the kernel can't
// copy between the two files (an old kernel, a file system that won't): the
// copying then stops for the run, nothing was written, and the caller writes
// them from the mapping. A failure ends the run as a failed write would.
size_t sendContents(int descriptor, size_t count) {
  off_t offset =
      static_cast<off_t>(state.payload.sourceOffset +
                         static_cast<uint64_t>(state.payloadCursor - state.payload.begin));
  for (;;) {
    ssize_t sent = sendfile(descriptor, state.sourceFile, &offset, count);
    if (sent > 0) return static_cast<size_t>(sent);
    // The file ends before its payload does: cut short since the start.
    if (sent == 0) failUnreadablePayload();
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EXDEV) {
      closeSourceFile();
      return 0;
    }
    // An I/O error is the payload's when its pages can't be read, and the
    // target's otherwise.
    if (errno == EIO) {
      touchPayloadPages(state.payloadCursor, count);
      errno = EIO;
    }
    failUnpack();
  }
}

// The next piece of the entry's contents, at most `size` bytes, where it can
// be written from: stored bytes in place in the payload's pages, decoded
// bytes in the decoder's buffer. Never empty while `size` is not 0.
const unsigned char* nextPiece(uint64_t size, size_t* piece) {
  size_t most = size < kWriteSize ? static_cast<size_t>(size) : kWriteSize;
  if (!state.decoding) {
    *piece = most;
    return state.payloadCursor;
  }
  if (const char* failure = decodeAtLeast(1)) failMalformed(failure);
  size_t available = decodedAvailable();
  *piece = available < most ? available : most;
  return decodedCursor();
}

void writeFileEntry(uint8_t flags, uint64_t size) {
  const char* leaf = nullptr;
  int parent = entryParent(&leaf);
  // As a "wb" stream would be made, but never through a link: a link of the
  // same name (an earlier entry) is replaced, as a later entry replaces any
  // earlier one.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int descriptor = openat(parent, leaf, kFlags, 0666);
  if (descriptor < 0 && errno == ELOOP && unlinkat(parent, leaf, 0) == 0) {
    descriptor = openat(parent, leaf, kFlags | O_EXCL, 0666);
  }
  if (descriptor < 0) failOpen();

  while (size > 0) {
    size_t piece = 0;
    const unsigned char* data = nextPiece(size, &piece);
    size_t sent = 0;
    // Only a stored payload has a source file (see openSourceFile).
    if (state.sourceFile >= 0) sent = sendContents(descriptor, piece);
    if (sent != 0) {
      piece = sent;
    } else if (!writeContents(descriptor, data, piece)) {
      // The kernel reads stored bytes straight from the payload's pages: one
      // it can't read in (the file cut short since the start, a failing
      // disk) fails the write with EFAULT where a copy would have raised
      // SIGBUS, and is the same failure.
      if (errno == EFAULT && !state.decoding && state.payload.fileBacked) {
        failUnreadablePayload();
      }
      failUnpack();
    }
    advance(piece);
    size -= piece;
    releaseConsumedPayload(kReleaseStep);
    stopIfDue();
  }

  if (flags & morvex::kFlagExecutable) makeExecutable(descriptor);

  if (close(descriptor) != 0) failUnpack();
}

void writeLinkEntry() {
  const char* leaf = nullptr;
  int parent = entryParent(&leaf);
  readText(kLinkTarget);
  unlinkat(parent, leaf, 0);
  if (symlinkat(state.entryName, parent, leaf) != 0) failOpen();
}

}  // namespace

void unpackPayload(const PayloadBytes& payload, RunTree* tree, const EntryObserver* observer) {
  // Nothing of an earlier call's cursor or decoder carries over.
  state.payload = payload;
  state.tree = tree;
  state.observer = observer;
  state.payloadCursor = payload.begin;
  state.decoding = false;
  state.pageMask = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1;
  state.releasedUpTo = reinterpret_cast<uintptr_t>(payload.begin) & ~state.pageMask;
  state.unpackingThread = pthread_self();
  closeSourceFile();
  if (payload.fileBacked) {
    takePayloadFaults();
    // Everything from here on lives in `state` or in the run tree, so the
    // jump back loses nothing that the failure path needs.
    if (sigsetjmp(payloadFault, 1) != 0) failUnreadablePayload();
    payloadFaultArmed = 1;
  }
  startDecodingIfCompressed();
  if (!state.decoding) openSourceFile(payload);
  checkMagic();
  state.lastStopCheck = monotonicNanoseconds();
  stopIfTold();
  for (;;) {
    stopIfDue();
    readText(kEntryName);
    if (state.entryName[0] == '\0') break;
    refuseUnsafeName();
    composeTargetPath();
    if (tree->mainExecutablePath[0] == '\0') {
      copyBounded(tree->mainExecutablePath, state.targetPath, sizeof tree->mainExecutablePath);
    }
    uint8_t flags = readFlags();
    uint64_t size;
    if (flags & morvex::kFlagLink) {
      writeLinkEntry();
      size = strlen(state.entryName);
    } else {
      size = readSize();
      writeFileEntry(flags, size);
    }
    if (observer != nullptr) {
      UnpackedEntry entry = {state.targetPath + state.nameOffset, (flags & morvex::kFlagLink) != 0,
                             (flags & morvex::kFlagExecutable) != 0, size};
      observer->entryDone(observer->context, entry);
    }
  }
  // A compressed payload is trusted only once its frame's checksum held,
  // which the decoder can tell at the frame's end alone: the length field
  // and the checksum are read before anything is started.
  if (state.decoding) {
    if (const char* failure = finishDecoding()) failMalformed(failure);
  }
  closeEntryParents();
  closeSourceFile();
  if (payload.fileBacked) releasePayloadFaults();
  releaseWholePayload();
  releaseDecoder();
  state.decoding = false;
}

void resetUnpackState() {
  releaseDecoder();
  closeEntryParents();
  closeSourceFile();
  state = UnpackState{};
}
