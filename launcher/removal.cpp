// The removal works below directory descriptors only. It keeps two open at
// most (the level it lists and the one it steps to) whatever the depth: it
// goes down through openat(O_NOFOLLOW | O_DIRECTORY) and back up through
// "..", which must lead to the very directory it came from (device and
// inode, recorded on the way down), or it stops. Names come from getdents64
// into one fixed buffer, so the removal allocates nothing and an
// address-space limit can't stop it. A level is listed afresh each time the
// removal comes back to it, since what it removed is gone from it by then.

#include "launcher/removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/directory_records.h"
#include "launcher/identity.h"
#include "launcher/launch_state.h"
#include "launcher/run_tree.h"
#include "paths/path_parts.h"

namespace {

// Entries of one level that could not be removed (a mount point, an
// immutable file or directory). They are skipped when the level is listed
// again; a level with more of them than this is left as it is from there
// on, since it can't be removed anyway, and the removal goes on above it.
constexpr int kMaxStayedPerLevel = 8;

// Every level's name takes at least two bytes of a 4095-byte path: a tree
// the unpacking can make is never deeper.
constexpr int kMaxDepth = morvex::kPathBufferSize / 2;

struct Level {
  dev_t device;
  ino_t inode;
  // The inode its parent's listing gave for it (a mount point's differs
  // from what fstat says), and where its name starts in Walk::names.
  ino_t listedInode;
  size_t nameStart;
  int stayedCount;
  ino_t stayed[kMaxStayedPerLevel];
  // More stayed than it can remember: it is left as it is from then on.
  bool abandoned;
};

struct Walk {
  MountIdentity mount;  // the top's
  uid_t owner;          // whose directories may be made writable
  RemovalReport report;
  Level levels[kMaxDepth + 1];
  // The names from the top down to the current level, '/' between them.
  char names[morvex::kPathBufferSize];
  size_t namesLength;
  alignas(8) char records[32 * 1024];
};

Walk walk;

enum class Step { kEmpty, kDescend, kFailed };

// Counts what stayed, and keeps the first one's path below the top.
void noteStayed(const char* name, bool mountPoint) {
  if (walk.report.stayed == 0) {
    size_t at = 0;
    if (walk.namesLength > 0) {
      memcpy(walk.report.first, walk.names, walk.namesLength);
      at = walk.namesLength;
      walk.report.first[at++] = '/';
    }
    size_t length = strlen(name);
    if (at + length >= sizeof walk.report.first) length = sizeof walk.report.first - 1 - at;
    memcpy(walk.report.first + at, name, length);
    walk.report.first[at + length] = '\0';
  }
  ++walk.report.stayed;
  if (mountPoint) ++walk.report.mountPoints;
}

// Records that the entry `inode` of `level` stays; false when the level has
// no room left to remember it, and is to be left as it is.
bool stayAt(Level* level, ino_t inode) {
  if (level->stayedCount == kMaxStayedPerLevel) {
    level->abandoned = true;
    return false;
  }
  level->stayed[level->stayedCount++] = inode;
  return true;
}

bool hasStayed(const Level& level, ino_t inode) {
  for (int i = 0; i < level.stayedCount; ++i) {
    if (level.stayed[i] == inode) return true;
  }
  return false;
}

// A directory of the walk's owner that refuses a change to its entries, or
// to be entered, is given its owner's full rights: the run made it, and the
// application may have taken them away.
bool makeOwnDirectoryWritable(int descriptor) {
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != walk.owner ||
      (status.st_mode & 0700) == 0700) {
    return false;
  }
  return fchmod(descriptor, (status.st_mode & 07777) | 0700) == 0;
}

bool makeOwnEntryWritable(int parent, const char* name) {
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != walk.owner || (status.st_mode & 0700) == 0700) {
    return false;
  }
  return fchmodat(parent, name, (status.st_mode & 07777) | 0700, 0) == 0;
}

bool refusedForRights(int error) { return error == EACCES || error == EPERM; }

