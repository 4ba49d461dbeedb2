// Nothing left behind: what a run can't remove itself (its launcher killed,
// a power loss, an application whose child outlives it) is removed by a
// later run of the same template, once nothing can still need it, and
// never before.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

// Seconds the later runs' wall clock is moved on, so that what the test
// just left looks as old as a dead run's directory must be.
constexpr const char kLater[] = "20";

constexpr const char kLeftName[] = "onefile_4242_012345_AbCdEfGh_-0";

class Sweep : public ProbeLauncherTest {
 public:
  void SetUp() override {
    if (!faultLibraryBuilt()) GTEST_SKIP() << "fault library not built";
    buildLauncher();
  }

  // A run of another one file with the same template, packed separately,
  // `later` seconds on by its clock. Its application waits until the test
  // has looked: the sweep runs while the application does, and is over once
  // the launcher first looks for the application's end, where the fault
  // library holds it. Gives what `where` held then, its own run directory
  // left out; it ends by itself with 0 afterwards.
  std::vector<std::string> launchAnotherOneFile(const char* later = kLater,
                                                const fs::path& where = {}) {
    const fs::path place = where.empty() ? temp : where;
    const fs::path other = scratch / "other";
    if (!fs::exists(other)) {
      PayloadBuilder payload;
      payload.file("probe", probeBytes(), 1);
      payload.file("share/another", "another application\n");
      makeLauncher(payload.finish(), other);
    }
    const fs::path release = scratch / "looked";
    const fs::path log = scratch / "later.fault.log";
    fs::remove(release);
    fs::remove(log);
    const std::vector<std::string> before = listDir(place);
    RunOptions run = options("wait-file=" + release.string() + ";exit=0");
    injectFaults(run, "waitpid:hold:0:1", log);
    run.env["MORVEX_FAULT_RELEASE"] = release.string();
    if (later != nullptr) run.env["MORVEX_FAULT_CLOCK_SHIFT"] = later;
    std::vector<std::string> seen;
    run.whileRunning = [&](pid_t) {
      EXPECT_TRUE(waitFor([&] { return readFile(log).find("waitpid hold") != std::string::npos; }));
      for (const std::string& name : listDir(place)) {
        bool new_ = std::find(before.begin(), before.end(), name) == before.end();
        if (!new_ || place != temp) seen.push_back(name);
      }
      writeFile(release, "");
    };
    RunResult result = runProcess({other.string()}, run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listDir(place), seen) << "the run left something of its own";
    return seen;
  }

  // A one file cached at `cacheParent`/app, with a file of 300,000 bytes,
  // whose first run is killed while it unpacks. Gives what the run left in
  // `cacheParent`.
  std::vector<std::string> killCachedFirstRun(const fs::path& cacheParent) {
    const std::string cachedTemplate = (cacheParent / "app").string();
    buildLauncher([](PayloadBuilder& p) { p.file("lib/data", std::string(300000, 'd')); },
                  {"--run-dir", cachedTemplate});
    fs::path release = scratch / "release";
    RunOptions held = withFault(options("exit=0"), "openat:hold:1:1");
    held.env["MORVEX_FAULT_RELEASE"] = release.string();
    held.whileRunning = [&](pid_t pid) {
      ASSERT_TRUE(
          waitFor([&] { return readFile(faultLog).find("openat hold") != std::string::npos; }));
      kill(pid, SIGKILL);
    };
    RunResult killed = runProcess({launcher.string()}, held);
    EXPECT_EQ(killed.termSignal, SIGKILL);
    return listDir(cacheParent);
  }

  // Whether a process runs from `directory` or works in it.
  static bool anyProcessIn(const fs::path& directory) {
    const std::string prefix = fs::canonical(directory).string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      for (const char* link : {"cwd", "exe"}) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path() / link, error).string();
        if (!error && (target == prefix || target.rfind(prefix + "/", 0) == 0)) return true;
      }
    }
    return false;
  }

  // Waits until the process is gone (not even a zombie that holds files).
  static bool waitUntilGone(pid_t pid) {
    return waitFor([pid] {
      std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');
      return text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
    });
  }
};

