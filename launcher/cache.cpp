// Checks of a cached run directory. Everything here works in fixed buffers.
// A later run reads the completion record, never the payload: a compressed
// payload would have to be decoded to be walked.

#include "launcher/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/removal.h"
#include "paths/template.h"
#include "payload/layout.h"
#include "payload/unpack.h"

namespace {

constexpr char kRecordHeading[] = "morvex-onefile cached run directory\n";

void setProblem(CacheProblem* problem, CacheProblemKind kind, const char* path, int error = 0,
                const char* operation = nullptr) {
  problem->kind = kind;
  problem->error = error;
  problem->operation = operation;
  snprintf(problem->path, sizeof problem->path, "%s", path);
}

bool joinPath(char* out, size_t capacity, const char* directory, const char* name) {
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(name);
  bool rootOnly = directoryLength == 1 && directory[0] == '/';
  size_t total = directoryLength + (rootOnly ? 0 : 1) + nameLength;
  if (total >= capacity) return false;
  memcpy(out, directory, directoryLength);
  size_t at = directoryLength;
  if (!rootOnly) out[at++] = '/';
  memcpy(out + at, name, nameLength + 1);
  return true;
}

// Judges one directory on the way; false with the problem set.
bool checkAncestor(const char* path, const struct stat& status, CacheProblem* problem) {
  if (!S_ISDIR(status.st_mode)) {
    setProblem(problem, CacheProblemKind::kNotDirectory, path);
    return false;
  }
  uid_t euid = geteuid();
  if (status.st_uid != 0 && status.st_uid != euid) {
    setProblem(problem, CacheProblemKind::kForeignOwner, path);
    return false;
  }
  if (!trustedAncestor(status, euid)) {
    setProblem(problem, CacheProblemKind::kWritableByOthers, path);
    return false;
  }
  return true;
}

// Looks at one directory on the way, making it first when it is missing and
// `create` is set; false with the problem set.
bool visitAncestor(const char* path, bool create, CacheProblem* problem) {
  struct stat status;
  int result = stat(path, &status);
  if (result != 0 && errno == ENOENT && create) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
      setProblem(problem, CacheProblemKind::kSystem, path, errno, "create");
      return false;
    }
    result = stat(path, &status);
  }
  if (result != 0) {
    setProblem(problem, CacheProblemKind::kSystem, path, errno, "inspect");
    return false;
  }
  return checkAncestor(path, status, problem);
}

// Every directory from the top of `path` down to `path` itself, cut out in
// place one at a time, so nothing is made below one that fails.
bool walkAncestors(char* path, bool create, CacheProblem* problem) {
  if (path[0] == '/' && !visitAncestor("/", false, problem)) return false;
  size_t length = strlen(path);
  for (size_t end = 1; end <= length; ++end) {
    if (end < length && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;  // the root, or a doubled slash
    char saved = path[end];
    path[end] = '\0';
    bool passed = visitAncestor(path, create, problem);
    path[end] = saved;
    if (!passed) return false;
  }
  return true;
}

bool isDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One entry as the completion record lists it.
struct EntryHeader {
  const char* name;
  bool isLink;
  bool executable;
  uint64_t size;  // of a file's contents, or of a link's target text
};

// The entry as the unpacking left it, judged by its status alone.
bool entryMatches(const struct stat& status, const EntryHeader& header) {
  if (header.isLink) {
    return S_ISLNK(status.st_mode) && static_cast<uint64_t>(status.st_size) == header.size;
  }
  if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != header.size) {
    return false;
  }
  return ((status.st_mode & S_IXUSR) != 0) == header.executable;
}

// The record's first lines, which name the build.
bool formatRecordHeading(const CacheIdentity& identity, char* text, size_t capacity) {
  int length = snprintf(text, capacity, "%sbuild %s\npayload %llu\n", kRecordHeading,
                        identity.buildId, identity.payloadLength);
  return length >= 0 && static_cast<size_t>(length) < capacity;
}

// The longest item: kind, space, 20 digits, space, a name of at most 1023
// bytes and its NUL. Both the writer and the reader hold at least one.
constexpr size_t kMaxRecordItem = 2 + 20 + 1 + morvex::kNameBufferSize;
constexpr size_t kRecordBufferSize = 16 * 1024;
static_assert(kRecordBufferSize >= kMaxRecordItem + kCacheRecordCapacity);

// The first entry's name: the main executable, below whichever tree is used.
char mainEntryName[morvex::kNameBufferSize];

void rememberMainEntry(const char* name) {
  if (mainEntryName[0] == '\0') copyBounded(mainEntryName, name, sizeof mainEntryName);
}

