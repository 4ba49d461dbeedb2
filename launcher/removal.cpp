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

#include "launcher/directory_records.h"
#include "launcher/launch_state.h"
#include "launcher/run_tree.h"

namespace {

// Subdirectories of one level that were emptied but could not be removed
// themselves (a mount point, an immutable empty directory). They are skipped
// when the level is listed again; a level with more of them than this gives
// up, since it can't be removed anyway.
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
};

struct Walk {
  Level levels[kMaxDepth + 1];
  // The names from the top down to the current level, '/' between them.
  char names[morvex::kPathBufferSize];
  size_t namesLength;
  alignas(8) char records[32 * 1024];
};

Walk walk;

bool sameIdentity(const struct stat& status, dev_t device, ino_t inode) {
  return status.st_dev == device && status.st_ino == inode;
}

enum class Step { kEmpty, kDescend, kFailed };

// Lists the level open at `descriptor` from its start, removing every entry
// that is not a directory, and stops at the first subdirectory that has not
// stayed: its name goes to `child`, its listed inode to `childInode`.
Step clearLevel(int descriptor, const Level& level, char* child, ino_t* childInode,
                bool (*stop)()) {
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
      if (isDotName(name)) continue;
      bool directory = record->type == DT_DIR;
      if (record->type == DT_UNKNOWN) {
        struct stat status;
        if (fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return Step::kFailed;
        }
        directory = S_ISDIR(status.st_mode);
      }
      if (directory) {
        bool stayed = false;
        for (int i = 0; i < level.stayedCount; ++i)
          stayed = stayed || level.stayed[i] == record->inode;
        if (stayed) continue;
        memcpy(child, name, strlen(name) + 1);
        *childInode = record->inode;
        return Step::kDescend;
      }
      if (unlinkat(descriptor, name, 0) != 0 && errno != ENOENT) return Step::kFailed;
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
    *stayed = false;
    return errno == ENOENT;
  }
  if (!sameIdentity(status, device, inode)) return false;
  *stayed = unlinkat(parent, name, AT_REMOVEDIR) != 0;
  return true;
}

void closeLevel(int descriptor, int top) {
  if (descriptor != top) close(descriptor);
}

}  // namespace

int removeTreeBelow(int top, bool (*stop)()) {
  struct stat status;
  if (fstat(top, &status) != 0 || !S_ISDIR(status.st_mode)) return -1;
  walk.levels[0] = Level{status.st_dev, status.st_ino, 0, 0, 0, {}};
  walk.namesLength = 0;
  walk.names[0] = '\0';
  int depth = 0;
  int descriptor = top;
  for (;;) {
    char child[morvex::kNameBufferSize];
    ino_t childInode = 0;
    Step step = clearLevel(descriptor, walk.levels[depth], child, &childInode, stop);
    if (step == Step::kFailed) {
      closeLevel(descriptor, top);
      return -1;
    }
    if (step == Step::kDescend) {
      size_t nameStart = 0;
      int below = depth < kMaxDepth && pushName(child, &nameStart)
                      ? openat(descriptor, child, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                      : -1;
      if (below < 0 || fstat(below, &status) != 0) {
        if (below >= 0) close(below);
        closeLevel(descriptor, top);
        return -1;
      }
      // Another file system mounted below: nothing in it is the run's. It
      // stays, as a directory that can't be removed does.
      if (status.st_dev != walk.levels[0].device) {
        close(below);
        popName(nameStart);
        Level& here = walk.levels[depth];
        if (here.stayedCount == kMaxStayedPerLevel) {
          closeLevel(descriptor, top);
          return -1;
        }
        here.stayed[here.stayedCount++] = childInode;
        continue;
      }
      closeLevel(descriptor, top);
      descriptor = below;
      ++depth;
      walk.levels[depth] = Level{status.st_dev, status.st_ino, childInode, nameStart, 0, {}};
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
    popName(done.nameStart);
    --depth;
    descriptor = parent;
    Level& up = walk.levels[depth];
    if (!removed || (stayed && up.stayedCount == kMaxStayedPerLevel)) {
      closeLevel(descriptor, top);
      return -1;
    }
    if (stayed) up.stayed[up.stayedCount++] = done.listedInode;
  }
}

namespace {

// Removes the entry at `path` while it is the directory with this identity.
// The parent is reached by its path: it is one of the directories above the
// run directory that only root or this user can change.
void removeTopIfSame(const char* path, dev_t device, ino_t inode) {
  char parent[morvex::kPathBufferSize];
  size_t length = strlen(path);
  if (length == 0 || length >= sizeof parent) return;
  memcpy(parent, path, length + 1);
  while (length > 1 && parent[length - 1] == '/') parent[--length] = '\0';
  char* slash = strrchr(parent, '/');
  const char* name = parent;
  int parentDescriptor;
  if (slash == nullptr) {
    parentDescriptor = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    *slash = '\0';
    name = slash + 1;
    parentDescriptor = open(slash == parent ? "/" : parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (parentDescriptor < 0) return;
  bool stayed = false;
  if (name[0] != '\0' && !isDotName(name)) {
    removeEmptiedEntry(parentDescriptor, name, device, inode, &stayed);
  }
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

void removeHeldDirectory(int parent, const char* name, int held, bool (*stop)()) {
  struct stat status;
  if (fstat(held, &status) != 0) return;
  if (removeTreeBelow(held, stop) != 0) return;
  struct stat now;
  if (fstatat(parent, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == status.st_dev &&
      now.st_ino == status.st_ino) {
    unlinkat(parent, name, AT_REMOVEDIR);
  }
}

void removeRunDirectory() {
  if (launchState.isChild) return;
  RunTree& run = launchState.run;
  if (!run.created) return;
  if (removeTreeBelow(run.descriptor) != 0) return;
  removeTopIfSame(run.path, run.device, run.inode);
  removeMadeAncestors(run);
}
