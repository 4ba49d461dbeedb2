#include "pack/cache/tree_use.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace morvex::pack {

namespace {

enum class Use { kNone, kUses, kUnknown };

// What a failed look into /proc/<pid> says, as a launch's eviction reads
// it. A process that has ended uses nothing. One that may not be looked
// into (another user's, for a user other than root; an init of a container
// host; a program that made itself undumpable) is passed over: counting it
// would keep every tree on such a machine, and the lock guards the runs
// themselves. Anything else can't be judged.
Use unreadable(int error) {
  return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM ? Use::kNone
                                                                                : Use::kUnknown;
}

bool atOrBelow(std::string_view file, std::string_view path) {
  return file.starts_with(path) && (file.size() == path.size() || file[path.size()] == '/');
}

Use linkUse(int directory, const char* name, const std::string& path) {
  char target[4096];
  const ssize_t length = ::readlinkat(directory, name, target, sizeof target);
  if (length < 0) return unreadable(errno);
  // A target that fills the buffer may have been cut: it can't be judged.
  if (static_cast<size_t>(length) == sizeof target) return Use::kUnknown;
  return atOrBelow(std::string_view(target, static_cast<size_t>(length)), path) ? Use::kUses
                                                                                  : Use::kNone;
}

Use descriptorsUse(int process, const std::string& path) {
  const int fds = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return unreadable(errno);
  DIR* listing = ::fdopendir(fds);
  if (listing == nullptr) {
    ::close(fds);
    return Use::kUnknown;
  }
  Use use = Use::kNone;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    // A descriptor closed meanwhile is no use of it (linkUse says kNone).
    const Use one = linkUse(fds, entry->d_name, path);
    if (one != Use::kNone) {
      use = one;
      break;
    }
  }
  ::closedir(listing);
  return use;
}

// Each line of maps ends in the mapped file's path, the first '/' of the
// line on: no field before it holds one.
Use mapsUse(int process, const std::string& path) {
  const int maps = ::openat(process, "maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return unreadable(errno);
  std::string text;
  char buffer[65536];
  Use use = Use::kNone;
  for (;;) {
    const ssize_t got = ::read(maps, buffer, sizeof buffer);
    if (got < 0) {
      use = unreadable(errno);
      break;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(maps);
  if (use != Use::kNone) return use;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    const size_t slash = line.find('/');
    if (slash != std::string_view::npos && atOrBelow(line.substr(slash), path)) return Use::kUses;
    start = end + 1;
  }
  return Use::kNone;
}

Use processUse(int proc, const char* pid, const std::string& path, uid_t euid) {
  const int process = ::openat(proc, pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (process < 0) return Use::kNone;  // it has ended
  struct stat status {};
  Use use = Use::kNone;
  if (::fstat(process, &status) != 0) {
    use = Use::kUnknown;
  } else if (euid == 0 || status.st_uid == euid) {
    for (const char* link : {"exe", "cwd", "root"}) {
      if (use == Use::kNone) use = linkUse(process, link, path);
    }
    if (use == Use::kNone) use = descriptorsUse(process, path);
    if (use == Use::kNone) use = mapsUse(process, path);
  }
  ::close(process);
  return use;
}

bool isNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

}  // namespace

TreeUse directoryUse(const std::string& path, uid_t euid, pid_t self) {
  const TreeUse unknown{true, 0};
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return unknown;
  // Without a mounted /proc the listing would be of an empty directory.
  if (::faccessat(proc, "self/fd", F_OK, 0) != 0) {
    ::close(proc);
    return unknown;
  }
  DIR* listing = ::fdopendir(proc);
  if (listing == nullptr) {
    ::close(proc);
    return unknown;
  }
  const std::string selfText = std::to_string(self);
  TreeUse result;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!isNumber(entry->d_name) || selfText == entry->d_name) continue;
    const Use use = processUse(::dirfd(listing), entry->d_name, path, euid);
    if (use == Use::kUses) {
      result = {true, static_cast<pid_t>(std::stol(entry->d_name))};
      break;
    }
    if (use == Use::kUnknown) {
      result = unknown;
      break;
    }
    errno = 0;
  }
  if (!result.inUse && errno != 0) result = unknown;
  ::closedir(listing);
  return result;
}

}  // namespace morvex::pack