// While the application runs, its run directory carries a shared lock of
// the launcher's, which the application holds too.
TEST_F(Sweep, TheRunDirectoryIsLockedWhileTheApplicationRuns) {
  std::string locks;
  ino_t inode = 0;
  bool applicationHoldsIt = false;
  RunResult result = runWithChild(options(holdProbe()), [&](pid_t launcherPid, pid_t child) {
    std::vector<std::string> entries = listDir(temp);
    ASSERT_EQ(entries.size(), 1u);
    struct stat status {};
    ASSERT_EQ(stat((temp / entries[0]).c_str(), &status), 0);
    inode = status.st_ino;
    locks = readFile("/proc/locks");
    // The application holds a descriptor of it, which shares the lock.
    const std::string runDirectory = fs::canonical(temp / entries[0]).string();
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
      std::error_code error;
      if (fs::read_symlink(entry.path(), error).string() == runDirectory) applicationHoldsIt = true;
    }
    kill(-launcherPid, SIGTERM);
  });
  EXPECT_TRUE(applicationHoldsIt);
  EXPECT_EQ(result.termSignal, SIGTERM) << result.err;
  bool found = false;
  std::istringstream lines(locks);
  for (std::string line; std::getline(lines, line);) {
    // "1: FLOCK  ADVISORY  READ  1234 fd:01:56789 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, where;
    fields >> number >> kind >> advisory >> mode >> pid >> where;
    const std::string ending = ":" + std::to_string(inode);
    if (kind == "FLOCK" && mode == "READ" && where.size() > ending.size() &&
        where.compare(where.size() - ending.size(), ending.size(), ending) == 0) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << "no shared flock on inode " << inode << " in\n" << locks;
  EXPECT_EQ(listDir(temp), std::vector<std::string>{});
}

// How a directory comes to be left. Each gives the pid of a process that
// still uses it, or 0 when none does.
struct Leaving {
  const char* name;
  pid_t (*leave)(Sweep& test);
};

void PrintTo(const Leaving& leaving, std::ostream* os) { *os << leaving.name; }

class LeftBehind : public Sweep, public ::testing::WithParamInterface<Leaving> {};

