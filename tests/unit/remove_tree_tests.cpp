// Removing a directory tree without following links. Each case builds its
// tree in a scratch directory next to an "outside" directory that links may
// point at; whatever the case, the outside directory must come through whole.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/removal.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

struct RemoveCase {
  const char* label;
  // Builds what is to be removed at `target`; `outside` already holds a
  // file and a directory of its own.
  void (*build)(const fs::path& target, const fs::path& outside);
  int result;
  bool targetGone;
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.label; }

const std::vector<RemoveCase> kRemoveCases = {
    {"EmptyDirectory",
     [](const fs::path& target, const fs::path&) { fs::create_directory(target); }, 0, true},
    {"NestedTreeWithDotFiles",
     [](const fs::path& target, const fs::path&) {
       fs::create_directories(target / "a/.b/c/d");
       fs::create_directories(target / ".hidden/..dots");
       writeFile(target / ".profile", "x");
       writeFile(target / "a/.b/c/d/.f", "x");
       writeFile(target / "a/plain", "x");
       writeFile(target / ".hidden/..dots/...", "x");
     },
     0, true},
    {"DanglingAndLoopingLinks",
     [](const fs::path& target, const fs::path&) {
       fs::create_directories(target / "sub");
       fs::create_symlink("nowhere", target / "dangling");
       fs::create_symlink(".", target / "sub/self");
       fs::create_symlink("../sub", target / "sub/up");
       fs::create_symlink("loop", target / "loop");
     },
     0, true},
    {"LinksToOutside",
     [](const fs::path& target, const fs::path& outside) {
       fs::create_directories(target / "sub");
       fs::create_directory_symlink(outside, target / "out");
       fs::create_directory_symlink(outside / "inner", target / "sub/inner");
       fs::create_symlink(outside / "sentinel", target / "sub/file");
     },
     0, true},
    {"SpecialFilesAndModes",
     [](const fs::path& target, const fs::path&) {
       fs::create_directory(target);
       mkfifo((target / "fifo").c_str(), 0600);
       writeFile(target / "locked", "x");
       chmod((target / "locked").c_str(), 0);
     },
     0, true},
    {"DeepTree",
     [](const fs::path& target, const fs::path&) {
       fs::path level = target;
       for (int i = 0; i < 150; ++i) level /= "d";
       fs::create_directories(level);
       writeFile(level / "bottom", "x");
     },
     0, true},
    {"ManyEntries",
     [](const fs::path& target, const fs::path&) {
       fs::create_directory(target);
       for (int i = 0; i < 1500; ++i) writeFile(target / numberedName("f", i), "x");
     },
     0, true},
    // The path itself is a link: it is not followed, so nothing is removed.
    {"PathIsLinkToDirectory",
     [](const fs::path& target, const fs::path& outside) {
       fs::create_directory_symlink(outside, target);
     },
     -1, false},
    {"PathIsFile", [](const fs::path& target, const fs::path&) { writeFile(target, "x"); }, -1,
     false},
    {"PathMissing", [](const fs::path&, const fs::path&) {}, -1, true},
};

class RemoveDirectoryTreeTest : public ::testing::TestWithParam<RemoveCase> {
 protected:
  RemoveDirectoryTreeTest() : target_(scratch_ / "tree"), outside_(scratch_ / "outside") {
    fs::create_directories(outside_ / "inner");
    writeFile(outside_ / "sentinel", "keep");
    writeFile(outside_ / "inner/file", "keep");
  }

  ScratchDir scratch_;
  fs::path target_;
  fs::path outside_;
};

TEST_P(RemoveDirectoryTreeTest, RemovesWithoutFollowingLinks) {
  GetParam().build(target_, outside_);
  std::vector<std::string> before = listTree(target_);
  EXPECT_EQ(removeDirectoryTree(target_.c_str()), GetParam().result);
  if (GetParam().targetGone) {
    EXPECT_FALSE(somethingAt(target_));
  } else {
    EXPECT_TRUE(somethingAt(target_));
    EXPECT_EQ(listTree(target_), before);
  }
  EXPECT_EQ(listTree(outside_), (std::vector<std::string>{"inner", "inner/file", "sentinel"}));
  EXPECT_EQ(readFile(outside_ / "sentinel"), "keep");
  EXPECT_EQ(readFile(outside_ / "inner/file"), "keep");
}

