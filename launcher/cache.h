// A cached run directory: a tree unpacked once to a path that every run
// names alike, then checked and reused by the runs after it.
//
// The first run unpacks into a private sibling of the final path, writes a
// completion record (launcher/completion_record.h) that names the build and
// lists every entry as it lands, and publishes the tree with one rename. A
// later run trusts the published tree only when it is a real directory of
// the effective user that nobody else can write, its record names this
// build, and every entry the record lists is present with its kind, size
// and executable bit; anything else is unpacked afresh and swapped in. The
// directories above the tree are checked first
// (launcher/trusted_ancestors.h).
#pragma once

#include <sys/stat.h>

#include "launcher/completion_record.h"
#include "launcher/trusted_ancestors.h"
#include "launcher/unpack.h"

enum class CacheVerdict {
  kMissing,  // nothing at the path
  kValid,    // ours, complete, and of this payload
  kDamaged,  // ours, but incomplete or of another payload
  kNotOurs,  // a link, not a directory, another owner, or writable by others
  kFailed,   // it couldn't be looked at; see the problem
};

// Looks at the published tree at `path` for this build: one read of the
// completion record, a buffer at a time, and one lstat per entry it lists.
// `seen` receives the directory's own status when there is one; for a valid
// tree `mainEntry` (kNameBufferSize bytes) holds its main executable's name
// and `lastUse`, when given, its record's last-use field.
CacheVerdict inspectCachedDirectory(const char* path, const CacheIdentity& identity,
                                    struct stat* seen, char* mainEntry, RunDirProblem* problem,
                                    uint64_t* lastUse = nullptr);

enum class CachedEntry {
  kReused,     // the published tree was complete: nothing was written, bar
               // its last use once a minute
  kPublished,  // this run unpacked and published the tree: a first run, a heal
  kPrivate,    // this run unpacked a tree for itself alone, beside a tree of
               // another build that a run still uses
};

// Takes the place of unpacking in a cached run. On entry launchState.run's
// path holds the expanded template; on return it holds the published tree's
// path (which the clean-up never removes) and its main executable. While a
// first run unpacks `payload`, the run tree names its private sibling, so a
// signal or failure then removes that alone. A directory that is not ours
// ends the run with one "Error, " line and exit code 2. With
// `carriesCLibrary`, the tree's interpreter fields (launcher/interpreter_fields.h)
// name the path the tree is used at, filled before it is published.
CachedEntry enterCachedRunDirectory(const CacheIdentity& identity, const PayloadBytes& payload,
                                    bool carriesCLibrary = false);

// The descriptor that holds the shared lock on the published tree this run
// uses; -1 when it holds none.
int publishedTreeLockDescriptor();
