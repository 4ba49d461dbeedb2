// The publish-and-heal protocol. A published tree is never changed in
// place: a damaged one is replaced whole by a rename, so runs that still use
// it keep their open files.

#include "launcher/cache.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/identity.h"
#include "launcher/interpreter_fields.h"
#include "launcher/in_use.h"
#include "launcher/lock_wait.h"
#include "launcher/removal.h"
#include "launcher/run_tree.h"
#include "launcher/sibling_name.h"
#include "paths/template.h"

namespace {

// A first run that loses the rename looks again and normally finds the
// winner's tree complete; a few rounds cover a heal racing with another.
constexpr int kPublishRounds = 4;

[[noreturn]] void failCache(const RunDirProblem& problem, const char* cachePath) {
  char text[2 * morvex::kPathBufferSize + 256];
  describeRunDirProblem(problem, cachePath, text, sizeof text);
  failRun(STDERR_FILENO, Reason::kNone, "%s", text);
}

// A private sibling's path (launcher/sibling_name.h) for this round.
void composeSibling(const char* published, int round, char* sibling, size_t capacity) {
  char suffix[kRandomTextSize];
  randomSiblingSuffix(suffix);
  if (!composeUnpackSiblingPath(sibling, capacity, published, suffix, round)) {
    RunDirProblem problem = {};
    setRunDirProblem(&problem, RunDirProblemKind::kTooLong, published);
    failCache(problem, published);
  }
}

// The flags of renameat2, which not every C library declares; the values
// are the kernel's.
constexpr unsigned kRenameNoReplace = 1u << 0;
constexpr unsigned kRenameExchange = 1u << 1;

// renameat2 made directly: not every C library has a wrapper for it, and a
// kernel without the call (before 3.15) says ENOSYS, which the callers take
// like a file system without the flag.
int renameWithFlags(const char* from, const char* to, unsigned flags) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
}

int renameNoReplace(const char* from, const char* to) {
  if (renameWithFlags(from, to, kRenameNoReplace) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a plain rename still refuses to replace
  // a directory that has anything in it, and the parent is one only we
  // may write to, or sticky.
  return rename(from, to);
}

bool sameDirectory(const char* path, const struct stat& expected) {
  struct stat status;
  return lstat(path, &status) == 0 && sameIdentity(status, expected);
}

// Puts the fresh tree at `sibling` in place of the damaged one that
// inspection saw at `published`. The damaged tree ends up at `sibling` (or,
// without an exchange, at a name of its own beside it), which `leftover`
// then names: the caller removes it once it has let go of its lock, so that
// the lock is held for the exchange of names alone. Gives false when someone
// else replaced it first; their tree then stays.
bool swapInFreshTree(const char* sibling, const char* published, const struct stat& damaged,
                     char (&leftover)[morvex::kPathBufferSize]) {
  leftover[0] = '\0';
  if (renameWithFlags(sibling, published, kRenameExchange) == 0) {
    if (sameDirectory(sibling, damaged)) {
      copyBounded(leftover, sibling, sizeof leftover);
      return true;
    }
    renameWithFlags(sibling, published, kRenameExchange);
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
  copyBounded(leftover, aside, sizeof leftover);
  return renameNoReplace(sibling, published) == 0;
}

// The shared lock on the published tree this run uses, held until the
// launcher ends: a run of another build then sees that the tree is in use
// and leaves it alone. Close-on-exec: the application gets a copy of its own
// (publishedTreeLockDescriptor).
int publishedTreeLock = -1;

// A lock on the directory at `path` while it is still the one `expected`
// names, taken as lockTakingSignals takes it; -1 with errno set otherwise
// (EWOULDBLOCK when a single attempt found a lock that conflicts, ETIMEDOUT
// when the wait for one gave up). A file system that has no locks (flock fails for
// any other reason) still gives the descriptor: the lock only keeps runs of
// different builds apart, and without it runs behave as they did before
// there was one.
int lockDirectory(const char* path, dev_t device, ino_t inode, int operation) {
  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return -1;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !sameIdentity(status, device, inode)) {
    close(descriptor);
    errno = ESTALE;
    return -1;
  }
  if (lockTakingSignals(descriptor, operation) != 0 &&
      (errno == EWOULDBLOCK || errno == ETIMEDOUT)) {
    int error = errno;
    close(descriptor);
    errno = error;
    return -1;
  }
  // A wait for the lock may have outlasted the tree's place: a heal can
  // have moved it aside meanwhile.
  if (!sameDirectory(path, status)) {
    close(descriptor);
    errno = ESTALE;
    return -1;
  }
  return descriptor;
}

void holdPublishedTreeLock(int descriptor) {
  if (publishedTreeLock >= 0) close(publishedTreeLock);
  publishedTreeLock = descriptor;
}

// The record's writer is large and outlives the unpacking's calls into it.
CompletionRecordWriter recordWriter;

// Unpacks into the private sibling, listing each entry in its completion
// record; gives the main executable's name in the new tree.
const char* unpackIntoSibling(const char* sibling, const char* published,
                              const CacheIdentity& identity, const PayloadBytes& payload,
                              bool carriesCLibrary) {
  RunTree* tree = &launchState.run;
  releaseRunTree(tree);
  copyBounded(tree->path, sibling, sizeof tree->path);
  tree->mainExecutablePath[0] = '\0';
  startCompletionRecord(&recordWriter, identity, tree);
  EntryObserver observer = completionRecordObserver(&recordWriter);
  unpackPayload(payload, tree, &observer);
  // A payload without entries still gets a tree to hold its record.
  if (!tree->created && !createRunTree(tree)) {
    failRun(STDERR_FILENO, Reason::kErrno, "Error, couldn't create cached run directory '%s'",
            tree->path);
  }
  // The tree's programs name their loader where the tree will be used.
  if (carriesCLibrary) fillInterpreterFields(tree, published);
  finishCompletionRecord(&recordWriter);
  return recordWriter.mainEntry;
}

// The main executable is the first entry that the record of the tree in use
// lists: ours when this run published it, the other run's when it won.
void usePublished(const char* published, const char* mainEntry, const struct stat& identity) {
  RunTree* tree = &launchState.run;
  // The published tree outlives the run.
  releaseRunTree(tree);
  copyBounded(tree->path, published, sizeof tree->path);
  identifyRunTree(tree, identity.st_dev, identity.st_ino);
  tree->mainExecutablePath[0] = '\0';
  if (mainEntry[0] != '\0' &&
      !joinPath(tree->mainExecutablePath, sizeof tree->mainExecutablePath, published, mainEntry)) {
    tree->mainExecutablePath[0] = '\0';
  }
}

}  // namespace

