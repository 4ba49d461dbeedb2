// The cached run directory: publishing, reuse, healing, and refusing trees
// and ancestors that someone else could change. Every run happens in a
// forked child, since the core ends the process on failure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "launcher/cache.h"
#include "launcher/launch_state.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

constexpr uid_t kOtherUser = 4242;

// Reachable from a global, as in the unpack tests: the child's payload copy
// is exactly its size, so a read past it shows in the sanitizer build.
unsigned char* volatile childPayloadCopy;

std::string samplePayload() {
  return PayloadBuilder()
      .file("app", "#!/bin/sh\nexit 0\n", 1)
      .file("lib/data.txt", patternedContents(70000))
      .file("lib/empty", "")
      .link("lib/current", "data.txt")
      .finish();
}

// A compressed payload can't be walked without decoding it, so a later run
// checks the tree by its record alone; both kinds go through the same rows.
enum class PayloadKind { kPlain, kCompressed };

std::string payloadOfKind(PayloadKind kind) {
  return kind == PayloadKind::kPlain ? samplePayload()
                                     : morvex::test::compressPayloadBytes(samplePayload());
}

const char* kindName(PayloadKind kind) {
  return kind == PayloadKind::kPlain ? "Plain" : "Compressed";
}

// Uses lstat, so a symbolic link is described rather than its target. When the path is missing,
// st_ino is forced to 0 and the rest stays zeroed, so comparing inodes shows an absent tree
// instead of stale bytes.
struct stat statusOf(const fs::path& path) {
  struct stat status = {};
  if (lstat(path.c_str(), &status) != 0) status.st_ino = 0;
  return status;
}

class CacheTest : public ::testing::Test {
 protected:
  // Launch state is global and is reset on both sides of each test, so no path or payload set by
  // one test reaches the next.
  CacheTest() : payload_(samplePayload()) { resetLaunchState(); }
  ~CacheTest() override { resetLaunchState(); }

  // The cached tree sits two levels below the scratch directory, so the refusal rows can change or
  // replace its parent without touching the scratch root.
  fs::path parent() const { return scratch_ / "cache"; }
  fs::path cached() const { return parent() / "app-1.0"; }

  // The size is read from payload_ when this is called, so a test that replaces payload_ must do
  // so before calling enter or inspect.
  CacheIdentity identity(const char* buildId = "0123456789abcdef0123456789abcdef") const {
    return CacheIdentity{buildId, payload_.size(), "App"};
  }

  // One launch's cached step; the child prints where it would run.
  ChildOutcome enter(const std::string& cachePath, const char* buildId = nullptr) {
    CacheIdentity id = buildId != nullptr ? identity(buildId) : identity();
    // The lambda captures by reference, so the child sees the payload and identity as they are
    // when runInChild starts it.
    const std::string& payload = payload_;
    return runInChild(
        [&] {
          resetLaunchState();
          setRunDirectory(cachePath);
          // The copy is exactly payload.size() bytes and is kept in a global, so a read one byte
          // past the end shows in the sanitizer build and the copy is not reported as leaked.
          unsigned char* copy = new unsigned char[payload.size()];
          childPayloadCopy = copy;
          memcpy(copy, payload.data(), payload.size());
          enterCachedRunDirectory(id, PayloadBytes{copy, copy + payload.size(), false});
          // Reached only when enterCachedRunDirectory returns; a refusal ends the child inside it,
          // which leaves stdout empty.
          printf("run=%s\nmain=%s\n", launchState.run.path, launchState.run.mainExecutablePath);
        },
        022);
  }

  // The output is compared as text. For cached(), it must be
  // "run=<scratch>/cache/app-1.0\nmain=<scratch>/cache/app-1.0/app\n", so any spelling the path
  // was given in must come out normalized.
  void expectRunsFrom(const ChildOutcome& outcome, const fs::path& directory) {
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    EXPECT_EQ(outcome.out,
              "run=" + directory.string() + "\nmain=" + (directory / "app").string() + "\n");
    EXPECT_EQ(outcome.err, "");
  }

  // Runs in the test process itself, not in a child. The out-parameters are thrown away, and only
  // the verdict is checked.
  CacheVerdict inspect(const fs::path& path, const char* buildId = nullptr) {
    CacheIdentity id = buildId != nullptr ? identity(buildId) : identity();
    struct stat seen;
    RunDirProblem problem = {};
    char mainEntry[morvex::kNameBufferSize];
    return inspectCachedDirectory(path.c_str(), id, &seen, mainEntry, &problem);
  }

