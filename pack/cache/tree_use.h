// Whether a live process uses a directory: runs from it (its executable,
// its working directory or its root at or below it), or has something in
// it open or mapped, as /proc shows. An application that runs in place of
// its launcher holds no lock on its cached tree, and this is how it is seen.
#pragma once

#include <sys/types.h>

#include <string>

namespace morvex::pack {

struct TreeUse {
  bool inUse = false;
  // The first process found using it; 0 when the answer is "in use" only
  // because /proc can't tell (not mounted, a process that can't be read),
  // which errs towards keeping the tree.
  pid_t pid = 0;
};

// `path` is the directory's path with links resolved, as /proc shows paths.
// Only the processes of `euid` count (every process for root); `self`
// never does.
TreeUse directoryUse(const std::string& path, uid_t euid, pid_t self);

}  // namespace morvex::pack