// However deep the tree, the removal holds one directory open at a time: a
// descriptor limit just above what the process already uses is enough.
TEST_F(RemoveDirectoryTreeTest, DeepTreeGoesUnderATightDescriptorLimit) {
  fs::path level = target_;
  for (int i = 0; i < 200; ++i) {
    level /= "d";
    fs::create_directories(level);
    writeFile(level / "f", "x");
  }
  std::string target = target_.string();
  ChildOutcome outcome = runInChild([&] {
    int highest = 0;
    for (int descriptor = 0; descriptor < 4096; ++descriptor) {
      if (fcntl(descriptor, F_GETFD) >= 0) highest = descriptor;
    }
    struct rlimit tight = {static_cast<rlim_t>(highest + 4), static_cast<rlim_t>(highest + 4)};
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) _exit(3);
    printf("%d", removeDirectoryTree(target.c_str()));
  });
  ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
  EXPECT_EQ(outcome.out, "0");
  EXPECT_FALSE(somethingAt(target_));
}

// A file system mounted inside the tree is someone else's: it stays, with
// what is in it, and so do the directories that hold it; the rest goes.
TEST_F(RemoveDirectoryTreeTest, NeverEntersAnotherFileSystem) {
  fs::path mountPoint = target_ / "sub" / "mnt";
  fs::create_directories(mountPoint);
  writeFile(target_ / "sub" / "ours", "x");
  writeFile(target_ / "top", "x");
  if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "can't mount a tmpfs here";
  }
  writeFile(mountPoint / "theirs", "kept");
  fs::create_directory(mountPoint / "deeper");
  writeFile(mountPoint / "deeper" / "theirs too", "kept");
  int result = removeDirectoryTree(target_.c_str());
  std::vector<std::string> left = listTree(target_);
  std::string kept =
      readFile(mountPoint / "theirs") + readFile(mountPoint / "deeper" / "theirs too");
  umount2(mountPoint.c_str(), MNT_DETACH);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(kept, "keptkept");
  EXPECT_EQ(left, (std::vector<std::string>{"sub", "sub/mnt", "sub/mnt/deeper",
                                            "sub/mnt/deeper/theirs too", "sub/mnt/theirs"}));
}

// A bind mount shows the device of the file system it comes from: only its
// mount id tells it. It stays, with what is under it, and is told once.
TEST_F(RemoveDirectoryTreeTest, NeverEntersABindMountOfTheSameFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  fs::path mountPoint = target_ / "sub" / "mnt";
  fs::create_directories(mountPoint);
  writeFile(target_ / "sub" / "ours", "x");
  writeFile(target_ / "top", "x");
  const std::string target = target_.string();
  const std::string source = outside_.string();
  const std::string point = mountPoint.string();
  ChildOutcome outcome = runInPrivateMounts([&] {
    if (mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(kNoPrivateMounts);
    }
    int result = removeDirectoryTree(target.c_str());
    const RemovalReport& report = lastRemovalReport();
    printf("%d %u %u %s", result, report.stayed, report.mountPoints, report.first);
  });
  if (outcome.exited && outcome.exitCode == kNoPrivateMounts) {
    GTEST_SKIP() << "no private bind mount here";
  }
  ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
  EXPECT_EQ(outcome.out, "0 1 1 sub/mnt");
  EXPECT_EQ(listTree(target_), (std::vector<std::string>{"sub", "sub/mnt"}));
  EXPECT_EQ(listTree(outside_), (std::vector<std::string>{"inner", "inner/file", "sentinel"}));
  EXPECT_EQ(readFile(outside_ / "sentinel"), "keep");
}

