// A one file needs nothing but the kernel: it runs in a root that holds the
// one file, /tmp and /proc and nothing else, no C library and no loader,
// with an application that needs nothing either; and in a root whose only
// other file is musl's loader, with an application linked against musl; and
// in a root made of an older Debian release's libc6 (glibc 2.31, older than
// anything the launcher was ever linked against), with that release's dash.
// Each run ends with the application's exit code and leaves nothing behind.
//
// The root is entered with chroot in a mount namespace of the run's own
// (unshare -m), where /proc is mounted for it; both go with the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

#ifdef MORVEX_STATIC_LAUNCHER

struct BareRootCase {
  const char* label;
  const char* application;  // the probe, as built for such a root
  bool muslLoader;          // the root has musl's loader (and so its libc)
  // The run directory's template; for {HOME}, HOME is unset and the root's
  // /etc/passwd names root's home.
  const char* runDirectory;
  const char* runDirectoryPrefix;  // where the probe must find itself
  const char* leftEmpty;           // what the run must leave empty
};

void PrintTo(const BareRootCase& c, std::ostream* os) { *os << c.label; }

// Root's entry in the root's own user database: a home that no real system
// has, so the run directory shows where it was read from.
constexpr char kPasswd[] = "root:x:0:0:root:/home/r00t:/bin/sh\n";

class BareRoot : public ::testing::TestWithParam<BareRootCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "chroot and mounting /proc need root";
    if (!fs::exists("/usr/bin/unshare") || !fs::exists("/usr/sbin/chroot")) {
      GTEST_SKIP() << "unshare or chroot isn't installed";
    }
  }
};

TEST_P(BareRoot, RunsExitsWithTheApplicationsCodeAndLeavesNothing) {
  const BareRootCase& c = GetParam();
  ScratchDir root;
  root.dir("tmp");
  root.dir("proc");
  std::vector<std::string> expectedTop = {"onefile", "proc", "tmp"};
  if (c.muslLoader) {
    fs::path loader = MORVEX_MUSL_LOADER_PATH;
    if (!fs::exists(loader)) GTEST_SKIP() << loader << " isn't installed (Debian's musl)";
    root.dir("lib");
    fs::copy_file(fs::canonical(loader), root / ("lib/" + loader.filename().string()));
    fs::permissions(root / ("lib/" + loader.filename().string()), fs::perms(0755));
    expectedTop.push_back("lib");
  }
  std::map<std::string, std::optional<std::string>> env = {{"TMPDIR", "/tmp"},
                                                           {"MORVEX_PROBE", "report=-;exit=7"}};
  std::vector<std::string> packOptions;
  if (std::string(c.runDirectory).find("{HOME}") != std::string::npos) {
    root.file("etc/passwd", kPasswd);
    root.dir("home/r00t");
    expectedTop.push_back("etc");
    expectedTop.push_back("home");
    env["HOME"] = std::nullopt;
  }
  if (c.runDirectory[0] != '\0') packOptions = {"--run-dir", c.runDirectory};
  std::sort(expectedTop.begin(), expectedTop.end());

  PayloadBuilder payload;
  payload.file("app", readFile(c.application), 1);
  makeLauncher(payload.finish(), root / "onefile", packOptions);

  RunOptions options;
  options.env = env;
  options.timeout = std::chrono::seconds(60);
  const std::string script =
      "mount --make-rprivate / && mount -t proc proc \"$1/proc\" && exec chroot \"$1\" /onefile";
  RunResult result = runProcess(
      {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", script, "sh", root.path().string()},
      options);
  if (result.exitCode != 7 && result.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << result.err;
  }
  EXPECT_EQ(result.exitCode, 7) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find(std::string("rundir=") + c.runDirectoryPrefix), std::string::npos)
      << result.out;
  EXPECT_EQ(listTree(root / c.leftEmpty), std::vector<std::string>{}) << "in " << c.leftEmpty;
  EXPECT_EQ(listDir(root.path()), expectedTop);
  EXPECT_EQ(listTree(root / "proc"), std::vector<std::string>{}) << "/proc is still mounted";
}

INSTANTIATE_TEST_SUITE_P(
    Roots, BareRoot,
    ::testing::Values(BareRootCase{"NothingButTheOneFile", MORVEX_STATIC_PROBE_PATH, false, "",
                                   "/tmp/onefile_", "tmp"},
                      BareRootCase{"MuslLoaderAndAMuslApplication", MORVEX_MUSL_PROBE_PATH, true,
                                   "", "/tmp/onefile_", "tmp"},
                      // With HOME unset, the home comes from the root's /etc/passwd: no
                      // module of a user database is loaded.
                      BareRootCase{"HomeFromTheRootsPasswd", MORVEX_STATIC_PROBE_PATH, false,
                                   "{HOME}/run_{PID}", "/home/r00t/run_", "home/r00t"}),
    [](const auto& info) { return std::string(info.param.label); });

// What scripts/install-deps.sh unpacks from bullseye's libc6 and dash.
const fs::path kOldGlibcRoot = MORVEX_OLD_GLIBC_ROOT;

TEST_F(BareRoot, RunsOnAnOlderGlibc) {
  if (!fs::exists(kOldGlibcRoot / ".complete")) {
    GTEST_SKIP() << "no older release's root in " << kOldGlibcRoot
                 << " (scripts/install-deps.sh fetches it as root)";
  }
  ScratchDir scratch;
  const fs::path root = scratch / "root";
  fs::copy(kOldGlibcRoot, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directory(root / "tmp");
  fs::create_directory(root / "proc");
  const std::vector<std::string> before = listTree(root);
  // The application is the release's own shell, linked against its glibc.
  PayloadBuilder payload;
  payload.file("app", readFile(root / "bin/dash"), 1);
  makeLauncher(payload.finish(), root / "onefile");

  RunOptions options;
  options.env["TMPDIR"] = "/tmp";
  const std::string script =
      "mount --make-rprivate / && mount -t proc proc \"$1/proc\" && "
      "exec chroot \"$1\" /onefile -c 'echo ran; exit 7'";
  RunResult result = runProcess(
      {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", script, "sh", root.string()}, options);
  if (result.exitCode != 7 && result.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace here: " << result.err;
  }
  EXPECT_EQ(result.exitCode, 7) << result.err;
  EXPECT_EQ(result.out, "ran\n");
  EXPECT_EQ(result.err, "");
  std::vector<std::string> after = listTree(root);
  after.erase(std::remove(after.begin(), after.end(), "onefile"), after.end());
  EXPECT_EQ(after, before);
}

#endif

}  // namespace
}  // namespace morvex::test
