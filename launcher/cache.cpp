// Checks of a cached run directory. Everything here works in fixed buffers
// and reads nothing of the payload but its entry headers.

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

// The entry headers of a payload, read with every length checked against
// the bytes that remain. A payload that is malformed simply ends the walk:
// the tree is then unpacked again, and the unpacking says what is wrong.
struct EntryWalk {
  const unsigned char* cursor;
  const unsigned char* end;
};

struct EntryHeader {
  const char* name;
  bool isLink;
  bool executable;
  uint64_t size;  // of a file's contents, or of a link's target text
};

enum class WalkStep { kEntry, kDone, kMalformed };

size_t remaining(const EntryWalk& walk) { return static_cast<size_t>(walk.end - walk.cursor); }

bool takeText(EntryWalk& walk, const char** text, size_t* length) {
  size_t limit = remaining(walk);
  if (limit > morvex::kNameBufferSize) limit = morvex::kNameBufferSize;
  const void* terminator = memchr(walk.cursor, 0, limit);
  if (terminator == nullptr) return false;
  *text = reinterpret_cast<const char*>(walk.cursor);
  *length = static_cast<size_t>(static_cast<const unsigned char*>(terminator) - walk.cursor);
  walk.cursor += *length + 1;
  return true;
}

WalkStep nextEntry(EntryWalk& walk, EntryHeader* header) {
  size_t nameLength = 0;
  if (!takeText(walk, &header->name, &nameLength)) return WalkStep::kMalformed;
  if (nameLength == 0) return WalkStep::kDone;
  if (remaining(walk) < 1) return WalkStep::kMalformed;
  uint8_t flags = *walk.cursor++;
  header->isLink = (flags & morvex::kFlagLink) != 0;
  header->executable = (flags & morvex::kFlagExecutable) != 0;
  if (header->isLink) {
    const char* target = nullptr;
    size_t targetLength = 0;
    if (!takeText(walk, &target, &targetLength)) return WalkStep::kMalformed;
    header->size = targetLength;
    return WalkStep::kEntry;
  }
  if (remaining(walk) < morvex::kSizeFieldBytes) return WalkStep::kMalformed;
  uint64_t size = 0;
  for (size_t i = 0; i < morvex::kSizeFieldBytes; ++i) {
    size |= static_cast<uint64_t>(walk.cursor[i]) << (8 * i);
  }
  walk.cursor += morvex::kSizeFieldBytes;
  if (size > remaining(walk)) return WalkStep::kMalformed;
  walk.cursor += size;
  header->size = size;
  return WalkStep::kEntry;
}

bool startWalk(EntryWalk& walk, const unsigned char* begin, const unsigned char* end) {
  walk.cursor = begin;
  walk.end = end;
  if (remaining(walk) < morvex::kPayloadMagicSize ||
      memcmp(begin, morvex::kPayloadMagic, morvex::kPayloadMagicSize) != 0) {
    return false;
  }
  walk.cursor += morvex::kPayloadMagicSize;
  return true;
}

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

// Composes the path the unpacking gives an entry: the directory, a slash,
// the name as it stands.
bool entryPath(char* out, size_t capacity, const char* directory, const char* name) {
  size_t directoryLength = strlen(directory);
  size_t nameLength = strlen(name);
  if (directoryLength + 1 + nameLength >= capacity) return false;
  memcpy(out, directory, directoryLength);
  out[directoryLength] = '/';
  memcpy(out + directoryLength + 1, name, nameLength + 1);
  return true;
}

