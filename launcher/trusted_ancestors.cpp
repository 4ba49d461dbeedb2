#include "launcher/trusted_ancestors.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "launcher/base.h"
#include "paths/path_parts.h"

namespace {

// The uid that stat gives for an owner this user namespace doesn't map,
// when this process runs in a user namespace that leaves it unmapped;
// (uid_t)-1 otherwise. In the initial namespace every uid is mapped.
uid_t unmappedOwnerUid() {
  static bool known = false;
  static uid_t overflow = static_cast<uid_t>(-1);
  if (known) return overflow;
  known = true;
  char text[32] = {};
  int descriptor = open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return overflow;
  ssize_t got = read(descriptor, text, sizeof text - 1);
  close(descriptor);
  if (got <= 0) return overflow;
  uid_t candidate = static_cast<uid_t>(strtoul(text, nullptr, 10));
  // Mapped, it is a user of this namespace like any other.
  descriptor = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return overflow;
  char map[4096];
  got = read(descriptor, map, sizeof map - 1);
  close(descriptor);
  if (got <= 0) return overflow;
  map[got] = '\0';
  for (char* line = map; *line != '\0';) {
    char* end = nullptr;
    unsigned long inside = strtoul(line, &end, 10);
    strtoul(end, &end, 10);
    unsigned long count = strtoul(end, &end, 10);
    if (candidate >= inside && candidate - inside < count) return overflow;
    char* next = strchr(end, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  overflow = candidate;
  return overflow;
}

// Judges one directory on the way; false with the problem set.
bool checkAncestor(const char* path, const struct stat& status, RunDirProblem* problem) {
  if (!S_ISDIR(status.st_mode)) {
    setRunDirProblem(problem, RunDirProblemKind::kNotDirectory, path);
    return false;
  }
  uid_t euid = geteuid();
  if (status.st_uid != 0 && status.st_uid != euid) {
    setRunDirProblem(problem,
                     status.st_uid == unmappedOwnerUid() ? RunDirProblemKind::kOutsideNamespace
                                                         : RunDirProblemKind::kForeignOwner,
                     path);
    return false;
  }
  if (!trustedAncestor(status, euid)) {
    setRunDirProblem(problem, RunDirProblemKind::kWritableByOthers, path);
    return false;
  }
  return true;
}

// How a walk treats a directory on the way that isn't there.
enum class Missing {
  kCreate,  // make it (mode 0700), then judge it
  kFail,    // a problem
  kStop,    // the walk ends there and passes: whatever comes next on the way
            // fails with its own reason when the run directory is made
};

enum class Visit { kPassed, kFailed, kStopped };

// Looks at one directory on the way; kFailed with the problem set.
Visit visitAncestor(const char* path, Missing missing, RunDirProblem* problem) {
  struct stat status;
  int result = stat(path, &status);
  if (result != 0 && errno == ENOENT && missing == Missing::kCreate) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
      setRunDirProblem(problem, RunDirProblemKind::kSystem, path, errno, "create");
      return Visit::kFailed;
    }
    result = stat(path, &status);
  }
  if (missing == Missing::kStop && (result != 0 || !S_ISDIR(status.st_mode))) {
    return Visit::kStopped;
  }
  if (result != 0) {
    setRunDirProblem(problem, RunDirProblemKind::kSystem, path, errno, "inspect");
    return Visit::kFailed;
  }
  return checkAncestor(path, status, problem) ? Visit::kPassed : Visit::kFailed;
}

// Every directory from the top of `path` down to `path` itself, cut out in
// place one at a time, so nothing is made below one that fails. `stopped`
// (may be null) tells whether the walk ended early at one that isn't there.
bool walkAncestors(char* path, Missing missing, RunDirProblem* problem, bool* stopped = nullptr) {
  if (stopped != nullptr) *stopped = false;
  if (path[0] == '/' && visitAncestor("/", Missing::kFail, problem) == Visit::kFailed) {
    return false;
  }
  size_t length = strlen(path);
  for (size_t end = 1; end <= length; ++end) {
    if (end < length && path[end] != '/') continue;
    if (path[end - 1] == '/') continue;  // the root, or a doubled slash
    char saved = path[end];
    path[end] = '\0';
    Visit visit = visitAncestor(path, missing, problem);
    path[end] = saved;
    if (visit == Visit::kFailed) return false;
    if (visit == Visit::kStopped) {
      if (stopped != nullptr) *stopped = true;
      return true;
    }
  }
  return true;
}

}  // namespace

