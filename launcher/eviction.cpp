// Like the sweep, every check errs towards leaving a tree: a wrong eviction
// takes a tree from under someone, a wrong skip costs disk space until the
// next build is published.

#include "launcher/eviction.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/completion_record.h"
#include "launcher/directory_records.h"
#include "launcher/identity.h"
#include "launcher/in_use.h"
#include "launcher/removal.h"
#include "launcher/run_mark.h"
#include "launcher/sibling_name.h"
#include "launcher/signals.h"
#include "paths/path_parts.h"
#include "payload/format.h"
#include "payload/layout.h"

namespace {

alignas(8) char parentRecords[16 * 1024];
// One tree's record heading at a time.
RecordHeading heading;

// A tree the eviction keeps, so far: the newest it has seen.
struct KeptTree {
  uint64_t lastUse;
  dev_t device;
  ino_t inode;
  char name[NAME_MAX + 1];
};

KeptTree kept[morvex::kMaxCacheKeep];

constexpr time_t kAnyTime = static_cast<time_t>(~0ull >> 1);

// `a` was used later than `b`; between equal times the name decides, so the
// outcome never depends on the order of the listing.
bool newer(const KeptTree& a, const KeptTree& b) {
  return a.lastUse != b.lastUse ? a.lastUse > b.lastUse : strcmp(a.name, b.name) > 0;
}

void evict(const EvictionPlace& place, const KeptTree& tree, time_t markedBy = kAnyTime) {
  struct stat seen = {};
  seen.st_dev = tree.device;
  seen.st_ino = tree.inode;
  int locked = -1;
  if (claimIdleDirectory(place.parent, place.parentPath, tree.name, seen, markedBy, place.euid,
                         place.self, &locked) != ClaimVerdict::kClaimed) {
    return;
  }
  if (anySignalPending()) {
    close(locked);
    return;
  }
  // The exclusive lock is held for the rename alone: under a private
  // sibling's name no run looks the tree up, and a run that dies while it
  // removes it leaves what a killed first run leaves, which later runs take.
  char aside[NAME_MAX + 1];
  const char* removed = tree.name;
  if (composeUnpackSiblingName(tree.name, aside, sizeof aside) &&
      renameat(place.parent, tree.name, place.parent, aside) == 0) {
    removed = aside;
    flock(locked, LOCK_UN);
  }
  removeHeldDirectory(place.parent, removed, locked, anySignalPending);
  close(locked);
}

}  // namespace

