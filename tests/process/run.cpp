/*
 * Starts test subprocesses with captured stdout and stderr, a chosen environment, signal mask,
 * user and an optional ptrace hold, then waits for them against a deadline and kills their whole
 * process group. runProcess builds every string and pointer array before fork, so the child only
 * makes system calls before execve. The other helpers build RunOptions: isolatedRunOptions strips
 * inherited variables, injectFaults adds fault rules on top, and addSanitizerOptions appends to
 * ASAN_OPTIONS. pack and makeLauncher drive the packer through run, and waitFor polls a condition
 * instead of sleeping.
 */
#include "run.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "scratch.h"

namespace morvex::test {

std::vector<std::string> RunResult::errLines() const {
  std::vector<std::string> lines;
  size_t pos = 0;
  // A trailing newline yields no empty last line: "a\nb\n" gives "a","b", while "a\n\nb" gives
  // "a","","b". With no final newline, find gives npos and min clamps it to size, so the tail is
  // kept and pos ends past size.
  while (pos < err.size()) {
    const size_t end = std::min(err.find('\n', pos), err.size());
    lines.push_back(err.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  // The one file is rewritten in place before it runs, so every later run of that file carries the
  // fault shim too.
  if (options.faultImage) useFaultImage(argv.at(0));
  ScratchDir capture;
  fs::path outPath = capture / "stdout";
  fs::path errPath = capture / "stderr";

  // Everything the child needs is prepared before the fork.
  std::vector<std::string> environment;
  // Any inherited variable named in options.env is dropped here. Only names with a value are
  // appended below, so a nullopt entry removes the variable altogether.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) == 0) environment.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  // These pointers point into environment and arguments, which must not change until execve.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  // Only what the program sees changes: the file executed still comes from argv[0].
  if (options.argv0) arguments[0] = *options.argv0;
  std::vector<char*> args;
  for (auto& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);
  std::string file = argv.at(0);
  std::string workingDirectory = options.workingDirectory.string();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Both parent and child call setpgid, so the group exists before the parent's kill(-pid),
    // whichever of them runs first.
    setpgid(0, 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    // Pending signals are blocked, then raised, so they stay pending across exec instead of being
    // delivered here.
    for (int signalNumber : options.pendingSignals) sigaddset(&blocked, signalNumber);
    for (int signalNumber : options.blockedSignals) sigaddset(&blocked, signalNumber);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    for (int signalNumber : options.pendingSignals) raise(signalNumber);
    int devNull = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit codes mark where the child failed: 126 for streams or chdir, 125 for identity, 124 for
    // ptrace, 127 for execve.
    if (devNull < 0 || out < 0 || err < 0) _exit(126);
    dup2(devNull, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The program gets the three standard streams and nothing else: a
    // descriptor left over here would count against its limits.
    for (int spare : {devNull, out, err}) {
      if (spare > 2) close(spare);
    }
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    // Supplementary groups and the gid must be changed before setuid, which drops the right to
    // change them. The gid used is the uid's number.
    if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
                        ::setuid(*options.uid) != 0)) {
      _exit(125);
    }
    // Under PTRACE_TRACEME the execve stops the child, and the waitpid below sees that stop.
    if (options.atItsStart && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(124);
    execve(file.c_str(), args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);

  RunResult result;
  int status = 0;
  bool ended = false;
  if (options.atItsStart) {
    // A traced process stops at its exec, before anything of the program
    // has run; one that could not exec ends instead.
    pid_t stopped = waitpid(pid, &status, 0);
    if (stopped == pid && WIFSTOPPED(status)) {
      // A returned status counts as the process's end. Otherwise the tracer detaches and the
      // program runs on untraced.
      if (std::optional<int> end = options.atItsStart(pid)) {
        status = *end;
        ended = true;
      } else {
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      }
    } else {
      ended = stopped == pid;
      EXPECT_TRUE(ended) << "the traced process neither stopped nor ended";
    }
  }

  // whileRunning runs on this thread before the deadline is set, so its time does not count
  // against the timeout.
  if (options.whileRunning && !ended) options.whileRunning(pid);

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (!ended) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      // Killing the negative pid hits the whole group. The blocking waitpid then reaps the child
      // so its status is filled in.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Whatever the application left running in the group goes too.
  kill(-pid, SIGKILL);
  // exitCode stays -1 for a signalled end and termSignal stays 0 for an exit. A status from
  // atItsStart is decoded the same way.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

fs::path packerPath() { return MORVEX_PACK_PATH; }
fs::path launcherImagePath() { return MORVEX_LAUNCHER_IMAGE_PATH; }
fs::path probePath() { return MORVEX_PROBE_PATH; }
fs::path faultLibraryPath() { return MORVEX_FAULT_LIBRARY_PATH; }

bool staticLauncherImage() {
#ifdef MORVEX_STATIC_LAUNCHER
  return true;
#else
  return false;
#endif
}

std::vector<std::string> tracedFaultVariables() {
  // A static image loads no preloaded library, so a tracer gets no variables for it.
  if (staticLauncherImage()) return {};
  return {"-E", "LD_PRELOAD=" + faultLibraryPath().string()};
}

bool sanitizerBuild() {
#ifdef MORVEX_SANITIZED
  return true;
#else
  return false;
#endif
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

RunResult runPacker(const std::vector<std::string>& arguments, const RunOptions& options) {
  return run(packerPath().string(), arguments, options);
}

RunOptions isolatedRunOptions(const fs::path& temp, const fs::path& work) {
  RunOptions result;
  // By prefix, so that a run value or fault variable added later is kept
  // out as well.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string name(text.substr(0, text.find('=')));
    // Matching names get nullopt, which runProcess turns into a removal from the child's
    // environment.
    if (name.starts_with("MORVEX_ONEFILE_") || name.starts_with("MORVEX_FAULT")) {
      result.env[name] = std::nullopt;
    }
  }
  result.env["MORVEX_PROBE"] = std::nullopt;
  result.env["LD_PRELOAD"] = std::nullopt;
  result.env["TMPDIR"] = temp.string();
  result.workingDirectory = work;
  addSanitizerOptions(result, "handle_abort=0");
  return result;
}

bool faultLibraryBuilt() { return fs::exists(faultLibraryPath()); }

void injectFaults(RunOptions& run, const std::string& rules, const fs::path& log) {
  // A failed ASSERT returns only from this function; the caller keeps running without faults set.
  ASSERT_TRUE(faultLibraryBuilt()) << faultLibraryPath();
  if (staticLauncherImage()) {
    run.faultImage = true;
  } else {
    run.env["LD_PRELOAD"] = faultLibraryPath().string();
  }
  run.env["MORVEX_FAULT"] = rules;
  run.env["MORVEX_FAULT_LOG"] = log.string();
  // The sanitizer runtime insists on coming first among the libraries; a
  // plain preloaded library in front of it is harmless here.
  addSanitizerOptions(run, "verify_asan_link_order=0");
}

void addSanitizerOptions(RunOptions& run, const std::string& options) {
  if (!sanitizerBuild()) return;
  std::string base;
  auto set = run.env.find("ASAN_OPTIONS");
  if (set != run.env.end()) {
    // A run that already removes ASAN_OPTIONS (nullopt) starts from empty. For example, an
    // inherited "detect_leaks=0" plus "handle_abort=0" gives "detect_leaks=0:handle_abort=0".
    base = set->second.value_or("");
  } else if (const char* inherited = getenv("ASAN_OPTIONS"); inherited != nullptr) {
    base = inherited;
  }
  run.env["ASAN_OPTIONS"] = base.empty() ? options : base + ":" + options;
}

RunResult pack(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {packerPath().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  RunResult result = runProcess(argv);
  EXPECT_EQ(result.exitCode, 0) << "morvex-pack failed: " << result.err;
  return result;
}

void makeLauncher(const std::string& payload, const fs::path& output,
                  const std::vector<std::string>& options) {
  fs::path payloadFile = output;
  payloadFile += ".payload";
  writeFile(payloadFile, payload);
  std::vector<std::string> arguments = {"embed",         payloadFile.string(), "-o",
                                        output.string(), "--launcher",         launcherImagePath()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  pack(arguments);
  // The payload file is removed even when pack reported a failure, since pack only records it with
  // EXPECT.
  fs::remove(payloadFile);
}

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tried before the deadline is checked, so one that already holds returns true
  // even with a zero timeout.
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool waitForFile(const fs::path& path, std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        std::error_code error;
        // The error_code overloads keep a file that vanishes between the calls from throwing.
        return fs::exists(path, error) && fs::file_size(path, error) > 0;
      },
      timeout);
}

std::vector<pid_t> processesRunning(const fs::path& image) {
  std::vector<pid_t> found;
  std::error_code error;
  if (!fs::exists(image, error)) return found;
  // /proc/<pid>/exe links to a resolved path, so the image is made canonical before the
  // comparison.
  const std::string wanted = fs::canonical(image, error).string();
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(entry.path() / "exe", unreadable);
    // Links that cannot be read, such as those of other users' processes, are skipped.
    if (!unreadable && target == wanted) found.push_back(std::stoi(name));
  }
  return found;
}
}  // namespace morvex::test