TEST_P(LeftBehind, StaysWhileNeededAndGoesWithALaterRun) {
  const pid_t user = GetParam().leave(*this);
  // Whatever happens below, the user of the directory doesn't outlive the
  // test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) kill(pid, SIGKILL);
    }
  } reaper{user};
  const std::vector<std::string> left = listDir(temp);
  ASSERT_EQ(left.size(), 1u) << "nothing was left to sweep";
  const fs::path leftDirectory = temp / left[0];

  // Too new for any later run: it may be a run that hasn't locked it yet.
  EXPECT_EQ(launchAnotherOneFile(nullptr), left);
  if (user != 0) {
    EXPECT_EQ(launchAnotherOneFile(), left) << "removed while a process still used it";
    // The user leads a session of its own: its children (the writer's
    // sleeps) go with it.
    kill(-user, SIGKILL);
    ASSERT_TRUE(waitUntilGone(user));
    ASSERT_TRUE(waitFor([&] { return !anyProcessIn(leftDirectory); }));
  }
  EXPECT_EQ(launchAnotherOneFile(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(leftDirectory));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, LeftBehind,
    ::testing::Values(
        // SIGKILL of the whole group, as a supervisor's final kill.
        Leaving{"KilledGroup",
                [](Sweep& t) -> pid_t {
                  pid_t probe = 0;
                  t.runWithChild(t.options(t.holdProbe()), [&](pid_t launcherPid, pid_t child) {
                    probe = child;
                    kill(-launcherPid, SIGKILL);
                  });
                  EXPECT_TRUE(Sweep::waitUntilGone(probe));
                  return 0;
                }},
        // The launcher alone: the application keeps running from the
        // directory, which must stay until it ends.
        Leaving{"LauncherKilledAlone",
                [](Sweep& t) -> pid_t {
                  pid_t probe = 0;
                  // A session of its own, so that the end of this run, which
                  // takes the launcher's process group, leaves it running.
                  t.runWithChild(t.options(t.holdProbe("setsid;")),
                                 [&](pid_t launcherPid, pid_t child) {
                                   probe = child;
                                   kill(launcherPid, SIGKILL);
                                 });
                  return probe;
                }},
        // The main ended while a child it started keeps working in the
        // directory; the launcher's removal lost that race.
        Leaving{"BackgroundWriter",
                [](Sweep& t) -> pid_t {
                  fs::path writerPid = t.scratch / "writer.pid";
                  PayloadBuilder payload;
                  payload.file(
                      "run",
                      "#!/bin/sh\n"
                      "cd \"$(dirname \"$0\")\" || exit 1\n"
                      // The writer names itself once it leads a session of its
                      // own, and the main ends only then: the end of the run
                      // takes the launcher's process group with it.
                      "setsid sh -c 'trap \"\" HUP PIPE; echo $$ > \"$WRITER_PID.part\" && "
                      "mv \"$WRITER_PID.part\" \"$WRITER_PID\"; "
                      "while :; do echo x >> log; sleep 0.1; done' </dev/null >/dev/null 2>&1 &\n"
                      "while [ ! -e \"$WRITER_PID\" ]; do sleep 0.01; done\n",
                      1);
                  makeLauncher(payload.finish(), t.launcher);
                  RunOptions run = t.options("");
                  run.env["WRITER_PID"] = writerPid.string();
                  injectFaults(run, "unlinkat-dir:EBUSY", t.faultLog);
                  RunResult result = runProcess({t.launcher.string()}, run);
                  EXPECT_EQ(result.exitCode, 0) << result.err;
                  EXPECT_TRUE(waitForFile(writerPid));
                  // In a session of its own: the end of the run, which takes
                  // the launcher's process group, leaves it writing.
                  return readPid(writerPid);
                }},
        // A power loss while it unpacks, or a SIGKILL then: a directory made
        // and marked, partly filled, held by nothing.
        Leaving{"KilledWhileUnpacking",
                [](Sweep& t) -> pid_t {
                  fs::path release = t.scratch / "release";
                  RunOptions held = t.withFault(t.options("exit=0"), "openat:hold:0:1");
                  held.env["MORVEX_FAULT_RELEASE"] = release.string();
                  held.whileRunning = [&](pid_t pid) {
                    EXPECT_TRUE(waitFor([&] {
                      return readFile(t.faultLog).find("openat hold") != std::string::npos;
                    }));
                    kill(pid, SIGKILL);
                  };
                  RunResult killed = runProcess({t.launcher.string()}, held);
                  EXPECT_EQ(killed.termSignal, SIGKILL);
                  return 0;
                }}),
    [](const ::testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

// What a later run must leave, whatever its age: another user's directory
// of that shape, a link of that shape and its target, a directory whose
// lock is held, one of another mode, and a user's folder of that shape.
TEST_F(Sweep, WhatIsNotADeadRunsStays) {
  fs::path target = scratch / "target";
  fs::create_directory(target);
  writeFile(target / "precious", "theirs\n");
  auto shaped = [&](const std::string& pid) {
    return temp / ("onefile_" + pid + "_012345_AbCdEfGh_-0");
  };
  auto privateDirectory = [](const fs::path& path) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  };
  if (geteuid() == 0) {
    privateDirectory(shaped("1"));
    ASSERT_EQ(chown(shaped("1").c_str(), 4343, 4343), 0);
  }
  fs::create_directory_symlink(target, shaped("2"));
  privateDirectory(shaped("3"));
  int lock = open(shaped("3").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_SH), 0);
  fs::create_directory(shaped("4"));
  fs::permissions(shaped("4"), fs::perms(0755), fs::perm_options::replace);
  // A user's own folder of that very shape, as a umask of 077 makes it: no
  // launcher's mark proves it a run directory.
  privateDirectory(shaped("5"));
  writeFile(shaped("5") / "notes", "mine\n");
  const std::vector<std::string> before = listDir(temp);

  EXPECT_EQ(launchAnotherOneFile(), before);
  EXPECT_EQ(readFile(target / "precious"), "theirs\n");
  EXPECT_EQ(readFile(shaped("5") / "notes"), "mine\n");
  close(lock);
}

// A directory as a run that died long ago left it: made 0700, marked as a
// launcher marks the directory it makes (an extended attribute that names
// the directory's inode and the second it was made), with a small tree.
void leaveDeadRunDirectory(const fs::path& path) {
  fs::create_directories(path / "lib");
  writeFile(path / "lib" / "libthing.so", "left\n");
  writeFile(path / "main", "left\n");
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  const std::string mark = "morvex-onefile run directory " + std::to_string(status.st_ino) + " " +
                           std::to_string(time(nullptr) - 3600);
  ASSERT_EQ(setxattr(path.c_str(), "user.morvex-onefile.run", mark.data(), mark.size(), 0), 0)
      << std::strerror(errno);
}

std::string deadRunName(int number) {
  return "onefile_" + std::to_string(1000 + number) + "_012345_AbCdEfGh_-0";
}