void setRunDirProblem(RunDirProblem* problem, RunDirProblemKind kind, const char* path, int error,
                      const char* operation) {
  problem->kind = kind;
  problem->error = error;
  problem->operation = operation;
  snprintf(problem->path, sizeof problem->path, "%s", path);
}

bool trustedAncestor(const struct stat& status, uid_t euid) {
  if (status.st_uid != 0 && status.st_uid != euid) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (status.st_mode & S_ISVTX) != 0;
}

bool prepareCacheParent(const char* cachePath, char* resolved, size_t capacity,
                        RunDirProblem* problem) {
  // The last component, trailing slashes aside, is what gets published.
  char parent[morvex::kPathBufferSize];
  size_t length = strlen(cachePath);
  if (length >= sizeof parent) {
    setRunDirProblem(problem, RunDirProblemKind::kTooLong, cachePath);
    return false;
  }
  morvex::PathParts parts = morvex::splitPath(cachePath, length);
  char name[morvex::kPathBufferSize];
  memcpy(name, cachePath + parts.nameStart, parts.nameLength);
  name[parts.nameLength] = '\0';
  if (name[0] == '\0' || morvex::isDotName(name)) {
    setRunDirProblem(problem, RunDirProblemKind::kNoName, cachePath);
    return false;
  }
  morvex::copyParentPath(cachePath, parts, parent, sizeof parent);

  if (!walkAncestors(parent, Missing::kCreate, problem)) return false;

  char real[PATH_MAX];
  if (realpath(parent, real) == nullptr) {
    setRunDirProblem(problem, RunDirProblemKind::kSystem, parent, errno, "resolve");
    return false;
  }
  if (!walkAncestors(real, Missing::kFail, problem)) return false;
  if (!joinPath(resolved, capacity, real, name)) {
    setRunDirProblem(problem, RunDirProblemKind::kTooLong, cachePath);
    return false;
  }
  return true;
}

bool checkRunParent(const char* runPath, RunDirProblem* problem) {
  char parent[morvex::kPathBufferSize];
  size_t length = strlen(runPath);
  if (length >= sizeof parent) {
    setRunDirProblem(problem, RunDirProblemKind::kTooLong, runPath);
    return false;
  }
  morvex::copyParentPath(runPath, morvex::splitPath(runPath, length), parent, sizeof parent);
  bool stopped = false;
  if (!walkAncestors(parent, Missing::kStop, problem, &stopped)) return false;
  // A parent that isn't there yet is made with the run directory, below the
  // last one that passed.
  if (stopped) return true;
  char real[PATH_MAX];
  if (realpath(parent, real) == nullptr) return true;
  return walkAncestors(real, Missing::kStop, problem);
}

void describeRunDirProblem(const RunDirProblem& problem, const char* runPath, char* text,
                           size_t capacity, const char* noun) {
  switch (problem.kind) {
    case RunDirProblemKind::kSystem:
      snprintf(text, capacity, "Error, couldn't %s '%s' for %s '%s': %s.", problem.operation,
               problem.path, noun, runPath, errorText(problem.error));
      return;
    case RunDirProblemKind::kNoName:
      snprintf(text, capacity, "Error, %s '%s' names no directory.", noun, runPath);
      return;
    case RunDirProblemKind::kTooLong:
      snprintf(text, capacity, "Error, %s '%s' is too long.", noun, runPath);
      return;
    default:
      break;
  }
  const char* reason = "is not usable";
  if (problem.kind == RunDirProblemKind::kForeignOwner) reason = "belongs to another user";
  if (problem.kind == RunDirProblemKind::kOutsideNamespace) {
    reason =
        "belongs to a user outside this user namespace, who can't be told from another user "
        "of the host";
  }
  if (problem.kind == RunDirProblemKind::kWritableByOthers) reason = "is writable by others";
  if (problem.kind == RunDirProblemKind::kLink) reason = "is a symbolic link";
  if (problem.kind == RunDirProblemKind::kNotDirectory) reason = "is not a directory";
  snprintf(text, capacity, "Error, won't use %s '%s': '%s' %s.", noun, runPath, problem.path,
           reason);
}
