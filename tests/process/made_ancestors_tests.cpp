// The directories a fresh run makes above its run directory (a template such
// as {TEMP}/x-{PID}/sub) go with it once empty, in every way a run ends;
// one that was there before, or that another run's tree is in, stays.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace morvex::test {
namespace {

struct EndingCase {
  const char* label;
  std::vector<std::string> options;  // the run mode's options to build
  std::string probe;                 // what the application does
  int exitCode;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.label; }

const EndingCase kEndings[] = {
    {"child_exits", {}, "exit=0", 0},
    {"child_fails", {}, "exit=3", 3},
    {"forwarding", {"--forward-signals"}, "exit=0", 0},
    // The watcher removes the tree once the application has ended.
    {"exec", {"--exec"}, "exit=0", 0},
};

class MadeAncestors : public ::testing::TestWithParam<EndingCase> {
 protected:
  MadeAncestors() {
    fs::create_directories(app_);
    writeFile(app_ / "probe", probeBytes(), fs::perms(0755));
    fs::create_directory(tmp_);
    fs::permissions(tmp_, fs::perms(0700));
  }

  void build(const std::string& runDir) {
    std::vector<std::string> arguments = {"build",    app_.string(), "-o", output_.string(),
                                          "--main",   "probe",       "--run-dir", runDir,
                                          "--launcher", launcherImagePath().string()};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    pack(arguments);
  }

  RunResult runOnce() const {
    RunOptions run = isolatedRunOptions(tmp_, scratch_.path());
    run.env["MORVEX_PROBE"] = GetParam().probe;
    return runProcess({output_.string()}, run);
  }

  // What the run left in the temp directory, once the watcher (with --exec)
  // has had its chance: its end is waited for, never slept for.
  std::vector<std::string> leftInTemp(const std::vector<std::string>& expected) const {
    waitFor([&] { return listDir(tmp_) == expected; });
    return listDir(tmp_);
  }

  ScratchDir scratch_;
  fs::path app_ = scratch_ / "app";
  fs::path tmp_ = scratch_ / "tmp";
  fs::path output_ = scratch_ / "app.run";
};

TEST_P(MadeAncestors, GoWithTheRunDirectory) {
  build("{TEMP}/x-{PID}/deeper/sub");
  const RunResult r = runOnce();
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
  EXPECT_EQ(leftInTemp({}), std::vector<std::string>{});
}

// One that was there before the run is not the run's to remove; the ones
// the run made below it are.
TEST_P(MadeAncestors, OneThatWasThereStays) {
  fs::create_directory(tmp_ / "kept");
  fs::permissions(tmp_ / "kept", fs::perms(0700));
  build("{TEMP}/kept/x-{PID}/sub");
  const RunResult r = runOnce();
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
  EXPECT_EQ(leftInTemp({"kept"}), std::vector<std::string>{"kept"});
  EXPECT_TRUE(waitFor([&] { return listDir(tmp_ / "kept").empty(); })) << listDir(tmp_ / "kept")[0];
}

// A made directory that holds something else by the end (another run's
// tree, a file the application left beside its own directory) stays.
TEST_P(MadeAncestors, OneThatIsNotEmptyStays) {
  build("{TEMP}/shared/{PID}");
  RunOptions run = isolatedRunOptions(tmp_, scratch_.path());
  run.env["MORVEX_PROBE"] = "touch=" + (tmp_ / "shared/beside.txt").string() + ";" + GetParam().probe;
  const RunResult r = runProcess({output_.string()}, run);
  EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
  EXPECT_EQ(leftInTemp({"shared"}), std::vector<std::string>{"shared"});
  EXPECT_TRUE(waitFor([&] { return listDir(tmp_ / "shared") ==
                                   std::vector<std::string>{"beside.txt"}; }))
      << "left: " << ::testing::PrintToString(listDir(tmp_ / "shared"));
}

INSTANTIATE_TEST_SUITE_P(Endings, MadeAncestors, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::test
