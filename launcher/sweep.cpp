// A run whose launcher was killed can't remove its directory; the next run
// of the same template does, once nothing can still need it. Every check
// errs towards leaving a directory: a wrong removal loses someone's files,
// a wrong skip costs disk space until the next run.

#include "launcher/sweep.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/directory_records.h"
#include "launcher/in_use.h"
#include "launcher/launch_state.h"
#include "launcher/removal.h"
#include "launcher/sibling_name.h"
#include "launcher/signals.h"
#include "paths/path_parts.h"
#include "payload/format.h"

namespace {

alignas(8) char parentRecords[16 * 1024];

// Candidates that passed every check but /proc's, held locked, and asked
// about in one listing of /proc.
// The paths lie one after the other in one buffer, which a batch fills at
// most: one whole path always fits.
constexpr size_t kBatchSize = 64;
struct Batch {
  int locked[kBatchSize];
  size_t nameStart[kBatchSize];
  const char* paths[kBatchSize];
  bool inUse[kBatchSize];
  size_t count;
  char text[16 * morvex::kPathBufferSize];
  size_t textUsed;
};
Batch batch;

// When the launcher hands the sweep over, on the monotonic clock: set once
// the application's end is first seen.
struct timespec sweepDeadline;
bool deadlineSet;
// Set in the process that goes on with the sweep once the launcher has
// handed it over.
bool handedOver;
// Set in the launcher once it has stopped sweeping for good.
bool sweepStopped;
// Set for a sweep that must not delay what comes after it at all: the first
// candidate found hands the sweep over.
bool handOverAtOnce;

// The rest of the sweep goes on in a process of its own, in a process group
// of its own and without the caller's streams, so that the launcher can end as
// the application did. It never removes the run directory (that is the
// launcher's) and ends when the sweep does. Without a fork the sweep stops
// here, and the next run goes on with it.
bool handOver() {
  pid_t helper = fork();
  if (helper != 0) {
    // A process group of its own, made on both sides so that it exists
    // before either goes on: a kill of the launcher's group as it ends
    // never reaches the helper, and the launcher doesn't wait for it.
    if (helper > 0) setpgid(helper, helper);
    return helper > 0;
  }
  setpgid(0, 0);
  launchState.isChild = 1;
  handedOver = true;
  int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (nothing < 0 || dup2(nothing, stream) < 0) close(stream);
  }
  if (nothing > STDERR_FILENO) close(nothing);
  return false;
}

// Whether the sweep stops here: a termination signal is pending (in the
// launcher or in the helper), or the application ended (its SIGCHLD is
// pending) kSweepNanosecondsAfterEnd ago, and the launcher hands the rest
// over.
bool sweepMustStop() {
  if (sweepStopped) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return true;
  const sigset_t* handled = handledTerminationSignals();
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&pending, number) == 1 && sigismember(handled, number) == 1) return true;
  }
  // The helper's own children are none: only a termination signal stops it.
  if (handedOver || sigismember(&pending, SIGCHLD) != 1) return false;
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return true;
  if (!deadlineSet) {
    sweepDeadline = now;
    sweepDeadline.tv_nsec += kSweepNanosecondsAfterEnd;
    if (sweepDeadline.tv_nsec >= 1000000000L) {
      sweepDeadline.tv_nsec -= 1000000000L;
      ++sweepDeadline.tv_sec;
    }
    deadlineSet = true;
  }
  bool spent = now.tv_sec > sweepDeadline.tv_sec ||
               (now.tv_sec == sweepDeadline.tv_sec && now.tv_nsec >= sweepDeadline.tv_nsec);
  if (!spent) return false;
  handOver();
  // The launcher stops (whether or not a helper goes on); the helper does not.
  sweepStopped = !handedOver;
  return sweepStopped;
}

LeftVerdict judgeByStatus(const struct stat& status, const SweepPlace& place) {
  if (!S_ISDIR(status.st_mode)) return LeftVerdict::kNotADirectory;
  if (status.st_uid != place.euid) return LeftVerdict::kNotOurs;
  if ((status.st_mode & 07777) != 0700) return LeftVerdict::kOtherMode;
  if (status.st_dev != place.device) return LeftVerdict::kOtherFileSystem;
  return LeftVerdict::kRemove;
}

LeftVerdict fromClaim(ClaimVerdict verdict) {
  switch (verdict) {
    case ClaimVerdict::kClaimed:
      return LeftVerdict::kRemove;
    case ClaimVerdict::kGone:
      return LeftVerdict::kGone;
    case ClaimVerdict::kNotADirectory:
      return LeftVerdict::kNotADirectory;
    case ClaimVerdict::kOtherFileSystem:
      return LeftVerdict::kOtherFileSystem;
    case ClaimVerdict::kUnmarked:
      return LeftVerdict::kUnmarked;
    case ClaimVerdict::kTooNew:
      return LeftVerdict::kTooNew;
    case ClaimVerdict::kLocked:
      return LeftVerdict::kLocked;
    case ClaimVerdict::kInUse:
      return LeftVerdict::kInUse;
  }
  return LeftVerdict::kGone;
}

