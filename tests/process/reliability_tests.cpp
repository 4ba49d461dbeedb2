// Failures that the launcher handles but that a normal run never meets:
// a run template that can't be expanded, an unreadable /proc/self/exe, a
// failing wait or poll, an unreadable /dev/urandom. Each is made to happen
// through the environment or the fault library.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

class Reliability : public ProbeLauncherTest {
 protected:
  void SetUp() override {
    buildLauncher([](PayloadBuilder& payload) { payload.file("d/f", "f"); });
  }
};

TEST_F(Reliability, RunTemplateThatDoesNotFitAbortsWithItsMessage) {
  RunOptions runOptions = options("exit=0");
  // 4096 bytes of temp directory leave no room for the rest of the name.
  runOptions.env["TMPDIR"] = "/" + std::string(4095, 'x');
  RunResult result = runProcess({launcher.string()}, runOptions);
  EXPECT_EQ(result.termSignal, SIGABRT);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error, couldn't runtime expand spec '{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}'.\n");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

TEST_F(Reliability, UnreadableOwnPathAbortsAndLeavesNothing) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  RunResult result =
      runProcess({launcher.string()}, withFault(options("exit=0"), "readlink:ENOENT"));
  EXPECT_EQ(result.termSignal, SIGABRT);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error, couldn't read the launcher's own path from /proc/self/exe: No such file or "
            "directory.\n");
  EXPECT_EQ(readFile(faultLog), "readlink ENOENT\n");
  // The path is read before the run directory is named: nothing exists yet.
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

// The launcher's own wait is its first waitpid; the clean-up's polls follow.
struct WaitFaultCase {
  const char* label;
  const char* rule;
  const char* probe;
  int exitCode;
  const char* err;
};

void PrintTo(const WaitFaultCase& c, std::ostream* os) { *os << c.label; }

class WaitFault : public Reliability, public ::testing::WithParamInterface<WaitFaultCase> {};

TEST_P(WaitFault, EndsAsItShould) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  const WaitFaultCase& c = GetParam();
  RunResult result =
      runProcess({launcher.string()},
                 withFault(options("pidfile=" + pidFile.string() + ";" + c.probe), c.rule));
  EXPECT_EQ(result.exitCode, c.exitCode);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  // Whatever the wait said, the child doesn't outlive the launcher.
  ASSERT_TRUE(waitForFile(pidFile));
  std::string pid = readFile(pidFile);
  pid.pop_back();
  EXPECT_TRUE(waitFor([&] {
    std::string state = readFile("/proc/" + pid + "/stat");
    return state.empty() || state.find(") Z ") != std::string::npos;
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitFault,
    ::testing::Values(
        // An interrupted wait is repeated: the child's code comes through.
        WaitFaultCase{"InterruptedWaitIsRepeated", "waitpid:EINTR:0:1", "exit=6", 6, ""},
        // An interrupted poll is repeated at once; it then finds no child.
        WaitFaultCase{"InterruptedPollIsRepeated", "waitpid:EINTR:1:1", "exit=6", 6, ""},
        // A wait that fails otherwise gives 2, silently; the clean-up's
        // poll still collects the child, which ends on its own.
        WaitFaultCase{"FailedWaitGivesTwo", "waitpid:EINVAL:0:1", "sleep=300", 2, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A child whose status someone else collected (the wait says ECHILD) ended
// in a way nobody can tell: never a success, whatever it exited with, with
// or without signals passed on. The launcher can't kill a process that is
// no longer its child (the pid may be reused), so the injected child lives
// on, and may fail to start once the run directory is gone: what it prints
// is its own and not looked at.
class LostChild : public ProbeLauncherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LostChild, GivesTwo) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  std::vector<std::string> embedOptions;
  if (GetParam()) embedOptions.push_back("--forward-signals");
  buildLauncher([](PayloadBuilder& payload) { payload.file("d/f", "f"); }, embedOptions);
  RunResult result =
      runProcess({launcher.string()}, withFault(options("exit=0"), "waitpid:ECHILD:0:1"));
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, LostChild, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ForwardingSignals" : "Default");
});

// A poll that fails is reported, and the child gets SIGKILL at once instead
// of a grace period. The child is killed before it could say anything, so
// strace shows the kill; the fault rules reach only the launcher through -E.
TEST_F(Reliability, FailedPollIsReportedAndTheChildKilled) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  fs::path trace = scratch / "trace";
  RunOptions runOptions = options("stay");
  // The launcher alone gets the fault library, through -E; the leak
  // checker can't run under ptrace.
  addSanitizerOptions(runOptions, "verify_asan_link_order=0:detect_leaks=0");
  useFaultImage(launcher);
  std::vector<std::string> command = {"/usr/bin/strace", "-f", "-qq",         "-e",
                                      "trace=kill",      "-e", "signal=none", "-o",
                                      trace.string()};
  for (const std::string& argument : tracedFaultVariables()) command.push_back(argument);
  for (const char* argument : {"-E", "MORVEX_FAULT=waitpid:EINVAL"}) command.push_back(argument);
  command.push_back(launcher.string());
  RunResult result = runProcess(command, runOptions);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "waitpid: Invalid argument\n");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  EXPECT_NE(readFile(trace).find(", SIGKILL)"), std::string::npos) << readFile(trace);
}

