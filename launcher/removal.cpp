// The removal keeps a directory open only while it reads the directory's
// names: it closes the listing before it goes down into a subdirectory and
// lists the directory afresh once back. So a tree of any depth costs one
// descriptor, and a descriptor limit of a few is enough. Paths are built in
// one fixed buffer; the unpacking never composes more than 4095 bytes, so
// every tree the payload can make fits it.

#include "launcher/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/launch_state.h"

namespace {

enum class Removed { kGone, kStayed, kFailed };

// Subdirectories of one level that were emptied but could not be removed
// themselves (a mount point, an immutable empty directory). They are skipped
// when the level is listed again; a level with more of them than this gives
// up, since it can't be removed anyway.
constexpr int kMaxStayedPerLevel = 8;

// A link at `path` itself, also at the top, is never followed.
DIR* openDirectoryNoFollow(const char* path) {
  int descriptor = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return nullptr;
  DIR* directory = fdopendir(descriptor);
  if (directory == nullptr) close(descriptor);
  return directory;
}

struct dirent* nextEntry(DIR* directory) {
  for (;;) {
    struct dirent* entry = readdir(directory);
    if (entry == nullptr) return nullptr;
    const char* name = entry->d_name;
    bool dotOrDotDot = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
    if (!dotOrDotDot) return entry;
  }
}

bool isDirectory(const char* path, bool* directory) {
  struct stat status;
  if (lstat(path, &status) != 0) return false;
  *directory = S_ISDIR(status.st_mode);
  return true;
}

// `path` holds `length` bytes of a directory's path in a buffer of
// kPathBufferSize; entries are appended in place and cut off again.
Removed removeTreeIn(char* path, size_t length) {
  ino_t stayed[kMaxStayedPerLevel];
  int stayedCount = 0;
  for (;;) {
    DIR* directory = openDirectoryNoFollow(path);
    if (directory == nullptr) return Removed::kFailed;
    bool wentDown = false;
    while (struct dirent* entry = nextEntry(directory)) {
      bool skip = false;
      for (int i = 0; i < stayedCount; ++i) skip = skip || stayed[i] == entry->d_ino;
      if (skip) continue;
      size_t nameLength = strlen(entry->d_name);
      if (length + 1 + nameLength >= morvex::kPathBufferSize) {
        closedir(directory);
        return Removed::kFailed;
      }
      path[length] = '/';
      memcpy(path + length + 1, entry->d_name, nameLength + 1);
      bool subdirectory = false;
      if (!isDirectory(path, &subdirectory) || (!subdirectory && unlink(path) != 0)) {
        path[length] = '\0';
        closedir(directory);
        return Removed::kFailed;
      }
      if (!subdirectory) {
        path[length] = '\0';
        continue;
      }
      ino_t inode = entry->d_ino;
      closedir(directory);
      Removed below = removeTreeIn(path, length + 1 + nameLength);
      path[length] = '\0';
      if (below == Removed::kFailed) return Removed::kFailed;
      if (below == Removed::kStayed) {
        if (stayedCount == kMaxStayedPerLevel) return Removed::kFailed;
        stayed[stayedCount++] = inode;
      }
      wentDown = true;
      break;
    }
    if (wentDown) continue;
    closedir(directory);
    return rmdir(path) == 0 ? Removed::kGone : Removed::kStayed;
  }
}

}  // namespace

int removeDirectoryTree(const char* path) {
  char buffer[morvex::kPathBufferSize];
  size_t length = strlen(path);
  if (length >= sizeof buffer) return -1;
  memcpy(buffer, path, length + 1);
  return removeTreeIn(buffer, length) == Removed::kFailed ? -1 : 0;
}

void removeRunDirectory() {
  if (launchState.isChild) return;
  if (!launchState.run.created) return;
  removeDirectoryTree(launchState.run.path);
}