// The record of a tree being unpacked, written as each entry lands.
struct RecordWriter {
  int descriptor;
  unsigned long long entries;
  size_t used;
  char buffer[kRecordBufferSize];
};

RecordWriter writer;
const CacheIdentity* writerIdentity;

[[noreturn]] void failRecord() {
  failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't write the completion record of '%s'",
          launchState.runDirectory);
}

void flushRecord() {
  size_t done = 0;
  while (done < writer.used) {
    ssize_t written = write(writer.descriptor, writer.buffer + done, writer.used - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      failRecord();
    }
    done += static_cast<size_t>(written);
  }
  writer.used = 0;
}

// Opens the record in the run directory, which exists from the first entry
// on, and starts it with the heading.
void openRecord() {
  char path[morvex::kPathBufferSize];
  if (!joinPath(path, sizeof path, launchState.runDirectory, kCacheRecordName)) {
    errno = ENAMETOOLONG;
    failRecord();
  }
  writer.descriptor =
      open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (writer.descriptor < 0) failRecord();
  if (!formatRecordHeading(*writerIdentity, writer.buffer, sizeof writer.buffer)) {
    errno = ENAMETOOLONG;
    failRecord();
  }
  writer.used = strlen(writer.buffer);
}

void recordEntry(const char* name, bool isLink, bool executable, uint64_t size) {
  if (strcmp(name, kCacheRecordName) == 0) {
    failRun(STDERR_FILENO, Reason::kNone,
            "Error, entry '%s' has the name of the cached run directory's completion record.",
            name);
  }
  if (writer.descriptor < 0) openRecord();
  if (sizeof writer.buffer - writer.used < kMaxRecordItem) flushRecord();
  char kind = isLink ? 'l' : (executable ? 'x' : 'f');
  int length = snprintf(writer.buffer + writer.used, sizeof writer.buffer - writer.used,
                        "%c %llu %s", kind, static_cast<unsigned long long>(size), name);
  // The name came through a buffer of kNameBufferSize, so the item fits.
  writer.used += static_cast<size_t>(length) + 1;
  writer.entries++;
  rememberMainEntry(name);
}

void startRecord(const CacheIdentity& identity) {
  writer.descriptor = -1;
  writer.entries = 0;
  writer.used = 0;
  writerIdentity = &identity;
  observeEntries(recordEntry);
}

// Ends the record with the count that a reader checks, so a record cut
// short never passes.
void finishRecord() {
  observeEntries(nullptr);
  if (writer.descriptor < 0) openRecord();
  if (sizeof writer.buffer - writer.used < kMaxRecordItem) flushRecord();
  int length = snprintf(writer.buffer + writer.used, sizeof writer.buffer - writer.used,
                        "end %llu\n", writer.entries);
  writer.used += static_cast<size_t>(length);
  flushRecord();
  int descriptor = writer.descriptor;
  writer.descriptor = -1;
  if (close(descriptor) != 0) failRecord();
}

// Reads a record a buffer at a time; an item never spans more than one
// refill, since the buffer holds the longest.
struct RecordReader {
  int descriptor;
  size_t start;
  size_t end;
  bool atEnd;
  char buffer[kRecordBufferSize];
};

RecordReader reader;

// At least `wanted` bytes from `start`, or all that remain; false when a
// read fails.
bool refill(size_t wanted) {
  if (reader.end - reader.start >= wanted) return true;
  memmove(reader.buffer, reader.buffer + reader.start, reader.end - reader.start);
  reader.end -= reader.start;
  reader.start = 0;
  while (reader.end < wanted && !reader.atEnd) {
    ssize_t got =
        read(reader.descriptor, reader.buffer + reader.end, sizeof reader.buffer - reader.end);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) reader.atEnd = true;
    reader.end += static_cast<size_t>(got);
  }
  return true;
}

// A decimal number of at most 20 digits that fits 64 bits, ended by
// `terminator`; advances `at` past the terminator.
bool takeNumber(const char* text, size_t available, size_t* at, char terminator,
                unsigned long long* value) {
  unsigned long long number = 0;
  size_t i = *at;
  size_t digits = 0;
  while (i < available && text[i] >= '0' && text[i] <= '9') {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (number > (~0ull - digit) / 10) return false;
    number = number * 10 + digit;
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= available || text[i] != terminator) return false;
  *value = number;
  *at = i + 1;
  return true;
}

enum class ItemStep { kEntry, kEnd, kMalformed };

