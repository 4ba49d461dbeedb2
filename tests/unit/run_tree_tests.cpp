// The run tree: the run directory made exclusively and held open, and the
// walk from its descriptor to each entry's directory, which makes what is
// missing, reuses what is there and never goes through a link.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "launcher/launch_state.h"
#include "launcher/run_tree.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

// Each test starts from a fresh launch state whose run directory is set to scratch/run but not yet
// made; the first walk makes it. The destructor closes what the walks left open, releases the run
// tree and resets again, so no descriptor or state carries into the next test.
class RunTreeTest : public ::testing::Test {
 protected:
  RunTreeTest() : run_((scratch_ / "run").string()) {
    resetLaunchState();
    setRunDirectory(run_);
  }
  // The entry parents are closed before the run tree is released, and the state is reset only
  // after both.
  ~RunTreeTest() override {
    closeEntryParents();
    releaseRunTree(&launchState.run);
    resetLaunchState();
  }

  // Builds a path below the run directory for checks made from outside the walk, by name rather
  // than through its descriptors.
  std::string under(const std::string& relative) const { return run_ + "/" + relative; }

  // The walk for `name`; the leaf it names, or "<failed: reason>".
  std::string walk(const std::string& name) {
    const char* leaf = nullptr;
    // The leaf is copied into the returned string before `name` goes, so the result doesn't depend
    // on how long what it points at lives.
    int parent = openEntryParent(&launchState.run, name.c_str(), &leaf);
    // errno is read at once after the failure and turned into strerror's text, so failing cases
    // compare the exact reason.
    if (parent < 0) return std::string("<failed: ") + strerror(errno) + ">";
    return leaf;
  }

  ScratchDir scratch_;
  std::string run_;
};

