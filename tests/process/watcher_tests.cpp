// The --exec watcher removes the run directory when the application has
// ended, and only then: a look at the application that fails, or a main
// thread that ended while other threads still run, is no end. Faults go
// into the watcher's own looks: its /proc reads where it has no pidfd (the
// fault image's pidfd_open fails as on a kernel without one), or its poll.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace morvex::test {
namespace {

// The watcher's looks at /proc go through the process's held directory
// (openat of "stat"); the first pause between looks (nanosleep) comes after
// the first look, so counting from it leaves the launcher's own reads out.
constexpr const char kNoPidfd[] = "pidfd_open:ENOSYS";
constexpr const char kAfterFirstLook[] = "after=nanosleep";

size_t linesIn(const std::string& text, const std::string& line) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);) count += each == line;
  return count;
}

// The state letter of /proc/<pid>/stat; empty once the process is gone.
std::string stateOf(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? "" : text.substr(close + 2, 1);
}

class Watcher : public ProbeLauncherTest {
 public:
  void SetUp() override {
    if (!faultLibraryBuilt()) GTEST_SKIP() << "fault library not built";
    buildLauncher({}, {"--exec"});
  }

  // A watcher that outlived its test goes with it.
  void TearDown() override {
    for (pid_t pid : processesRunning(launcher)) kill(pid, SIGKILL);
  }

  // The run directory with the probe in it, as the run unpacked it.
  bool runDirectoryIsWhole() const {
    const std::vector<std::string> tree = listTree(temp);
    return tree.size() == 2 && std::any_of(tree.begin(), tree.end(), [](const std::string& path) {
             return path.size() > 6 && path.compare(path.size() - 6, 6, "/probe") == 0;
           });
  }

  size_t logged(const std::string& line) const { return linesIn(readFile(faultLog), line); }

  const fs::path go = scratch / "go";
};

// Looks that fail for a while: the run directory stays while they fail and
// the application runs, and goes once the application has really ended.
struct PassingFault {
  const char* name;
  std::string rules;
  std::string failedLine;   // what the log says of each failed look
  std::string lookedAgain;  // what it says of the first look after them
};

void PrintTo(const PassingFault& fault, std::ostream* out) { *out << fault.name; }

class PassingFaults : public Watcher, public ::testing::WithParamInterface<PassingFault> {};

TEST_P(PassingFaults, LeaveTheTreeWhileTheApplicationRunsAndItGoesAtItsEnd) {
  const PassingFault& fault = GetParam();
  RunOptions run = options("pidfile=" + pidFile.string() + ";wait-file=" + go.string() + ";exit=0");
  injectFaults(run, fault.rules, faultLog);
  bool lookedAgain = false;
  bool stayed = false;
  run.whileRunning = [&](pid_t) {
    lookedAgain =
        waitFor([&] { return logged(fault.failedLine) == 3 && logged(fault.lookedAgain) >= 1; });
    stayed = runDirectoryIsWhole();
    writeFile(go, "");
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(lookedAgain) << readFile(faultLog);
  EXPECT_TRUE(stayed) << "the run directory went while the application ran: "
                      << ::testing::PrintToString(listTree(temp));
  EXPECT_TRUE(waitFor([&] { return listTree(temp).empty(); }))
      << ::testing::PrintToString(listTree(temp));
}

std::string failingProcReads(const char* error) {
  return std::string(kNoPidfd) + ",openat:" + error + ":" + kAfterFirstLook +
         ":0:3,openat:log:" + kAfterFirstLook;
}

INSTANTIATE_TEST_SUITE_P(
    Looks, PassingFaults,
    ::testing::Values(
        PassingFault{"ProcReadOutOfDescriptors", failingProcReads("EMFILE"), "openat EMFILE",
                     "openat log"},
        PassingFault{"ProcReadOutOfMemory", failingProcReads("ENOMEM"), "openat ENOMEM",
                     "openat log"},
        PassingFault{"ProcReadRefused", failingProcReads("EACCES"), "openat EACCES", "openat log"},
        PassingFault{"PollOutOfMemory", "poll:ENOMEM:0:3,poll:log", "poll ENOMEM", "poll log"}),
    [](const auto& info) { return std::string(info.param.name); });

// Looks that never stop failing: the watcher gives up in the end and leaves
// the run directory (to a later run's sweep), though the application has
// ended, rather than take it on a guess. It has no stream of the
// application's to say so on: nothing is said.
TEST_F(Watcher, LooksThatKeepFailingLeaveTheTree) {
  RunOptions run = options("pidfile=" + pidFile.string() + ";wait-file=" + go.string() + ";exit=0");
  injectFaults(run, std::string(kNoPidfd) + ",openat:EMFILE:" + kAfterFirstLook, faultLog);
  pid_t watcher = 0;
  bool stayed = false;
  run.whileRunning = [&](pid_t) {
    EXPECT_TRUE(waitFor([&] { return logged("openat EMFILE") >= 2; })) << readFile(faultLog);
    std::vector<pid_t> watchers = processesRunning(launcher);
    if (watchers.size() == 1) watcher = watchers[0];
    stayed = runDirectoryIsWhole();
    writeFile(go, "");
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_GT(watcher, 0);
  EXPECT_TRUE(stayed);
  // Gone, or a zombie that nobody reaped yet.
  EXPECT_TRUE(waitFor([&] { return stateOf(watcher).empty() || stateOf(watcher) == "Z"; },
                      std::chrono::minutes(2)));
  EXPECT_TRUE(runDirectoryIsWhole()) << ::testing::PrintToString(listTree(temp));
}

// Without a pidfd the watcher reads the application's state from /proc: a
// main thread that ended (pthread_exit) while a thread it started still
// runs shows as a zombie there, and is no end. The thread writes into the
// run directory, then ends the process; then the run directory goes.
TEST_F(Watcher, AMainThreadThatEndedWhileAThreadRunsIsNoEnd) {
  const fs::path report = scratch / "report";
  RunOptions run = options("pidfile=" + pidFile.string() + ";leader-exit;wait-file=" + go.string() +
                           ";report=" + report.string() + ";exit=0");
  injectFaults(run, std::string(kNoPidfd) + ",openat:log:" + kAfterFirstLook, faultLog);
  bool zombie = false;
  bool looked = false;
  bool stayed = false;
  run.whileRunning = [&](pid_t pid) {
    zombie = waitForFile(pidFile) && waitFor([&] { return stateOf(pid) == "Z"; });
    // Two looks of the watcher at the zombie main thread.
    const size_t before = logged("openat log");
    looked = waitFor([&] { return logged("openat log") >= before + 2; });
    stayed = runDirectoryIsWhole();
    writeFile(go, "");
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(zombie);
  EXPECT_TRUE(looked) << readFile(faultLog);
  EXPECT_TRUE(stayed) << "the run directory went under the running thread";
  EXPECT_NE(readFile(report).find("\nentry probe file "), std::string::npos) << readFile(report);
  EXPECT_TRUE(waitFor([&] { return listTree(temp).empty(); }))
      << ::testing::PrintToString(listTree(temp));
}

}  // namespace
}  // namespace morvex::test
