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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/cache.h"
#include "launcher/directory_records.h"
#include "launcher/removal.h"
#include "launcher/signals.h"
#include "payload/format.h"

namespace {

// One listing buffer per level the sweep reads at once: the parent, /proc,
// and one process's descriptors.
alignas(8) char parentRecords[16 * 1024];
alignas(8) char processRecords[16 * 1024];
alignas(8) char descriptorRecords[8 * 1024];
// A window on one process's maps, at least one whole line long.
char mapsText[2 * morvex::kPathBufferSize + 256];

bool isNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// `text` is `path` or lies below it.
bool atOrBelow(const char* text, const char* path, size_t length) {
  return strncmp(text, path, length) == 0 && (text[length] == '\0' || text[length] == '/');
}

enum class Use { kNone, kUses, kUnknown };

// What a failed look into /proc/<pid> says. A process that has ended uses
// nothing. One that may not be looked into (another user's, for a user
// other than root; an init of a container host; a program that made itself
// undumpable, as key agents do) is passed over: counting it would stop
// every sweep on such a machine, and the lock and the age guard the runs
// themselves. Anything else can't be judged.
Use unreadable(int error) {
  return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM ? Use::kNone
                                                                                : Use::kUnknown;
}

// A link of /proc/<pid>: what it points at.
Use linkUse(int directory, const char* name, const char* path, size_t length) {
  char target[morvex::kPathBufferSize];
  ssize_t got = readlinkat(directory, name, target, sizeof target - 1);
  if (got < 0) return unreadable(errno);
  target[got] = '\0';
  return atOrBelow(target, path, length) ? Use::kUses : Use::kNone;
}

Use descriptorsUse(int process, const char* path, size_t length) {
  int descriptors = openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptors < 0) return unreadable(errno);
  Use use = Use::kNone;
  for (;;) {
    ssize_t got = readDirectoryRecords(descriptors, descriptorRecords, sizeof descriptorRecords);
    if (got < 0) use = unreadable(errno);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && use == Use::kNone;) {
      const DirectoryRecord* record = directoryRecordAt(descriptorRecords, at);
      at += record->length;
      if (!isDotName(record->name)) use = linkUse(descriptors, record->name, path, length);
    }
    if (use != Use::kNone) break;
  }
  close(descriptors);
  return use;
}

// Each line of maps ends in the mapped file's path, the first '/' of the
// line on: no field before it holds one.
Use mapsUse(int process, const char* path, size_t length) {
  int maps = openat(process, "maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return unreadable(errno);
  Use use = Use::kNone;
  size_t held = 0;
  for (;;) {
    ssize_t got = read(maps, mapsText + held, sizeof mapsText - 1 - held);
    if (got < 0) {
      use = unreadable(errno);
      break;
    }
    if (got == 0) break;
    held += static_cast<size_t>(got);
    mapsText[held] = '\0';
    char* line = mapsText;
    for (char* end; (end = strchr(line, '\n')) != nullptr; line = end + 1) {
      *end = '\0';
      const char* file = strchr(line, '/');
      if (file != nullptr && atOrBelow(file, path, length)) use = Use::kUses;
    }
    if (use != Use::kNone) break;
    held = static_cast<size_t>(mapsText + held - line);
    // A line longer than the window can't be judged.
    if (held == sizeof mapsText - 1) {
      use = Use::kUnknown;
      break;
    }
    memmove(mapsText, line, held);
  }
  close(maps);
  return use;
}

Use processUse(int proc, const char* pid, const char* path, uid_t euid) {
  int process = openat(proc, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (process < 0) return Use::kNone;  // it has ended
  struct stat status;
  Use use = Use::kNone;
  if (fstat(process, &status) != 0) {
    use = Use::kUnknown;
  } else if (euid == 0 || status.st_uid == euid) {
    size_t length = strlen(path);
    static const char* const kLinks[] = {"exe", "cwd", "root"};
    for (const char* link : kLinks) {
      if (use == Use::kNone) use = linkUse(process, link, path, length);
    }
    if (use == Use::kNone) use = descriptorsUse(process, path, length);
    if (use == Use::kNone) use = mapsUse(process, path, length);
  }
  close(process);
  return use;
}

LeftVerdict judgeByStatus(const struct stat& status, const SweepPlace& place) {
  if (!S_ISDIR(status.st_mode)) return LeftVerdict::kNotADirectory;
  if (status.st_uid != place.euid) return LeftVerdict::kNotOurs;
  if ((status.st_mode & 07777) != 0700) return LeftVerdict::kOtherMode;
  if (status.st_dev != place.device) return LeftVerdict::kOtherFileSystem;
  if (status.st_ctime > place.now - kLeftDirectoryMinimumAge) return LeftVerdict::kTooNew;
  return LeftVerdict::kRemove;
}

bool sameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "/a/b/name": the parent "/a/b" and the name, into `parent`; false for a
// path without both.
bool splitRunPath(const char* runPath, char* parent, const char** name) {
  size_t length = strlen(runPath);
  if (length == 0 || length >= morvex::kPathBufferSize) return false;
  memcpy(parent, runPath, length + 1);
  char* slash = strrchr(parent, '/');
  if (slash == nullptr || slash[1] == '\0') return false;
  *name = runPath + (slash - parent) + 1;
  if (slash == parent) {
    parent[1] = '\0';
  } else {
    *slash = '\0';
  }
  return true;
}

}  // namespace

bool directoryInUse(const char* path, uid_t euid, pid_t self) {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return true;
  struct stat status;
  // Without a mounted /proc the listing would be of an empty directory.
  if (fstat(proc, &status) != 0 || !S_ISDIR(status.st_mode) ||
      faccessat(proc, "self/fd", F_OK, 0) != 0) {
    close(proc);
    return true;
  }
  char selfText[24];
  snprintf(selfText, sizeof selfText, "%d", static_cast<int>(self));
  bool inUse = false;
  for (;;) {
    ssize_t got = readDirectoryRecords(proc, processRecords, sizeof processRecords);
    if (got < 0) inUse = true;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && !inUse;) {
      const DirectoryRecord* record = directoryRecordAt(processRecords, at);
      at += record->length;
      if (!isNumber(record->name) || strcmp(record->name, selfText) == 0) continue;
      inUse = processUse(proc, record->name, path, euid) != Use::kNone;
    }
    if (inUse) break;
  }
  close(proc);
  return inUse;
}