// lstat rather than stat: a link to a directory doesn't count as a directory.
bool isDirectory(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

mode_t permissionsOf(const std::string& path) {
  struct stat status;
  // A missing path gives all bits set, which never equals the 0700 or 0755 the tests expect.
  if (lstat(path.c_str(), &status) != 0) return static_cast<mode_t>(-1);
  return status.st_mode & 07777;
}

// The count includes the listing's own descriptor and "." and "..", but tests only compare two
// counts, so those cancel out.
int openDescriptorCount() {
  int count = 0;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  while (readdir(listing) != nullptr) ++count;
  closedir(listing);
  return count;
}

TEST_F(RunTreeTest, EveryDirectoryIsMadePrivateAndTheEntryItselfIsNot) {
  // With umask 0, the 0700 seen below must come from the walk itself and not from the process's
  // mask; the mask is put back right after.
  mode_t previous = umask(0);
  std::string leaf = walk("a/b/c/f");
  umask(previous);
  EXPECT_EQ(leaf, "f");
  for (const std::string& directory : {run_, under("a"), under("a/b"), under("a/b/c")}) {
    EXPECT_TRUE(isDirectory(directory)) << directory;
    EXPECT_EQ(permissionsOf(directory), 0700u) << directory;
  }
  // The walk makes only the parents: the entry is left for its caller to create.
  EXPECT_FALSE(somethingAt(under("a/b/c/f")));
  // The tree records that it made the run directory, and the device and inode of what it made at
  // the path.
  EXPECT_EQ(launchState.run.created, 1);
  struct stat status;
  ASSERT_EQ(lstat(run_.c_str(), &status), 0);
  EXPECT_EQ(launchState.run.device, status.st_dev);
  EXPECT_EQ(launchState.run.inode, status.st_ino);
}

TEST_F(RunTreeTest, ADirectoryAlreadyThereIsReusedUnchanged) {
  // The first walk makes the run directory; "pre" is then made from outside with 0755, as an entry
  // unpacked earlier would be.
  ASSERT_EQ(walk("top"), "top");
  ASSERT_EQ(mkdir(under("pre").c_str(), 0755), 0);
  writeFile(under("pre/keep"), "kept");
  struct stat before;
  ASSERT_EQ(lstat(under("pre").c_str(), &before), 0);

  EXPECT_EQ(walk("pre/new"), "new");
  struct stat after;
  ASSERT_EQ(lstat(under("pre").c_str(), &after), 0);
  // The same inode and the same mode show the walk neither replaced the directory nor changed its
  // permissions.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0755u);
  EXPECT_EQ(readFile(under("pre/keep")), "kept");
}

// Entries of one directory come together, but not always: each must land in
// its own directory whatever came before it.
TEST_F(RunTreeTest, EntriesAlternatingBetweenDirectoriesEachFindTheirOwn) {
  // The parent changes between consecutive names, and "w" and "t" go straight to the top, so a
  // walk that kept the last parent would misplace an entry.
  const std::vector<std::string> names = {"a/x", "b/y", "a/z", "w", "a/deep/v", "b/u", "t"};
  for (const std::string& name : names) {
    const char* leaf = nullptr;
    int parent = openEntryParent(&launchState.run, name.c_str(), &leaf);
    ASSERT_GE(parent, 0) << name << ": " << strerror(errno);
    // O_EXCL relative to the returned parent: if two names landed at the same place, the second
    // create would fail.
    int file = openat(parent, leaf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0) << name;
    close(file);
  }
  for (const std::string& name : names) EXPECT_TRUE(somethingAt(under(name))) << name;
}

// However deep the tree, the walk keeps the tree's descriptor and the last
// parent open, nothing more.
TEST_F(RunTreeTest, ADeepWalkHoldsTwoDescriptors) {
  // The baseline is taken before the run directory exists, so the +2 counts its descriptor as well
  // as the last parent.
  int before = openDescriptorCount();
  std::string name;
  for (int i = 0; i < 60; ++i) name += "d/";
  EXPECT_EQ(walk(name + "f"), "f");
  EXPECT_EQ(openDescriptorCount(), before + 2);
  // A walk into another directory replaces the last parent instead of adding one, so the count
  // stays the same.
  EXPECT_EQ(walk("elsewhere/g"), "g");
  EXPECT_EQ(openDescriptorCount(), before + 2);
}

// A directory that an entry needs and can't have: the walk gives up with the
// reason, and makes nothing where it was refused.
struct FailingParentCase {
  const char* label;
  void (*plant)(const std::string& run, const fs::path& scratch);
  const char* name;
  int error;
};

void PrintTo(const FailingParentCase& c, std::ostream* os) { *os << c.label; }

class FailingParentTest : public RunTreeTest,
                          public ::testing::WithParamInterface<FailingParentCase> {};

// The walk of "first" makes the run tree beforehand, so the failure comes from the entry's own
// directories; listing the scratch directory before and after shows nothing was made.
TEST_P(FailingParentTest, GivesTheReasonAndTouchesNothingBeyond) {
  ASSERT_EQ(walk("first"), "first");
  fs::create_directory(scratch_.path() / "outside");
  GetParam().plant(run_, scratch_.path());
  std::vector<std::string> before = listTree(scratch_.path());
  EXPECT_EQ(walk(GetParam().name), std::string("<failed: ") + strerror(GetParam().error) + ">");
  EXPECT_EQ(listTree(scratch_.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    RunTree, FailingParentTest,
    ::testing::Values(
        FailingParentCase{"ParentIsAFile",
                          [](const std::string& run, const fs::path&) {
                            writeFile(run + "/file", "x");
                          },
                          "file/x", ENOTDIR},
        // A link entry unpacked earlier: an entry below it would be written
        // wherever the link points.
        FailingParentCase{"ParentIsALinkToADirectory",
                          [](const std::string& run, const fs::path& scratch) {
                            // The link resolves to a real directory, yet the expected ENOTDIR
                            // shows it is refused as a parent rather than followed.
                            fs::create_directory_symlink(scratch / "outside", run + "/link");
                          },
                          "link/x", ENOTDIR},
        FailingParentCase{"LinkFurtherUp",
                          [](const std::string& run, const fs::path& scratch) {
                            fs::create_directory(run + "/a");
                            fs::create_directory_symlink(scratch / "outside", run + "/a/link");
                          },
                          "a/link/b/x", ENOTDIR},
        FailingParentCase{"DanglingLink",
                          [](const std::string& run, const fs::path& scratch) {
                            // ENOTDIR and not ENOENT: the link itself is judged, not whatever it
                            // would point at.
                            fs::create_symlink(scratch / "outside/missing", run + "/link");
                          },
                          "link/x", ENOTDIR},
        FailingParentCase{"ComponentTooLong", [](const std::string&, const fs::path&) {},
                          "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                          "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                          "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                          "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn/x",
                          ENAMETOOLONG}),
    [](const auto& info) { return std::string(info.param.label); });

// The tree's parent is missing: the directories above it come into being with
// it, as the temp directory always has.
TEST_F(RunTreeTest, MissingDirectoriesAboveTheTreeAreMadePrivate) {
  // Two missing levels above the run directory, which the walk must make too.
  std::string run = (scratch_ / "t1" / "t2" / "run").string();
  setRunDirectory(run);
  mode_t previous = umask(0);
  std::string leaf = walk("f");
  umask(previous);
  EXPECT_EQ(leaf, "f");
  EXPECT_EQ(permissionsOf((scratch_ / "t1").string()), 0700u);
  EXPECT_EQ(permissionsOf((scratch_ / "t1" / "t2").string()), 0700u);
  EXPECT_TRUE(isDirectory(run));
}

TEST_F(RunTreeTest, AFileAboveTheTreeGivesItsReason) {
  writeFile(scratch_ / "file", "x");
  setRunDirectory((scratch_ / "file" / "run").string());
  EXPECT_EQ(walk("f"), std::string("<failed: ") + strerror(ENOTDIR) + ">");
  // created stays 0: the failure comes before the run directory could be made, so the tree owns
  // nothing to clean up.
  EXPECT_EQ(launchState.run.created, 0);
}

// Whatever stands at the run directory's path belongs to someone else: the
// run ends, and the clean-up on the way out leaves it alone.
struct OccupiedCase {
  const char* label;
  void (*occupy)(const std::string& path, const fs::path& scratch);
};

void PrintTo(const OccupiedCase& c, std::ostream* os) { *os << c.label; }

// Entry names are not normalised: "/x" and "//x" reach the tree's top like
// "x", and must get the exclusive create too.
const std::vector<std::string> kTopSpellings = {"", "/", "//"};

// Every occupant is combined with every spelling of the top: four occupants times three spellings
// gives twelve cases.
class OccupiedRunDirectoryTest
    : public RunTreeTest,
      public ::testing::WithParamInterface<std::tuple<OccupiedCase, std::string>> {};

TEST_P(OccupiedRunDirectoryTest, EndsRunAndLeavesItAlone) {
  std::get<0>(GetParam()).occupy(run_, scratch_.path());
  // "f", "/f" and "//f" all name an entry at the top of the tree.
  std::string name = std::get<1>(GetParam()) + "f";
  std::vector<std::string> before = listTree(scratch_.path());
  // The walk ends the process with exit code 2 here, so it runs in a child, and the parent checks
  // the code and the message.
  ChildOutcome outcome = runInChild([&] {
    const char* leaf = nullptr;
    openEntryParent(&launchState.run, name.c_str(), &leaf);
  });
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.err, "Error, run directory '" + run_ + "' already exists.\n");
  EXPECT_EQ(outcome.out, "");
  // Nothing in the scratch directory changed, including a link's target "elsewhere/theirs", and
  // the occupant is still there.
  EXPECT_EQ(listTree(scratch_.path()), before);
  EXPECT_TRUE(somethingAt(run_));
}

INSTANTIATE_TEST_SUITE_P(
    RunTree, OccupiedRunDirectoryTest,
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
                                         fs::create_symlink(scratch / "nowhere", path);
                                       }},
                          OccupiedCase{"LinkToDirectory",
                                       [](const std::string& path, const fs::path& scratch) {
                                         fs::create_directory(scratch / "elsewhere");
                                         writeFile(scratch / "elsewhere/theirs", "x");
                                         fs::create_directory_symlink(scratch / "elsewhere", path);
                                       }}),
        ::testing::ValuesIn(kTopSpellings)),
    [](const auto& info) {
      // Test names can't hold slashes, so the spelling is named by how many leading slashes it
      // has.
      return std::string(std::get<0>(info.param).label) + "_" +
             std::to_string(std::get<1>(info.param).size()) + "LeadingSlashes";
    });