  // The names directly in the parent: the published tree alone, once every
  // run is over.
  std::vector<std::string> parentEntries() const {
    // directory_iterator skips "." and ".." and gives no order. Every caller compares against an
    // empty or one-name vector, so the order never matters.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(parent())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  ScratchDir scratch_;
  std::string payload_;
};

class CacheKindTest : public CacheTest, public ::testing::WithParamInterface<PayloadKind> {};

TEST_P(CacheKindTest, FirstRunPublishesCompleteTreeAndLeavesNoSibling) {
  // Assigned before enter, because identity() takes its size from payload_.
  payload_ = payloadOfKind(GetParam());
  expectRunsFrom(enter(cached().string()), cached());
  EXPECT_EQ(listTree(cached()),
            (std::vector<std::string>{".morvex-complete", "app", "lib", "lib/current",
                                      "lib/data.txt", "lib/empty"}));
  EXPECT_EQ(readFile(cached() / "lib/data.txt"), patternedContents(70000));
  EXPECT_EQ(fs::read_symlink(cached() / "lib/current"), "data.txt");
  // The published tree is private, 0700, whatever the child's creation mask.
  EXPECT_EQ(statusOf(cached()).st_mode & 07777, 0700u);
  // A single name means whatever the run staged beside the tree was renamed into place or removed.
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"app-1.0"});
  EXPECT_EQ(inspect(cached()), CacheVerdict::kValid);
}

// Reuse is shown by the tree not changing: the same inodes, an unchanged ctime on the file and an
// unchanged mtime on the directory. A re-unpack or a rename over the tree would change at least
// one of these.
TEST_P(CacheKindTest, LaterRunReusesTheTreeWithoutWritingIt) {
  payload_ = payloadOfKind(GetParam());
  expectRunsFrom(enter(cached().string()), cached());
  struct stat directoryBefore = statusOf(cached());
  struct stat fileBefore = statusOf(cached() / "lib/data.txt");
  expectRunsFrom(enter(cached().string()), cached());
  struct stat directoryAfter = statusOf(cached());
  struct stat fileAfter = statusOf(cached() / "lib/data.txt");
  EXPECT_EQ(directoryAfter.st_ino, directoryBefore.st_ino);
  EXPECT_EQ(fileAfter.st_ino, fileBefore.st_ino);
  EXPECT_EQ(fileAfter.st_ctim.tv_nsec, fileBefore.st_ctim.tv_nsec);
  EXPECT_EQ(fileAfter.st_ctim.tv_sec, fileBefore.st_ctim.tv_sec);
  EXPECT_EQ(directoryAfter.st_mtim.tv_nsec, directoryBefore.st_mtim.tv_nsec);
}

// The generator turns each kind into a name suffix, giving names such as
// FirstRunPublishesCompleteTreeAndLeavesNoSibling/Plain.
INSTANTIATE_TEST_SUITE_P(Kinds, CacheKindTest,
                         ::testing::Values(PayloadKind::kPlain, PayloadKind::kCompressed),
                         [](const ::testing::TestParamInfo<PayloadKind>& info) {
                           return std::string(kindName(info.param));
                         });

TEST_F(CacheTest, TrailingSlashesAndRelativeAncestorsNameTheSameTree) {
  // Both spellings must print the plain cached() path, which shows that trailing slashes and "."
  // components are folded away before the run path is stored.
  expectRunsFrom(enter(cached().string() + "//"), cached());
  expectRunsFrom(enter((parent() / "." / "app-1.0").string()), cached());
}

TEST_F(CacheTest, MissingAncestorsAreCreatedPrivate) {
  fs::path deep = scratch_ / "a" / "b" / "c" / "app";
  expectRunsFrom(enter(deep.string()), deep);
  // Each level the run had to create is checked, not only the deepest.
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    EXPECT_EQ(statusOf(scratch_ / level).st_mode & 07777, 0700u) << level;
  }
}

