// The cached trees of this user below the cache parents, and their removal
// by the rules a launch's eviction keeps: a tree is taken for one only by
// what it is, a real directory of the effective user, mode 0700, on its
// parent's file system, holding a completion record of the format with a
// product and a last use, and carrying the mark a launcher puts on the
// directory it makes (pack/cache/run_mark.h); and it goes only when it is
// free, its exclusive
// lock had without waiting and no live process in it. Nothing here follows
// a link or crosses into another file system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pack/cache/record_heading.h"
#include "pack/cache/tree_use.h"

namespace morvex::pack {

struct CachedTree {
  std::string path;    // the parent's path as given, and the names below it
  std::string parent;  // the directory it sits in, links resolved
  std::string name;    // its name there
  struct stat seen {};
  // None: its record is of the older format, or damaged.
  std::optional<RecordHeading> heading;
  // Why a launch would never evict it, empty when it would: no readable
  // record, another mode than 0700, or no launcher's mark.
  std::string unlike;
  uint64_t bytes = 0;  // on disk, each inode once
};

// How deep below a cache parent trees are looked for: a template such as
// {CACHE_DIR}/{COMPANY}/{PRODUCT}/{VERSION} puts them three levels down.
inline constexpr int kCacheSearchDepth = 4;

// The trees below each of `parents` (missing ones are skipped; the same
// directory given twice is read once), in the order found, each parent's
// entries by name. Directories of other users, links and other file
// systems are not entered, nor a tree.
std::vector<CachedTree> findCachedTrees(const std::vector<std::string>& parents, uid_t euid);

// What `unlike` says of a tree without a launcher's mark, and what clean
// says of one that lost it.
inline constexpr const char kUnmarkedReason[] =
    "it doesn't carry the mark a launch puts on the directory it makes";

enum class TreeClaim { kRemoved, kGone, kUnmarked, kLocked, kInUse, kFailed };

struct ClaimResult {
  TreeClaim claim;
  pid_t user = 0;  // kInUse: the process found in it, 0 if unknown
  std::string reason = {};  // kFailed: what stopped the removal
};

// Removes `tree` if it is still the directory found, still marked and
// free, the record first (a tree half removed never reads as complete),
// then what it holds, then its name. A mount inside it stays, and so the
// tree: kFailed.
ClaimResult removeIdleTree(const CachedTree& tree, uid_t euid, pid_t self);

}  // namespace morvex::pack