// One item at the reader's start: an entry, or the end with its count.
ItemStep takeItem(EntryHeader* header, unsigned long long* count) {
  if (!refill(kMaxRecordItem)) return ItemStep::kMalformed;
  const char* text = reader.buffer + reader.start;
  size_t available = reader.end - reader.start;
  if (available < 2) return ItemStep::kMalformed;
  size_t at = 0;
  if (available > 4 && memcmp(text, "end ", 4) == 0) {
    at = 4;
    if (!takeNumber(text, available, &at, '\n', count)) return ItemStep::kMalformed;
    reader.start += at;
    return reader.start == reader.end && reader.atEnd ? ItemStep::kEnd : ItemStep::kMalformed;
  }
  char kind = text[0];
  if ((kind != 'f' && kind != 'x' && kind != 'l') || text[1] != ' ') return ItemStep::kMalformed;
  at = 2;
  unsigned long long size = 0;
  if (!takeNumber(text, available, &at, ' ', &size)) return ItemStep::kMalformed;
  const void* terminator = memchr(text + at, 0, available - at);
  if (terminator == nullptr || terminator == text + at) return ItemStep::kMalformed;
  header->name = text + at;
  header->isLink = kind == 'l';
  header->executable = kind == 'x';
  header->size = size;
  reader.start += static_cast<size_t>(static_cast<const char*>(terminator) - text) + 1;
  return ItemStep::kEntry;
}

// The record names this build, and every entry it lists is in the tree as
// listed; the list then ends with its own count.
bool treeMatchesRecord(const char* directory, const CacheIdentity& identity) {
  char heading[kCacheRecordCapacity];
  if (!formatRecordHeading(identity, heading, sizeof heading)) return false;
  char path[morvex::kPathBufferSize];
  if (!joinPath(path, sizeof path, directory, kCacheRecordName)) return false;
  reader.descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (reader.descriptor < 0) return false;
  reader.start = 0;
  reader.end = 0;
  reader.atEnd = false;
  mainEntryName[0] = '\0';
  bool matches = false;
  size_t headingLength = strlen(heading);
  if (refill(headingLength) && reader.end >= headingLength &&
      memcmp(reader.buffer, heading, headingLength) == 0) {
    reader.start = headingLength;
    char target[morvex::kPathBufferSize];
    unsigned long long entries = 0;
    for (;;) {
      EntryHeader header;
      unsigned long long count = 0;
      ItemStep step = takeItem(&header, &count);
      if (step == ItemStep::kEnd) {
        matches = count == entries;
        break;
      }
      if (step == ItemStep::kMalformed) break;
      if (!joinPath(target, sizeof target, directory, header.name)) break;
      struct stat status;
      if (lstat(target, &status) != 0 || !entryMatches(status, header)) break;
      rememberMainEntry(header.name);
      ++entries;
    }
  }
  close(reader.descriptor);
  if (!matches) mainEntryName[0] = '\0';
  return matches;
}

}  // namespace

bool trustedAncestor(const struct stat& status, uid_t euid) {
  if (status.st_uid != 0 && status.st_uid != euid) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (status.st_mode & S_ISVTX) != 0;
}

bool prepareCacheParent(const char* cachePath, char* resolved, size_t capacity,
                        CacheProblem* problem) {
  // The last component, trailing slashes aside, is what gets published.
  char parent[morvex::kPathBufferSize];
  size_t length = strlen(cachePath);
  if (length >= sizeof parent) {
    setProblem(problem, CacheProblemKind::kTooLong, cachePath);
    return false;
  }
  memcpy(parent, cachePath, length + 1);
  while (length > 0 && parent[length - 1] == '/') parent[--length] = '\0';
  size_t nameStart = length;
  while (nameStart > 0 && parent[nameStart - 1] != '/') --nameStart;
  char name[morvex::kPathBufferSize];
  memcpy(name, parent + nameStart, length - nameStart + 1);
  if (name[0] == '\0' || isDotName(name)) {
    setProblem(problem, CacheProblemKind::kNoName, cachePath);
    return false;
  }
  if (nameStart == 0) {
    memcpy(parent, ".", 2);
  } else {
    size_t parentLength = nameStart;
    while (parentLength > 1 && parent[parentLength - 1] == '/') --parentLength;
    parent[parentLength] = '\0';
  }

  if (!walkAncestors(parent, true, problem)) return false;

  char real[PATH_MAX];
  if (realpath(parent, real) == nullptr) {
    setProblem(problem, CacheProblemKind::kSystem, parent, errno, "resolve");
    return false;
  }
  if (!walkAncestors(real, false, problem)) return false;
  if (!joinPath(resolved, capacity, real, name)) {
    setProblem(problem, CacheProblemKind::kTooLong, cachePath);
    return false;
  }
  return true;
}