TreeVerdict judgeCachedTree(const EvictionPlace& place, const char* name, struct stat* seen,
                            uint64_t* lastUse) {
  *lastUse = 0;
  if (strcmp(name, place.ownName) == 0) return TreeVerdict::kOwnTree;
  if (isAnyUnpackSiblingName(name)) return TreeVerdict::kUnpackSibling;
  if (fstatat(place.parent, name, seen, AT_SYMLINK_NOFOLLOW) != 0) return TreeVerdict::kGone;
  if (!S_ISDIR(seen->st_mode)) return TreeVerdict::kNotADirectory;
  if (seen->st_uid != place.euid) return TreeVerdict::kNotOurs;
  if ((seen->st_mode & 07777) != 0700) return TreeVerdict::kOtherMode;
  if (seen->st_dev != place.device) return TreeVerdict::kOtherFileSystem;
  int directory = openat(place.parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return errno == ENOENT ? TreeVerdict::kGone : TreeVerdict::kNotADirectory;
  struct stat opened;
  if (fstat(directory, &opened) != 0 || !sameIdentity(opened, *seen)) {
    close(directory);
    return TreeVerdict::kGone;
  }
  bool hasRecord = readCompletionRecordHeading(directory, &heading);
  bool noRecordAtAll =
      !hasRecord &&
      faccessat(directory, morvex::kCacheRecordName, F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT;
  close(directory);
  // A published tree has its record from before it was published: a
  // directory a launcher made that has none is what a removal killed part
  // way left. The claim checks its mark.
  if (noRecordAtAll) return TreeVerdict::kRemnant;
  if (!hasRecord) return TreeVerdict::kNoRecord;
  if (strcmp(heading.product, place.product) != 0) return TreeVerdict::kOtherProduct;
  if (strcmp(heading.buildId, place.buildId) == 0) return TreeVerdict::kSameBuild;
  *lastUse = heading.lastUse;
  return TreeVerdict::kCandidate;
}

ClaimVerdict claimCachedTree(const EvictionPlace& place, const char* name, const struct stat& seen,
                             int* locked) {
  // A tree is marked when its first run made it; how long ago doesn't matter
  // here: the tree's own record and its lock tell that it is done and free.
  return claimIdleDirectory(place.parent, place.parentPath, name, seen, kAnyTime, place.euid,
                            place.self, locked);
}

void evictPlace(const EvictionPlace& place, uint32_t keep) {
  if (keep == 0) return;
  if (keep > morvex::kMaxCacheKeep) keep = morvex::kMaxCacheKeep;
  // The tree this run published is one of the kept.
  const size_t room = keep - 1;
  size_t held = 0;
  struct timespec clock;
  time_t now = clock_gettime(CLOCK_REALTIME, &clock) == 0 ? clock.tv_sec : 0;
  while (!anySignalPending()) {
    ssize_t got = readDirectoryRecords(place.parent, parentRecords, sizeof parentRecords);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && !anySignalPending();) {
      const DirectoryRecord* record = directoryRecordAt(parentRecords, at);
      at += record->length;
      if (morvex::isDotName(record->name) || strlen(record->name) > NAME_MAX) continue;
      struct stat seen;
      KeptTree tree = {};
      TreeVerdict verdict = judgeCachedTree(place, record->name, &seen, &tree.lastUse);
      if (verdict != TreeVerdict::kCandidate && verdict != TreeVerdict::kRemnant) continue;
      tree.device = seen.st_dev;
      tree.inode = seen.st_ino;
      copyBounded(tree.name, record->name, sizeof tree.name);
      if (verdict == TreeVerdict::kRemnant) {
        // Not a build to keep; and one made just now may be a tree that a
        // run is still making under another name's template.
        evict(place, tree, now - kLeftDirectoryMinimumAge);
        continue;
      }
      if (held < room) {
        kept[held++] = tree;
        continue;
      }
      // Full: the oldest of the kept and this one goes.
      if (room > 0) {
        size_t oldest = 0;
        for (size_t i = 1; i < held; ++i) {
          if (newer(kept[oldest], kept[i])) oldest = i;
        }
        if (newer(tree, kept[oldest])) {
          KeptTree displaced = kept[oldest];
          kept[oldest] = tree;
          tree = displaced;
        }
      }
      evict(place, tree);
    }
  }
}

void evictOlderBuilds(const char* publishedPath, const char* product, const char* buildId,
                      uint32_t keep) {
  if (keep == 0 || product == nullptr || product[0] == '\0') return;
  morvex::PathParts parts = morvex::splitPath(publishedPath, strlen(publishedPath));
  if (parts.parentLength == 0 || parts.nameLength == 0) return;
  char parentPath[morvex::kPathBufferSize];
  char publishedName[morvex::kPathBufferSize];
  if (parts.nameLength >= sizeof publishedName ||
      !morvex::copyParentPath(publishedPath, parts, parentPath, sizeof parentPath)) {
    return;
  }
  memcpy(publishedName, publishedPath + parts.nameStart, parts.nameLength);
  publishedName[parts.nameLength] = '\0';
  char resolved[PATH_MAX];
  if (realpath(parentPath, resolved) == nullptr) return;
  int parent = open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  struct stat status;
  if (fstat(parent, &status) == 0) {
    EvictionPlace place = {};
    place.parent = parent;
    place.device = status.st_dev;
    place.parentPath = resolved;
    place.ownName = publishedName;
    place.product = product;
    place.buildId = buildId;
    place.euid = geteuid();
    place.self = getpid();
    evictPlace(place, keep);
  }
  close(parent);
}
