/*
 * Finds this user's cached trees and removes idle ones, working through directory descriptors
 * rather than paths. Each entry is first looked at with fstatat and then opened by openSame, which
 * checks that the opened directory has the same device and inode. This way a name swapped between
 * the look and the open is never entered. findCachedTrees uses Finder to collect each tree with
 * its heading, its eviction reason and its size. removeIdleTree checks the tree again on the
 * directory it opens, locks it, and then has removeBelow empty it before removing its name.
 */
#include "pack/cache/cached_trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "pack/cache/run_mark.h"
#include "payload/layout.h"

namespace morvex::pack {

namespace {

// Names can be replaced at any moment, so identity is judged by device and inode alone.
bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An open directory's names but "." and "..", sorted; empty when it can't
// be read. The descriptor stays the caller's.
std::vector<std::string> namesIn(int directory) {
  std::vector<std::string> names;
  // closedir closes the descriptor that fdopendir took, so a duplicate is handed over and the
  // caller's descriptor stays open.
  const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// A first run's private sibling, ".<name>.unpack-<random>-<round>": the
// sweep's to judge, never a tree of its own.
bool looksLikeUnpackSibling(const std::string& name) {
  // For example ".app.unpack-x1-2" matches, and "app" or ".app" do not.
  return name.starts_with('.') && name.find(".unpack-") != std::string::npos;
}

// Opens `name` in `parent` as the directory `seen` names, or -1.
int openSame(int parent, const std::string& name, const struct stat& seen) {
  // O_NOFOLLOW makes a link put under the name fail to open. The fstat comparison catches a
  // different directory swapped in since `seen` was taken.
  const int directory =
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return -1;
  struct stat opened {};
  if (::fstat(directory, &opened) != 0 || !sameIdentity(opened, seen)) {
    ::close(directory);
    return -1;
  }
  return directory;
}

std::optional<RecordHeading> readHeading(int tree) {
  // O_NONBLOCK keeps the open of a FIFO planted under the record's name from blocking. Only a
  // regular file is read, and only its first kRecordHeadingCapacity bytes. A short or failed read
  // leaves fewer bytes, and parseRecordHeading decides what they are worth.
  const int record = ::openat(tree, kCacheRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (record < 0) return std::nullopt;
  struct stat status {};
  std::string text(kRecordHeadingCapacity, '\0');
  size_t held = 0;
  if (::fstat(record, &status) == 0 && S_ISREG(status.st_mode)) {
    while (held < text.size()) {
      const ssize_t got = ::read(record, text.data() + held, text.size() - held);
      if (got <= 0) break;
      held += static_cast<size_t>(got);
    }
  }
  ::close(record);
  text.resize(held);
  return parseRecordHeading(text);
}

// The blocks below the open directory, each inode once, without following a
// link or entering another file system.
uint64_t bytesBelow(int directory, dev_t device, std::set<std::pair<dev_t, ino_t>>& counted,
                    int depth = 0) {
  uint64_t bytes = 0;
  // Deeper than any tree a payload makes (a name holds at most 1023 bytes).
  if (depth > 512) return bytes;
  for (const std::string& name : namesIn(directory)) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (status.st_dev != device) continue;
    // The set is shared across the whole tree, so an inode with several hard links is counted
    // once. st_blocks is in 512-byte units, so 8 blocks add 4096 bytes.
    if (counted.insert({status.st_dev, status.st_ino}).second) {
      bytes += static_cast<uint64_t>(status.st_blocks) * 512;
    }
    if (!S_ISDIR(status.st_mode)) continue;
    const int below = openSame(directory, name, status);
    if (below < 0) continue;
    bytes += bytesBelow(below, device, counted, depth + 1);
    ::close(below);
  }
  return bytes;
}

// Walks a parent's directories depth first and appends every tree it meets to the caller's vector,
// in name order within each directory.
class Finder {
 public:
  Finder(uid_t euid, std::vector<CachedTree>& found) : euid_(euid), found_(found) {}

  void search(int directory, const std::string& path, const std::string& resolved, dev_t device,
              int depth) {
    for (const std::string& name : namesIn(directory)) {
      if (looksLikeUnpackSibling(name)) continue;
      struct stat status {};
      if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Only directories owned by the effective user, and only on the parent's file system, are
      // entered or taken as trees.
      if (!S_ISDIR(status.st_mode) || status.st_uid != euid_ || status.st_dev != device) continue;
      const int below = openSame(directory, name, status);
      if (below < 0) continue;
      const std::string belowPath = path + "/" + name;
      // The resolved path is built next to the given one. At "/" this avoids a "//" prefix.
      const std::string belowResolved = resolved == "/" ? "/" + name : resolved + "/" + name;
      struct stat record {};
      // A directory with a regular record file is a tree and is not searched further. Any other
      // directory is searched while depth + 1 < kCacheSearchDepth, so trees are found down to four
      // levels below the parent.
      if (::fstatat(below, kCacheRecordName, &record, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(record.st_mode)) {
        found_.push_back(treeAt(below, belowPath, resolved, name, status));
      } else if (depth + 1 < kCacheSearchDepth) {
        search(below, belowPath, belowResolved, device, depth + 1);
      }
      ::close(below);
    }
  }

 private:
  CachedTree treeAt(int tree, const std::string& path, const std::string& parent,
                    const std::string& name, const struct stat& status) {
    CachedTree found;
    found.path = path;
    found.parent = parent;
    found.name = name;
    found.seen = status;
    found.heading = readHeading(tree);
    // Only the first reason is kept, checked in this order: record, then mode, then mark.
    if (!found.heading) {
      found.unlike = "its record is of an older format or damaged";
    } else if ((status.st_mode & 07777) != 0700) {
      char mode[8];
      // For example, mode 0755 gives "its mode is 0755, not the 0700 a launch makes".
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      found.unlike = std::string("its mode is ") + mode + ", not the 0700 a launch makes";
    } else if (!carriesRunMark(tree, status.st_ino)) {
      found.unlike = kUnmarkedReason;
    }
    std::set<std::pair<dev_t, ino_t>> counted;
    // The tree's own blocks are added to everything below it. Each tree gets a fresh set, so trees
    // are sized independently.
    found.bytes = static_cast<uint64_t>(status.st_blocks) * 512 +
                  bytesBelow(tree, status.st_dev, counted);
    return found;
  }

  uid_t euid_;
  std::vector<CachedTree>& found_;
};

// Removes what the open directory holds, the record first at the top. An
// entry on another file system stays. Gives the first failure, if any.
std::string removeBelow(int directory, dev_t device, bool top, int depth = 0) {
  // Every entry is still attempted after a failure, but only the first failure is reported.
  std::string failure;
  if (depth > 512) return "too deep";
  std::vector<std::string> names = namesIn(directory);
  if (top) {
    auto record = std::find(names.begin(), names.end(), kCacheRecordName);
    // Rotation moves only the record to the front, and the other names keep their sorted order.
    if (record != names.end()) std::rotate(names.begin(), record, record + 1);
  }
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      // ENOENT means the entry is already gone, which is not a failure.
      if (errno != ENOENT && failure.empty()) failure = name + ": " + std::strerror(errno);
      continue;
    }
    if (status.st_dev != device) {
      if (failure.empty()) failure = name + " is on another file system (a mount)";
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      const int below = openSame(directory, name, status);
      if (below < 0) {
        if (failure.empty()) failure = name + ": " + std::strerror(errno);
        continue;
      }
      // A failure below is prefixed with this name, giving a path such as "sub/file: Permission
      // denied".
      std::string inner = removeBelow(below, device, false, depth + 1);
      ::close(below);
      if (!inner.empty()) {
        if (failure.empty()) failure = name + "/" + inner;
        continue;
      }
      // The name is checked again before rmdir, so a directory swapped in under it is left alone.
      // A name that has gone or changed is not a failure.
      struct stat again {};
      if (::fstatat(directory, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
          sameIdentity(again, status) && ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0 &&
          failure.empty()) {
        failure = name + ": " + std::strerror(errno);
      }
    } else if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT && failure.empty()) {
      failure = name + ": " + std::strerror(errno);
    }
  }
  return failure;
}

}  // namespace

std::vector<CachedTree> findCachedTrees(const std::vector<std::string>& parents, uid_t euid) {
  std::vector<CachedTree> found;
  // Parents are keyed by device and inode, so a parent reached twice, by repetition or through a
  // link, is searched once.
  std::set<std::pair<dev_t, ino_t>> searched;
  Finder finder(euid, found);
  for (const std::string& given : parents) {
    // The parent itself may be reached through a link, as a cache
    // directory often is; nothing below it is.
    const int parent = ::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) continue;
    struct stat status {};
    std::error_code error;
    // A parent whose canonical path can't be found is skipped, because the trees' parent paths are
    // built from it.
    const std::filesystem::path resolved = std::filesystem::canonical(given, error);
    if (::fstat(parent, &status) == 0 && !error &&
        searched.insert({status.st_dev, status.st_ino}).second) {
      std::string path = given;
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      finder.search(parent, path, resolved.string(), status.st_dev, 0);
    }
    ::close(parent);
  }
  return found;
}