// A poll that fails in the grace period, after a step of it has passed, is
// reported with waitpid's own reason, not that of the step's timed wait;
// the child is then killed. The launcher's calls: its wait's look, the
// period's first look, the look once the step is over (the one that fails).
// The child ignores the SIGTERM passed on to it, so that it is still there
// for each of them.
TEST_F(Reliability, FailedPollAfterAStepIsReportedWithItsReason) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  RunResult result = runWithChild(withFault(options(holdProbe("ignore=TERM;")), "waitpid:EINVAL:2:1"),
                                  [](pid_t started, pid_t) { kill(started, SIGTERM); });
  EXPECT_EQ(result.termSignal, SIGKILL);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "waitpid: Invalid argument\n");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

// A link that can't be made ends the run with the open message, naming the
// link's path; the removal before it fails silently on a directory.
struct UnmakeableLinkCase {
  const char* label;
  std::string payload;
  const char* name;
  const char* reason;
};

void PrintTo(const UnmakeableLinkCase& c, std::ostream* os) { *os << c.label; }

class UnmakeableLink : public Reliability,
                       public ::testing::WithParamInterface<UnmakeableLinkCase> {};

TEST_P(UnmakeableLink, EndsTheRunWithTheOpenMessage) {
  makeLauncher(GetParam().payload, launcher);
  RunResult result = runProcess({launcher.string()}, options("exit=0"));
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "");
  const std::string prefix = "Error, failed to open '" + temp.string() + "/onefile_";
  const std::string suffix =
      std::string("/") + GetParam().name + "' for writing: " + GetParam().reason + "\n";
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  ASSERT_GE(result.err.size(), suffix.size());
  EXPECT_EQ(result.err.substr(result.err.size() - suffix.size()), suffix) << result.err;
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnmakeableLink,
    ::testing::Values(
        UnmakeableLinkCase{"EmptyTarget",
                           PayloadBuilder().file("probe", "#!/bin/sh\n", 1).link("l", "").finish(),
                           "l", "No such file or directory"},
        UnmakeableLinkCase{"OverADirectory",
                           PayloadBuilder()
                               .file("probe", "#!/bin/sh\n", 1)
                               .file("d/f", "f")
                               .link("d", "f")
                               .finish(),
                           "d", "File exists"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Reliability, UnreadableRandomSourceFallsBackToTheGenerator) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  fs::path report = scratch / "report";
  // The launcher's first open() is the one of /dev/urandom.
  RunResult result = runProcess({launcher.string()},
                                withFault(options("report=" + report.string()), "open:ENOENT:0:1"));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(faultLog), "open ENOENT\n");
  std::string text = readFile(report);
  const std::string key = "env MORVEX_ONEFILE_RANDOM=";
  size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  std::string random = text.substr(at + key.size(), text.find('\n', at) - at - key.size());
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  ASSERT_EQ(random.size(), 11u);
  EXPECT_EQ(random.find_first_not_of(alphabet), std::string::npos);
  EXPECT_EQ(alphabet.find(random.back()) % 4, 0u);
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvex::test
