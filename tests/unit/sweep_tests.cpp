// What the sweep may remove: names a template makes, and the directories
// that must stay whatever their name (another user's, links, other modes,
// fresh ones, locked ones, ones in use, other file systems).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "directory_holder.h"
#include "launcher/sweep.h"
#include "paths/run_name.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

const RunNameValues kValues = {"Acme", "My App", "1.4", "0123456789abcdef0123456789abcdef", "1000"};

constexpr const char kDefault[] = "onefile_{PID}_{TIME_US}_{RANDOM}";

struct NameCase {
  const char* component;
  const char* name;
  bool matches;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.component << " / " << c.name; }

class RunNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(RunNames, MatchOnlyWhatTheTemplateMakes) {
  EXPECT_EQ(runNameMatches(GetParam().component, GetParam().name, kValues), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunNames,
    ::testing::Values(
        NameCase{kDefault, "onefile_4242_012345_AbCdEfGh_-0", true},
        NameCase{kDefault, "onefile_1_999999_zzzzzzzzzzz", true},
        NameCase{kDefault, "onefile_1234567890_000000_AAAAAAAAAAA", true},
        // Almost: each part one off its shape.
        NameCase{kDefault, "onefile__012345_AbCdEfGh_-0", false},
        NameCase{kDefault, "onefile_12345678901_012345_AbCdEfGh_-0", false},
        NameCase{kDefault, "onefile_4242_12345_AbCdEfGh_-0", false},
        NameCase{kDefault, "onefile_4242_0123456_AbCdEfGh_-0", false},
        NameCase{kDefault, "onefile_4242_012345_AbCdEfGh_-", false},
        NameCase{kDefault, "onefile_4242_012345_AbCdEfGh_-01", false},
        NameCase{kDefault, "onefile_4242_012345_AbCdEfGh.-0", false},
        NameCase{kDefault, "onefile_42a2_012345_AbCdEfGh_-0", false},
        NameCase{kDefault, "Onefile_4242_012345_AbCdEfGh_-0", false},
        NameCase{kDefault, "xonefile_4242_012345_AbCdEfGh_-0", false},
        NameCase{kDefault, "onefile_4242_012345_AbCdEfGh_-0.bak", false},
        NameCase{kDefault, ".onefile_4242_012345_AbCdEfGh_-0", false},
        NameCase{kDefault, "", false},
        // Fixed values exactly, as the expansion writes them.
        NameCase{"{PRODUCT}-{PID}", "My App-77", true},
        NameCase{"{PRODUCT}-{PID}", "my app-77", false},
        NameCase{"{PRODUCT}-{PID}", "Other-77", false},
        NameCase{"{company}_{VERSION}_{uid}_{PID}", "Acme_1.4_1000_5", true},
        NameCase{"{company}_{VERSION}_{uid}_{PID}", "Acme_1.4_1001_5", false},
        NameCase{"b{BUILD_ID}{RANDOM}", "b0123456789abcdef0123456789abcdefAAAAAAAAAAA", true},
        NameCase{"b{BUILD_ID}{RANDOM}", "bffff456789abcdef0123456789abcdefAAAAAAAAAAA", false},
        // TIME is seconds, '_', microseconds.
        NameCase{"t{TIME}", "t1700000000_123", true}, NameCase{"t{TIME}", "t1700000000_", false},
        NameCase{"t{TIME}", "t_123", false}, NameCase{"t{TIME}", "t1700000000_1234567", false},
        // Two numbers side by side split wherever the rest still matches.
        NameCase{"{PID}{TIME_US}", "12000001", true}, NameCase{"{PID}{TIME_US}", "000001", false},
        // Tokens the sweep can't judge never match.
        NameCase{"{HOME}{PID}", "/root7", false}, NameCase{"{TEMP}{PID}", "/tmp7", false},
        // "{{" is the literal '{' the expansion writes for it.
        NameCase{"x{{{PID}", "x{123", true}, NameCase{"x{{{PID}", "x{{123", false},
        NameCase{"x{{PID}", "x{PID}", true}, NameCase{"x{{PID}", "x5", false}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::to_string(info.index); });

struct ComponentCase {
  const char* text;
  bool found;
  size_t start;
};

void PrintTo(const ComponentCase& c, std::ostream* os) { *os << c.text; }

class RunNameComponents : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(RunNameComponents, OnlyALastComponentThatHoldsEveryRunValue) {
  size_t start = 12345;
  EXPECT_EQ(runNameComponent(GetParam().text, &start), GetParam().found);
  if (GetParam().found) {
    EXPECT_EQ(start, GetParam().start);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunNameComponents,
    ::testing::Values(ComponentCase{"{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}", true, 7},
                      ComponentCase{"{CACHE_DIR}/{PRODUCT}/run-{PID}", true, 22},
                      ComponentCase{"/srv/x/{PRODUCT}-{RANDOM}", true, 7},
                      // A '/' inside a token's braces is not a separator.
                      ComponentCase{"{TEMP}/a{PID}{/}", false, 0},
                      // Run values above the last component, or none at all.
                      ComponentCase{"{TEMP}/{PID}/app", false, 0},
                      ComponentCase{"{TEMP}/fixed", false, 0},
                      ComponentCase{"{CACHE_DIR}/{PRODUCT}/{BUILD_ID}", false, 0},
                      // A token whose value is a path, in the last component.
                      ComponentCase{"{TEMP}/x_{HOME}_{PID}", false, 0},
                      ComponentCase{"{TEMP}/x_{PROGRAM_BASE}_{PID}", false, 0},
                      ComponentCase{"{TEMP}/", false, 0},
                      ComponentCase{"{TEMP}/{PID}{PID}{PID}{PID}{PID}{PID}{PID}", false, 0},
                      ComponentCase{"{TEMP}/a_{PID", false, 0},
                      // A literal '{' opens no token, so its '/' separates.
                      ComponentCase{"{TEMP}/a{{/b{PID}", true, 11},
                      ComponentCase{"{TEMP}/a{{{PID}/b", false, 0},
                      // No literal text of its own: a user's folder may have
                      // any of these names.
                      ComponentCase{"{HOME}/{RANDOM}", false, 0},
                      ComponentCase{"{HOME}/{PID}", false, 0},
                      ComponentCase{"{HOME}/{TIME}", false, 0},
                      ComponentCase{"{PROGRAM_DIR}/{TIME_US}{PID}", false, 0},
                      ComponentCase{"{TEMP}/{PRODUCT}{PID}", false, 0},
                      ComponentCase{"{HOME}/.{PID}", true, 7}),
    [](const ::testing::TestParamInfo<ComponentCase>& info) { return std::to_string(info.index); });

// ---- what the sweep may remove ----

constexpr const char kLeftName[] = "onefile_4242_012345_AbCdEfGh_-0";

struct Place {
  fs::path parent;
  int descriptor = -1;
  std::string resolved;
  SweepPlace sweep{};

