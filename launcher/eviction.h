// The eviction of older builds' cached trees: when a run publishes a cached
// tree, the trees of other builds of the same product beside it go, all but
// the newest by last use, so that a cache of a product that is updated now
// and then holds a few builds and not every one it ever had.
//
// A tree is taken for one of those only by what it is, never by its name
// alone: a real directory of the effective user, mode 0700 as the cache
// makes it, on the parent's file system and mount, carrying a launcher's
// mark (launcher/run_mark.h), whose completion record (of the
// format with a product and a last use) names this product and another
// build. Before one goes it must also be free: an exclusive lock on it is
// had without waiting, and no live process runs from it, works in it or
// has anything in it open or mapped. A run that reuses a tree holds a
// shared lock on it, and the application it execs holds it on through a
// descriptor it inherits; /proc shows the application in it too.
#pragma once

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "launcher/in_use.h"

// What the eviction knows of the place it looks in.
struct EvictionPlace {
  int parent;              // the parent directory, open
  dev_t device;            // its file system
  const char* parentPath;  // its path with links resolved, as /proc shows paths
  const char* ownName;     // the tree this run published, never a candidate
  const char* product;     // this one file's product text
  const char* buildId;     // this build's id, as the record writes it
  uid_t euid;
  pid_t self;  // the evicting process, whose own descriptors don't count
};

enum class TreeVerdict {
  kCandidate,        // an older build's tree of this product
  kOwnTree,          // the tree this run published
  kUnpackSibling,    // a first run's private sibling: the sweep's to judge
  kGone,             // not there any more
  kNotADirectory,    // a link, a file, anything but a directory
  kNotOurs,          // owned by another user
  kOtherMode,        // not mode 0700
  kOtherFileSystem,  // on another file system than its parent
  kRemnant,          // marked, but without any record: what an eviction or
                     // a heal killed part way left, removed like a candidate
                     // but never kept
  kNoRecord,         // a record of the older format, or a malformed one
  kOtherProduct,     // its record names another product
  kSameBuild,        // its record names this very build (another path of it)
};

// Whether the entry `name` of the place is an older build's tree of this
// product. On kCandidate, `*seen` is its status and `*lastUse` its record's
// last-use field. Reads its record's heading, nothing more.
TreeVerdict judgeCachedTree(const EvictionPlace& place, const char* name, struct stat* seen,
                            uint64_t* lastUse);

// A candidate that is to go, opened again (O_NOFOLLOW | O_DIRECTORY) while
// it is still the directory `seen` names, and taken only when it is free.
// On kClaimed `*locked` is that descriptor; otherwise it is -1.
ClaimVerdict claimCachedTree(const EvictionPlace& place, const char* name, const struct stat& seen,
                             int* locked);

// Reads the parent once and removes every candidate but the newest
// `keep` - 1 by last use (the tree this run published is the one more
// kept), and every remnant whose mark is older than kLeftDirectoryMinimumAge,
// each only once claimed; one that can't be claimed stays and takes no
// place among the kept. `keep` 0 keeps every tree; more than
// kMaxCacheKeep counts as that many. Stops when a signal is pending.
void evictPlace(const EvictionPlace& place, uint32_t keep);

// After a run has published the tree at `publishedPath`: evictPlace in its
// parent, with the bounded removal, never crossing into another file
// system, silent about what it can't remove. Does nothing for `keep` 0, or
// for an empty product, which names no product in particular.
void evictOlderBuilds(const char* publishedPath, const char* product, const char* buildId,
                      uint32_t keep);
