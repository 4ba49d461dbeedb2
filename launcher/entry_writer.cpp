// Stored contents go from the one file to theirs in the kernel, when it can
// copy between the two.

#include "launcher/entry_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/payload_cursor.h"
#include "launcher/payload_guard.h"
#include "launcher/run_tree.h"
#include "launcher/unpack_stop.h"
#include "payload/format.h"

namespace {

// Consumed payload pages are handed back in steps of this much.
constexpr uintptr_t kReleaseStep = 8 << 20;

struct WriterState {
  PayloadBytes payload;
  RunTree* tree;
  // The tree's path, "/" and the name: where the entry is written.
  PathBuffer targetPath;
  size_t nameOffset;  // of the name in targetPath
  // The file that holds the payload's bytes from payload.sourceOffset on,
  // while the kernel copies stored contents from it; -1 when they are
  // written from the payload's pages instead.
  int sourceFile = -1;
};

WriterState state;

void closeSourceFile() {
  if (state.sourceFile >= 0) close(state.sourceFile);
  state.sourceFile = -1;
}

// Stored contents are copied by the kernel from the one file to theirs with
// sendfile: page cache to page cache, with no page of the payload mapped
// into this process, where a write from the mapping faults each page in and
// hands it back later (docs/benchmarks.md).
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

// Copies up to `count` stored bytes at the cursor from the source file into
// `descriptor`, at its position; returns how many. 0 when the kernel can't
// copy between the two files (an old kernel, a file system that won't): the
// copying then stops for the run, nothing was written, and the caller writes
// them from the mapping. A failure ends the run as a failed write would.
size_t sendContents(int descriptor, size_t count) {
  off_t offset = static_cast<off_t>(state.payload.sourceOffset +
                                    static_cast<uint64_t>(storedCursor() - state.payload.begin));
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
      touchPayloadPages(storedCursor(), count);
      errno = EIO;
    }
    failUnpack();
  }
}

}  // namespace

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

// errno holds the failure of the write or close.
void failUnpack() {
  failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't unpack file to target path.");
}

// errno holds the failure of the open, of the link's creation, or of the
// directory on the way that couldn't be made: a missing parent is told by
// the reason it is missing (a read-only file system, a temp directory that
// is a file), not as "No such file or directory".
void failOpen() {
  failRun(STDERR_FILENO, Reason::kErrno, "Error, failed to open '%s' for writing",
          state.targetPath);
}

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

int targetParent(const char** leaf) {
  const char* name = state.targetPath + state.nameOffset;
  int parent = openEntryParent(state.tree, name, leaf);
  if (parent < 0) failOpen();
  return parent;
}

int payloadSourceFile() { return state.sourceFile; }

void startEntryWriter(const PayloadBytes& payload, RunTree* tree) {
  state.payload = payload;
  state.tree = tree;
  closeSourceFile();
  // Only a stored payload has a source file.
  if (!cursorDecodes()) openSourceFile(payload);
}

void finishEntryWriter() {
  closeEntryParents();
  closeSourceFile();
}

void composeTargetPath(const char* name) {
  const char* directory = state.tree->path;
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(name);
  if (directoryLength + 1 + nameLength >= sizeof state.targetPath) {
    failRun(STDERR_FILENO, Reason::kNone, "Error, path for entry '%s' is longer than 4095 bytes.",
            name);
  }
  char* target = state.targetPath;
  memcpy(target, directory, directoryLength);
  target[directoryLength] = '/';
  memcpy(target + directoryLength + 1, name, nameLength + 1);
  state.nameOffset = directoryLength + 1;
}

const char* targetPath() { return state.targetPath; }

const char* targetName() { return state.targetPath + state.nameOffset; }

void writeFileEntry(uint8_t flags, uint64_t size) {
  const char* leaf = nullptr;
  int parent = targetParent(&leaf);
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
    const unsigned char* data = nextPiece(size, kEntryWriteSize, &piece);
    size_t sent = 0;
    if (state.sourceFile >= 0) sent = sendContents(descriptor, piece);
    if (sent != 0) {
      piece = sent;
    } else if (!writeContents(descriptor, data, piece)) {
      // The kernel reads stored bytes straight from the payload's pages: one
      // it can't read in (the file cut short since the start, a failing
      // disk) fails the write with EFAULT where a copy would have raised
      // SIGBUS, and is the same failure.
      if (errno == EFAULT && !cursorDecodes() && state.payload.fileBacked) {
        failUnreadablePayload();
      }
      failUnpack();
    }
    advance(piece);
    size -= piece;
    if (!cursorDecodes()) releaseConsumedPayload(storedCursor(), kReleaseStep);
    stopIfDue();
  }

  if (flags & morvex::kFlagExecutable) makeExecutable(descriptor);

  if (close(descriptor) != 0) failUnpack();
}

void writeLinkEntry(char* target) {
  const char* leaf = nullptr;
  int parent = targetParent(&leaf);
  readText(kLinkTarget, target);
  unlinkat(parent, leaf, 0);
  if (symlinkat(target, parent, leaf) != 0) failOpen();
}