CacheVerdict inspectCachedDirectory(const char* path, const CacheIdentity& identity,
                                    struct stat* seen, CacheProblem* problem) {
  if (lstat(path, seen) != 0) {
    if (errno == ENOENT) return CacheVerdict::kMissing;
    setProblem(problem, CacheProblemKind::kSystem, path, errno, "inspect");
    return CacheVerdict::kFailed;
  }
  if (S_ISLNK(seen->st_mode)) {
    setProblem(problem, CacheProblemKind::kLink, path);
    return CacheVerdict::kNotOurs;
  }
  if (!S_ISDIR(seen->st_mode)) {
    setProblem(problem, CacheProblemKind::kNotDirectory, path);
    return CacheVerdict::kNotOurs;
  }
  if (seen->st_uid != geteuid()) {
    setProblem(problem, CacheProblemKind::kForeignOwner, path);
    return CacheVerdict::kNotOurs;
  }
  if ((seen->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    setProblem(problem, CacheProblemKind::kWritableByOthers, path);
    return CacheVerdict::kNotOurs;
  }
  return treeMatchesRecord(path, identity) ? CacheVerdict::kValid : CacheVerdict::kDamaged;
}

void describeCacheProblem(const CacheProblem& problem, const char* cachePath, char* text,
                          size_t capacity) {
  switch (problem.kind) {
    case CacheProblemKind::kSystem:
      snprintf(text, capacity, "Error, couldn't %s '%s' for cached run directory '%s': %s.",
               problem.operation, problem.path, cachePath, strerror(problem.error));
      return;
    case CacheProblemKind::kNoName:
      snprintf(text, capacity, "Error, cached run directory '%s' names no directory.", cachePath);
      return;
    case CacheProblemKind::kTooLong:
      snprintf(text, capacity, "Error, cached run directory '%s' is too long.", cachePath);
      return;
    default:
      break;
  }
  const char* reason = "is not usable";
  if (problem.kind == CacheProblemKind::kForeignOwner) reason = "belongs to another user";
  if (problem.kind == CacheProblemKind::kWritableByOthers) reason = "is writable by others";
  if (problem.kind == CacheProblemKind::kLink) reason = "is a symbolic link";
  if (problem.kind == CacheProblemKind::kNotDirectory) reason = "is not a directory";
  snprintf(text, capacity, "Error, won't use cached run directory '%s': '%s' %s.", cachePath,
           problem.path, reason);
}

// The publishing protocol, on the launcher's own state.

namespace {

// A first run that loses the rename looks again and normally finds the
// winner's tree complete; a few rounds cover a heal racing with another.
constexpr int kPublishRounds = 4;

[[noreturn]] void failCache(const CacheProblem& problem, const char* cachePath) {
  char text[2 * morvex::kPathBufferSize + 256];
  describeCacheProblem(problem, cachePath, text, sizeof text);
  failRun(STDERR_FILENO, Reason::kNone, "%s", text);
}

// Random text for the private siblings' names. It is not published: in a
// cached run no run value names the directory the application runs from.
void siblingSuffix(char text[kRandomTextSize]) {
  uint8_t bytes[kRandomByteCount];
  int descriptor = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  ssize_t got = descriptor >= 0 ? read(descriptor, bytes, sizeof bytes) : -1;
  if (descriptor >= 0) close(descriptor);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    fallbackRandomBytes(static_cast<uint32_t>(getpid()) * 2654435761u ^ 0x5bd1e995u, bytes);
  }
  encodeRandomText(bytes, text);
}

// "<parent>/.<name>.unpack-<random>-<round>": beside the published path, so
// the rename stays on one file system, and hidden from a plain listing.
void composeSibling(const char* published, int round, char* sibling, size_t capacity) {
  const char* slash = strrchr(published, '/');
  size_t parentLength = static_cast<size_t>(slash - published);
  char suffix[kRandomTextSize];
  siblingSuffix(suffix);
  int length = snprintf(sibling, capacity, "%.*s/.%s.unpack-%s-%d", static_cast<int>(parentLength),
                        published, slash + 1, suffix, round);
  if (length < 0 || static_cast<size_t>(length) >= capacity) {
    CacheProblem problem = {};
    setProblem(&problem, CacheProblemKind::kTooLong, published);
    failCache(problem, published);
  }
}

int renameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a plain rename still refuses to replace
  // a directory that has anything in it, and the parent is one only we
  // may write to, or sticky.
  return rename(from, to);
}

