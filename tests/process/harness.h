// Helpers for tests that run the real launcher and the real packer as
// processes: scratch directories, payload bytes, process runs with captured
// output, and waiting for facts instead of sleeping.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvex::test {

namespace fs = std::filesystem;

// A fresh directory below the system temp directory, removed with everything
// in it (immutable attributes cleared first) when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Removes a tree that a test made, whatever attributes or modes it holds.
void forceRemoveTree(const fs::path& path);

// Payload bytes, written by hand so tests can also make malformed ones.
class PayloadBuilder {
 public:
  PayloadBuilder();  // starts with the magic
  PayloadBuilder& file(const std::string& name, const std::string& contents, uint8_t flags = 0);
  PayloadBuilder& link(const std::string& name, const std::string& target, uint8_t flags = 2);
  PayloadBuilder& raw(const std::string& bytes);
  // The end marker and the length field.
  std::string finish() const;
  const std::string& bytesSoFar() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string littleEndian64(uint64_t value);

struct RunResult {
  int exitCode = -1;   // when the process exited
  int termSignal = 0;  // when a signal ended it
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> argv0;  // what the process sees as argv[0]
  fs::path workingDirectory;
  std::chrono::milliseconds timeout{60000};
  int umask = -1;  // applied in the child before exec when >= 0
  // Signals that the process starts with blocked and already pending: they
  // survive exec and arrive the moment the process unblocks them.
  std::vector<int> pendingSignals;
  // Called once the process is started, with its pid (also its process
  // group: every run gets a group of its own, killed whole at the end).
  std::function<void(pid_t)> whileRunning;
};

// Runs `argv` (argv[0] is the file to execute) and waits for it. The whole
// process group is killed when it ends or times out.
RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// The packer under test.
fs::path packerPath();
// The probe program: a small application that tests pack as their main
// executable (see probe.cpp for what it can be told to do).
fs::path probePath();
// The fault-injection library, for LD_PRELOAD.
fs::path faultLibraryPath();
// True in the sanitizer build.
bool sanitizerBuild();

// Runs morvex-pack with the given arguments; fails the test on a non-zero exit.
RunResult pack(const std::vector<std::string>& arguments);
// Makes a launcher around `payload` (taken as is) at `output`.
void makeLauncher(const std::string& payload, const fs::path& output);

// Reading and writing whole files.
std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& contents, fs::perms mode = fs::perms(0644));

// Polls until `predicate` holds or `timeout` runs out; gives the result.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
// Waits until `path` exists and is not empty.
bool waitForFile(const fs::path& path,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// The names in `directory` that look like run directories ("onefile_...").
std::vector<std::string> runDirectoriesIn(const fs::path& directory);
// Every path below `directory`, relative, sorted.
std::vector<std::string> listTree(const fs::path& directory);

}  // namespace morvex::test

// ---- Endings: how a run ends as a parent sees it ----------------------------

namespace morvex::test {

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

}  // namespace morvex::test

namespace morvex::test {

// True while the launcher `pid` sits in a step of a grace period: its wait
// for the child has no timeout, the grace period's steps have one.
bool inGracePeriod(pid_t pid);

}  // namespace morvex::test