  Place(const fs::path& path, time_t now) : parent(path) {
    descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    fstat(descriptor, &status);
    resolved = fs::canonical(path).string();
    sweep = SweepPlace{};
    sweep.parent = descriptor;
    sweep.device = status.st_dev;
    sweep.parentPath = resolved.c_str();
    sweep.ownName = "onefile_1_000000_ownownownow";
    sweep.component = kDefault;
    sweep.values = kValues;
    sweep.euid = geteuid();
    sweep.self = getpid();
    sweep.now = now;
  }
  ~Place() { close(descriptor); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
};

time_t wallClock() { return time(nullptr); }

// A run directory as a killed run leaves it: ours, 0700, with a tree in it.
fs::path leftDirectory(const fs::path& parent, const std::string& name = kLeftName) {
  fs::path dir = parent / name;
  fs::create_directories(dir / "lib");
  writeFile(dir / "lib" / "data", "left behind");
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  markAsRunDirectory(dir);
  return dir;
}

using Holder = DirectoryHolder;

// A child whose main thread has ended (as by pthread_exit) while a thread it
// started keeps `file` open: its leader is a zombie, and only its threads
// show what it uses. Gives once the leader is a zombie.
bool openInAThreadWhoseMainEnded(Holder* holder, const fs::path& file) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  holder->child = fork();
  if (holder->child == 0) {
    close(ready[0]);
    static int readyWrite;
    static std::string path;
    readyWrite = ready[1];
    path = file.string();
    pthread_t worker;
    if (pthread_create(
            &worker, nullptr,
            [](void*) -> void* {
              if (open(path.c_str(), O_RDONLY) < 0 || write(readyWrite, "x", 1) != 1) _exit(1);
              for (;;) pause();
            },
            nullptr) != 0) {
      _exit(1);
    }
    // The main thread alone ends, as pthread_exit ends it, without the
    // unwinding that would run through the test's frames.
    syscall(SYS_exit, 0);
  }
  close(ready[1]);
  char byte;
  bool done = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  const std::string stat = "/proc/" + std::to_string(holder->child) + "/stat";
  for (int i = 0; done && i < 2000; ++i) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0) return true;
    usleep(1000);
  }
  return false;
}