bool sameDirectory(const char* path, const struct stat& expected) {
  struct stat status;
  return lstat(path, &status) == 0 && status.st_dev == expected.st_dev &&
         status.st_ino == expected.st_ino;
}

// Puts the fresh tree at `sibling` in place of the damaged one that
// inspection saw at `published`. The damaged tree ends up at `sibling` and
// is removed there: runs that still use it keep their open files. Gives
// false when someone else replaced it first; their tree then stays.
bool swapInFreshTree(const char* sibling, const char* published, const struct stat& damaged) {
  if (renameat2(AT_FDCWD, sibling, AT_FDCWD, published, RENAME_EXCHANGE) == 0) {
    if (sameDirectory(sibling, damaged)) {
      removeDirectoryTree(sibling);
      return true;
    }
    renameat2(AT_FDCWD, sibling, AT_FDCWD, published, RENAME_EXCHANGE);
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // Without an atomic exchange: move the damaged tree aside, then publish.
  // A run that looks in between finds nothing and unpacks for itself.
  char aside[morvex::kPathBufferSize];
  composeSibling(published, kPublishRounds, aside, sizeof aside);
  if (rename(published, aside) != 0) return false;
  if (!sameDirectory(aside, damaged)) {
    renameNoReplace(aside, published);
    return false;
  }
  removeDirectoryTree(aside);
  return renameNoReplace(sibling, published) == 0;
}

void unpackIntoSibling(const char* sibling, const CacheIdentity& identity,
                       const unsigned char* begin, const unsigned char* end) {
  copyBounded(launchState.runDirectory, sibling, sizeof launchState.runDirectory);
  launchState.runDirectoryCreated = 0;
  launchState.mainExecutablePath[0] = '\0';
  mainEntryName[0] = '\0';
  startRecord(identity);
  if (begin == morvex::payloadBegin()) {
    unpackPayload();
  } else {
    unpackPayloadFrom(begin, end);
  }
  // A payload without entries still gets a tree to hold its record.
  if (!launchState.runDirectoryCreated) ensureDirectory(launchState.runDirectory);
  finishRecord();
}

// The main executable is the first entry that the record of the tree in use
// lists: ours when this run published it, the other run's when it won.
void usePublished(const char* published) {
  copyBounded(launchState.runDirectory, published, sizeof launchState.runDirectory);
  // The published tree outlives the run.
  launchState.runDirectoryCreated = 0;
  launchState.mainExecutablePath[0] = '\0';
  if (mainEntryName[0] != '\0' &&
      !joinPath(launchState.mainExecutablePath, sizeof launchState.mainExecutablePath, published,
                mainEntryName)) {
    launchState.mainExecutablePath[0] = '\0';
  }
}

}  // namespace

void enterCachedRunDirectory(const CacheIdentity& identity) {
  enterCachedRunDirectoryFrom(identity, morvex::payloadBegin(), morvex::payloadEnd());
}

void enterCachedRunDirectoryFrom(const CacheIdentity& identity, const unsigned char* begin,
                                 const unsigned char* end) {
  char cachePath[morvex::kPathBufferSize];
  copyBounded(cachePath, launchState.runDirectory, sizeof cachePath);
  CacheProblem problem = {};
  char published[morvex::kPathBufferSize];
  if (!prepareCacheParent(cachePath, published, sizeof published, &problem)) {
    failCache(problem, cachePath);
  }
  for (int round = 0; round < kPublishRounds; ++round) {
    struct stat seen;
    CacheVerdict verdict = inspectCachedDirectory(published, identity, &seen, &problem);
    if (verdict == CacheVerdict::kValid) {
      usePublished(published);
      return;
    }
    if (verdict == CacheVerdict::kNotOurs || verdict == CacheVerdict::kFailed) {
      failCache(problem, cachePath);
    }
    char sibling[morvex::kPathBufferSize];
    composeSibling(published, round, sibling, sizeof sibling);
    unpackIntoSibling(sibling, identity, begin, end);
    bool publishedOurs = verdict == CacheVerdict::kMissing
                             ? renameNoReplace(sibling, published) == 0
                             : swapInFreshTree(sibling, published, seen);
    if (publishedOurs) {
      usePublished(published);
      return;
    }
    // Another run published first: ours goes, and theirs is looked at.
    removeDirectoryTree(sibling);
    launchState.runDirectoryCreated = 0;
  }
  failRun(STDERR_FILENO, Reason::kNone, "Error, couldn't publish cached run directory '%s'.",
          cachePath);
}
