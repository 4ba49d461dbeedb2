// How a run ends as a parent sees it: the status a shell would report,
// dispositions and mounts a test sets up around a run, a stderr nobody reads,
// and what /proc says of a process while it runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace morvex::test {

namespace fs = std::filesystem;

// What a shell's $? would say of a run: the exit code, or 128 + the signal
// that ended the process.
int shellStatus(const RunResult& result);

// A disposition of the test process for the length of a scope, so that the
// processes it starts inherit it (SIG_IGN survives exec).
class ScopedDisposition {
 public:
  ScopedDisposition(int signalNumber, void (*handler)(int));
  ~ScopedDisposition();
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;

 private:
  int signal_;
  void (*previous_)(int) = SIG_DFL;
};

// A file system mounted for one test at `target` (created), detached when
// the object goes. `flags` are mount(2)'s, such as MS_RDONLY or MS_NOEXEC.
class ScopedMount {
 public:
  ScopedMount(const fs::path& target, const char* type, unsigned long flags, const char* options);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  fs::path target_;
  bool mounted_ = false;
  int error_ = 0;
};

// runProcess with the program's stderr on a pipe whose reading end is
// already closed: every write to it fails (EPIPE, or SIGPIPE if not ignored).
RunResult runWithStderrOnClosedPipe(const std::vector<std::string>& argv,
                                    const RunOptions& options = {});

// The signals set in one "Sig..." line (SigIgn, SigBlk, ...) of
// /proc/PID/status; 0 when the process is gone.
uint64_t procSignalSet(pid_t pid, const std::string& field);

// True while the launcher `pid` sits in a step of a grace period: its wait
// for the child has no timeout, the grace period's steps have one.
bool inGracePeriod(pid_t pid);

}  // namespace morvex::test
