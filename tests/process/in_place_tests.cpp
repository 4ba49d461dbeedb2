// The application in the launcher's own process: a cached one file, and one
// packed with --exec, whose watcher removes the run directory afterwards.
// And what the default mode, which keeps the launcher as the application's
// parent, does to come as close to that as it can: it follows the child's
// stops, leaves the caller's pipes alone, and leaves a termination signal
// that it was started with blocked to the application.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "payload/layout.h"

namespace morvex::test {
namespace {

// In a child between fork and exec: the variables of `run` set or removed
// on top of the ones this process has.
void applyEnvironment(const RunOptions& run) {
  for (const auto& [name, value] : run.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

struct Mode {
  const char* name;
  std::vector<std::string> embedOptions;
  // Option bits written over the record after packing, as an older packer
  // wrote them.
  uint32_t recordOptions;
  // The application runs in the process that was started.
  bool inPlace;
  // A watcher removes the run directory once the application has ended.
  bool watched;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

const Mode kFresh = {"Fresh", {}, 0, false, false};
const Mode kCached = {"Cached", {"--run-dir", "{TEMP}/cache/{UID}/{BUILD_ID}"}, 0, true, false};
// Packed before forwarding and a cached template excluded each other.
const Mode kCachedForwarding = {"CachedPackedWithForwarding",
                                {"--run-dir", "{TEMP}/cache/{UID}/{BUILD_ID}"},
                                MORVEX_OPTION_FORWARD_SIGNALS,
                                true,
                                false};
const Mode kExec = {"Exec", {"--exec"}, 0, true, true};

std::string modeName(const ::testing::TestParamInfo<Mode>& info) { return info.param.name; }

std::string readLink(const fs::path& path) {
  std::error_code error;
  fs::path target = fs::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// The field of /proc/<pid>/stat after the name: 0 is the state, 1 the
// parent.
std::string statField(pid_t pid, int field) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return "";
  std::istringstream in(text.substr(close + 2));
  std::string value;
  for (int i = 0; i <= field; ++i) in >> value;
  return value;
}

// A process that has ended but that its parent (for a watcher, whatever
// reaps orphans here) has not collected yet counts as gone.
bool processExists(pid_t pid) {
  std::error_code error;
  if (!fs::exists("/proc/" + std::to_string(pid), error)) return false;
  const std::string state = statField(pid, 0);
  return !state.empty() && state != "Z" && state != "X";
}

// What each descriptor of `pid` leads to.
std::vector<std::string> descriptorsOf(pid_t pid) {
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    targets.push_back(readLink(entry.path()));
  }
  return targets;
}

bool signalPendingFor(pid_t pid, int signalNumber) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) != 0 && line.rfind("SigPnd:", 0) != 0) continue;
    uint64_t set = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    if (set & (uint64_t{1} << (signalNumber - 1))) return true;
  }
  return false;
}

class InPlaceTest : public ProbeLauncherTest, public ::testing::WithParamInterface<Mode> {
 public:
  InPlaceTest() {
    buildLauncher({}, GetParam().embedOptions);
    if (GetParam().recordOptions != 0) setRecordOptions(launcher, GetParam().recordOptions);
  }

  // A watcher that outlived its test goes with it.
  ~InPlaceTest() override {
    for (pid_t pid : processesRunning(launcher)) kill(pid, SIGKILL);
  }

  // What a run leaves in the temp directory once it is over (and, with a
  // watcher, once that has done its work): nothing, or the cached tree.
  void expectNothingLeft() {
    if (GetParam().watched) {
      EXPECT_TRUE(waitFor([&] { return processesRunning(launcher).empty(); }));
    }
    std::vector<std::string> left = listTree(temp);
    if (GetParam().inPlace && !GetParam().watched) {
      EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const std::string& entry) {
        return entry.rfind("cache", 0) == 0;
      })) << ::testing::PrintToString(left);
    } else {
      EXPECT_EQ(left, std::vector<std::string>{});
    }
  }
};

