// Process-level tests of how the launcher supervises its child: what a
// termination signal does to a run, how long the child is given before it is
// killed, which exit code comes out, and what is left on disk afterwards.
//
// Every test runs a real launcher around the probe. The tests wait for facts
// (the child's pid file, the launcher blocked in its grace-period sleep, the
// child gone from /proc); the only timed waits are the gaps between signals,
// which are the scenario itself, and the bounds on the grace period.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace morvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The state letter from /proc/PID/stat; 0 once the process has been reaped.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// Still running: neither reaped nor a zombie waiting for its parent.
bool alive(pid_t pid) {
  char state = processState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// Entries of one directory in the order readdir gives them, which is the
// order a removal that walks the listing meets them in.
std::vector<std::string> directoryOrder(const fs::path& directory) {
  std::vector<std::string> names;
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) return names;
  while (struct dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(stream);
  return names;
}

std::set<std::string> asSet(const std::vector<std::string>& paths) {
  return std::set<std::string>(paths.begin(), paths.end());
}

// Sets the immutable attribute; gives 0 or the errno of the refusal.
int makeImmutable(const fs::path& path) {
  int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return errno;
  int attributes = 0;
  int error = 0;
  if (ioctl(descriptor, FS_IOC_GETFLAGS, &attributes) != 0) {
    error = errno;
  } else {
    attributes |= FS_IMMUTABLE_FL;
    if (ioctl(descriptor, FS_IOC_SETFLAGS, &attributes) != 0) error = errno;
  }
  close(descriptor);
  return error;
}

class SupervisionTest : public ProbeLauncherTest {
 protected:
  // The single run directory of a run that is under way.
  fs::path currentRunDirectory() const {
    std::vector<std::string> names = runDirectoriesIn(temp);
    if (names.size() != 1) {
      ADD_FAILURE() << "expected one run directory, found " << names.size();
      return {};
    }
    return temp / names.front();
  }
};

// --- Termination signals --------------------------------------------------

enum class Target { kLauncher, kGroup, kChild };

struct Step {
  int atMilliseconds;  // after the first step
  Target target;
  int signal;
};

struct SignalCase {
  const char* name;
  const char* probe;   // actions before "pidfile=...;stay"
  int inheritIgnored;  // a signal the launcher starts with ignored, or 0
  std::vector<Step> steps;
  // What a shell sees: the exit code, or 128 + the signal by which the
  // launcher ended, which it does exactly when the child died of one.
  int exitCode;
  // When the launcher has to kill the child: the bounds on the child's death,
  // counted from the first step. Zero when the child ends by other means.
  int killedNoEarlierThan;
  int killedBefore;
  // What the launcher says: the one line of a kill, or nothing.
  std::string err = "";
};

// The line of a kill after the default grace period.
std::string killedAfter(const char* signalName) {
  return std::string("Killed the application: it was still running 5 seconds after ") +
         signalName + " was passed on to it.\n";
}

// Generous: the launcher wakes on the child's end at once, but the sanitizer
// build on a loaded machine is slow. It only has to tell a launcher that
// ends with its child from one that sits out a grace period of 5 s; the
// upper bounds on a kill only have to tell five seconds from ten.
constexpr long kCollectedWithin = 4000;

void PrintTo(const SignalCase& scenario, std::ostream* out) { *out << scenario.name; }

class Signals : public SupervisionTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, EndWithTheChildsFateAndNothingLeft) {
  const SignalCase& scenario = GetParam();
  buildLauncher([](PayloadBuilder& payload) {
    payload.file("lib/a.txt", "a").file("lib/sub/b.txt", "b").file(".hidden", "h");
  });
  std::string before = scenario.probe;
  if (!before.empty()) before += ";";

