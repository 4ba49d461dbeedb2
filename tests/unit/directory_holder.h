// What a sweep or eviction case leaves standing while a directory is
// judged: a descriptor (a held lock), a child process that uses the
// directory, a mount inside it. All of it goes with the holder.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include "launcher/run_mark.h"

namespace morvex::unit {

// Puts a launcher's mark on the directory at `path`, made at `made`, as a
// run puts it on the directory it makes; false when the file system takes
// none.
inline bool markAsRunDirectory(const std::filesystem::path& path, time_t made = time(nullptr)) {
  int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat status {};
  bool marked = descriptor >= 0 && fstat(descriptor, &status) == 0 &&
                markRunDirectory(descriptor, status.st_ino, made);
  if (descriptor >= 0) close(descriptor);
  return marked;
}

struct DirectoryHolder {
  int descriptor = -1;
  pid_t child = 0;
  std::filesystem::path mounted;
  ~DirectoryHolder() {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (descriptor >= 0) close(descriptor);
  }
};

// Starts a child that does `use` (open a file, change its directory) and
// then waits to be killed; gives once it has done it. The judging process
// itself never counts as a user.
inline bool useInAChild(DirectoryHolder* holder, bool (*use)(const std::filesystem::path&),
                        const std::filesystem::path& at) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  holder->child = fork();
  if (holder->child == 0) {
    close(ready[0]);
    if (!use(at) || write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  bool done = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return done;
}

}  // namespace morvex::unit