CacheVerdict inspectCachedDirectory(const char* path, const CacheIdentity& identity,
                                    struct stat* seen, char* mainEntry, RunDirProblem* problem,
                                    uint64_t* lastUse) {
  mainEntry[0] = '\0';
  uint64_t recordedUse = 0;
  if (lstat(path, seen) != 0) {
    if (errno == ENOENT) return CacheVerdict::kMissing;
    setRunDirProblem(problem, RunDirProblemKind::kSystem, path, errno, "inspect");
    return CacheVerdict::kFailed;
  }
  if (S_ISLNK(seen->st_mode)) {
    setRunDirProblem(problem, RunDirProblemKind::kLink, path);
    return CacheVerdict::kNotOurs;
  }
  if (!S_ISDIR(seen->st_mode)) {
    setRunDirProblem(problem, RunDirProblemKind::kNotDirectory, path);
    return CacheVerdict::kNotOurs;
  }
  if (seen->st_uid != geteuid()) {
    setRunDirProblem(problem, RunDirProblemKind::kForeignOwner, path);
    return CacheVerdict::kNotOurs;
  }
  if ((seen->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    setRunDirProblem(problem, RunDirProblemKind::kWritableByOthers, path);
    return CacheVerdict::kNotOurs;
  }
  // The record and the entries it lists are looked at below this very
  // directory: one replaced since the lstat is judged as it is now, and
  // one whose identity changed is not the tree that was judged.
  int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return CacheVerdict::kDamaged;
  struct stat opened;
  bool matches = fstat(directory, &opened) == 0 && sameIdentity(opened, *seen) &&
                 treeMatchesCompletionRecord(directory, identity, mainEntry, &recordedUse);
  close(directory);
  if (lastUse != nullptr) *lastUse = recordedUse;
  if (!matches) mainEntry[0] = '\0';
  return matches ? CacheVerdict::kValid : CacheVerdict::kDamaged;
}

CachedEntry enterCachedRunDirectory(const CacheIdentity& identity, const PayloadBytes& payload,
                                    bool carriesCLibrary) {
  char cachePath[morvex::kPathBufferSize];
  copyBounded(cachePath, launchState.run.path, sizeof cachePath);
  RunDirProblem problem = {};
  char published[morvex::kPathBufferSize];
  if (!prepareCacheParent(cachePath, published, sizeof published, &problem)) {
    failCache(problem, cachePath);
  }
  char mainEntry[morvex::kNameBufferSize];
  for (int round = 0; round < kPublishRounds; ++round) {
    struct stat seen;
    uint64_t lastUse = 0;
    CacheVerdict verdict =
        inspectCachedDirectory(published, identity, &seen, mainEntry, &problem, &lastUse);
    if (verdict == CacheVerdict::kValid) {
      // Replaced since it was looked at: look again.
      int shared = lockDirectory(published, seen.st_dev, seen.st_ino, LOCK_SH);
      if (shared < 0 && errno == ETIMEDOUT) {
        failRun(STDERR_FILENO, Reason::kNone,
                "Error, cached run directory '%s' is held by another run that doesn't let go "
                "of it; try again once that run has ended.",
                published);
      }
      if (shared < 0) continue;
      // Through the locked descriptor: the tree this run uses, whatever has
      // happened at the path since.
      noteTreeUse(shared, lastUse, wallClockNanoseconds());
      holdPublishedTreeLock(shared);
      usePublished(published, mainEntry, seen);
      return CachedEntry::kReused;
    }
    if (verdict == CacheVerdict::kNotOurs || verdict == CacheVerdict::kFailed) {
      failCache(problem, cachePath);
    }
    char sibling[morvex::kPathBufferSize];
    composeSibling(published, round, sibling, sizeof sibling);
    if (carriesCLibrary) refuseRunDirectoryTooLongForInterpreters(sibling);
    const char* ourMainEntry =
        unpackIntoSibling(sibling, published, identity, payload, carriesCLibrary);
    // A tree that some run still uses stays as it is: this run keeps the
    // tree it unpacked for itself alone, and it goes when the run ends.
    int exclusive = -1;
    if (verdict == CacheVerdict::kDamaged) {
      exclusive = lockDirectory(published, seen.st_dev, seen.st_ino, LOCK_EX | LOCK_NB);
      // A tree this run keeps for itself is used where it is.
      if (exclusive < 0 && errno == EWOULDBLOCK) {
        if (carriesCLibrary) fillInterpreterFields(&launchState.run, sibling);
        return CachedEntry::kPrivate;
      }
      // An application that runs in place of its launcher holds no lock:
      // what it runs from, has open or maps shows in /proc.
      if (exclusive >= 0 && directoryInUse(published, geteuid(), getpid())) {
        close(exclusive);
        if (carriesCLibrary) fillInterpreterFields(&launchState.run, sibling);
        return CachedEntry::kPrivate;
      }
      if (exclusive < 0) {
        removeDirectoryTree(sibling);
        releaseRunTree(&launchState.run);
        continue;
      }
    }
    // Locked before it is published, so no run of another build can take it
    // over between the rename and this run's use of it.
    int shared = lockDirectory(sibling, launchState.run.device, launchState.run.inode, LOCK_SH);
    char leftover[morvex::kPathBufferSize] = "";
    bool publishedOurs = verdict == CacheVerdict::kMissing
                             ? renameNoReplace(sibling, published) == 0
                             : swapInFreshTree(sibling, published, seen, leftover);
    if (exclusive >= 0) close(exclusive);
    // Under a name no run looks up: removed unlocked.
    if (leftover[0] != '\0') removeDirectoryTree(leftover);
    if (publishedOurs) {
      holdPublishedTreeLock(shared);
      // The rename kept the identity the sibling had when it was made.
      struct stat ours = {};
      ours.st_dev = launchState.run.device;
      ours.st_ino = launchState.run.inode;
      usePublished(published, ourMainEntry, ours);
      return CachedEntry::kPublished;
    }
    // Another run published first: ours goes, and theirs is looked at.
    if (shared >= 0) close(shared);
    removeDirectoryTree(sibling);
    releaseRunTree(&launchState.run);
  }
  failRun(STDERR_FILENO, Reason::kNone, "Error, couldn't publish cached run directory '%s'.",
          cachePath);
}

int publishedTreeLockDescriptor() { return publishedTreeLock; }
