// A run on a terminal of its own, for what a user types there: the process
// leads a new session on a fresh pseudo-terminal and is its foreground
// group, so a Ctrl-C typed on the master side is the kernel's SIGINT to
// that group, as from a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "run.h"

namespace morvex::test {

namespace fs = std::filesystem;

class TerminalRun {
 public:
  // Starts `argv` with the variables of `run` (its env only), standard
  // input on the terminal, standard output and error into `output`.
  TerminalRun(const std::vector<std::string>& argv, const RunOptions& run, const fs::path& output);
  // A process still running is killed with its group.
  ~TerminalRun();
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Types `key` on the terminal ('\003' is Ctrl-C, '\034' Ctrl-\).
  bool type(char key);
  // Waits for the process to end; once `timeout` has passed, kills its
  // group and says so (timedOut). `err` is what it wrote to `output`.
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  fs::path output_;
};

}  // namespace morvex::test