struct JudgeCase {
  const char* label;
  // Makes the entry to judge (named kLeftName unless it says otherwise)
  // below `parent`; gives the name to judge.
  std::string (*make)(const fs::path& parent, Holder* holder);
  // Seconds added to the wall clock the sweep judges by.
  time_t later;
  LeftVerdict verdict;
  bool needsRoot = false;
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.label; }

class Judge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, RemovesOnlyWhatADeadRunLeft) {
  const JudgeCase& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root";
  ScratchDir scratch;
  fs::path parent = scratch / "tmp";
  fs::create_directory(parent);
  fs::path outside = scratch / "outside";
  fs::create_directory(outside);
  writeFile(outside / "keep", "someone else's");
  Holder holder;
  std::string name = c.make(parent, &holder);
  if (name.empty()) GTEST_SKIP() << "this machine can't make the case";
  Place place(parent, wallClock() + c.later);
  int locked = -2;
  EXPECT_EQ(static_cast<int>(judgeLeftDirectory(place.sweep, name.c_str(), &locked)),
            static_cast<int>(c.verdict));
  if (c.verdict == LeftVerdict::kRemove) {
    EXPECT_GE(locked, 0);
    // The lock is exclusive: another open of it can't share it.
    int other = open((parent / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0);
    close(other);
    close(locked);
  } else {
    EXPECT_EQ(locked, -1);
  }
  EXPECT_EQ(readFile(outside / "keep"), "someone else's");
}

constexpr time_t kOld = 2 * kLeftDirectoryMinimumAge;

INSTANTIATE_TEST_SUITE_P(
    Table, Judge,
    ::testing::Values(
        JudgeCase{"LeftByADeadRun",
                  [](const fs::path& p, Holder*) {
                    leftDirectory(p);
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kRemove},
        JudgeCase{"OwnDirectory",
                  [](const fs::path& p, Holder*) {
                    leftDirectory(p, "onefile_1_000000_ownownownow");
                    return std::string("onefile_1_000000_ownownownow");
                  },
                  kOld, LeftVerdict::kOwnDirectory},
        JudgeCase{"NameThatAlmostMatches",
                  [](const fs::path& p, Holder*) {
                    leftDirectory(p, "onefile_4242_012345_AbCdEfGh_-");
                    return std::string("onefile_4242_012345_AbCdEfGh_-");
                  },
                  kOld, LeftVerdict::kOtherName},
        JudgeCase{"JustMade",
                  [](const fs::path& p, Holder*) {
                    leftDirectory(p);
                    return std::string(kLeftName);
                  },
                  0, LeftVerdict::kTooNew},
        JudgeCase{"LinkOfThatShape",
                  [](const fs::path& p, Holder*) {
                    fs::create_directory_symlink(p.parent_path() / "outside", p / kLeftName);
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kNotADirectory},
        JudgeCase{"FileOfThatShape",
                  [](const fs::path& p, Holder*) {
                    writeFile(p / kLeftName, "a file");
                    fs::permissions(p / kLeftName, fs::perms::owner_all, fs::perm_options::replace);
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kNotADirectory},
        JudgeCase{"ModeOtherThan0700",
                  [](const fs::path& p, Holder*) {
                    fs::permissions(leftDirectory(p), fs::perms(0755), fs::perm_options::replace);
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kOtherMode},
        JudgeCase{"AnotherUsersDirectory",
                  [](const fs::path& p, Holder*) {
                    fs::path dir = leftDirectory(p);
                    if (chown(dir.c_str(), 65534, 65534) != 0) return std::string();
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kNotOurs, true},
        JudgeCase{"LockHeldByALiveRun",
                  [](const fs::path& p, Holder* h) {
                    h->descriptor = open(leftDirectory(p).c_str(), O_RDONLY | O_DIRECTORY);
                    flock(h->descriptor, LOCK_SH);
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kLocked},
        JudgeCase{"FileOpenInIt",
                  [](const fs::path& p, Holder* h) {
                    bool held = useInAChild(
                        h, [](const fs::path& file) { return open(file.c_str(), O_RDONLY) >= 0; },
                        leftDirectory(p) / "lib" / "data");
                    return held ? std::string(kLeftName) : std::string();
                  },
                  kOld, LeftVerdict::kInUse},
        JudgeCase{"ProcessWorkingInIt",
                  [](const fs::path& p, Holder* h) {
                    bool held = useInAChild(
                        h, [](const fs::path& dir) { return chdir(dir.c_str()) == 0; },
                        leftDirectory(p) / "lib");
                    return held ? std::string(kLeftName) : std::string();
                  },
                  kOld, LeftVerdict::kInUse},
        JudgeCase{"FileMappedFromIt",
                  [](const fs::path& p, Holder* h) {
                    bool held = useInAChild(
                        h,
                        [](const fs::path& file) {
                          int descriptor = open(file.c_str(), O_RDONLY);
                          void* mapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, descriptor, 0);
                          close(descriptor);
                          return mapped != MAP_FAILED;
                        },
                        leftDirectory(p) / "lib" / "data");
                    return held ? std::string(kLeftName) : std::string();
                  },
                  kOld, LeftVerdict::kInUse},
        JudgeCase{"MountPointOfThatShape",
                  [](const fs::path& p, Holder* h) {
                    fs::path dir = p / kLeftName;
                    fs::create_directory(dir);
                    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
                    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700") != 0) {
                      return std::string();
                    }
                    h->mounted = dir;
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kOtherFileSystem, true},
        JudgeCase{"Gone", [](const fs::path&, Holder*) { return std::string(kLeftName); }, kOld,
                  LeftVerdict::kGone},
        JudgeCase{"FileOpenInAThreadWhoseMainEnded",
                  [](const fs::path& p, Holder* h) {
                    bool held = openInAThreadWhoseMainEnded(h, leftDirectory(p) / "lib" / "data");
                    return held ? std::string(kLeftName) : std::string();
                  },
                  kOld, LeftVerdict::kInUse},
        // A user's own folder of that shape: everything holds but the proof.
        JudgeCase{"UnmarkedDirectoryOfThatShape",
                  [](const fs::path& p, Holder*) {
                    fs::path dir = p / kLeftName;
                    fs::create_directories(dir / "lib");
                    writeFile(dir / "lib" / "data", "a user's");
                    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kUnmarked},
        // A copy of a run directory's mark on another directory (a backup
        // restored with its attributes) proves nothing.
        JudgeCase{"MarkOfAnotherDirectory",
                  [](const fs::path& p, Holder*) {
                    fs::path original = leftDirectory(p, "original");
                    fs::path dir = p / kLeftName;
                    fs::create_directory(dir);
                    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
                    char value[128];
                    ssize_t got = getxattr(original.c_str(), "user.morvex-onefile.run", value,
                                           sizeof value);
                    if (got <= 0 ||
                        setxattr(dir.c_str(), "user.morvex-onefile.run", value,
                                 static_cast<size_t>(got), 0) != 0) {
                      return std::string();
                    }
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kUnmarked},
        // Marked long ago, though its status changed just now (a partial
        // removal by an earlier sweep): old enough.
        JudgeCase{"MarkedLongAgoChangedJustNow",
                  [](const fs::path& p, Holder*) {
                    fs::path dir = leftDirectory(p);
                    markAsRunDirectory(dir, time(nullptr) - kOld);
                    fs::remove_all(dir / "lib");
                    return std::string(kLeftName);
                  },
                  0, LeftVerdict::kRemove},
        // A bind mount shows its file system's device: only its mount id
        // tells it.
        JudgeCase{"BindMountOfThatShape",
                  [](const fs::path& p, Holder* h) {
                    fs::path dir = leftDirectory(p);
                    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                      return std::string();
                    }
                    h->mounted = dir;
                    return std::string(kLeftName);
                  },
                  kOld, LeftVerdict::kOtherFileSystem, true}),
    [](const ::testing::TestParamInfo<JudgeCase>& info) { return info.param.label; });

// The sweep itself: what dead runs left goes, with everything in it; what
// must stay, stays, and so does all of it while the clock says nothing is
// old yet.
TEST(Sweep, RemovesWhatDeadRunsLeftAndNothingElse) {
  ScratchDir scratch;
  fs::path parent = scratch / "tmp";
  fs::create_directory(parent);
  leftDirectory(parent, "onefile_1_000001_AAAAAAAAAAA");
  fs::create_directories(parent / "onefile_2_000002_BBBBBBBBBBB" / "deep" / "er");
  fs::permissions(parent / "onefile_2_000002_BBBBBBBBBBB", fs::perms::owner_all,
                  fs::perm_options::replace);
  markAsRunDirectory(parent / "onefile_2_000002_BBBBBBBBBBB");
  fs::permissions(leftDirectory(parent, "onefile_3_000003_CCCCCCCCCCC"), fs::perms(0755),
                  fs::perm_options::replace);
  leftDirectory(parent, "unrelated_1_000001_AAAAAAAAAAA");
  leftDirectory(parent, "onefile_1_000000_ownownownow");
  const std::vector<std::string> everything = morvex::test::listDir(parent);
  ASSERT_EQ(everything.size(), 5u);
  {
    Place now(parent, wallClock());
    sweepPlace(now.sweep);
  }
  EXPECT_EQ(morvex::test::listDir(parent), everything);
  {
    Place later(parent, wallClock() + kOld);
    sweepPlace(later.sweep);
  }
  EXPECT_EQ(
      morvex::test::listDir(parent),
      (std::vector<std::string>{"onefile_1_000000_ownownownow", "onefile_3_000003_CCCCCCCCCCC",
                                "unrelated_1_000001_AAAAAAAAAAA"}));
  EXPECT_EQ(readFile(parent / "onefile_3_000003_CCCCCCCCCCC" / "lib" / "data"), "left behind");
}

// Templates whose last component is a bare run value, with a user's folders
// beside the run directory: nothing there is ever swept, not even a marked
// directory of the template's shape. A component with text of its own is
// swept as usual, the folders still staying.
struct FolderCase {
  const char* runTemplate;  // "{PLACE}" stands for the scratch place
  const char* shaped;       // a name the template makes, marked and old
  bool shapedGoes;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.runTemplate; }

class UsersFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(UsersFolders, StayBesideAnyTemplate) {
  const FolderCase& c = GetParam();
  ScratchDir scratch;
  fs::path place = scratch / "home";
  fs::create_directory(place);
  const std::vector<std::string> folders = {"Programming", "Screenshots", "Development",
                                            "2024",        "20240518",    "1700000000_123",
                                            "AbCdEfGhIjK"};
  for (const std::string& name : folders) {
    fs::create_directories(place / name / "src");
    writeFile(place / name / "src" / "work", "a user's");
    fs::permissions(place / name, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path shaped = leftDirectory(place, c.shaped);
  ASSERT_TRUE(markAsRunDirectory(shaped, time(nullptr) - kOld));
  std::string runTemplate = c.runTemplate;
  runTemplate.replace(0, 7, place.string());
  const std::string own = (place / "own").string();
  sweepLeftRunDirectories(runTemplate.c_str(), own.c_str(), kValues);
  for (const std::string& name : folders) {
    EXPECT_EQ(readFile(place / name / "src" / "work"), "a user's") << name;
  }
  EXPECT_EQ(somethingAt(shaped), !c.shapedGoes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsersFolders,
    ::testing::Values(FolderCase{"{PLACE}/{RANDOM}", "ZyXwVuTsRqP", false},
                      FolderCase{"{PLACE}/{PID}", "4242", false},
                      FolderCase{"{PLACE}/{TIME}", "1700000001_5", false},
                      FolderCase{"{PLACE}/{TIME_US}{PID}", "0000014242", false},
                      FolderCase{"{PLACE}/{PRODUCT}{PID}", "My App4242", false},
                      FolderCase{"{PLACE}/run-{PID}", "run-4242", true},
                      FolderCase{"{PLACE}/{PID}.run", "4242.run", true}),
    [](const ::testing::TestParamInfo<FolderCase>& info) { return std::to_string(info.index); });

// A mount never goes with a sweep: a dead run's directory with a bind mount
// below it is emptied around the mount, which keeps what is under it, and one
// that is itself a bind mount is not taken at all. Both are of the same file
// system, so only mount ids tell them.
TEST(Sweep, NeverEntersOrTakesABindMount) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ScratchDir scratch;
  fs::path parent = scratch / "tmp";
  fs::create_directory(parent);
  fs::path outside = scratch / "outside";
  fs::create_directories(outside / "deeper");
  writeFile(outside / "deeper" / "keep", "someone else's");
  fs::path holding = leftDirectory(parent, "onefile_1_000001_AAAAAAAAAAA");
  fs::create_directory(holding / "lib" / "mnt");
  fs::path mounted = leftDirectory(parent, "onefile_2_000002_BBBBBBBBBBB");
  fs::path plain = leftDirectory(parent, "onefile_3_000003_CCCCCCCCCCC");
  const std::string from = outside.string();
  const std::string below = (holding / "lib" / "mnt").string();
  const std::string itself = mounted.string();
  const fs::path where = parent;
  ChildOutcome outcome = runInPrivateMounts([&] {
    if (mount(from.c_str(), below.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(itself.c_str(), itself.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(kNoPrivateMounts);
    }
    Place later(where, wallClock() + kOld);
    sweepPlace(later.sweep);
    // What the sweep left below the mount, seen while it is there.
    printf("%s", readFile(holding / "lib" / "mnt" / "deeper" / "keep").c_str());
  });
  if (outcome.exited && outcome.exitCode == kNoPrivateMounts) {
    GTEST_SKIP() << "no private bind mount here";
  }
  ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
  EXPECT_EQ(outcome.out, "someone else's");
  EXPECT_EQ(readFile(outside / "deeper" / "keep"), "someone else's");
  EXPECT_EQ(listTree(holding), (std::vector<std::string>{"lib", "lib/mnt"}));
  EXPECT_EQ(readFile(mounted / "lib" / "data"), "left behind");
  EXPECT_FALSE(somethingAt(plain));
}

// The sweep holds its candidates and asks /proc about them together: a
// directory in use among many idle ones stays, and the idle ones go.
TEST(Sweep, OneLookAtProcServesManyCandidates) {
  ScratchDir scratch;
  fs::path parent = scratch / "tmp";
  fs::create_directory(parent);
  std::vector<fs::path> left;
  for (int i = 0; i < 40; ++i) {
    char name[64];
    snprintf(name, sizeof name, "onefile_%d_000001_AAAAAAAAAAA", 100 + i);
    left.push_back(leftDirectory(parent, name));
  }
  Holder holder;
  ASSERT_TRUE(useInAChild(
      &holder, [](const fs::path& dir) { return chdir(dir.c_str()) == 0; }, left[23] / "lib"));
  {
    Place later(parent, wallClock() + kOld);
    sweepPlace(later.sweep);
  }
  EXPECT_EQ(morvex::test::listDir(parent), std::vector<std::string>{left[23].filename().string()});
}

}  // namespace
}  // namespace morvex::unit
