// A launcher around the probe, run the way the process tests run it: the
// probe's bytes, a launcher made around them, a run that holds the child
// until the test has looked, and a fixture that puts these together in a
// scratch directory of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payloads.h"
#include "run.h"
#include "scratch.h"

namespace morvex::test {

namespace fs = std::filesystem;

// The probe program's bytes, read once.
const std::string& probeBytes();

// The pid in a pid file the probe wrote; 0 when there is none.
pid_t readPid(const fs::path& path);

// Runs `argv` and, once the probe has written its pid to `pidFile` (its
// actions must say so), hands `whileChildRuns` the pid of the process
// started (its process group too) and the probe's. A probe that never
// writes it fails the test; the run then ends by its timeout.
RunResult runWithChild(const std::vector<std::string>& argv, RunOptions run,
                       const fs::path& pidFile,
                       const std::function<void(pid_t started, pid_t child)>& whileChildRuns);

// A scratch directory with a launcher around the probe in it. TMPDIR is
// `temp`, which nothing but the runs writes to, so what is left there is
// exactly what a run left; the runs inherit nothing of whoever runs the
// tests (isolatedRunOptions). Children that die of QUIT, SEGV or ABRT leave
// no core files. The members are public: rows of a table get the fixture
// and use them.
class ProbeLauncherTest : public ::testing::Test {
 public:
  ProbeLauncherTest();

  // The launcher, with the probe as its main "probe" and what `more` adds
  // after it; `embedOptions` go to the packer's `embed` (a run mode, say).
  void buildLauncher(const std::function<void(PayloadBuilder&)>& more = {},
                     const std::vector<std::string>& embedOptions = {});

  // A run with the probe told `probeActions`.
  RunOptions options(const std::string& probeActions) const;
  // `first`, then: write the pid to pidFile and wait for signals.
  std::string holdProbe(const std::string& first = "") const;
  // `run` with the fault library preloaded into the launcher with `rules`,
  // logging to faultLog.
  RunOptions withFault(RunOptions run, const std::string& rules) const;

  // Runs the launcher (or `argv`, when given); once the child has written
  // pidFile, `whileChildRuns` gets the launcher's pid and the child's.
  RunResult runWithChild(RunOptions run,
                         const std::function<void(pid_t launcher, pid_t child)>& whileChildRuns,
                         std::vector<std::string> argv = {}) const;

  ScratchDir scratch;
  const fs::path temp = scratch / "tmp";
  const fs::path launcher = scratch / "launcher";
  const fs::path pidFile = scratch / "child.pid";
  const fs::path faultLog = scratch / "fault.log";
};

}  // namespace morvex::test
