// Process runs of the real launcher and the real packer with captured
// output, and waiting for facts instead of sleeping.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvex::test {

namespace fs = std::filesystem;

struct RunResult {
  int exitCode = -1;   // when the process exited
  int termSignal = 0;  // when a signal ended it
  bool timedOut = false;
  std::string out;
  std::string err;

  // The lines of `err`, each without its newline.
  std::vector<std::string> errLines() const;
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
  // Signals that the process starts with blocked, none of them pending.
  std::vector<int> blockedSignals;
  // Called once the process is started, with its pid (also its process
  // group: every run gets a group of its own, killed whole at the end).
  std::function<void(pid_t)> whileRunning;
  // Called with the pid once the program is loaded and before its first
  // instruction runs: the process is held meanwhile, by this one as its
  // tracer. The call may go on tracing it (PTRACE_SYSCALL) to its end and
  // give the wait status it ended with; nullopt lets it go on untraced,
  // before whileRunning.
  std::function<std::optional<int>(pid_t)> atItsStart;
  std::optional<uid_t> uid;  // run as this user (and its group id)
  // Set by injectFaults: where the launcher image is static, argv[0], a one
  // file, is first given the image that carries the fault shim
  // (useFaultImage).
  bool faultImage = false;
};

// Runs `argv` (argv[0] is the file to execute) and waits for it. The whole
// process group is killed when it ends or times out.
RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// The packer under test.
fs::path packerPath();
// The launcher image of this build (the sanitizer build's own, there).
fs::path launcherImagePath();
// The probe program: a small application that tests pack as their main
// executable (see probe.c for what it can be told to do).
fs::path probePath();
// What fault injection needs built: the library that is preloaded into a
// dynamic launcher image, or, where the image is static and can load no
// library, the test-only variant of the image that carries the fault shim.
fs::path faultLibraryPath();
// False where that wasn't built; tests that need it skip.
bool faultLibraryBuilt();
// True where the launcher image is static: faults then reach a one file
// only through the variant image, never through LD_PRELOAD.
bool staticLauncherImage();
// Gives the one file at `onefile` the fault-carrying variant of the image,
// in place, with its record, payload and build id as they were: it then
// runs as before unless MORVEX_FAULT asks for faults. Nothing where the
// image is dynamic.
void useFaultImage(const fs::path& onefile);
// What a tracer that starts the launcher passes on to it alone (strace's
// -E) for the fault library to load: LD_PRELOAD where the image is dynamic,
// nothing where it is static (call useFaultImage on the one file instead).
std::vector<std::string> tracedFaultVariables();
// True in the sanitizer build.
bool sanitizerBuild();

// A launch that inherits nothing of whoever runs the tests: no run values
// (every MORVEX_ONEFILE_* variable), no fault rules (MORVEX_FAULT*), no
// probe actions, no preloaded library. TMPDIR is `temp`, the working
// directory `work`; the probe's actions are left to the caller. In the
// sanitizer build an abort stays an abort (handle_abort=0): the launcher's
// own failure path ends it by SIGABRT, and that is what a parent must see,
// not a sanitizer's report and exit code in its place, whatever the caller's
// ASAN_OPTIONS say.
RunOptions isolatedRunOptions(const fs::path& temp, const fs::path& work);
// Preloads the fault library into the run with `rules` (or, for a static
// image, has the run's one file carry the fault shim); it logs what it did
// to `log`. The library takes its variables out of the environment before
// the launcher starts a child, so the application runs without it.
void injectFaults(RunOptions& run, const std::string& rules, const fs::path& log);
// Adds `options` (such as "detect_leaks=0") to the run's ASAN_OPTIONS:
// after what the run already sets there, or else after what this process
// was given, so that the added ones win and nothing else is lost. Nothing
// at all outside the sanitizer build.
void addSanitizerOptions(RunOptions& run, const std::string& options);

// Runs `program` with `args`.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});
// Runs morvex-pack with the given arguments; fails the test on a non-zero exit.
RunResult pack(const std::vector<std::string>& arguments);
// Runs morvex-pack, whatever its exit, for tests of its failures.
RunResult runPacker(const std::vector<std::string>& arguments, const RunOptions& options = {});
// Makes a launcher around `payload` (taken as is) at `output`, from this
// build's launcher image.
// `options` go to `embed` as they are (a run mode, say).
void makeLauncher(const std::string& payload, const fs::path& output,
                  const std::vector<std::string>& options = {});

// Polls until `predicate` holds or `timeout` runs out; gives the result.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
// The processes whose executable is the file at `image`: an --exec run's
// watcher, say, once the application has replaced the launcher.
std::vector<pid_t> processesRunning(const fs::path& image);

// Waits until `path` exists and is not empty.
bool waitForFile(const fs::path& path,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace morvex::test
