// Runs that end early or oddly still leave nothing: a caller that closed
// standard streams, a descriptor limit that the run hits part way, a umask
// that takes the owner's own rights.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

struct ModeCase {
  const char* label;
  std::vector<std::string> embedOptions;
  bool compressed;
};

const std::vector<ModeCase> kModes = {
    {"Fork", {}, false},
    {"ForkCompressed", {}, true},
    {"Exec", {"--exec"}, false},
    {"ExecCompressed", {"--exec"}, true},
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.label; }

// The probe and `more` in a one file of `mode`.
void buildFor(ProbeLauncherTest& test, const ModeCase& mode,
              const std::function<void(PayloadBuilder&)>& more = {}) {
  PayloadBuilder payload;
  payload.file("probe", probeBytes(), 1);
  if (more) more(payload);
  std::string bytes = payload.finish();
  makeLauncher(mode.compressed ? compressPayloadBytes(bytes) : bytes, test.launcher,
               mode.embedOptions);
}

// Which of stdin, stdout and stderr the caller closed, as a bit each.
struct StreamsCase {
  ModeCase mode;
  int closed;
};

std::string closedName(int closed);

void PrintTo(const StreamsCase& c, std::ostream* os) {
  *os << c.mode.label << closedName(c.closed);
}

std::string closedName(int closed) {
  std::string name;
  if (closed & 1) name += "In";
  if (closed & 2) name += "Out";
  if (closed & 4) name += "Err";
  return name.empty() ? "None" : name;
}

class ClosedStreams : public ProbeLauncherTest,
                      public ::testing::WithParamInterface<StreamsCase> {};

// The launcher's own descriptors (the run directory's above all) never land
// on a stream the caller closed: the run directory goes as usual, and the
// application sees the streams closed as the caller left them.
TEST_P(ClosedStreams, LeaveNothingBehind) {
  const StreamsCase& c = GetParam();
  buildFor(*this, c.mode,
           [](PayloadBuilder& payload) { payload.file("share/data", std::string(100000, 'd')); });
  const fs::path report = scratch / "report";
  std::string redirections;
  if (c.closed & 1) redirections += " 0<&-";
  if (c.closed & 2) redirections += " 1>&-";
  if (c.closed & 4) redirections += " 2>&-";
  RunOptions run = options("status=" + report.string() + ";exit=0");
  RunResult result =
      runProcess({"/bin/sh", "-c", "exec \"$0\"" + redirections, launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  if ((c.closed & 4) == 0) {
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(fs::exists(report));
  EXPECT_TRUE(waitFor([&] { return listDir(temp).empty(); })) << "left: " << listDir(temp).size();
}

std::vector<StreamsCase> streamsCases() {
  std::vector<StreamsCase> cases;
  for (const ModeCase& mode : kModes) {
    for (int closed = 1; closed < 8; ++closed) cases.push_back({mode, closed});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedStreams, ::testing::ValuesIn(streamsCases()),
                         [](const ::testing::TestParamInfo<StreamsCase>& info) {
                           return std::string(info.param.mode.label) +
                                  closedName(info.param.closed);
                         });

// A descriptor limit that the run hits wherever it is (naming, unpacking,
// starting the watcher): it ends with one line at most, and what it made
// goes with it.
struct LimitCase {
  ModeCase mode;
  int limit;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.mode.label << c.limit; }

class DescriptorLimit : public ProbeLauncherTest,
                        public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DescriptorLimit, LeavesNothingBehind) {
  const LimitCase& c = GetParam();
  buildFor(*this, c.mode, [](PayloadBuilder& payload) {
    payload.file("share/a/b/c", "c").file("share/d/e", "e").file("share/f", "f");
  });
  RunOptions run = options("exit=0");
  // The leak check at the end needs descriptors of its own.
  addSanitizerOptions(run, "detect_leaks=0");
  RunResult result =
      runProcess({"/bin/sh", "-c", "ulimit -n " + std::to_string(c.limit) + " && exec \"$0\"",
                  launcher.string()},
                 run);
  EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // The sanitizer build's image is dynamic: under the lowest limits its
  // loader can't load the sanitizer's runtime, and the launcher never runs.
  bool loaderFailed = sanitizerBuild() && result.exitCode == 127 &&
                      result.err.find("error while loading shared libraries") != std::string::npos;
  if (result.exitCode != 0 && !loaderFailed) {
    EXPECT_EQ(result.exitCode, 2) << result.err;
  }
  EXPECT_TRUE(waitFor([&] { return listDir(temp).empty(); }))
      << "left: " << listDir(temp).size() << "; " << result.err;
}

std::vector<LimitCase> limitCases() {
  std::vector<LimitCase> cases;
  for (const ModeCase& mode : kModes) {
    for (int limit = 4; limit <= 12; ++limit) cases.push_back({mode, limit});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorLimit, ::testing::ValuesIn(limitCases()),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.mode.label) +
                                  std::to_string(info.param.limit);
                         });

// A umask of 0777 makes the run directory without its owner's rights: a
// user other than root can't open it. The run ends with one line, and the
// directory it made goes.
class AllTakingUmask : public ProbeLauncherTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AllTakingUmask, LeavesNoDirectoryBehind) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  buildFor(*this, GetParam());
  fs::permissions(scratch.path(), fs::perms(0755), fs::perm_options::replace);
  ASSERT_EQ(chown(temp.c_str(), kNobody, kNobody), 0);
  RunOptions run = options("exit=0");
  run.uid = kNobody;
  run.umask = 0777;
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(listDir(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, AllTakingUmask, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.label);
                         });

// A bind mount of the same file system that the application puts below its
// run directory (in a mount namespace of the test's own): the clean-up, the
// launcher's or the watcher's, leaves the mount point with what is under it,
// removes the rest, and the launcher says so in one line.
class BindMountBelow : public ProbeLauncherTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BindMountBelow, StaysWithWhatIsUnderIt) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare isn't installed";
  buildFor(*this, GetParam(), [](PayloadBuilder& payload) {
    payload.file("mnt/hidden", "under the mount").file("lib/data", "ours");
  });
  const fs::path outside = scratch / "outside";
  fs::create_directories(outside / "deeper");
  for (int i = 0; i < 50; ++i) writeFile(outside / "deeper" / std::to_string(i), "theirs");
  RunOptions run = options("bind=" + outside.string() + ";exit=0");
  RunResult result = runProcess(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "--", launcher.string()}, run);
  if (result.exitCode != 0 && result.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << result.err;
  }
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Once the namespace is gone with its last process, the mount is too.
  std::vector<std::string> left;
  EXPECT_TRUE(waitFor([&] {
    left = listDir(temp);
    return left.size() == 1 &&
           listTree(temp / left[0]) == std::vector<std::string>{"mnt", "mnt/hidden"};
  })) << left.size();
  EXPECT_EQ(listTree(outside / "deeper").size(), 50u);
  if (GetParam().embedOptions.empty() && left.size() == 1) {
    EXPECT_EQ(result.err, "Warning, run directory '" + (temp / left[0]).string() +
                              "' stays, with what couldn't be removed in it: 1 in all, of them 1 "
                              "mount points left with what is under them, the first 'mnt'.\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BindMountBelow, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace morvex::test
