// Termination signals at random moments of many short runs. Unlike the other
// process tests this one doesn't synchronise on facts: landing a signal at an
// arbitrary point (before the launcher takes its signals over, during
// unpacking, around the fork, during the wait, during a grace period) is the
// point. The delays come from
// a seeded generator, so a failing run can be repeated.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "payload/layout.h"

namespace morvex::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 300;
constexpr uint32_t kSeed = 20240611;
const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

enum class Outcome { kChildsCode, kEndedBySignal, kWrong };

// What a run may end with, and never with a line of its own: the child's own
// code (the signal came too late), or the launcher's end by a signal that
// was sent. That is the signal's default action before the launcher takes
// over its signals, the stop of a run told to stop while it unpacks, or the
// child's death by it (from the group, or passed on by the launcher), which
// the launcher passes on as its own end.
Outcome classify(const RunResult& result, int childCode, const std::vector<int>& sent) {
  auto wasSent = [&](int signalNumber) {
    return std::find(sent.begin(), sent.end(), signalNumber) != sent.end();
  };
  if (result.timedOut || !result.err.empty()) return Outcome::kWrong;
  if (result.termSignal != 0) {
    return wasSent(result.termSignal) ? Outcome::kEndedBySignal : Outcome::kWrong;
  }
  return result.exitCode == childCode ? Outcome::kChildsCode : Outcome::kWrong;
}

// The run modes a one file may be packed with. A cached one file keeps its
// published tree between runs; a run may leave that, complete, and nothing
// else.
struct Mode {
  const char* name;
  std::vector<std::string> packOptions;
  bool cached;
  // Option bits written over the record after packing, as an older packer
  // wrote them.
  uint32_t recordOptions = 0;
  // The run directory goes once the watcher has seen the application end,
  // a moment after the run itself.
  bool watched = false;
};

void PrintTo(const Mode& mode, std::ostream* out) { *out << mode.name; }

class Stress : public ProbeLauncherTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(Stress, SignalsAtRandomMomentsNeverHangCrashOrLeaveAnything) {
  const Mode& mode = GetParam();
  // Enough to unpack that a signal can land in the middle of it.
  buildLauncher(
      [](PayloadBuilder& payload) {
        payload.file("lib/one.bin", std::string(300000, 'a'))
            .file("lib/sub/two.bin", std::string(200000, 'b'))
            .file("lib/sub/deeper/three.txt", "three")
            .link("lib/link", "sub/two.bin")
            .file(".config", "c");
      },
      mode.packOptions);
  if (mode.recordOptions != 0) setRecordOptions(launcher, mode.recordOptions);
  const fs::path published = temp / "cache" / "tree";
  const std::vector<std::string> publishedTree = {".config",
                                                  ".morvex-complete",
                                                  "lib",
                                                  "lib/link",
                                                  "lib/one.bin",
                                                  "lib/sub",
                                                  "lib/sub/deeper",
                                                  "lib/sub/deeper/three.txt",
                                                  "lib/sub/two.bin",
                                                  "probe"};

  // How long a run of the slowest probe takes without signals, so that the
  // delays cover the whole run in this build, sanitizers or not.
  const int longestSleep = 20;
  Clock::time_point calibrationStart = Clock::now();
  const int calibrationRuns = 5;
  for (int i = 0; i < calibrationRuns; ++i) {
    RunResult result =
        runProcess({launcher.string()}, options("sleep=" + std::to_string(longestSleep)));
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }
  auto runLength =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - calibrationStart) /
      calibrationRuns;
  long longestDelay = static_cast<long>(runLength.count()) + 2000;

  std::mt19937 random(kSeed);
  std::map<Outcome, int> outcomes;
  for (int run = 0; run < kRuns; ++run) {
    int childCode = static_cast<int>(random() % 4);
    int sleepMs = static_cast<int>(random() % 3) * longestSleep / 2;  // 0, 10 or 20 ms
    std::string probe = (sleepMs > 0 ? "sleep=" + std::to_string(sleepMs) + ";" : std::string()) +
                        "exit=" + std::to_string(childCode);
    bool toGroup = random() % 2 == 0;
    bool twice = random() % 3 == 0;
    std::vector<int> signals = {kSignals[random() % 4]};
    if (twice) signals.push_back(kSignals[random() % 4]);
    std::vector<long> delays = {static_cast<long>(random() % longestDelay)};
    if (twice) delays.push_back(static_cast<long>(random() % 3000));

    RunOptions runOptions = options(probe);
    runOptions.whileRunning = [&](pid_t pid) {
      for (size_t i = 0; i < signals.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(delays[i]));
        kill(toGroup ? -pid : pid, signals[i]);
      }
    };
    RunResult result = runProcess({launcher.string()}, runOptions);

    std::ostringstream what;
    what << "run " << run << ": probe '" << probe << "', " << (toGroup ? "group" : "launcher");
    for (size_t i = 0; i < signals.size(); ++i)
      what << ", signal " << signals[i] << " after " << delays[i] << " us";
    what << "; exit " << result.exitCode << ", signal " << result.termSignal << ", stderr '"
         << result.err << "'";

    Outcome outcome = classify(result, childCode, signals);
    ++outcomes[outcome];
    ASSERT_FALSE(result.timedOut) << what.str();
    EXPECT_NE(outcome, Outcome::kWrong) << what.str();
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << what.str();
    EXPECT_EQ(result.out, "") << what.str();
    if (mode.cached) {
      // At most the published tree, and then all of it: never a sibling.
      std::vector<std::string> left = listTree(temp);
      bool nothing = left.empty() || left == std::vector<std::string>{"cache"};
      // "cache", "cache/tree" and the tree's entries, nothing besides.
      bool whole = left.size() == publishedTree.size() + 2 && listTree(published) == publishedTree;
      EXPECT_TRUE(nothing || whole) << what.str();
      // Now and then a first run again.
      if (random() % 4 == 0) forceRemoveTree(published);
      continue;
    }
    if (mode.watched) waitFor([&] { return listTree(temp).empty(); });
    std::vector<std::string> left = listTree(temp);
    EXPECT_EQ(left, std::vector<std::string>{}) << what.str();
    // A leftover would fail every later run too.
    for (const auto& entry : fs::directory_iterator(temp)) forceRemoveTree(entry.path());
  }
  // Not a requirement, a hint of what the random moments hit.
  std::cout << "runs: " << kRuns << ", delays up to " << longestDelay << " us; child's code "
            << outcomes[Outcome::kChildsCode] << ", ended by a signal sent "
            << outcomes[Outcome::kEndedBySignal] << ", wrong " << outcomes[Outcome::kWrong] << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Stress,
    ::testing::Values(Mode{"Fresh", {}, false},
                      Mode{"Cached", {"--run-dir", "{TEMP}/cache/tree"}, true},
                      Mode{"Forwarding", {"--forward-signals"}, false},
                      // Packed before forwarding and a cached template excluded each
                      // other: the application runs in place and nothing is forwarded.
                      Mode{"CachedForwarding",
                           {"--run-dir", "{TEMP}/cache/tree"},
                           true,
                           MORVEX_OPTION_FORWARD_SIGNALS},
                      Mode{"Exec", {"--exec"}, false, 0, true}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex::test