// Lists the level open at `descriptor` from its start, removing every entry
// that is not a directory, and stops at the first subdirectory that has not
// stayed: its name goes to `child`, its listed inode to `childInode`.
Step clearLevel(int descriptor, Level* level, char* child, ino_t* childInode, bool (*stop)()) {
  if (level->abandoned) return Step::kEmpty;
  if (lseek(descriptor, 0, SEEK_SET) < 0) return Step::kFailed;
  for (;;) {
    if (stop != nullptr && stop()) return Step::kFailed;
    ssize_t got = readDirectoryRecords(descriptor, walk.records, sizeof walk.records);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Step::kFailed;
    if (got == 0) return Step::kEmpty;
    for (ssize_t at = 0; at < got;) {
      const DirectoryRecord* record = directoryRecordAt(walk.records, at);
      at += record->length;
      const char* name = record->name;
      if (morvex::isDotName(name)) continue;
      bool directory = record->type == DT_DIR;
      if (record->type == DT_UNKNOWN) {
        struct stat status;
        if (fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          if (hasStayed(*level, record->inode)) continue;
          noteStayed(name, false);
          if (!stayAt(level, record->inode)) return Step::kEmpty;
          continue;
        }
        directory = S_ISDIR(status.st_mode);
      }
      if (hasStayed(*level, record->inode)) continue;
      if (directory) {
        memcpy(child, name, strlen(name) + 1);
        *childInode = record->inode;
        return Step::kDescend;
      }
      if (unlinkat(descriptor, name, 0) == 0 || errno == ENOENT) continue;
      if (refusedForRights(errno) && makeOwnDirectoryWritable(descriptor) &&
          (unlinkat(descriptor, name, 0) == 0 || errno == ENOENT)) {
        continue;
      }
      noteStayed(name, false);
      if (!stayAt(level, record->inode)) return Step::kEmpty;
    }
  }
}

// Adds `name` below the current level's names; false when it doesn't fit.
bool pushName(const char* name, size_t* start) {
  size_t length = strlen(name);
  size_t at = walk.namesLength == 0 ? 0 : walk.namesLength + 1;
  if (at + length >= sizeof walk.names) return false;
  if (at > 0) walk.names[walk.namesLength] = '/';
  memcpy(walk.names + at, name, length + 1);
  walk.namesLength = at + length;
  *start = at;
  return true;
}

void popName(size_t start) {
  walk.namesLength = start == 0 ? 0 : start - 1;
  walk.names[walk.namesLength] = '\0';
}

// The directory one level up from `descriptor`, which must be the one the
// walk came down from; -1 otherwise.
int openParent(int descriptor, int top, int depth) {
  if (depth == 1) return top;
  int parent = openat(descriptor, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return -1;
  struct stat status;
  const Level& expected = walk.levels[depth - 1];
  if (fstat(parent, &status) != 0 || !sameIdentity(status, expected.device, expected.inode)) {
    close(parent);
    return -1;
  }
  return parent;
}

// Removes the emptied directory `name` below `parent` if it is still the one
// with this identity; gives false when something else stands there.
bool removeEmptiedEntry(int parent, const char* name, dev_t device, ino_t inode, bool* stayed) {
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone already, or it can't be looked at and stays.
    *stayed = errno != ENOENT;
    return true;
  }
  if (!sameIdentity(status, device, inode)) return false;
  *stayed = unlinkat(parent, name, AT_REMOVEDIR) != 0;
  if (*stayed && refusedForRights(errno) && makeOwnDirectoryWritable(parent)) {
    *stayed = unlinkat(parent, name, AT_REMOVEDIR) != 0;
  }
  return true;
}

void closeLevel(int descriptor, int top) {
  if (descriptor != top) close(descriptor);
}

}  // namespace