// What happens to a published tree between runs, and how the next run finds it.
struct Damage {
  const char* name;
  // Applied to the published tree between two runs. The name is both the printed parameter and the
  // test-name prefix.
  std::function<void(const fs::path&)> apply;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class CacheHealTest : public CacheTest,
                      public ::testing::WithParamInterface<std::tuple<Damage, PayloadKind>> {};

// The record's text with `from` replaced by `to`, once.
void editRecord(const fs::path& tree, const std::string& from, const std::string& to) {
  std::string text = readFile(tree / ".morvex-complete");
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  writeFile(tree / ".morvex-complete", text);
}

TEST_P(CacheHealTest, DamagedTreeIsReplacedByAFreshOne) {
  payload_ = payloadOfKind(std::get<1>(GetParam()));
  expectRunsFrom(enter(cached().string()), cached());
  // Recorded so the test can later show the tree was replaced as a whole, with a new inode, rather
  // than repaired where it stands.
  ino_t before = statusOf(cached()).st_ino;
  std::get<0>(GetParam()).apply(cached());
  // Confirms that each damage is one inspectCachedDirectory detects, before checking what a run
  // does about it.
  ASSERT_EQ(inspect(cached()), CacheVerdict::kDamaged);
  expectRunsFrom(enter(cached().string()), cached());
  EXPECT_EQ(inspect(cached()), CacheVerdict::kValid);
  EXPECT_NE(statusOf(cached()).st_ino, before);
  EXPECT_EQ(readFile(cached() / "lib/data.txt"), patternedContents(70000));
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"app-1.0"});
}

const Damage kDamages[] = {
    Damage{"FileDeleted", [](const fs::path& d) { fs::remove(d / "lib/data.txt"); }},
    Damage{"FileTruncated", [](const fs::path& d) { fs::resize_file(d / "lib/data.txt", 10); }},
    Damage{"EmptyFileGrew", [](const fs::path& d) { writeFile(d / "lib/empty", "x"); }},
    Damage{"ExecBitLost", [](const fs::path& d) { chmod((d / "app").c_str(), 0600); }},
    Damage{"ExecBitGained", [](const fs::path& d) { chmod((d / "lib/data.txt").c_str(), 0700); }},
    Damage{"LinkReplacedByFile",
           [](const fs::path& d) {
             fs::remove(d / "lib/current");
             writeFile(d / "lib/current", "data.txt");
           }},
    Damage{"LinkRetargeted",
           [](const fs::path& d) {
             fs::remove(d / "lib/current");
             fs::create_symlink("data.txt.old", d / "lib/current");
           }},
    Damage{"DirectoryRemoved", [](const fs::path& d) { fs::remove_all(d / "lib"); }},
    Damage{"RecordRemoved", [](const fs::path& d) { fs::remove(d / ".morvex-complete"); }},
    Damage{"RecordOfAnotherBuild",
           [](const fs::path& d) {
             // "0123456789abcdef" is the first sixteen characters of the default build id in
             // identity(), so the record then names a different build.
             editRecord(d, "build 0123456789abcdef", "build ffffffffffffffff");
           }},
    Damage{"RecordCutShort",
           [](const fs::path& d) {
             // The last three bytes of the record are removed.
             fs::resize_file(d / ".morvex-complete", fs::file_size(d / ".morvex-complete") - 3);
           }},
    Damage{"RecordCountsAnotherTree",
           [](const fs::path& d) { editRecord(d, "end 4\n", "end 5\n"); }},
    Damage{"RecordWithTrailingBytes",
           [](const fs::path& d) { editRecord(d, "end 4\n", "end 4\nx"); }},
    Damage{
        "RecordSizeChanged",
        [](const fs::path& d) { editRecord(d, "f 70000 lib/data.txt", "f 70001 lib/data.txt"); }},
    Damage{"EverythingEmptied",
           [](const fs::path& d) {
             // The loop removes every entry, the record included, and leaves an empty directory
             // owned by the user.
             for (const auto& entry : fs::directory_iterator(d)) fs::remove_all(entry.path());
           }},
};

// Combine pairs each of the 15 damages with both kinds, making 30 cases named, for example,
// FileDeletedPlain.
INSTANTIATE_TEST_SUITE_P(Damages, CacheHealTest,
                         ::testing::Combine(::testing::ValuesIn(kDamages),
                                            ::testing::Values(PayloadKind::kPlain,
                                                              PayloadKind::kCompressed)),
                         [](const ::testing::TestParamInfo<std::tuple<Damage, PayloadKind>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  kindName(std::get<1>(info.param));
                         });

TEST_F(CacheTest, AnotherBuildOfTheSameNameIsReplaced) {
  // The first run publishes under a different build id. inspect with the default id must then
  // reject it, and the next run must replace it.
  expectRunsFrom(enter(cached().string(), "11111111111111111111111111111111"), cached());
  EXPECT_EQ(inspect(cached()), CacheVerdict::kDamaged);
  expectRunsFrom(enter(cached().string()), cached());
  EXPECT_EQ(inspect(cached()), CacheVerdict::kValid);
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"app-1.0"});
}