// The sweep runs while the application does, and its SIGCHLD doesn't stop
// it: after an application that ends at once, what dead runs left is gone
// within a few runs (the launcher hands what it hasn't finished to a process
// of its own as it ends).
TEST_F(Sweep, RunsOfAnApplicationThatEndsAtOnceLeaveNothing) {
  for (int i = 0; i < 40; ++i) leaveDeadRunDirectory(temp / deadRunName(i));
  int runs = 0;
  while (runs < 20 && !listDir(temp).empty()) {
    ++runs;
    RunResult result = runProcess({launcher.string()}, options("exit=0"));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_TRUE(waitFor([&] { return listDir(temp).empty(); }, std::chrono::minutes(2)))
      << listDir(temp).size() << " left after " << runs << " runs";
}

// With many dead runs' directories to sweep, a pipeline ends about as soon
// as it does with none: the launcher lets go of the caller's streams before
// it sweeps, looks at /proc once for many candidates, and doesn't stay on
// long after the application has ended. Each round times the pipeline
// without them and at once with them, so that both meet the same load; the
// best round's ratio counts. A launcher that sweeps before it ends takes
// many times as long in every round.
TEST_F(Sweep, ManyLeftoversDelayAPipelineLittle) {
  constexpr int kLeftovers = 300;
  constexpr int kRounds = 7;
  auto pipeline = [&] {
    auto start = std::chrono::steady_clock::now();
    RunResult result = runProcess({"/bin/sh", "-c", "\"$0\" | cat", launcher.string()},
                                  options("print=piped;exit=0"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "piped\n");
    return std::chrono::duration<double, std::micro>(took).count();
  };
  double bestRatio = 1e9;
  double bestWith = 0;
  double bestWithout = 0;
  for (int round = 0; round < kRounds; ++round) {
    // What the last round's helper still removes is gone first.
    ASSERT_TRUE(waitFor([&] { return listDir(temp).empty(); }, std::chrono::minutes(2)));
    double without = pipeline();
    for (int i = 0; i < kLeftovers; ++i) leaveDeadRunDirectory(temp / deadRunName(i));
    double with = pipeline();
    if (with / without < bestRatio) {
      bestRatio = with / without;
      bestWith = with;
      bestWithout = without;
    }
  }
  EXPECT_TRUE(waitFor([&] { return listDir(temp).empty(); }, std::chrono::minutes(2)));
  EXPECT_LT(bestRatio, 3.0) << "with " << kLeftovers << " leftovers " << bestWith
                            << " us, without " << bestWithout << " us";
}

// In a pid namespace of its own a run sees none of the processes outside
// it, so /proc can't tell it that a directory is idle: it takes nothing
// there. The same directory goes with a run that sees every process.
TEST_F(Sweep, ARunInAPidNamespaceOfItsOwnTakesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare isn't installed";
  if (!staticLauncherImage()) GTEST_SKIP() << "the fault image is for the static launcher";
  const fs::path left = temp / deadRunName(0);
  leaveDeadRunDirectory(left);
  // The fault image holds the launcher at its first look for the
  // application's end, once the sweep is over; unshare itself runs as it is.
  useFaultImage(launcher);
  const fs::path release = scratch / "looked";
  auto heldRun = [&](const std::vector<std::string>& before, const fs::path& log) {
    fs::remove(release);
    RunOptions run = options("wait-file=" + release.string() + ";exit=0");
    run.env["MORVEX_FAULT"] = "waitpid:hold:0:1";
    run.env["MORVEX_FAULT_LOG"] = log.string();
    run.env["MORVEX_FAULT_RELEASE"] = release.string();
    bool stayed = false;
    run.whileRunning = [&](pid_t) {
      EXPECT_TRUE(waitFor([&] { return readFile(log).find("waitpid hold") != std::string::npos; }));
      stayed = fs::exists(left);
      writeFile(release, "");
    };
    std::vector<std::string> argv = before;
    argv.push_back(launcher.string());
    RunResult result = runProcess(argv, run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return stayed;
  };
  bool stayedInside = heldRun({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--"},
                              scratch / "inside.log");
  if (readFile(scratch / "inside.log").empty()) GTEST_SKIP() << "no pid namespace here";
  EXPECT_TRUE(stayedInside);
  EXPECT_FALSE(heldRun({}, scratch / "outside.log"));
}

// Once a tree is published every later run reuses it, and none unpacks: a
// first run's private sibling, killed while it unpacked, still goes with one
// of them, without delaying its start.
TEST_F(Sweep, AKilledFirstRunsSiblingGoesOnceATreeIsPublished) {
  const fs::path cacheParent = scratch / "cache";
  std::vector<std::string> left = killCachedFirstRun(cacheParent);
  ASSERT_EQ(left.size(), 1u);
  // The next run publishes the tree; the sibling is too new for it.
  RunResult first = runProcess({launcher.string()}, options("exit=0"));
  EXPECT_EQ(first.exitCode, 0) << first.err;
  std::vector<std::string> both = {left[0], "app"};
  std::sort(both.begin(), both.end());
  ASSERT_EQ(listDir(cacheParent), both);
  // A re-launch, later by its clock.
  RunOptions later = options("exit=0");
  injectFaults(later, "", scratch / "later.fault.log");
  later.env["MORVEX_FAULT_CLOCK_SHIFT"] = kLater;
  RunResult reused = runProcess({launcher.string()}, later);
  EXPECT_EQ(reused.exitCode, 0) << reused.err;
  EXPECT_TRUE(waitFor([&] { return listDir(cacheParent) == std::vector<std::string>{"app"}; }));
  EXPECT_EQ(readFile(cacheParent / "app" / "lib" / "data"), std::string(300000, 'd'));
}

// A template whose last component is a bare run value names a user's
// folders as well as its runs' directories: "{HOME}/{RANDOM}" matches
// "~/Screenshots", "{HOME}/{TIME}" "~/20240518". Such folders, private by a
// umask of 077 and as old as any dead run's directory, stay beside any run.
struct FolderTemplate {
  const char* runTemplate;
  bool besideTheProgram;  // the folders are where the one file is, not in HOME
};

void PrintTo(const FolderTemplate& c, std::ostream* os) { *os << c.runTemplate; }

class UsersFolders : public Sweep, public ::testing::WithParamInterface<FolderTemplate> {};

TEST_P(UsersFolders, StayBesideARunWhoseNameIsABareRunValue) {
  const FolderTemplate& c = GetParam();
  const fs::path home = scratch / "home";
  fs::create_directory(home);
  buildLauncher({}, {"--run-dir", c.runTemplate});
  const fs::path place = c.besideTheProgram ? launcher.parent_path() : home;
  const std::vector<std::string> folders = {"Programming", "Screenshots",  "Development", "2024",
                                            "20240518",    "1700000000_5", "12345678901"};
  for (const std::string& name : folders) {
    fs::create_directories(place / name);
    writeFile(place / name / "work", "mine\n");
    fs::permissions(place / name, fs::perms::owner_all, fs::perm_options::replace);
  }
  // The application runs until the sweep is over: the launcher's first
  // look for its end, where the fault library holds it.
  const fs::path release = scratch / "looked";
  const fs::path log = scratch / "later.fault.log";
  RunOptions run = options("wait-file=" + release.string() + ";exit=0");
  run.env["HOME"] = home.string();
  injectFaults(run, "waitpid:hold:0:1", log);
  run.env["MORVEX_FAULT_RELEASE"] = release.string();
  run.env["MORVEX_FAULT_CLOCK_SHIFT"] = kLater;
  run.whileRunning = [&](pid_t) {
    EXPECT_TRUE(waitFor([&] { return readFile(log).find("waitpid hold") != std::string::npos; }));
    writeFile(release, "");
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  for (const std::string& name : folders) {
    EXPECT_EQ(readFile(place / name / "work"), "mine\n") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Templates, UsersFolders,
                         ::testing::Values(FolderTemplate{"{HOME}/{RANDOM}", false},
                                           FolderTemplate{"{HOME}/{PID}", false},
                                           FolderTemplate{"{HOME}/{TIME}", false},
                                           FolderTemplate{"{PROGRAM_DIR}/{TIME_US}{PID}", true}),
                         [](const ::testing::TestParamInfo<FolderTemplate>& info) {
                           return std::to_string(info.index);
                         });

// A cached one file's first run killed while it unpacks leaves its private
// sibling; the next run that unpacks removes it, and a re-launch from the
// complete tree costs nothing more.
TEST_F(Sweep, AKilledFirstRunsSiblingGoesWithTheNextRunThatUnpacks) {
  const fs::path cacheParent = scratch / "cache";
  std::vector<std::string> left = killCachedFirstRun(cacheParent);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".app.unpack-", 0), 0u) << left[0];

  // The next run is the first to unpack again. It sweeps before it runs
  // the application in its place, so once the application is up the sweep
  // is over.
  fs::path looked = scratch / "looked";
  RunOptions later =
      options("pidfile=" + pidFile.string() + ";wait-file=" + looked.string() + ";exit=0");
  injectFaults(later, "", scratch / "later.fault.log");
  later.env["MORVEX_FAULT_CLOCK_SHIFT"] = kLater;
  std::vector<std::string> seen;
  later.whileRunning = [&](pid_t) {
    EXPECT_TRUE(waitForFile(pidFile));
    seen = listDir(cacheParent);
    writeFile(looked, "");
  };
  RunResult next = runProcess({launcher.string()}, later);
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(seen, std::vector<std::string>{"app"});
  EXPECT_EQ(listDir(cacheParent), std::vector<std::string>{"app"});
  EXPECT_EQ(readFile(cacheParent / "app" / "lib" / "data"), std::string(300000, 'd'));
}

// A dead run's tree too large for one run's sweep: each run's sweep stops
// with part of it removed (here it stands still at its 3,000th file until
// the application has ended, and finds no process to hand the rest to), and
// the next run goes on from there, though it comes at once: the partial
// removal doesn't make the tree look new. It is gone within a few runs.
TEST_F(Sweep, AHugeDeadTreeIsFinishedAcrossRuns) {
  constexpr int kDirectories = 120;
  constexpr int kFilesEach = 100;
  constexpr int kHeldAt = 3000;
  const fs::path left = temp / deadRunName(0);
  leaveDeadRunDirectory(left);
  for (int d = 0; d < kDirectories; ++d) {
    const fs::path directory = left / (std::to_string(d) + ".d");
    fs::create_directory(directory);
    for (int f = 0; f < kFilesEach; ++f) writeFile(directory / std::to_string(f), "left\n");
  }
  auto filesLeft = [&] {
    std::error_code error;
    size_t count = 0;
    for (fs::recursive_directory_iterator it(left, error), end; !error && it != end;
         it.increment(error)) {
      count += it->is_regular_file(error);
    }
    return count;
  };
  const fs::path release = scratch / "release";
  const fs::path go = scratch / "go";
  std::vector<size_t> remaining = {filesLeft()};
  // Runs after the first: at most what the held runs can't have removed.
  constexpr int kRunsAtMost = (kDirectories * kFilesEach + 2) / kHeldAt + 1;
  for (int runs = 0; runs < kRunsAtMost && fs::exists(left); ++runs) {
    fs::remove(release);
    fs::remove(go);
    fs::remove(pidFile);
    fs::remove(faultLog);
    // The launcher's first fork starts the application; the next, the hand
    // over of the sweep, fails.
    RunOptions run =
        options("pidfile=" + pidFile.string() + ";wait-file=" + go.string() + ";exit=0");
    injectFaults(run, "fork:EAGAIN:1,unlinkat:hold:" + std::to_string(kHeldAt - 1) + ":1",
                 faultLog);
    run.env["MORVEX_FAULT_RELEASE"] = release.string();
    run.whileRunning = [&](pid_t) {
      EXPECT_TRUE(waitFor([&] {
        return readFile(faultLog).find("unlinkat hold") != std::string::npos || !fs::exists(left);
      }));
      ASSERT_TRUE(waitForFile(pidFile));
      const pid_t application = readPid(pidFile);
      writeFile(go, "");
      // The application has ended (a zombie its launcher, held, hasn't
      // reaped): the sweep's time after it counts from here.
      EXPECT_TRUE(waitFor([&] {
        const std::string stat = readFile("/proc/" + std::to_string(application) + "/stat");
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
      }));
      writeFile(release, "");
    };
    RunResult result = runProcess({launcher.string()}, run);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    remaining.push_back(filesLeft());
    if (runs == 0) {
      EXPECT_TRUE(fs::exists(left)) << "one run finished the tree: it is too small for this test";
    }
    EXPECT_LT(remaining.back(), remaining[remaining.size() - 2])
        << "a run removed nothing: " << ::testing::PrintToString(remaining);
  }
  EXPECT_FALSE(fs::exists(left)) << "files left after each run: "
                                 << ::testing::PrintToString(remaining);
}

}  // namespace
}  // namespace morvex::test
