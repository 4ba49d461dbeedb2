#include "launcher/in_use.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "launcher/base.h"
#include "launcher/directory_records.h"
#include "launcher/identity.h"
#include "launcher/proc_file.h"
#include "launcher/run_mark.h"
#include "paths/path_parts.h"
#include "payload/format.h"

namespace {

// The inode of the first pid namespace, which the kernel gives it always.
constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;

// One listing buffer per level read at once: /proc, one process's tasks,
// and one process's descriptors.
alignas(8) char processRecords[16 * 1024];
alignas(8) char taskRecords[4 * 1024];
alignas(8) char descriptorRecords[8 * 1024];
// A window on one process's maps, at least one whole line long.
char mapsText[2 * morvex::kPathBufferSize + 256];

// The paths one listing of /proc is asked about, and what it found so far.
struct Probe {
  const char* const* paths;
  size_t count;
  bool* inUse;
  size_t open;  // paths not yet found in use
};

bool isNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// `text` is `path` or lies below it.
bool atOrBelow(const char* text, const char* path) {
  size_t length = strlen(path);
  return strncmp(text, path, length) == 0 && (text[length] == '\0' || text[length] == '/');
}

void markAll(Probe* probe) {
  for (size_t i = 0; i < probe->count; ++i) probe->inUse[i] = true;
  probe->open = 0;
}

// A process uses `target`: every path it lies at or below is in use.
void noteTarget(Probe* probe, const char* target) {
  for (size_t i = 0; i < probe->count; ++i) {
    if (!probe->inUse[i] && atOrBelow(target, probe->paths[i])) {
      probe->inUse[i] = true;
      --probe->open;
    }
  }
}

// What a failed look into /proc/<pid> says. A process that has ended uses
// nothing. One that may not be looked into (another user's, for a user
// other than root; an init of a container host; a program that made itself
// undumpable, as key agents do) is passed over: counting it would stop
// every sweep on such a machine, and the lock and the age guard the runs
// themselves. Anything else can't be judged, and every path is in use.
void unreadable(Probe* probe, int error) {
  if (error != ENOENT && error != ESRCH && error != EACCES && error != EPERM) markAll(probe);
}

// A link of /proc/<pid>: what it points at.
void linkUse(Probe* probe, int directory, const char* name) {
  char target[morvex::kPathBufferSize];
  ssize_t got = readlinkat(directory, name, target, sizeof target - 1);
  if (got < 0) {
    unreadable(probe, errno);
    return;
  }
  target[got] = '\0';
  noteTarget(probe, target);
}

void descriptorsUse(Probe* probe, int task) {
  int descriptors = openat(task, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptors < 0) {
    unreadable(probe, errno);
    return;
  }
  while (probe->open > 0) {
    ssize_t got = readDirectoryRecords(descriptors, descriptorRecords, sizeof descriptorRecords);
    if (got < 0) unreadable(probe, errno);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && probe->open > 0;) {
      const DirectoryRecord* record = directoryRecordAt(descriptorRecords, at);
      at += record->length;
      if (!morvex::isDotName(record->name)) linkUse(probe, descriptors, record->name);
    }
  }
  close(descriptors);
}

// Each line of maps ends in the mapped file's path, the first '/' of the
// line on: no field before it holds one.
void mapsUse(Probe* probe, int task) {
  int maps = openat(task, "maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) {
    unreadable(probe, errno);
    return;
  }
  size_t held = 0;
  while (probe->open > 0) {
    ssize_t got = read(maps, mapsText + held, sizeof mapsText - 1 - held);
    if (got < 0) {
      unreadable(probe, errno);
      break;
    }
    if (got == 0) break;
    held += static_cast<size_t>(got);
    mapsText[held] = '\0';
    char* line = mapsText;
    for (char* end; (end = strchr(line, '\n')) != nullptr; line = end + 1) {
      *end = '\0';
      const char* file = strchr(line, '/');
      if (file != nullptr) noteTarget(probe, file);
    }
    held = static_cast<size_t>(mapsText + held - line);
    // A line longer than the window can't be judged.
    if (held == sizeof mapsText - 1) {
      markAll(probe);
      break;
    }
    memmove(mapsText, line, held);
  }
  close(maps);
}

// What one task (a process's directory, or one of its threads') uses.
void taskUse(Probe* probe, int task) {
  static const char* const kLinks[] = {"exe", "cwd", "root"};
  for (const char* link : kLinks) {
    if (probe->open > 0) linkUse(probe, task, link);
  }
  if (probe->open > 0) descriptorsUse(probe, task);
  if (probe->open > 0) mapsUse(probe, task);
}

// A process whose main thread has ended shows nothing through its own
// directory while its other threads run: they are looked at one by one.
void threadsUse(Probe* probe, int process) {
  int tasks = openat(process, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) {
    unreadable(probe, errno);
    return;
  }
  while (probe->open > 0) {
    ssize_t got = readDirectoryRecords(tasks, taskRecords, sizeof taskRecords);
    if (got < 0) unreadable(probe, errno);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && probe->open > 0;) {
      const DirectoryRecord* record = directoryRecordAt(taskRecords, at);
      at += record->length;
      if (!isNumber(record->name)) continue;
      int task = openat(tasks, record->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (task < 0) continue;  // that thread has ended
      taskUse(probe, task);
      close(task);
    }
  }
  close(tasks);
}