  Clock::time_point first;
  Clock::time_point childGone;
  bool sawChildGo = false;
  RunResult result;
  {
    ScopedDisposition inherited(scenario.inheritIgnored, SIG_IGN);
    result = runWithChild(options(holdProbe(before)), [&](pid_t launcher, pid_t child) {
      bool launcherSignalled = false;
      for (size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        if (i == 0) {
          first = Clock::now();
        } else {
          // Later signals are meant for a clean-up that is already under way.
          if (launcherSignalled && !waitFor([&] { return inGracePeriod(launcher); }, 3s)) {
            ADD_FAILURE() << "the launcher never started its grace period";
          }
          std::this_thread::sleep_until(first + std::chrono::milliseconds(step.atMilliseconds));
        }
        pid_t destination = step.target == Target::kLauncher ? launcher
                            : step.target == Target::kGroup  ? -launcher
                                                             : child;
        ASSERT_EQ(kill(destination, step.signal), 0) << std::strerror(errno);
        // A signal the launcher inherited ignored starts nothing.
        launcherSignalled = launcherSignalled || (step.target != Target::kChild &&
                                                  step.signal != scenario.inheritIgnored);
      }
      sawChildGo = waitFor([&] { return !alive(child); }, 15s);
      childGone = Clock::now();
    });
  }
  Clock::time_point end = Clock::now();

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(shellStatus(result), scenario.exitCode);
  EXPECT_EQ(result.termSignal != 0, scenario.exitCode > 128)
      << "the launcher ends by a signal exactly when its child did";
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, scenario.err);
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  ASSERT_TRUE(sawChildGo) << "the child outlived the launcher's supervision";
  if (scenario.killedNoEarlierThan > 0) {
    EXPECT_GE(millisecondsBetween(first, childGone), scenario.killedNoEarlierThan)
        << "the child was killed before its grace period was over";
    EXPECT_LT(millisecondsBetween(first, childGone), scenario.killedBefore);
  }
  EXPECT_LE(millisecondsBetween(childGone, end), kCollectedWithin)
      << "the launcher lingered after its child had ended";
}

std::string signalCaseName(const ::testing::TestParamInfo<SignalCase>& info) {
  return info.param.name;
}

// A signal to the whole group: the child dies of it and the launcher ends the
// same way.
INSTANTIATE_TEST_SUITE_P(
    ToTheGroup, Signals,
    ::testing::Values(
        SignalCase{"Hangup", "", 0, {{0, Target::kGroup, SIGHUP}}, 128 + SIGHUP, 0, 0},
        SignalCase{"Interrupt", "", 0, {{0, Target::kGroup, SIGINT}}, 128 + SIGINT, 0, 0},
        SignalCase{"Quit", "", 0, {{0, Target::kGroup, SIGQUIT}}, 128 + SIGQUIT, 0, 0},
        SignalCase{"Terminate", "", 0, {{0, Target::kGroup, SIGTERM}}, 128 + SIGTERM, 0, 0}),
    signalCaseName);

// A signal to the launcher alone is passed on to the child, which dies of it
// at once, and the launcher ends the same way.
INSTANTIATE_TEST_SUITE_P(
    PassedOnToTheChild, Signals,
    ::testing::Values(
        SignalCase{"Terminate", "", 0, {{0, Target::kLauncher, SIGTERM}}, 128 + SIGTERM, 0, 0},
        SignalCase{"Interrupt", "", 0, {{0, Target::kLauncher, SIGINT}}, 128 + SIGINT, 0, 0},
        SignalCase{"Quit", "", 0, {{0, Target::kLauncher, SIGQUIT}}, 128 + SIGQUIT, 0, 0},
        SignalCase{"Hangup", "", 0, {{0, Target::kLauncher, SIGHUP}}, 128 + SIGHUP, 0, 0}),
    signalCaseName);

// The child ignores what it is passed and never ends by itself: it gets five
// seconds, then SIGKILL, and the launcher says so.
constexpr const char* kIgnoresAll = "ignore=TERM,INT,QUIT,HUP";

