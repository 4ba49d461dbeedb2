/*
 * Helpers for tests about how a launched process ends. shellStatus turns a RunResult into the
 * status a shell reports, and ScopedDisposition and ScopedMount change a signal handler or mount a
 * filesystem until they go out of scope. runWithStderrOnClosedPipe runs a program whose stderr has
 * no reader. procSignalSet and inGracePeriod read a live process's signal masks and current
 * syscall from /proc.
 */
#include "endings.h"

#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace morvex::test {

int shellStatus(const RunResult& result) {
  // A run killed by signal 15 gives 128 + 15 = 143.
  return result.termSignal != 0 ? 128 + result.termSignal : result.exitCode;
}

ScopedDisposition::ScopedDisposition(int signalNumber, void (*handler)(int))
    : signal_(signalNumber) {
  // Signal 0 leaves the disposition alone; otherwise the old handler is kept for the destructor to
  // restore.
  if (signal_ != 0) previous_ = signal(signal_, handler);
}

ScopedDisposition::~ScopedDisposition() {
  if (signal_ != 0) signal(signal_, previous_);
}

ScopedMount::ScopedMount(const fs::path& target, const char* type, unsigned long flags,
                         const char* options)
    : target_(target) {
  fs::create_directories(target_);
  if (mount(type, target_.c_str(), type, flags, options) == 0) {
    mounted_ = true;
  } else {
    // On failure mounted_ stays false, so the destructor skips umount2.
    error_ = errno;
  }
}

ScopedMount::~ScopedMount() {
  if (mounted_) umount2(target_.c_str(), MNT_DETACH);
}

RunResult runWithStderrOnClosedPipe(const std::vector<std::string>& argv,
                                    const RunOptions& options) {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  // With the read end closed, writes to the pipe find no reader.
  close(ends[0]);
  // The shell puts the pipe in place of the captured stderr, then becomes
  // the program.
  std::vector<std::string> wrapped = {"/bin/sh", "-c",
                                      "exec 2>&" + std::to_string(ends[1]) + " " +
                                          std::to_string(ends[1]) + ">&-; exec \"$0\" \"$@\""};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  RunResult result = runProcess(wrapped, options);
  close(ends[1]);
  return result;
}

uint64_t procSignalSet(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Status lines look like "SigBlk:\t<hex mask>", and stoull skips the tab; a missing field or
    // unreadable file yields 0.
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

bool inGracePeriod(pid_t pid) {
  // "number set info timeout ...": rt_sigtimedwait's third argument is the
  // timeout, 0 for sigwaitinfo.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  std::string set;
  std::string info;
  std::string timeout;
  if (!(in >> number >> set >> info >> timeout) || number == "running") return false;
  // A nonzero timeout means a timed wait, not an indefinite sigwaitinfo.
  return std::stol(number) == SYS_rt_sigtimedwait && timeout != "0x0";
}

}  // namespace morvex::test