// The pid its caller got is the application's; no launcher runs beside it,
// and the watcher, where there is one, is nobody's child, in a session of
// its own, and holds nothing of the caller's.
TEST_P(InPlaceTest, ApplicationIsTheProcessItsCallerStarted) {
  const fs::path go = scratch / "go";
  const fs::path report = scratch / "report";
  RunOptions run = options("report=" + report.string() + ";pidfile=" + pidFile.string() +
                           ";wait-file=" + go.string() + ";exit=3");
  pid_t started = 0;
  run.whileRunning = [&](pid_t pid) {
    started = pid;
    ASSERT_TRUE(waitForFile(pidFile));
    EXPECT_EQ(readPid(pidFile), pid);
    std::vector<pid_t> launchers = processesRunning(launcher);
    if (!GetParam().watched) {
      EXPECT_EQ(launchers, std::vector<pid_t>{});
    } else {
      ASSERT_EQ(launchers.size(), 1u);
      const pid_t watcher = launchers[0];
      EXPECT_NE(statField(watcher, 1), std::to_string(pid));
      // The watcher leaves the caller's session and directory and lets go of
      // what the launcher had open once the application has started, which
      // may be just after the application wrote its pid file: wait for it to
      // settle into its wait.
      const std::string runDirectories = fs::canonical(temp).string() + "/";
      auto kept = [&](const std::string& target) {
        return target == "/dev/null" || target == "anon_inode:[pidfd]" ||
               target.rfind(runDirectories, 0) == 0;
      };
      const std::string cwd = "/proc/" + std::to_string(watcher) + "/cwd";
      std::vector<std::string> targets;
      waitFor([&] {
        targets = descriptorsOf(watcher);
        return getsid(watcher) == watcher && readLink(cwd) == "/" &&
               std::all_of(targets.begin(), targets.end(), kept);
      });
      EXPECT_EQ(getsid(watcher), watcher);
      EXPECT_EQ(readLink(cwd), "/");
      for (const std::string& target : targets) EXPECT_TRUE(kept(target)) << target;
    }
    writeFile(go, "");
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(readFile(report).find("env MORVEX_ONEFILE_PARENT=" + std::to_string(started) + "\n"),
            std::string::npos)
      << readFile(report);
  expectNothingLeft();
}

struct Ending {
  const char* name;
  std::string probe;
  // Sent to the started process once the probe has written its pid file.
  int sendSignal;
  int exitCode;
  int termSignal;
};

// However the application ends, its caller sees that ending itself, and the
// run directory goes (with a watcher) or the cached tree stays.
TEST_P(InPlaceTest, CallerSeesTheApplicationsOwnEnding) {
  const std::string hold = "pidfile=" + pidFile.string() + ";stay";
  const Ending endings[] = {
      {"exit code", "exit=7", 0, 7, 0},
      {"SIGSEGV", "raise=SEGV", 0, -1, SIGSEGV},
      {"SIGTERM of its own", "raise=TERM", 0, -1, SIGTERM},
      {"SIGTERM to its handler", "exit-on=TERM:9;" + hold, SIGTERM, 9, 0},
      {"SIGTERM without a handler", hold, SIGTERM, -1, SIGTERM},
      {"SIGKILL", hold, SIGKILL, -1, SIGKILL},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    fs::remove(pidFile);
    RunOptions run = options(ending.probe);
    if (ending.sendSignal != 0) {
      run.whileRunning = [&](pid_t pid) {
        ASSERT_TRUE(waitForFile(pidFile));
        kill(pid, ending.sendSignal);
      };
    }
    RunResult result = runProcess({launcher.string()}, run);
    EXPECT_EQ(result.exitCode, ending.exitCode) << result.err;
    EXPECT_EQ(result.termSignal, ending.termSignal);
    EXPECT_EQ(result.err, "");
    expectNothingLeft();
  }
}

// An application that waits for every child it has has none.
TEST_P(InPlaceTest, ApplicationHasNoChildOfTheLaunchers) {
  const fs::path waited = scratch / "waited";
  RunResult result = runProcess({launcher.string()}, options("wait-children=" + waited.string()));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile(waited), "ECHILD\n");
  expectNothingLeft();
}