// As a user other than root: an application may leave directories it can't
// change any more. The removal makes each of them its owner's again and goes
// on; what still refuses (a directory of another user's) stays, told once,
// and everything else goes.
struct StubbornCase {
  const char* label;
  // Builds below `target` (which exists); everything ends up the user's but
  // what the case gives root again.
  void (*build)(const fs::path& target);
  std::vector<std::string> left;  // below the target; empty: the target goes
  const char* report;             // "<stayed> <mount points> <first>"
};

void PrintTo(const StubbornCase& c, std::ostream* os) { *os << c.label; }

constexpr uid_t kNobody = 65534;

class StubbornTree : public ::testing::TestWithParam<StubbornCase> {};

TEST_P(StubbornTree, GoesOnPastWhatItCantRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
  const StubbornCase& c = GetParam();
  ScratchDir scratch;
  fs::permissions(scratch.path(), fs::perms(0711), fs::perm_options::replace);
  // The user's own place, which the tree's own entry goes from.
  fs::path place = scratch / "place";
  fs::create_directory(place);
  ASSERT_EQ(lchown(place.c_str(), kNobody, kNobody), 0);
  fs::path target = place / "tree";
  fs::create_directory(target);
  for (const char* name : {"a", "m", "z"}) writeFile(target / name, name);
  fs::create_directories(target / "d" / "e");
  writeFile(target / "d" / "e" / "f", "f");
  // The user's, and then what the case makes of it.
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(lchown(target.c_str(), kNobody, kNobody), 0);
  c.build(target);
  const std::string path = target.string();
  ChildOutcome outcome = runInChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(3);
    }
    int result = removeDirectoryTree(path.c_str());
    const RemovalReport& report = lastRemovalReport();
    printf("%d %u %u %s", result, report.stayed, report.mountPoints, report.first);
  });
  // Whatever stayed goes with the scratch directory, as root.
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
    if (entry.is_directory() && !entry.is_symlink()) chmod(entry.path().c_str(), 0700);
  }
  ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
  EXPECT_EQ(outcome.out, std::string("0 ") + c.report);
  if (c.left.empty()) {
    EXPECT_FALSE(somethingAt(target));
  } else {
    EXPECT_EQ(listTree(target), c.left);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StubbornTree,
    ::testing::Values(
        StubbornCase{"ReadOnlyDirectory",
                     [](const fs::path& t) { chmod((t / "d").c_str(), 0500); },
                     {},
                     "0 0 "},
        StubbornCase{"ReadOnlyDirectoryDeepDown",
                     [](const fs::path& t) {
                       chmod((t / "d" / "e").c_str(), 0500);
                       chmod((t / "d").c_str(), 0500);
                     },
                     {},
                     "0 0 "},
        StubbornCase{"UnsearchableDirectory",
                     [](const fs::path& t) { chmod((t / "d").c_str(), 0); },
                     {},
                     "0 0 "},
        StubbornCase{"ReadOnlyTop", [](const fs::path& t) { chmod(t.c_str(), 0500); }, {}, "0 0 "},
        // Root's directory inside: its file can't go, nor can it; the rest
        // does.
        StubbornCase{"AnotherUsersDirectory",
                     [](const fs::path& t) {
                       fs::create_directory(t / "theirs");
                       writeFile(t / "theirs" / "file", "theirs");
                     },
                     {"theirs", "theirs/file"},
                     "1 0 theirs/file"},
        StubbornCase{"AnotherUsersDirectoryDeepDown",
                     [](const fs::path& t) {
                       fs::create_directory(t / "d" / "theirs");
                       writeFile(t / "d" / "theirs" / "file", "theirs");
                       chmod((t / "d").c_str(), 0500);
                     },
                     {"d", "d/theirs", "d/theirs/file"},
                     "1 0 d/theirs/file"}),
    [](const ::testing::TestParamInfo<StubbornCase>& info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(RemoveTree, RemoveDirectoryTreeTest, ::testing::ValuesIn(kRemoveCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::unit