// The checks run in this order: still the same directory, still marked, lock had without waiting,
// no live process in it. Each early return closes both descriptors.
ClaimResult removeIdleTree(const CachedTree& tree, uid_t euid, pid_t self) {
  const int parent = ::open(tree.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return {TreeClaim::kGone};
  struct stat now {};
  if (::fstatat(parent, tree.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameIdentity(now, tree.seen)) {
    ::close(parent);
    return {TreeClaim::kGone};
  }
  const int held = openSame(parent, tree.name, tree.seen);
  if (held < 0) {
    ::close(parent);
    return {TreeClaim::kGone};
  }
  // The mark is read again on the directory that is to go, as the
  // launcher's eviction reads it on the one it claims.
  if (!carriesRunMark(held, tree.seen.st_ino)) {
    ::close(held);
    ::close(parent);
    return {TreeClaim::kUnmarked};
  }
  // A run that reuses the tree holds a shared lock on it until it execs;
  // from then on /proc shows the application in it.
  if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
    ::close(held);
    ::close(parent);
    return {TreeClaim::kLocked};
  }
  const std::string path = tree.parent == "/" ? "/" + tree.name : tree.parent + "/" + tree.name;
  if (const TreeUse use = directoryUse(path, euid, self); use.inUse) {
    ::close(held);
    ::close(parent);
    return {TreeClaim::kInUse, use.pid};
  }
  ClaimResult result{TreeClaim::kRemoved};
  if (std::string failure = removeBelow(held, tree.seen.st_dev, true); !failure.empty()) {
    result = {TreeClaim::kFailed, 0, failure};
  } else if (::fstatat(parent, tree.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
             sameIdentity(now, tree.seen) &&
             ::unlinkat(parent, tree.name.c_str(), AT_REMOVEDIR) != 0) {
    result = {TreeClaim::kFailed, 0, std::strerror(errno)};
  }
  ::close(held);
  ::close(parent);
  return result;
}

}  // namespace morvex::pack
