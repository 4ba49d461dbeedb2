// A cached run directory: a tree unpacked once to a path that every run
// names alike, then checked and reused by the runs after it.
//
// The first run unpacks into a private sibling of the final path, writes a
// completion record that names the build and lists every entry as it lands,
// and publishes the tree with one rename. A later run trusts the published
// tree only when it is a real directory of the effective user that nobody
// else can write, its record names this build, and every entry the record
// lists is present with its kind, size and executable bit; anything else is
// unpacked afresh and swapped in. The record is what a later run reads, not
// the payload, so a compressed payload is never decoded to be checked.
//
// The record, `.morvex-complete` at the top of the tree:
//
//   morvex-onefile cached run directory\n
//   build <the build id in hex>\n
//   payload <the payload's length>\n
//   then per entry, in payload order: 'f' (a file), 'x' (an executable
//   file) or 'l' (a link), a space, the size in decimal (a link's: its
//   target's length), a space, the name as stored, a NUL
//   end <the number of entries>\n
#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "payload/format.h"
#include "payload/layout.h"

// What names the payload in the completion record: the build id and the
// payload's length, so an older build of the same name never passes.
struct CacheIdentity {
  const char* buildId;
  unsigned long long payloadLength;
};

// The file at the top of a published tree that says it is complete.
using morvex::kCacheRecordName;
// The heading lines of the record fit this.
inline constexpr size_t kCacheRecordCapacity = 512;

enum class CacheProblemKind {
  kNone,
  kNoName,            // the path has no last component to publish under
  kTooLong,           // a path built from it would not fit a PathBuffer
  kForeignOwner,      // owned by someone else (root excepted for ancestors)
  kWritableByOthers,  // group or others may write (and it is not sticky)
  kLink,              // the cached directory itself is a symbolic link
  kNotDirectory,      // a file where a directory must be
  kSystem,            // a call failed; `error` and `operation` say which
};

struct CacheProblem {
  CacheProblemKind kind;
  int error;
  const char* operation;
  char path[morvex::kPathBufferSize];
};

// The one "Error, " line for a problem with the cached directory `cachePath`,
// formatted into `text`.
void describeCacheProblem(const CacheProblem& problem, const char* cachePath, char* text,
                          size_t capacity);

// True when a directory with this status may lie on the way to a cached
// directory: owned by root or `euid`, and writable by nobody else unless it
// is sticky.
bool trustedAncestor(const struct stat& status, uid_t euid);

// Makes sure every directory above `cachePath` exists (creating missing ones
// with mode 0700) and is a trusted ancestor, both as written and after
// symbolic links are resolved. On success `resolved` holds the cached
// directory's path below the resolved parent, which is what later steps use,
// so a link on the way can't be swapped between the check and the use.
// Nothing is created below a directory that fails the check.
bool prepareCacheParent(const char* cachePath, char* resolved, size_t capacity,
                        CacheProblem* problem);

enum class CacheVerdict {
  kMissing,  // nothing at the path
  kValid,    // ours, complete, and of this payload
  kDamaged,  // ours, but incomplete or of another payload
  kNotOurs,  // a link, not a directory, another owner, or writable by others
  kFailed,   // it couldn't be looked at; see the problem
};

// Looks at the published tree at `path` for this build: one read of the
// completion record, a buffer at a time, and one lstat per entry it lists.
// `seen` receives the directory's own status when there is one.
CacheVerdict inspectCachedDirectory(const char* path, const CacheIdentity& identity,
                                    struct stat* seen, CacheProblem* problem);

// Takes the place of unpacking in a cached run. On entry runDirectory holds
// the expanded template; on return it holds the published tree's path (which
// the clean-up never removes) and mainExecutablePath its main executable.
// While a first run unpacks, runDirectory names its private sibling, so a
// signal or failure then removes that alone. A directory that is not ours
// ends the run with one "Error, " line and exit code 2.
void enterCachedRunDirectory(const CacheIdentity& identity);

// The same for the payload bytes [begin, end), which are read in place.
void enterCachedRunDirectoryFrom(const CacheIdentity& identity, const unsigned char* begin,
                                 const unsigned char* end);
