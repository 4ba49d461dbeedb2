// The registry of directories a run created: what gets recorded, in which
// order, and the run directory's exclusive creation.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "launcher/launch_state.h"
#include "launcher/unpack.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

// Fixture for the registry tests: each test starts from a reset launch state whose run directory
// is "run" inside a fresh scratch directory, which the tests expect to be absent until the
// launcher makes it.
class DirectoryRegistryTest : public ::testing::Test {
 protected:
  // run_ can be built from scratch_ here only because scratch_ is declared first, and members are
  // initialised in declaration order.
  DirectoryRegistryTest() : run_((scratch_ / "run").string()) {
    // The reset comes before setRunDirectory, so each test starts with an empty registry and with
    // only this fixture's run path set.
    resetLaunchState();
    setRunDirectory(run_);
  }
  // The state is reset again on the way out, so no recorded directory or created flag carries into
  // the next test.
  ~DirectoryRegistryTest() override { resetLaunchState(); }

  // Gives a path below the run directory; for example, under("a/b") is "<run>/a/b".
  std::string under(const std::string& relative) const { return run_ + "/" + relative; }

  ScratchDir scratch_;
  std::string run_;
};

// Uses lstat, so a symbolic link to a directory does not count as a directory here.
bool isDirectory(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// "a/b/c/f" names an entry, so only its four ancestors from the run directory down are made and
// recorded, outermost first; f itself is never created.
TEST_F(DirectoryRegistryTest, ParentsRecordedOutermostFirst) {
  createParentDirectories(&launchState.run, under("a/b/c/f").c_str());
  EXPECT_EQ(recordedDirectories(),
            (std::vector<std::string>{run_, under("a"), under("a/b"), under("a/b/c")}));
  EXPECT_TRUE(isDirectory(under("a/b/c")));
  EXPECT_FALSE(somethingAt(under("a/b/c/f"))) << "the entry itself is not made";
}

// A second entry under a/b/c adds nothing, and one under a/b/d adds only a/b/d, because the run
// directory, a and a/b are already recorded.
TEST_F(DirectoryRegistryTest, KnownParentsNotRecordedAgain) {
  createParentDirectories(&launchState.run, under("a/b/c/f").c_str());
  std::vector<std::string> before = recordedDirectories();
  createParentDirectories(&launchState.run, under("a/b/c/g").c_str());
  EXPECT_EQ(recordedDirectories(), before);
  createParentDirectories(&launchState.run, under("a/b/d/h").c_str());
  before.push_back(under("a/b/d"));
  EXPECT_EQ(recordedDirectories(), before);
}

TEST_F(DirectoryRegistryTest, RunDirectoryCreatedPrivate) {
  // With the umask at 0, the mode seen afterwards is exactly what ensureDirectory asked for. The
  // umask is restored before any ASSERT, because a failing ASSERT returns from the test and would
  // otherwise leave it cleared.
  mode_t previous = umask(0);
  bool created = ensureDirectory(&launchState.run, run_.c_str());
  umask(previous);
  ASSERT_TRUE(created);
  struct stat status;
  ASSERT_EQ(lstat(run_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // Masking with 07777 also checks that no setuid, setgid or sticky bit is set; only 0700 passes.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  // The created flag shows that this run made the run directory itself.
  EXPECT_EQ(launchState.run.created, 1);
}

// Unlike an occupied run directory, which ends the run, one this run already made is accepted
// again. Making the parents of "<run>/f" then records nothing new.
TEST_F(DirectoryRegistryTest, RunDirectoryOnlyCreatedOnce) {
  ASSERT_TRUE(ensureDirectory(&launchState.run, run_.c_str()));
  EXPECT_TRUE(ensureDirectory(&launchState.run, run_.c_str()));
  createParentDirectories(&launchState.run, under("f").c_str());
  EXPECT_EQ(recordedDirectories(), std::vector<std::string>{run_});
}

// A directory below the run that existed beforehand is recorded, but it is not made again: its
// inode, its 0755 mode and its contents all stay.
TEST_F(DirectoryRegistryTest, ExistingDirectoryRecordedNotCreated) {
  ASSERT_TRUE(ensureDirectory(&launchState.run, run_.c_str()));
  ASSERT_EQ(mkdir(under("pre").c_str(), 0755), 0);
  writeFile(under("pre/keep"), "kept");
  struct stat before;
  ASSERT_EQ(lstat(under("pre").c_str(), &before), 0);

  EXPECT_TRUE(ensureDirectory(&launchState.run, under("pre").c_str()));
  EXPECT_EQ(recordedDirectories(), (std::vector<std::string>{run_, under("pre")}));
  struct stat after;
  ASSERT_EQ(lstat(under("pre").c_str(), &after), 0);
  // The same inode shows the directory was not removed and made again.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(under("pre/keep")), "kept");
}

struct FailingPathCase {
  const char* label;
  const char* relative;  // below the run directory
};

// Lets gtest print a case by its label instead of by its raw bytes.
void PrintTo(const FailingPathCase& c, std::ostream* os) { *os << c.label; }

class FailingDirectoryTest : public DirectoryRegistryTest,
                             public ::testing::WithParamInterface<FailingPathCase> {};

// For each failing path, ensureDirectory returns false, leaves nothing at the path, and adds
// nothing beyond the run directory to the registry.
TEST_P(FailingDirectoryTest, ReturnsFalseAndRecordsNothing) {
  ASSERT_TRUE(ensureDirectory(&launchState.run, run_.c_str()));
  // The regular file "file" is the parent in the ParentIsFile case.
  writeFile(under("file"), "x");
  std::string path = under(GetParam().relative);
  EXPECT_FALSE(ensureDirectory(&launchState.run, path.c_str()));
  EXPECT_EQ(recordedDirectories(), std::vector<std::string>{run_});
  EXPECT_FALSE(somethingAt(path));
}

// Test names come from the labels. NameTooLong uses one path component of 6 × 48 = 288 characters.
INSTANTIATE_TEST_SUITE_P(Registry, FailingDirectoryTest,
                         ::testing::Values(FailingPathCase{"MissingParent", "missing/x"},
                                           FailingPathCase{"ParentIsFile", "file/x"},
                                           FailingPathCase{
                                               "NameTooLong",
                                               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                                               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                                               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                                               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                                               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                                               "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DirectoryRegistryTest, FailureIsNotRemembered) {
  // A directory that couldn't be made once is tried again next time.
  ASSERT_TRUE(ensureDirectory(&launchState.run, run_.c_str()));
  // This fails because p does not exist yet. Once the test makes p, the same call succeeds, and
  // only p/q is recorded, because the launcher did not make p.
  ASSERT_FALSE(ensureDirectory(&launchState.run, under("p/q").c_str()));
  ASSERT_EQ(mkdir(under("p").c_str(), 0700), 0);
  EXPECT_TRUE(ensureDirectory(&launchState.run, under("p/q").c_str()));
  EXPECT_TRUE(isDirectory(under("p/q")));
  EXPECT_EQ(recordedDirectories(), (std::vector<std::string>{run_, under("p/q")}));
}

// Fills the registry to its limit and then goes past it, to show that creation keeps working while
// recording stops.
TEST_F(DirectoryRegistryTest, FullRegistryStillCreates) {
  ASSERT_TRUE(ensureDirectory(&launchState.run, run_.c_str()));
  constexpr int kExtra = 10;
  std::vector<std::string> paths;
  // The run directory already takes one slot, so the first kMaxCreatedDirectories - 1 paths fill
  // the registry and kExtra more go past it.
  for (int i = 0; i < kMaxCreatedDirectories - 1 + kExtra; ++i) {
    paths.push_back(under(numberedName("d", i)));
    ASSERT_TRUE(ensureDirectory(&launchState.run, paths.back().c_str())) << paths.back();
  }
  ASSERT_EQ(recordedDirectoryCount(), kMaxCreatedDirectories);
  std::vector<std::string> recorded = recordedDirectories();
  EXPECT_EQ(recorded.front(), run_);
  // The run directory is at index 0, so the last recorded path is paths[kMaxCreatedDirectories -
  // 2]; with a limit of 4, that would be run, d0, d1, d2, ending at paths[2].
  EXPECT_EQ(recorded.back(), paths[kMaxCreatedDirectories - 2]);
  for (const auto& path : paths) EXPECT_TRUE(isDirectory(path)) << path;

  // Past the limit a directory is simply checked again, and still found.
  EXPECT_TRUE(ensureDirectory(&launchState.run, paths.back().c_str()));
  // Past the limit, late and late/a are still created, and the count stays at the limit.
  createParentDirectories(&launchState.run, under("late/a/f").c_str());
  EXPECT_TRUE(isDirectory(under("late/a")));
  EXPECT_EQ(recordedDirectoryCount(), kMaxCreatedDirectories);
}

// Whatever stands at the run directory's path belongs to someone else: the
// run ends, and the clean-up on the way out leaves it alone.
struct OccupiedCase {
  // The label names the instance.
  const char* label;
  // Puts something at the run directory's path. The scratch path is given so that link targets can
  // live outside the run directory.
  void (*occupy)(const std::string& path, const fs::path& scratch);
};

void PrintTo(const OccupiedCase& c, std::ostream* os) { *os << c.label; }

// Entry names are not normalised: "/x" reaches the run directory as
// "<run>/", and that spelling must get the exclusive create too.
const std::vector<std::string> kRunDirectorySpellings = {"", "/", "//"};

// Each of the four occupants is combined with each of the three spellings, giving twelve cases.
class OccupiedRunDirectoryTest
    : public DirectoryRegistryTest,
      public ::testing::WithParamInterface<std::tuple<OccupiedCase, std::string>> {};

TEST_P(OccupiedRunDirectoryTest, EndsRunAndLeavesItAlone) {
  // The occupant is in place before anything else touches the path.
  std::get<0>(GetParam()).occupy(run_, scratch_.path());
  std::string spelling = run_ + std::get<1>(GetParam());
  // A listing of the whole scratch tree, so it can be compared after the child ends.
  std::vector<std::string> before = listTree(scratch_.path());
  // The expected result is the process exiting with code 2, so the call runs in a child and the
  // test process survives to check the outcome.
  ChildOutcome outcome = runInChild([&] {
    // As during unpacking: a clean-up would remove what this run created.
    ensureDirectory(&launchState.run, spelling.c_str());
  });
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.err, "Error, run directory '" + run_ + "' already exists.\n");
  EXPECT_EQ(outcome.out, "");
  // The tree is unchanged: nothing was removed, neither "theirs" nor a link's target.
  EXPECT_EQ(listTree(scratch_.path()), before);
  EXPECT_TRUE(somethingAt(run_));
}

INSTANTIATE_TEST_SUITE_P(
    Registry, OccupiedRunDirectoryTest,
    ::testing::Combine(
        ::testing::Values(OccupiedCase{"Directory",
                                       [](const std::string& path, const fs::path&) {
                                         fs::create_directory(path);
                                         writeFile(path + "/theirs", "x");
                                       }},
                          OccupiedCase{"File", [](const std::string& path,
                                                  const fs::path&) { writeFile(path, "theirs"); }},
                          OccupiedCase{"DanglingLink",
                                       [](const std::string& path, const fs::path& scratch) {
                                         // The link's target does not exist, so only lstat sees
                                         // anything at the path.
                                         fs::create_symlink(scratch / "nowhere", path);
                                       }},
                          OccupiedCase{"LinkToDirectory",
                                       [](const std::string& path, const fs::path& scratch) {
                                         fs::create_directory(scratch / "elsewhere");
                                         writeFile(scratch / "elsewhere/theirs", "x");
                                         // Following this link would find an existing directory
                                         // with content, which must be treated as occupied too.
                                         fs::create_directory_symlink(scratch / "elsewhere", path);
                                       }}),
        ::testing::ValuesIn(kRunDirectorySpellings)),
    [](const auto& info) {
      // For example, the File occupant with "//" is named File_2TrailingSlashes.
      return std::string(std::get<0>(info.param).label) + "_" +
             std::to_string(std::get<1>(info.param).size()) + "TrailingSlashes";
    });

// The doubled slash makes the run directory a parent of f under another spelling. It is made
// exclusively, with the created flag set once, and the plain spelling is then accepted instead of
// being taken as occupied.
TEST_F(DirectoryRegistryTest, EntryWithLeadingSlashCreatesRunDirectory) {
  createParentDirectories(&launchState.run, (run_ + "//f").c_str());
  EXPECT_TRUE(isDirectory(run_));
  EXPECT_EQ(launchState.run.created, 1);
  // Created once: the plain spelling is not created again.
  EXPECT_TRUE(ensureDirectory(&launchState.run, run_.c_str()));
}

}  // namespace
}  // namespace morvex::unit