// The whole process group killed at once: a watcher, in a session of its
// own, survives it and still removes the run directory.
TEST_P(InPlaceTest, KilledProcessGroupLeavesNothing) {
  RunOptions run = options(holdProbe());
  run.whileRunning = [&](pid_t pid) {
    ASSERT_TRUE(waitForFile(pidFile));
    kill(-pid, SIGKILL);
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.termSignal, SIGKILL);
  expectNothingLeft();
}

// A Ctrl-C on the application's terminal ends it as it would end it alone.
TEST_P(InPlaceTest, CtrlCOnItsTerminalEndsIt) {
  TerminalRun terminal({launcher.string()}, options(holdProbe()), scratch / "terminal.out");
  ASSERT_TRUE(terminal.started());
  bool ready = waitForFile(pidFile);
  if (ready) {
    EXPECT_TRUE(terminal.type('\003'));
  }
  RunResult result = terminal.wait();
  ASSERT_TRUE(ready) << result.err;
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, SIGINT) << result.exitCode << result.err;
  expectNothingLeft();
}

// As the first process of a pid namespace, the application is process 1.
TEST_P(InPlaceTest, AsProcessOneTheApplicationIsProcessOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no pid namespaces here";
  }
  const fs::path waited = scratch / "waited";
  RunResult result = runProcess(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", launcher.string()},
      options("pidfile=" + pidFile.string() + ";wait-children=" + waited.string() + ";exit=4"));
  EXPECT_EQ(result.exitCode, 4) << result.err;
  EXPECT_EQ(readPid(pidFile), 1);
  EXPECT_EQ(readFile(waited), "ECHILD\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, InPlaceTest, ::testing::Values(kCached, kCachedForwarding, kExec),
                         modeName);

// What every mode shares: the caller's view of the application's streams
// and signals.
class CallerTest : public InPlaceTest {};