INSTANTIATE_TEST_SUITE_P(
    ChildOutlivesGracePeriod, Signals,
    ::testing::Values(
        SignalCase{"TerminateToLauncher",
                   kIgnoresAll,
                   0,
                   {{0, Target::kLauncher, SIGTERM}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGTERM")},
        SignalCase{"InterruptToLauncher",
                   kIgnoresAll,
                   0,
                   {{0, Target::kLauncher, SIGINT}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGINT")},
        SignalCase{"QuitToLauncher",
                   kIgnoresAll,
                   0,
                   {{0, Target::kLauncher, SIGQUIT}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGQUIT")},
        SignalCase{"HangupToLauncher",
                   kIgnoresAll,
                   0,
                   {{0, Target::kLauncher, SIGHUP}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGHUP")},
        // Sent with kill to the group, not by a terminal: the launcher can't
        // tell it from one to itself alone, and passes it on as well.
        SignalCase{"TerminateToGroupIgnoredByChild",
                   "ignore=TERM,INT,QUIT",
                   0,
                   {{0, Target::kGroup, SIGTERM}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGTERM")},
        // An inherited ignore stays: that signal changes nothing, another
        // one still starts the grace period.
        SignalCase{"TerminateAfterAnIgnoredInterrupt",
                   "ignore=TERM",
                   SIGINT,
                   {{0, Target::kGroup, SIGINT}, {0, Target::kLauncher, SIGTERM}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGTERM")},
        SignalCase{"InterruptAfterAnIgnoredHangup",
                   "ignore=TERM,INT,QUIT",
                   SIGHUP,
                   {{0, Target::kGroup, SIGHUP}, {0, Target::kGroup, SIGINT}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGINT")}),
    signalCaseName);

// A child that ends during the grace period is collected by the next poll
// and its own exit status is what the launcher reports.
INSTANTIATE_TEST_SUITE_P(
    ChildEndsDuringGracePeriod, Signals,
    ::testing::Values(SignalCase{"WithCodeFive",
                                 "ignore=TERM,INT,QUIT,HUP;usr1-exit=5",
                                 0,
                                 {{0, Target::kLauncher, SIGTERM}, {1000, Target::kChild, SIGUSR1}},
                                 5,
                                 0,
                                 0},
                      SignalCase{"WithCodeZero",
                                 "ignore=TERM,INT,QUIT,HUP;usr1-exit=0",
                                 0,
                                 {{0, Target::kLauncher, SIGINT}, {1000, Target::kChild, SIGUSR1}},
                                 0,
                                 0,
                                 0},
                      SignalCase{"ByASignalOfItsOwn",
                                 "ignore=QUIT",
                                 0,
                                 {{0, Target::kLauncher, SIGQUIT}, {1000, Target::kChild, SIGHUP}},
                                 128 + SIGHUP,
                                 0,
                                 0},
                      SignalCase{"NearTheEnd",
                                 "ignore=TERM,INT,QUIT,HUP;usr1-exit=4",
                                 0,
                                 {{0, Target::kLauncher, SIGTERM}, {3800, Target::kChild, SIGUSR1}},
                                 4,
                                 0,
                                 0}),
    signalCaseName);

// More signals while a clean-up is waiting. The same signal is held until
// the first clean-up is done; a different one is passed on as well and
// runs a grace period of its own, inside the first.
INSTANTIATE_TEST_SUITE_P(
    RepeatedSignals, Signals,
    ::testing::Values(
        SignalCase{"SameSignalTwice",
                   kIgnoresAll,
                   0,
                   {{0, Target::kLauncher, SIGTERM}, {500, Target::kLauncher, SIGTERM}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGTERM")},
        SignalCase{"DifferentSignalHasItsOwnGracePeriod",
                   kIgnoresAll,
                   0,
                   {{0, Target::kLauncher, SIGTERM}, {1000, Target::kLauncher, SIGINT}},
                   128 + SIGKILL,
                   6000,
                   10500,
                   killedAfter("SIGINT")},
        SignalCase{"SameSignalTwiceToGroupChildIgnores",
                   "ignore=TERM,INT,QUIT",
                   0,
                   {{0, Target::kGroup, SIGINT}, {500, Target::kGroup, SIGINT}},
                   128 + SIGKILL,
                   5000,
                   9000,
                   killedAfter("SIGINT")},
        SignalCase{"SameSignalTwiceThenChildEnds",
                   "ignore=TERM,INT,QUIT,HUP;usr1-exit=5",
                   0,
                   {{0, Target::kLauncher, SIGINT},
                    {300, Target::kLauncher, SIGINT},
                    {1000, Target::kChild, SIGUSR1}},
                   5,
                   0,
                   0},
        SignalCase{"DifferentSignalThenChildEnds",
                   "ignore=TERM,INT,QUIT,HUP;usr1-exit=6",
                   0,
                   {{0, Target::kLauncher, SIGTERM},
                    {500, Target::kLauncher, SIGQUIT},
                    {1500, Target::kChild, SIGUSR1}},
                   6,
                   0,
                   0},
        SignalCase{"ThreeNestedThenChildEnds",
                   "ignore=TERM,INT,QUIT,HUP;usr1-exit=7",
                   0,
                   {{0, Target::kLauncher, SIGTERM},
                    {300, Target::kLauncher, SIGINT},
                    {600, Target::kLauncher, SIGQUIT},
                    {1200, Target::kChild, SIGUSR1}},
                   7,
                   0,
                   0}),
    signalCaseName);

// --- What the removal takes ------------------------------------------------

class LinksAndDotFiles : public SupervisionTest, public ::testing::WithParamInterface<Target> {};

// Links are removed as links: what they point to, inside or outside the run
// directory, is never entered.
TEST_P(LinksAndDotFiles, AreRemovedWithoutTouchingWhatLinksPointTo) {
  fs::path outside = scratch / "outside";
  fs::create_directories(outside / "inner");
  writeFile(outside / "keep.txt", "keep");
  writeFile(outside / "inner" / "also.txt", "also");
  std::vector<std::string> outsideBefore = listTree(outside);

  buildLauncher([&](PayloadBuilder& payload) {
    payload.file(".dotfile", "d")
        .file("dir/.inner-dot", "i")
        .file("dir/deeper/file", "f")
        .link("to-outside", outside.string())
        .link("dir/to-outside-file", (outside / "keep.txt").string())
        .link("dir/to-parent", "..")
        .link("dangling", "no/such/target");
  });
  int expected = GetParam() == Target::kChild ? 3 : 128 + SIGTERM;
  RunResult result =
      runWithChild(options(holdProbe("usr1-exit=3;")), [&](pid_t launcher, pid_t child) {
        // What the application adds at run time goes the same way.
        fs::path run = currentRunDirectory();
        if (run.empty()) return;
        fs::create_directories(run / ".late" / ".later");
        writeFile(run / ".late" / ".later" / "x", "x");
        fs::create_directory_symlink(outside, run / ".late" / "link-to-outside");
        EXPECT_EQ(mkfifo((run / "fifo").c_str(), 0600), 0);
        if (GetParam() == Target::kChild) {
          kill(child, SIGUSR1);
        } else {
          kill(-launcher, SIGTERM);
        }
      });

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(shellStatus(result), expected);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  EXPECT_EQ(listTree(outside), outsideBefore);
  EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
}

INSTANTIATE_TEST_SUITE_P(Endings, LinksAndDotFiles,
                         ::testing::Values(Target::kChild, Target::kGroup), [](const auto& info) {
                           return std::string(info.param == Target::kChild ? "ChildEnds"
                                                                           : "SignalToGroup");
                         });

// --- Entries that can't be removed ----------------------------------------

struct LockCase {
  const char* name;
  const char* locked;       // below the run directory
  bool makeEmptyDirectory;  // the payload can't carry an empty directory
  Target ending;            // kChild: the child exits 3; kGroup: SIGTERM to all
};

void PrintTo(const LockCase& scenario, std::ostream* out) { *out << scenario.name; }

class LockedEntry : public SupervisionTest, public ::testing::WithParamInterface<LockCase> {};

// The one line a clean-up writes about what stayed in the run directory.
std::string stayedLine(const fs::path& run, size_t stayed, const std::string& first) {
  return "Warning, run directory '" + run.string() + "' stays, with what couldn't be removed in " +
         "it: " + std::to_string(stayed) + " in all, the first '" + first + "'.\n";
}

TEST_P(LockedEntry, GoesOnPastItAndSaysWhatStays) {
  const LockCase& scenario = GetParam();
  buildLauncher([](PayloadBuilder& payload) {
    payload.file("a", "a").file("m", "m").file("z", "z");
    payload.file("b/c1", "1").file("b/c2", "2").file("b/c3", "3").file("b/sub/d", "d");
  });
  int expected = scenario.ending == Target::kChild ? 3 : 128 + SIGTERM;

  fs::path run;
  std::string refusal;
  std::set<std::string> expectedLeft;
  size_t stayed = 1;
  std::string first = scenario.locked;
  RunResult result =
      runWithChild(options(holdProbe("usr1-exit=3;")), [&](pid_t launcher, pid_t child) {
        run = currentRunDirectory();
        if (!run.empty()) {
          fs::path locked = run / scenario.locked;
          if (scenario.makeEmptyDirectory) fs::create_directories(locked);
          if (int error = makeImmutable(locked); error != 0) {
            refusal = std::strerror(error);
          } else {
            // The locked entry stays, and the directories that hold it; in
            // a locked directory, every entry it lists stays too (a
            // subdirectory of it emptied), each counted once. Everything
            // else goes.
            fs::path relative = scenario.locked;
            for (fs::path path = relative; !path.empty(); path = path.parent_path()) {
              expectedLeft.insert(path.string());
            }
            if (fs::is_directory(locked) && !fs::is_empty(locked)) {
              std::vector<std::string> order = directoryOrder(locked);
              for (const std::string& name : order) expectedLeft.insert((relative / name).string());
              stayed = order.size();
              first = (relative / order.front()).string();
            }
          }
        }
        if (scenario.ending == Target::kChild) {
          kill(child, SIGUSR1);
        } else {
          kill(-launcher, SIGTERM);
        }
      });
  if (!refusal.empty()) GTEST_SKIP() << "can't set the immutable attribute here: " << refusal;
  ASSERT_FALSE(run.empty());

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(shellStatus(result), expected);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, stayedLine(run, stayed, first));
  EXPECT_EQ(runDirectoriesIn(temp), std::vector<std::string>{run.filename().string()});
  EXPECT_EQ(asSet(listTree(run)), expectedLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LockedEntry,
    ::testing::Values(LockCase{"File", "b/c2", false, Target::kChild},
                      LockCase{"FileSignalEnding", "b/c2", false, Target::kGroup},
                      LockCase{"TopLevelFile", "m", false, Target::kChild},
                      LockCase{"DirectoryWithContents", "b", false, Target::kChild},
                      LockCase{"EmptyDirectory", "hold", true, Target::kChild},
                      LockCase{"EmptyDirectoryDeepDown", "b/sub/hold", true, Target::kGroup}),
    [](const auto& info) { return std::string(info.param.name); });

// The same, forced with the fault library, where the outcome doesn't depend
// on the order of the listing.
enum class Left {
  kEverything,  // the removal couldn't start
  kFirstSubdirectory,
  // The first file the removal meets, and the directories that hold it.
  kFirstFile,
};

struct RemovalFaultCase {
  const char* name;
  const char* rule;
  Left left;  // what stays below the run directory
};

void PrintTo(const RemovalFaultCase& scenario, std::ostream* out) { *out << scenario.name; }

class RemovalFault : public SupervisionTest,
                     public ::testing::WithParamInterface<RemovalFaultCase> {};

// The first file a removal that walks each listing in order, into each
// directory as it meets it, comes to: with the directories on the way.
std::vector<std::string> firstFileOnTheWay(const fs::path& run, const fs::path& level = {}) {
  for (const std::string& name : directoryOrder(run / level)) {
    fs::path relative = level / name;
    if (!fs::is_directory(run / relative)) return {relative.string()};
    std::vector<std::string> below = firstFileOnTheWay(run, relative);
    if (!below.empty()) {
      below.insert(below.begin(), relative.string());
      return below;
    }
  }
  return {};
}

TEST_P(RemovalFault, GoesOnPastItAndSaysWhatStays) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  const RemovalFaultCase& scenario = GetParam();
  // Several subdirectories: whichever the listing gives first, the others
  // come after it.
  buildLauncher([](PayloadBuilder& payload) {
    payload.file("a", "a").file("d1/f", "f").file("d1/g", "g").file("d2/f", "f").file("d3/f", "f");
    payload.file("e", "e");
  });

  std::vector<std::string> before;
  std::vector<std::string> firstSubdirectory;
  std::vector<std::string> firstFile;
  fs::path run;
  RunResult result = runWithChild(
      withFault(options(holdProbe("usr1-exit=4;")), scenario.rule), [&](pid_t, pid_t child) {
        run = currentRunDirectory();
        before = listTree(run);
        for (const std::string& name : directoryOrder(run)) {
          if (fs::is_directory(run / name)) {
            firstSubdirectory = {name};
            break;
          }
        }
        firstFile = firstFileOnTheWay(run);
        kill(child, SIGUSR1);
      });
  ASSERT_FALSE(run.empty());

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.out, "");
  switch (scenario.left) {
    case Left::kEverything:
      EXPECT_EQ(listTree(run), before);
      EXPECT_EQ(result.err,
                "Warning, run directory '" + run.string() + "' stays: the removal couldn't go on.\n");
      break;
    case Left::kFirstSubdirectory:
      EXPECT_EQ(listTree(run), firstSubdirectory);
      EXPECT_EQ(result.err, stayedLine(run, 1, firstSubdirectory.front()));
      break;
    case Left::kFirstFile:
      EXPECT_EQ(listTree(run), firstFile);
      EXPECT_EQ(result.err, stayedLine(run, 1, firstFile.back()));
      break;
  }
  // Exactly one fault was injected: with COUNT 1 any later call would have
  // worked, so whatever stays was tried once and not again.
  std::string log = readFile(faultLog);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    FirstFailure, RemovalFault,
    ::testing::Values(
        // The first directory removal is that of the first subdirectory
        // listed, after its contents went. It stays; the others go; the run
        // directory then can't go either.
        RemovalFaultCase{"SubdirectoryRmdir", "unlinkat-dir:EBUSY:0:1", Left::kFirstSubdirectory},
        RemovalFaultCase{"FirstUnlink", "unlinkat:EIO:0:1", Left::kFirstFile},
        // Before an emptied subdirectory goes, its name is looked at again
        // from the level above; when that fails, it stays.
        RemovalFaultCase{"LookingAtAnEmptiedSubdirectory", "fstatat:EIO:0:1",
                         Left::kFirstSubdirectory},
        // The removal starts by looking at the run directory it holds open:
        // the first fstat once the child has been waited for.
        RemovalFaultCase{"LookingAtTheRunDirectory", "fstat:EACCES:after=waitpid:0:1",
                         Left::kEverything},
        RemovalFaultCase{"ListingTheRunDirectory", "getdents64:EIO:after=waitpid:0:1",
                         Left::kEverything}),
    [](const auto& info) { return std::string(info.param.name); });

// Between fork and exec the child is still the launcher's code. A terminal's
// signal reaching it there must end it like any child, not make it run the
// launcher's own clean-up (which would take the run directory away from the
// parent and make the exec fail); the launcher then ends the same way. The
// fault library keeps the child in its exec retries long enough to hit that
// moment for sure.
TEST_F(SupervisionTest, InterruptToGroupWhileTheChildRetriesExec) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  buildLauncher([](PayloadBuilder& payload) { payload.file("d/f", "f"); });
  RunOptions run = withFault(options("exit=0"), "execv:ETXTBSY:0:5");
  run.whileRunning = [&](pid_t launcher) {
    // The first failed attempt is logged by the child itself.
    if (!waitForFile(faultLog, 5s)) {
      ADD_FAILURE() << "the child never tried to execute the probe";
      return;
    }
    kill(-launcher, SIGINT);
  };
  RunResult result = runProcess({launcher.string()}, run);

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, SIGINT);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

// --- Failures before or instead of a child ---------------------------------

// The order of what the launcher does after a failed fork, seen by strace:
// the run directory's rmdir comes before the message is written.
TEST_F(SupervisionTest, FailedForkRemovesTheRunDirectoryBeforeTheMessage) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace isn't installed";
  buildLauncher([](PayloadBuilder& payload) { payload.file("d/f", "f"); });
  fs::path trace = scratch / "trace";

  // strace passes the preload on to the launcher alone; it must not fail its
  // own fork.
  RunOptions run = withFault(options("exit=0"), "fork:EAGAIN");
  run.env["LD_PRELOAD"] = std::nullopt;
  run.faultImage = false;
  useFaultImage(launcher);
  // The leak checker refuses to run under ptrace and would change the exit.
  addSanitizerOptions(run, "detect_leaks=0");
  std::vector<std::string> command = {
      strace.string(),       "-f", "-qq", "-s", "200", "-o", trace.string(), "-e",
      "trace=unlinkat,write"};
  for (const std::string& argument : tracedFaultVariables()) command.push_back(argument);
  command.push_back(launcher.string());
  RunResult result = runProcess(command, run);
  std::vector<std::string> lines;
  {
    std::istringstream in(readFile(trace));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  if (lines.empty()) GTEST_SKIP() << "strace can't trace here: " << result.err;

  EXPECT_EQ(result.exitCode, 2);
  // The run directory's own entry goes last, relative to its parent.
  auto removed = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find("unlinkat(") != std::string::npos &&
           line.find("\"onefile_") != std::string::npos &&
           line.find("AT_REMOVEDIR) = 0") != std::string::npos;
  });
  auto message = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("write(2, \"Error, couldn't launch child (fork)") != std::string::npos;
  });
  ASSERT_NE(removed, lines.end()) << readFile(trace);
  ASSERT_NE(message, lines.end()) << readFile(trace);
  EXPECT_LT(removed - lines.begin(), message - lines.begin()) << readFile(trace);
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

// The removal lists directories into a fixed buffer and keeps its names in
// another: with every allocation failing once the child has been waited for,
// it still removes everything, and the run ends with the child's code.
TEST_F(SupervisionTest, RemovalNeedsNoAllocation) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "the fault library isn't built";
  if (sanitizerBuild()) GTEST_SKIP() << "the sanitizer's allocator can't be made to fail";
  buildLauncher([](PayloadBuilder& payload) {
    payload.file("d/f", "f").file("e", "e").file("d/g/h/i", "i").link("l", "d");
  });
  RunResult result =
      runProcess({launcher.string()}, withFault(options("exit=3"), "malloc:ENOMEM:after=waitpid"));

  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

// --- A signal before the magic check ----------------------------------------

// A signal that the launcher inherits blocked and pending is taken as the
// launcher takes its signals over, before the run directory is named or the
// payload's magic is looked at. There is nothing to clean then, and the run
// goes on as if no signal had come.
struct EarlySignalCase {
  const char* label;
  int signalNumber;
  bool goodMagic;
};

void PrintTo(const EarlySignalCase& c, std::ostream* os) { *os << c.label; }

class EarlySignal : public SupervisionTest,
                    public ::testing::WithParamInterface<EarlySignalCase> {};

// One line of the probe's status file, e.g. "parent ShdPnd:\t0000...".
uint64_t signalSetIn(const std::string& status, const std::string& label) {
  size_t at = status.find(label + ":");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << label << " in " << status;
    return 0;
  }
  return std::stoull(status.substr(at + label.size() + 1), nullptr, 16);
}

TEST_P(EarlySignal, ChangesNothing) {
  const EarlySignalCase& c = GetParam();
  fs::path status = scratch / "status";
  if (c.goodMagic) {
    buildLauncher([](PayloadBuilder& payload) { payload.file("d/f", "f"); });
  } else {
    makeLauncher(std::string("KAY") + '\0' + littleEndian64(4), launcher);
  }
  RunOptions run = options("status=" + status.string() + ";exit=4");
  run.pendingSignals = {c.signalNumber};
  RunResult result = runProcess({launcher.string()}, run);

  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  EXPECT_EQ(result.err, "");
  if (!c.goodMagic) {
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "Error, couldn't find attached data header.\n");
    return;
  }
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.out, "");
  std::string text = readFile(status);
  uint64_t bit = uint64_t{1} << (c.signalNumber - 1);
  // The launcher took the signal: nothing of it is pending any more. (Its
  // mask isn't looked at: it blocks its signals for its whole life.) The
  // application starts with the mask the launcher was given.
  EXPECT_EQ(signalSetIn(text, "parent ShdPnd") & bit, 0u);
  EXPECT_EQ(signalSetIn(text, "parent SigPnd") & bit, 0u);
  EXPECT_NE(signalSetIn(text, "self SigBlk") & bit, 0u);
}

INSTANTIATE_TEST_SUITE_P(BeforeTheMagicCheck, EarlySignal,
                         ::testing::Values(EarlySignalCase{"Interrupt", SIGINT, true},
                                           EarlySignalCase{"Quit", SIGQUIT, true},
                                           EarlySignalCase{"Terminate", SIGTERM, true},
                                           EarlySignalCase{"TerminateWithBadMagic", SIGTERM,
                                                           false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::test