// Something at the cached path, or above it, that another user could change.
struct Planted {
  const char* name;
  bool needsRoot;  // to hand something to another user
  std::function<void(const fs::path& parent, const fs::path& cached)> plant;
  // Only required to appear somewhere in the single error line, not to be the whole line.
  const char* reason;
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class CacheRefusalTest : public CacheTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(CacheRefusalTest, RefusedWithOneLineAndNothingTouched) {
  // Rows that hand a path to kOtherUser need chown to another uid, so they are skipped unless
  // running as root.
  if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  fs::create_directories(parent());
  GetParam().plant(parent(), cached());
  // A listing of the whole scratch tree, so anything the refused run creates, removes or renames
  // under the parent or beside it shows in the comparison below.
  std::vector<std::string> before = listTree(scratch_.path());
  ChildOutcome outcome = enter(cached().string());
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err.rfind("Error, ", 0), 0u) << outcome.err;
  // Exactly one newline, so the refusal is a single line.
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_NE(outcome.err.find(GetParam().reason), std::string::npos) << outcome.err;
  EXPECT_EQ(listTree(scratch_.path()), before);
}

// FAIL() here returns from this helper only; the test goes on to run and checks the refusal
// anyway.
void plantForeignTree(const fs::path& cached, uid_t owner, mode_t mode) {
  fs::create_directories(cached);
  writeFile(cached / "app", "#!/bin/sh\necho theirs\n");
  chmod((cached / "app").c_str(), 0755);
  if (chown(cached.c_str(), owner, 0) != 0) FAIL() << "chown";
  chmod(cached.c_str(), mode);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, CacheRefusalTest,
    ::testing::Values(
        Planted{"TreeOfAnotherUser", true,
                [](const fs::path&, const fs::path& c) { plantForeignTree(c, kOtherUser, 0755); },
                "belongs to another user"},
        Planted{"TreeWritableByGroup", false,
                [](const fs::path&, const fs::path& c) { plantForeignTree(c, geteuid(), 0770); },
                "is writable by others"},
        Planted{"TreeWritableByAllEvenSticky", false,
                [](const fs::path&, const fs::path& c) { plantForeignTree(c, geteuid(), 01777); },
                "is writable by others"},
        Planted{"LinkToOurOwnTree", false,
                [](const fs::path& p, const fs::path& c) {
                  fs::create_directories(p / "elsewhere");
                  // A link at the cached path is refused even when it leads to a directory of the
                  // user's own, whereas a linked ancestor is followed.
                  fs::create_symlink(p / "elsewhere", c);
                },
                "is a symbolic link"},
        Planted{"FileInItsPlace", false,
                [](const fs::path&, const fs::path& c) { writeFile(c, "not a directory"); },
                "is not a directory"},
        Planted{"AncestorOfAnotherUser", true,
                [](const fs::path& p, const fs::path&) {
                  if (chown(p.c_str(), kOtherUser, 0) != 0) FAIL() << "chown";
                  chmod(p.c_str(), 0755);
                },
                "belongs to another user"},
        Planted{"AncestorWritableByOthers", false,
                [](const fs::path& p, const fs::path&) { chmod(p.c_str(), 0777); },
                "is writable by others"},
        Planted{"AncestorIsAFile", false,
                [](const fs::path& p, const fs::path&) {
                  // With the parent a regular file, the refusal is about an ancestor, since the
                  // cached path beneath it cannot exist.
                  fs::remove(p);
                  writeFile(p, "file");
                },
                "is not a directory"},
        Planted{"LinkedAncestorLeadsIntoAnotherUsersDirectory", true,
                [](const fs::path& p, const fs::path&) {
                  // The link at the parent belongs to the user, but it leads to a directory
                  // another user owns, and that owner is what gets judged.
                  fs::path theirs = p.parent_path() / "theirs";
                  fs::create_directories(theirs);
                  if (chown(theirs.c_str(), kOtherUser, 0) != 0) FAIL() << "chown";
                  fs::remove(p);
                  fs::create_symlink(theirs, p);
                },
                "belongs to another user"}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

TEST_F(CacheTest, StickyWorldWritableAncestorIsAccepted) {
  fs::create_directories(parent());
  // A sticky, world-writable ancestor is accepted, matching the row for mode 01777 owned by root
  // in the trust table below.
  chmod(parent().c_str(), 01777);
  expectRunsFrom(enter(cached().string()), cached());
}

TEST_F(CacheTest, LinkedAncestorOfOurOwnIsFollowedToItsTarget) {
  fs::create_directories(scratch_ / "real");
  fs::create_symlink(scratch_ / "real", parent());
  // The printed run path is the link's target, so the ancestor is resolved and not kept as
  // spelled.
  expectRunsFrom(enter(cached().string()), scratch_ / "real" / "app-1.0");
}

TEST_F(CacheTest, NoDirectoryNameIsRefused) {
  // None of these three paths ends in a name the run could create or use, so each must be refused
  // with exit code 2.
  for (const char* path : {"/", "/tmp/..", "."}) {
    ChildOutcome outcome = enter(path);
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << path << ": " << describe(outcome);
    EXPECT_NE(outcome.err.find("names no directory"), std::string::npos) << outcome.err;
  }
}

TEST_F(CacheTest, FailedFirstUnpackLeavesNoSibling) {
  // Cut inside the second file's contents: the first entry is on disk by then.
  payload_ = samplePayload().substr(0, 200);
  ChildOutcome outcome = enter(cached().string());
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_NE(outcome.err.find("malformed payload"), std::string::npos) << outcome.err;
  // directory_iterator throws when the parent is missing, so this shows the parent was created and
  // then left empty.
  EXPECT_TRUE(parentEntries().empty()) << parentEntries().size();
}

TEST_F(CacheTest, EntryNamedLikeTheRecordIsRefused) {
  // A payload entry may not take the record's name, since its contents could then pose as the
  // record.
  payload_ =
      PayloadBuilder().file("app", "#!/bin/sh\nexit 0\n", 1).file(".morvex-complete", "x").finish();
  ChildOutcome outcome = enter(cached().string());
  EXPECT_TRUE(outcome.exited && outcome.exitCode == 2) << describe(outcome);
  EXPECT_EQ(outcome.err,
            "Error, entry '.morvex-complete' has the name of the cached run directory's "
            "completion record.\n");
  EXPECT_TRUE(parentEntries().empty()) << parentEntries().size();
}

TEST_F(CacheTest, SimultaneousFirstRunsPublishOneTreeAndAllUseIt) {
  constexpr int kRuns = 20;
  std::string path = cached().string();
  // Every run waits at the same gate, so they race for the rename.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> runs;
  for (int i = 0; i < kRuns; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child drops the write end, so when the parent closes its own, every waiting read sees
      // end of file together and the runs start at once.
      close(gate[1]);
      char byte;
      // Loops only on errors such as an interrupted read; end of file, read returning 0, is the
      // signal to go.
      while (read(gate[0], &byte, 1) < 0) {
      }
      ChildOutcome outcome = enter(path);
      bool ok = outcome.exited && outcome.exitCode == 0 &&
                outcome.out == "run=" + path + "\nmain=" + path + "/app\n" && outcome.err.empty();
      if (!ok) fprintf(stderr, "run %d: %s\n", i, describe(outcome).c_str());
      // _exit keeps the forked child from running the rest of the test binary. The parent counts
      // failures from the exit status alone.
      _exit(ok ? 0 : 1);
    }
    runs.push_back(pid);
  }
  // Closing the parent's write end after all children are forked is what releases the gate.
  close(gate[0]);
  close(gate[1]);
  int failures = 0;
  for (pid_t pid : runs) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  EXPECT_EQ(failures, 0);
  // However the twenty runs interleave, exactly one tree is published, and it is valid.
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"app-1.0"});
  EXPECT_EQ(inspect(cached()), CacheVerdict::kValid);
}

TEST(CacheAncestorRule, TrustTable) {
  struct Row {
    uid_t owner;
    mode_t mode;
    bool trusted;
  };
  const uid_t me = 1000;
  // In these rows the owner must be root or `me`. Group or other write bits reject a directory
  // unless it is sticky, and the sticky bit accepts root's 01777 but not another user's.
  const Row rows[] = {
      {0, S_IFDIR | 0755, true},        {me, S_IFDIR | 0700, true},
      {me, S_IFDIR | 0775, false},      {0, S_IFDIR | 0777, false},
      {0, S_IFDIR | 01777, true},       {me + 1, S_IFDIR | 0700, false},
      {me + 1, S_IFDIR | 01777, false}, {me, S_IFDIR | 0757, false},
  };
  for (const Row& row : rows) {
    struct stat status = {};
    status.st_uid = row.owner;
    status.st_mode = row.mode;
    // std::oct makes a failing row print its mode in octal, as in the table.
    EXPECT_EQ(trustedAncestor(status, me), row.trusted) << row.owner << " " << std::oct << row.mode;
  }
}

}  // namespace
}  // namespace morvex::unit