// The state letter of /proc/<pid>/stat: 'Z' for a zombie; 0 when unreadable.
char processState(int process) {
  char text[512];
  if (readProcFile(process, "stat", text, sizeof text) <= 0) return 0;
  const char* close = strrchr(text, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

void processUse(Probe* probe, int proc, const char* pid, uid_t euid) {
  int process = openat(proc, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (process < 0) return;  // it has ended
  struct stat status;
  if (fstat(process, &status) != 0) {
    markAll(probe);
  } else if (euid == 0 || status.st_uid == euid) {
    if (processState(process) == 'Z') {
      threadsUse(probe, process);
    } else {
      taskUse(probe, process);
    }
  }
  close(process);
}

}  // namespace

bool procSeesEveryProcess() {
  struct stat status;
  return stat("/proc/self/ns/pid", &status) == 0 && status.st_ino == kInitialPidNamespace;
}

void directoriesInUse(const char* const* paths, size_t count, uid_t euid, pid_t self, bool* inUse,
                      bool (*stop)(), pid_t alsoSelf) {
  Probe probe = {paths, count, inUse, count};
  for (size_t i = 0; i < count; ++i) inUse[i] = false;
  if (count == 0) return;
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat status;
  // Without a mounted /proc the listing would be of an empty directory.
  if (proc < 0 || fstat(proc, &status) != 0 || !S_ISDIR(status.st_mode) ||
      faccessat(proc, "self/fd", F_OK, 0) != 0 || !procSeesEveryProcess()) {
    if (proc >= 0) close(proc);
    markAll(&probe);
    return;
  }
  char selfText[24];
  char alsoSelfText[24];
  snprintf(selfText, sizeof selfText, "%d", static_cast<int>(self));
  snprintf(alsoSelfText, sizeof alsoSelfText, "%d", static_cast<int>(alsoSelf));
  while (probe.open > 0) {
    ssize_t got = readDirectoryRecords(proc, processRecords, sizeof processRecords);
    if (got < 0) markAll(&probe);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && probe.open > 0;) {
      const DirectoryRecord* record = directoryRecordAt(processRecords, at);
      at += record->length;
      if (!isNumber(record->name) || strcmp(record->name, selfText) == 0 ||
          (alsoSelf != 0 && strcmp(record->name, alsoSelfText) == 0)) {
        continue;
      }
      if (stop != nullptr && stop()) {
        markAll(&probe);
        break;
      }
      processUse(&probe, proc, record->name, euid);
    }
  }
  close(proc);
}

bool directoryInUse(const char* path, uid_t euid, pid_t self) {
  bool inUse = true;
  directoriesInUse(&path, 1, euid, self, &inUse);
  return inUse;
}

ClaimVerdict lockMarkedDirectory(int parent, const char* name, const struct stat& seen,
                                 time_t markedBy, int* locked) {
  *locked = -1;
  int descriptor = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return errno == ENOENT ? ClaimVerdict::kGone : ClaimVerdict::kNotADirectory;
  ClaimVerdict verdict = ClaimVerdict::kClaimed;
  struct stat opened;
  struct stat parentStatus;
  time_t made = 0;
  if (fstat(descriptor, &opened) != 0 || !sameIdentity(opened, seen)) {
    verdict = ClaimVerdict::kGone;
  } else if (fstat(parent, &parentStatus) != 0 ||
             !onSameMount(mountIdentityOf(parent, parentStatus), descriptor, opened)) {
    verdict = ClaimVerdict::kOtherFileSystem;
  } else if (!readRunMark(descriptor, opened.st_ino, &made)) {
    verdict = ClaimVerdict::kUnmarked;
  } else if (made > markedBy) {
    verdict = ClaimVerdict::kTooNew;
  } else if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    verdict = ClaimVerdict::kLocked;
  }
  if (verdict != ClaimVerdict::kClaimed) {
    close(descriptor);
    return verdict;
  }
  *locked = descriptor;
  return ClaimVerdict::kClaimed;
}

ClaimVerdict claimIdleDirectory(int parent, const char* parentPath, const char* name,
                                const struct stat& seen, time_t markedBy, uid_t euid, pid_t self,
                                int* locked) {
  ClaimVerdict verdict = lockMarkedDirectory(parent, name, seen, markedBy, locked);
  if (verdict != ClaimVerdict::kClaimed) return verdict;
  char path[morvex::kPathBufferSize];
  if (!joinPath(path, sizeof path, parentPath, name) || directoryInUse(path, euid, self)) {
    close(*locked);
    *locked = -1;
    return ClaimVerdict::kInUse;
  }
  return ClaimVerdict::kClaimed;
}