// An application that closes its output while it goes on running: the
// caller's pipe ends there, not when the run is over.
TEST_P(CallerTest, PipeEndsWhenTheApplicationClosesItsOutput) {
  const fs::path go = scratch / "go";
  const fs::path errors = scratch / "stderr";
  RunOptions run = options("print=hello;close-stdout;wait-file=" + go.string() + ";exit=5");
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  std::string file = launcher.string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    int nothing = open("/dev/null", O_RDONLY);
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(nothing, 0);
    dup2(pipeEnds[1], 1);
    dup2(err, 2);
    applyEnvironment(run);
    execl(file.c_str(), file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  close(pipeEnds[1]);
  std::string read;
  bool ended = waitFor([&] {
    struct pollfd readable = {pipeEnds[0], POLLIN, 0};
    if (poll(&readable, 1, 0) <= 0) return false;
    char buffer[256];
    ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
    if (got > 0) read.append(buffer, static_cast<size_t>(got));
    return got == 0;
  });
  bool stillRunning = waitpid(pid, nullptr, WNOHANG) == 0;
  writeFile(go, "");
  int status = 0;
  if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  kill(-pid, SIGKILL);
  close(pipeEnds[0]);
  EXPECT_TRUE(ended) << readFile(errors);
  EXPECT_TRUE(stillRunning);
  EXPECT_EQ(read, "hello\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status << readFile(errors);
  expectNothingLeft();
}

// Started with SIGTERM blocked, the application doesn't see a SIGTERM until
// it unblocks it, and nobody acts on it in its place: it stays pending in
// the process that got it, and the application ends by itself.
TEST_P(CallerTest, TerminationSignalBlockedAtStartIsLeftToTheApplication) {
  const fs::path go = scratch / "go";
  const fs::path status = scratch / "status";
  RunOptions run = options("status=" + status.string() + ";pidfile=" + pidFile.string() +
                           ";wait-file=" + go.string() + ";exit=5");
  run.blockedSignals = {SIGTERM};
  bool pending = false;
  run.whileRunning = [&](pid_t pid) {
    ASSERT_TRUE(waitForFile(pidFile));
    kill(pid, SIGTERM);
    pending = waitFor([&] { return signalPendingFor(pid, SIGTERM); });
    writeFile(go, "");
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_TRUE(pending);
  EXPECT_EQ(result.exitCode, 5) << result.err;
  EXPECT_EQ(result.termSignal, 0);
  std::string text = readFile(status);
  size_t blocked = text.find("self SigBlk:");
  ASSERT_NE(blocked, std::string::npos) << text;
  EXPECT_NE(std::stoull(text.substr(blocked + 12), nullptr, 16) & (uint64_t{1} << (SIGTERM - 1)),
            0u);
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Modes, CallerTest, ::testing::Values(kFresh, kCached, kExec), modeName);

class ExecTest : public InPlaceTest {};

// The watcher is gone once the application has ended, and so is the run
// directory, however the application ended.
TEST_P(ExecTest, WatcherEndsWithTheApplication) {
  const int signals[] = {0, SIGKILL};
  for (int signalNumber : signals) {
    SCOPED_TRACE(signalNumber);
    fs::remove(pidFile);
    RunOptions run = options(holdProbe());
    pid_t watcher = 0;
    run.whileRunning = [&](pid_t pid) {
      ASSERT_TRUE(waitForFile(pidFile));
      std::vector<pid_t> launchers = processesRunning(launcher);
      ASSERT_EQ(launchers.size(), 1u);
      watcher = launchers[0];
      ASSERT_EQ(listTree(temp).size(), 2u);  // the run directory and the probe
      kill(pid, signalNumber != 0 ? signalNumber : SIGTERM);
    };
    RunResult result = runProcess({launcher.string()}, run);
    EXPECT_EQ(result.termSignal, signalNumber != 0 ? signalNumber : SIGTERM);
    ASSERT_GT(watcher, 0);
    EXPECT_TRUE(waitFor([&] { return !processExists(watcher); }));
    EXPECT_TRUE(waitFor([&] { return listTree(temp).empty(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ExecTest, ::testing::Values(kExec), modeName);

// ---- the default mode: the launcher as the application's parent ----

class ForkModeTest : public ProbeLauncherTest {
 public:
  // Whatever of the run a failing test left stopped or running goes.
  ~ForkModeTest() override {
    for (pid_t pid : processesRunning(launcher)) kill(pid, SIGKILL);
  }
};

// An application that stops itself, run from an interactive shell on a real
// terminal: the shell reports the job stopped and takes the terminal back,
// and `fg` lets the application go on.
TEST_F(ForkModeTest, StoppedApplicationGivesTheShellItsTerminalBack) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash here";
  buildLauncher();
  const fs::path output = scratch / "terminal.out";
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slaveName = ptsname(master);
  RunOptions run = options("pidfile=" + pidFile.string() + ";stop-self;print=resumed;exit=6");
  pid_t shell = fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    setsid();
    int slave = open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    applyEnvironment(run);
    setenv("PS1", "prompt> ", 1);
    execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  auto waitForText = [&](const std::string& text) {
    return waitFor([&] {
      struct pollfd readable = {master, POLLIN, 0};
      while (poll(&readable, 1, 0) > 0) {
        char buffer[512];
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<size_t>(got));
      }
      return seen.find(text) != std::string::npos;
    });
  };
  auto type = [&](const std::string& line) {
    EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  bool prompted = waitForText("prompt> ");
  seen.clear();
  type(launcher.string() + "\n");
  bool stopped = prompted && waitForText("Stopped");
  bool promptBack = stopped && waitForText("prompt> ");
  seen.clear();
  if (promptBack) type("fg\n");
  bool resumed = promptBack && waitForText("resumed");
  seen.clear();
  if (resumed) type("echo status=$?\n");
  bool reported = resumed && waitForText("status=6");
  type("exit\n");
  int status = 0;
  if (!waitFor([&] { return waitpid(shell, &status, WNOHANG) == shell; })) {
    kill(-shell, SIGKILL);
    waitpid(shell, &status, 0);
  }
  pid_t application = readPid(pidFile);
  if (application > 0) kill(application, SIGKILL);
  close(master);
  EXPECT_TRUE(prompted) << seen;
  EXPECT_TRUE(stopped) << seen;
  EXPECT_TRUE(promptBack) << seen;
  EXPECT_TRUE(resumed) << seen;
  EXPECT_TRUE(reported) << seen;
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvex::test