bool recordMatches(const char* directory, const CacheIdentity& identity) {
  char expected[kCacheRecordCapacity];
  if (!formatCacheRecord(identity, expected, sizeof expected)) return false;
  char path[morvex::kPathBufferSize];
  if (!joinPath(path, sizeof path, directory, kCacheRecordName)) return false;
  int descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return false;
  char actual[kCacheRecordCapacity + 1];
  ssize_t got;
  do {
    got = read(descriptor, actual, sizeof actual);
  } while (got < 0 && errno == EINTR);
  close(descriptor);
  size_t expectedLength = strlen(expected);
  return got == static_cast<ssize_t>(expectedLength) &&
         memcmp(actual, expected, expectedLength) == 0;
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
                                    const unsigned char* begin, const unsigned char* end,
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
  if (!recordMatches(path, identity)) return CacheVerdict::kDamaged;

  EntryWalk walk;
  if (!startWalk(walk, begin, end)) return CacheVerdict::kDamaged;
  char target[morvex::kPathBufferSize];
  for (;;) {
    EntryHeader header;
    WalkStep step = nextEntry(walk, &header);
    if (step == WalkStep::kDone) return CacheVerdict::kValid;
    if (step == WalkStep::kMalformed) return CacheVerdict::kDamaged;
    if (!entryPath(target, sizeof target, path, header.name)) return CacheVerdict::kDamaged;
    struct stat status;
    if (lstat(target, &status) != 0 || !entryMatches(status, header)) {
      return CacheVerdict::kDamaged;
    }
  }
}

bool formatCacheRecord(const CacheIdentity& identity, char* text, size_t capacity) {
  int length = snprintf(text, capacity, "%sbuild %s\npayload %llu\n", kRecordHeading,
                        identity.buildId, identity.payloadLength);
  return length >= 0 && static_cast<size_t>(length) < capacity;
}

int writeCacheRecord(const char* path, const CacheIdentity& identity) {
  char text[kCacheRecordCapacity];
  if (!formatCacheRecord(identity, text, sizeof text)) return ENAMETOOLONG;
  char recordPath[morvex::kPathBufferSize];
  if (!joinPath(recordPath, sizeof recordPath, path, kCacheRecordName)) return ENAMETOOLONG;
  int descriptor = open(recordPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return errno;
  size_t length = strlen(text);
  size_t done = 0;
  while (done < length) {
    ssize_t written = write(descriptor, text + done, length - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      int error = written < 0 ? errno : EIO;
      close(descriptor);
      return error;
    }
    done += static_cast<size_t>(written);
  }
  if (close(descriptor) != 0) return errno;
  return 0;
}

bool firstPayloadEntryName(const unsigned char* begin, const unsigned char* end, char* name,
                           size_t capacity) {
  EntryWalk walk;
  if (!startWalk(walk, begin, end)) return false;
  EntryHeader header;
  if (nextEntry(walk, &header) != WalkStep::kEntry) return false;
  size_t length = strlen(header.name);
  if (length >= capacity) return false;
  memcpy(name, header.name, length + 1);
  return true;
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
  if (begin == morvex::payloadBegin()) {
    unpackPayload();
  } else {
    unpackPayloadFrom(begin, end);
  }
  // A payload without entries still gets a tree to hold its record.
  if (!launchState.runDirectoryCreated) ensureDirectory(launchState.runDirectory);
  int error = writeCacheRecord(launchState.runDirectory, identity);
  if (error != 0) {
    errno = error;
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't write the completion record of '%s'",
            launchState.runDirectory);
  }
}

void usePublished(const char* published, const unsigned char* begin, const unsigned char* end) {
  copyBounded(launchState.runDirectory, published, sizeof launchState.runDirectory);
  // The published tree outlives the run.
  launchState.runDirectoryCreated = 0;
  char name[morvex::kNameBufferSize];
  launchState.mainExecutablePath[0] = '\0';
  if (firstPayloadEntryName(begin, end, name, sizeof name) &&
      !entryPath(launchState.mainExecutablePath, sizeof launchState.mainExecutablePath, published,
                 name)) {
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
    CacheVerdict verdict = inspectCachedDirectory(published, identity, begin, end, &seen, &problem);
    if (verdict == CacheVerdict::kValid) {
      usePublished(published, begin, end);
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
      usePublished(published, begin, end);
      return;
    }
    // Another run published first: ours goes, and theirs is looked at.
    removeDirectoryTree(sibling);
    launchState.runDirectoryCreated = 0;
  }
  failRun(STDERR_FILENO, Reason::kNone, "Error, couldn't publish cached run directory '%s'.",
          cachePath);
}