int removeTreeBelow(int top, bool (*stop)()) {
  walk.report = RemovalReport{};
  struct stat status;
  if (fstat(top, &status) != 0 || !S_ISDIR(status.st_mode)) return -1;
  walk.mount = mountIdentityOf(top, status);
  walk.owner = geteuid();
  walk.levels[0] = Level{status.st_dev, status.st_ino, 0, 0, 0, {}, false};
  walk.namesLength = 0;
  walk.names[0] = '\0';
  int depth = 0;
  int descriptor = top;
  for (;;) {
    char child[morvex::kNameBufferSize];
    ino_t childInode = 0;
    Step step = clearLevel(descriptor, &walk.levels[depth], child, &childInode, stop);
    if (step == Step::kFailed) {
      closeLevel(descriptor, top);
      return -1;
    }
    if (step == Step::kDescend) {
      Level& here = walk.levels[depth];
      size_t nameStart = 0;
      bool named = depth < kMaxDepth && pushName(child, &nameStart);
      int below =
          named ? openat(descriptor, child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      if (below < 0 && named && refusedForRights(errno) &&
          makeOwnEntryWritable(descriptor, child)) {
        below = openat(descriptor, child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      int error = below < 0 ? errno : 0;
      bool opened = below >= 0 && fstat(below, &status) == 0;
      // Another mount below (another file system, or a bind mount of this
      // one): nothing in it is the run's. It stays, with what is under it.
      bool otherMount = opened && !onSameMount(walk.mount, below, status);
      if (!opened || otherMount) {
        if (below >= 0) close(below);
        if (named) popName(nameStart);
        bool gone = below < 0 && error == ENOENT;
        if (!gone) noteStayed(child, otherMount);
        if (!gone) stayAt(&here, childInode);
        continue;
      }
      closeLevel(descriptor, top);
      descriptor = below;
      ++depth;
      walk.levels[depth] = Level{status.st_dev, status.st_ino, childInode, nameStart, 0, {}, false};
      continue;
    }
    // This level holds nothing but what stayed: back up, and remove it there.
    if (depth == 0) return 0;
    int parent = openParent(descriptor, top, depth);
    closeLevel(descriptor, top);
    if (parent < 0) return -1;
    Level& done = walk.levels[depth];
    bool stayed = false;
    bool removed =
        removeEmptiedEntry(parent, walk.names + done.nameStart, done.device, done.inode, &stayed);
    bool contentsStayed = done.stayedCount > 0 || done.abandoned;
    char name[morvex::kNameBufferSize];
    copyBounded(name, walk.names + done.nameStart, sizeof name);
    popName(done.nameStart);
    --depth;
    descriptor = parent;
    Level& up = walk.levels[depth];
    if (!removed) {
      closeLevel(descriptor, top);
      return -1;
    }
    // An emptied directory that stays counts itself; one that holds what
    // stayed was counted by that.
    if (stayed && !contentsStayed) noteStayed(name, false);
    if (stayed) stayAt(&up, done.listedInode);
  }
}

namespace {

// Removes the entry at `path` while it is the directory with this identity.
// The parent is reached by its path: it is one of the directories above the
// run directory that only root or this user can change.
void removeTopIfSame(const char* path, dev_t device, ino_t inode) {
  char parent[morvex::kPathBufferSize];
  char name[morvex::kPathBufferSize];
  size_t length = strlen(path);
  morvex::PathParts parts = morvex::splitPath(path, length);
  if (parts.nameLength == 0 || length >= sizeof name) return;
  memcpy(name, path + parts.nameStart, parts.nameLength);
  name[parts.nameLength] = '\0';
  if (morvex::isDotName(name) || !morvex::copyParentPath(path, parts, parent, sizeof parent)) {
    return;
  }
  int parentDescriptor = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentDescriptor < 0) return;
  bool stayed = false;
  removeEmptiedEntry(parentDescriptor, name, device, inode, &stayed);
  close(parentDescriptor);
}

}  // namespace

int removeDirectoryTree(const char* path) {
  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return -1;
  struct stat status;
  int result = fstat(descriptor, &status) == 0 ? removeTreeBelow(descriptor) : -1;
  if (result == 0) removeTopIfSame(path, status.st_dev, status.st_ino);
  close(descriptor);
  return result;
}

const RemovalReport& lastRemovalReport() { return walk.report; }

void removeHeldDirectory(int parent, const char* name, int held, bool (*stop)()) {
  struct stat status;
  if (fstat(held, &status) != 0) return;
  if (removeTreeBelow(held, stop) != 0 || walk.report.stayed > 0) return;
  struct stat now;
  if (fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameIdentity(now, status)) {
    unlinkat(parent, name, AT_REMOVEDIR);
  }
}

void removeRunDirectory() {
  if (launchState.isChild) return;
  RunTree& run = launchState.run;
  if (!run.created) return;
  // What the unpacking keeps open is let go first: a run that failed for
  // lack of descriptors has none to spare for the removal otherwise.
  closeEntryParents();
  int result = removeTreeBelow(run.descriptor);
  // The same for the removal of its entry, which opens the parent.
  close(run.descriptor);
  run.descriptor = -1;
  run.created = 0;
  const RemovalReport& report = walk.report;
  if (result != 0) {
    writeLine(STDERR_FILENO, "Warning, run directory '%s' stays: the removal couldn't go on.",
              run.path);
    return;
  }
  if (report.stayed == 0) {
    removeTopIfSame(run.path, run.device, run.inode);
    removeMadeAncestors(run);
    return;
  }
  if (report.mountPoints > 0) {
    writeLine(STDERR_FILENO,
              "Warning, run directory '%s' stays, with what couldn't be removed in it: %u in all, "
              "of them %u mount points left with what is under them, the first '%s'.",
              run.path, report.stayed, report.mountPoints, report.first);
  } else {
    writeLine(STDERR_FILENO,
              "Warning, run directory '%s' stays, with what couldn't be removed in it: %u in all, "
              "the first '%s'.",
              run.path, report.stayed, report.first);
  }
}