TEST_F(RunTreeTest, EntryWithLeadingSlashesLandsAtTheTop) {
  // A walk with leading slashes makes the run directory; the walk of "g" that follows then finds
  // the tree already held and doesn't take it as occupied.
  EXPECT_EQ(walk("//f"), "f");
  EXPECT_TRUE(isDirectory(run_));
  EXPECT_EQ(walk("g"), "g");
  // Both walks made only parents, so the run directory is still empty.
  EXPECT_EQ(listTree(run_), std::vector<std::string>{});
}

// What the child executes must come from the directory this run made: the
// path is looked at again just before.
struct StillThereCase {
  const char* label;
  void (*change)(const std::string& run, const fs::path& scratch);
  bool stillThere;
};

void PrintTo(const StillThereCase& c, std::ostream* os) { *os << c.label; }

class RunTreeStillAtPathTest : public RunTreeTest,
                               public ::testing::WithParamInterface<StillThereCase> {};

// The walk makes the tree and records its identity; the change then works on the path alone, and
// the check judges what stands there now.
TEST_P(RunTreeStillAtPathTest, JudgesByIdentity) {
  ASSERT_EQ(walk("f"), "f");
  GetParam().change(run_, scratch_.path());
  EXPECT_EQ(runTreeStillAtPath(launchState.run), GetParam().stillThere);
}

INSTANTIATE_TEST_SUITE_P(
    RunTree, RunTreeStillAtPathTest,
    ::testing::Values(
        StillThereCase{"Unchanged", [](const std::string&, const fs::path&) {}, true},
        StillThereCase{"RenamedAwayAndReplaced",
                       [](const std::string& run, const fs::path& scratch) {
                         // The rename keeps the directory's inode but moves it, so the new
                         // directory at the path has a different one.
                         fs::rename(run, scratch / "away");
                         fs::create_directory(run);
                       },
                       false},
        StillThereCase{"ReplacedByALinkToItself",
                       [](const std::string& run, const fs::path& scratch) {
                         fs::rename(run, scratch / "away");
                         // The link resolves to the very directory this run made, yet the expected
                         // answer is false, so a link at the path is never accepted.
                         fs::create_directory_symlink(scratch / "away", run);
                       },
                       false},
        StillThereCase{"Removed",
                       [](const std::string& run, const fs::path&) { fs::remove_all(run); },
                       false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::unit