// Every check but /proc's; on kRemove `*locked` holds the directory.
LeftVerdict judgeWithoutProc(const SweepPlace& place, const char* name, int* locked) {
  *locked = -1;
  if (strcmp(name, place.ownName) == 0) return LeftVerdict::kOwnDirectory;
  bool named = place.siblingOf != nullptr ? isUnpackSiblingName(place.siblingOf, name)
                                          : runNameMatches(place.component, name, place.values);
  if (!named) return LeftVerdict::kOtherName;
  struct stat seen;
  if (fstatat(place.parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return LeftVerdict::kGone;
  LeftVerdict verdict = judgeByStatus(seen, place);
  if (verdict != LeftVerdict::kRemove) return verdict;
  return fromClaim(
      lockMarkedDirectory(place.parent, name, seen, place.now - kLeftDirectoryMinimumAge, locked));
}

// "/a/b/name": the parent "/a/b" and the name "name", each into a buffer of
// kPathBufferSize bytes; false for a path without both.
bool splitRunPath(const char* runPath, char* parent, char* name) {
  size_t length = strlen(runPath);
  if (length >= morvex::kPathBufferSize) return false;
  morvex::PathParts parts = morvex::splitPath(runPath, length);
  if (parts.parentLength == 0 || parts.nameLength == 0) return false;
  memcpy(name, runPath + parts.nameStart, parts.nameLength);
  name[parts.nameLength] = '\0';
  return morvex::copyParentPath(runPath, parts, parent, morvex::kPathBufferSize);
}

// Asks /proc once about every held candidate, and removes the idle ones.
void removeBatch(const SweepPlace& place) {
  if (batch.count == 0) return;
  for (size_t i = 0; i < batch.count; ++i) batch.inUse[i] = true;
  if (!sweepMustStop()) {
    // Once handed over, the launcher's descriptors of the candidates are
    // the sweep's own too.
    directoriesInUse(batch.paths, batch.count, place.euid, handedOver ? getpid() : place.self,
                     batch.inUse, sweepMustStop, handedOver ? place.self : 0);
  }
  for (size_t i = 0; i < batch.count; ++i) {
    if (!batch.inUse[i] && !sweepMustStop()) {
      removeHeldDirectory(place.parent, batch.paths[i] + batch.nameStart[i], batch.locked[i],
                          sweepMustStop);
    }
    close(batch.locked[i]);
  }
  batch.count = 0;
  batch.textUsed = 0;
}

// Opens the parent of `runPath` and sweeps it for `place`'s names.
void sweepBeside(const char* runPath, SweepPlace place) {
  char parentPath[morvex::kPathBufferSize];
  char ownName[morvex::kPathBufferSize];
  if (!splitRunPath(runPath, parentPath, ownName)) return;
  char resolved[PATH_MAX];
  if (realpath(parentPath, resolved) == nullptr) return;
  int parent = open(parentPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  struct stat status;
  struct timespec now;
  if (fstat(parent, &status) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) {
    close(parent);
    return;
  }
  place.parent = parent;
  place.device = status.st_dev;
  place.parentPath = resolved;
  place.ownName = ownName;
  place.euid = geteuid();
  place.self = getpid();
  place.now = now.tv_sec;
  sweepPlace(place);
  close(parent);
}

}  // namespace

LeftVerdict judgeLeftDirectory(const SweepPlace& place, const char* name, int* locked) {
  LeftVerdict verdict = judgeWithoutProc(place, name, locked);
  if (verdict != LeftVerdict::kRemove) return verdict;
  char path[morvex::kPathBufferSize];
  if (!joinPath(path, sizeof path, place.parentPath, name) ||
      directoryInUse(path, place.euid, place.self)) {
    close(*locked);
    *locked = -1;
    return LeftVerdict::kInUse;
  }
  return LeftVerdict::kRemove;
}

void sweepLeftRunDirectories(const char* runTemplate, const char* runPath,
                             const RunNameValues& values) {
  size_t componentStart = 0;
  if (!runNameComponent(runTemplate, &componentStart)) return;
  SweepPlace place = {};
  place.component = runTemplate + componentStart;
  place.values = values;
  sweepBeside(runPath, place);
  if (handedOver) _exit(0);
}

void sweepKilledFirstRuns(const char* publishedPath, bool atNoCost) {
  char parentPath[morvex::kPathBufferSize];
  char publishedName[morvex::kPathBufferSize];
  if (!splitRunPath(publishedPath, parentPath, publishedName)) return;
  SweepPlace place = {};
  place.siblingOf = publishedName;
  handOverAtOnce = atNoCost;
  sweepBeside(publishedPath, place);
  handOverAtOnce = false;
  sweepStopped = false;
  if (handedOver) _exit(0);
}

void sweepPlace(const SweepPlace& place) {
  // A stop is looked for once per batch of names and before each removal,
  // not per name: most names are someone else's and cost nothing.
  size_t parentLength = strlen(place.parentPath);
  batch.count = 0;
  batch.textUsed = 0;
  while (!sweepMustStop()) {
    ssize_t got = readDirectoryRecords(place.parent, parentRecords, sizeof parentRecords);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const DirectoryRecord* record = directoryRecordAt(parentRecords, at);
      at += record->length;
      if (morvex::isDotName(record->name)) continue;
      int locked = -1;
      if (judgeWithoutProc(place, record->name, &locked) != LeftVerdict::kRemove) continue;
      if (handOverAtOnce && !handedOver) {
        handOver();
        if (!handedOver) {
          close(locked);
          sweepStopped = true;
          break;
        }
      }
      size_t slot = batch.count;
      char* path = batch.text + batch.textUsed;
      if (!joinPath(path, sizeof batch.text - batch.textUsed, place.parentPath, record->name)) {
        close(locked);
        continue;
      }
      batch.paths[slot] = path;
      batch.textUsed += strlen(path) + 1;
      batch.nameStart[slot] = parentLength == 1 ? 1 : parentLength + 1;
      batch.locked[slot] = locked;
      ++batch.count;
      if (batch.count == kBatchSize ||
          sizeof batch.text - batch.textUsed < morvex::kPathBufferSize) {
        removeBatch(place);
      }
    }
  }
  removeBatch(place);
}