LeftVerdict judgeLeftDirectory(const SweepPlace& place, const char* name, int* locked) {
  *locked = -1;
  if (strcmp(name, place.ownName) == 0) return LeftVerdict::kOwnDirectory;
  bool named = place.siblingOf != nullptr ? isUnpackSiblingName(place.siblingOf, name)
                                          : runNameMatches(place.component, name, place.values);
  if (!named) return LeftVerdict::kOtherName;
  struct stat seen;
  if (fstatat(place.parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return LeftVerdict::kGone;
  LeftVerdict verdict = judgeByStatus(seen, place);
  if (verdict != LeftVerdict::kRemove) return verdict;
  switch (claimIdleDirectory(place.parent, place.parentPath, name, seen, place.euid, place.self,
                             locked)) {
    case ClaimVerdict::kClaimed:
      return LeftVerdict::kRemove;
    case ClaimVerdict::kGone:
      return LeftVerdict::kGone;
    case ClaimVerdict::kNotADirectory:
      return LeftVerdict::kNotADirectory;
    case ClaimVerdict::kLocked:
      return LeftVerdict::kLocked;
    case ClaimVerdict::kInUse:
      return LeftVerdict::kInUse;
  }
  return LeftVerdict::kGone;
}

ClaimVerdict claimIdleDirectory(int parent, const char* parentPath, const char* name,
                                const struct stat& seen, uid_t euid, pid_t self, int* locked) {
  *locked = -1;
  int descriptor = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return errno == ENOENT ? ClaimVerdict::kGone : ClaimVerdict::kNotADirectory;
  struct stat opened;
  if (fstat(descriptor, &opened) != 0 || !sameIdentity(opened, seen)) {
    close(descriptor);
    return ClaimVerdict::kGone;
  }
  if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    close(descriptor);
    return ClaimVerdict::kLocked;
  }
  char path[morvex::kPathBufferSize];
  if (!joinPath(path, sizeof path, parentPath, name) || directoryInUse(path, euid, self)) {
    close(descriptor);
    return ClaimVerdict::kInUse;
  }
  *locked = descriptor;
  return ClaimVerdict::kClaimed;
}

namespace {

// Opens the parent of `runPath` and sweeps it for `place`'s names.
void sweepBeside(const char* runPath, SweepPlace place) {
  char parentPath[morvex::kPathBufferSize];
  const char* ownName = nullptr;
  if (!splitRunPath(runPath, parentPath, &ownName)) return;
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

void sweepLeftRunDirectories(const char* runTemplate, const char* runPath,
                             const RunNameValues& values) {
  size_t componentStart = 0;
  if (!runNameComponent(runTemplate, &componentStart)) return;
  SweepPlace place = {};
  place.component = runTemplate + componentStart;
  place.values = values;
  sweepBeside(runPath, place);
}

void sweepKilledFirstRuns(const char* publishedPath) {
  const char* slash = strrchr(publishedPath, '/');
  if (slash == nullptr || slash[1] == '\0') return;
  SweepPlace place = {};
  place.siblingOf = slash + 1;
  sweepBeside(publishedPath, place);
}

void sweepPlace(const SweepPlace& place) {
  // A pending signal is looked for once per batch of names and before each
  // removal, not per name: most names are someone else's and cost nothing.
  while (!anySignalPending()) {
    ssize_t got = readDirectoryRecords(place.parent, parentRecords, sizeof parentRecords);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const DirectoryRecord* record = directoryRecordAt(parentRecords, at);
      at += record->length;
      if (isDotName(record->name)) continue;
      int locked = -1;
      if (judgeLeftDirectory(place, record->name, &locked) != LeftVerdict::kRemove) continue;
      if (!anySignalPending()) {
        removeHeldDirectory(place.parent, record->name, locked, anySignalPending);
      }
      close(locked);
    }
  }
}
