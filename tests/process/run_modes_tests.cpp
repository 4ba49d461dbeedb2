// The run modes chosen at pack time, through real one files around the
// probe: a cached run directory (published once, checked and reused, healed,
// refused when someone else could change it) and signal forwarding (signals
// passed on to the application, which decides when it ends).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace morvex::test {
namespace {

constexpr uid_t kOtherUser = 4242;
constexpr char kCachedTemplate[] = "{TEMP}/cache/{PRODUCT}-{VERSION}";
// A cached template the packer has no warning about: it names the user and
// the build. Where a test counts the packer's lines, it packs with this one.
constexpr char kQuietCachedTemplate[] = "{TEMP}/cache/{UID}/{BUILD_ID}";

// A build's stderr without its notes on where the one file runs (which the
// packer's own tests check): what is left is about the run mode.
std::string withoutWhereItRuns(const std::string& err) {
  std::istringstream in(err);
  std::string rest;
  for (std::string line; std::getline(in, line);) {
    if (line.find(": runs on x86-64 Linux with ") == std::string::npos &&
        line.find(": needs from the system: ") == std::string::npos) {
      rest += line + "\n";
    }
  }
  return rest;
}

// The children the kernel lists for `pid` (zombies included).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  pid_t child = 0;
  while (in >> child) children.push_back(child);
  return children;
}

struct stat statusOf(const fs::path& path) {
  struct stat status = {};
  if (lstat(path.c_str(), &status) != 0) status.st_ino = 0;
  return status;
}

// Every entry below `directory` with its inode, so a reuse can be told from
// a fresh copy.
std::map<std::string, ino_t> inodesBelow(const fs::path& directory) {
  std::map<std::string, ino_t> inodes;
  for (const std::string& relative : listTree(directory)) {
    inodes[relative] = statusOf(directory / relative).st_ino;
  }
  return inodes;
}

class RunModeTest : public ::testing::Test {
 protected:
  RunModeTest() {
    fs::create_directories(app_ / "lib" / "sub");
    writeFile(app_ / "probe", probeBytes(), fs::perms(0755));
    writeFile(app_ / "lib" / "data.bin", std::string(300000, 'd'));
    writeFile(app_ / "lib" / "sub" / "tool.sh", "#!/bin/sh\n", fs::perms(0755));
    writeFile(app_ / "lib" / "empty", "");
    fs::create_symlink("data.bin", app_ / "lib" / "current");
    fs::create_directory(tmp_, scratch_.path());
    fs::permissions(tmp_, fs::perms(0700));
  }

  fs::path build(const std::vector<std::string>& options, const std::string& name = "app.run") {
    fs::path output = scratch_ / name;
    std::vector<std::string> arguments = {
        "build",  app_.string(), "-o",         output.string(),
        "--main", "probe",       "--launcher", launcherImagePath().string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    pack(arguments);
    return output;
  }

  fs::path buildCached() { return build({"--run-dir", kCachedTemplate}); }

  // Once `ready` exists (the probe writes it when it is set up), the
  // launcher alone gets `signalNumber`.
  static void signalWhenReady(RunOptions& run, const fs::path& ready, int signalNumber) {
    run.whileRunning = [ready, signalNumber](pid_t pid) {
      ASSERT_TRUE(waitForFile(ready));
      kill(pid, signalNumber);
    };
  }

  RunOptions options(const std::string& probe) const {
    RunOptions result = isolatedRunOptions(tmp_, scratch_.path());
    result.env["MORVEX_PROBE"] = probe;
    return result;
  }

  fs::path cacheParent() const { return tmp_ / "cache"; }
  fs::path cached() const { return cacheParent() / "Varnok-2.0.0"; }

  std::vector<std::string> parentEntries() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cacheParent(), error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The probe's report: where it ran from and what it found there.
  std::string reportedRunDirectory(const fs::path& report) const {
    std::istringstream in(readFile(report));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("rundir=", 0) == 0) return line.substr(7);
    }
    return "";
  }

  std::vector<std::string> reportedEntries(const fs::path& report) const {
    std::vector<std::string> entries;
    std::istringstream in(readFile(report));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("entry ", 0) == 0) entries.push_back(line);
    }
    return entries;
  }

  ScratchDir scratch_;
  fs::path app_ = scratch_ / "app";
  fs::path tmp_ = scratch_ / "tmp";
};

// ---- cached run directory ----

TEST_F(RunModeTest, PackerSaysACachedOneFileIsOneAndListShowsIt) {
  fs::path output = scratch_ / "cached.run";
  RunResult built =
      pack({"build", app_.string(), "-o", output.string(), "--main", "probe", "--launcher",
            launcherImagePath().string(), "--run-dir", kQuietCachedTemplate});
  const std::string runModeLines = withoutWhereItRuns(built.err);
  EXPECT_EQ(std::count(runModeLines.begin(), runModeLines.end(), '\n'), 1) << built.err;
  EXPECT_NE(built.err.find("cached run directory '" + std::string(kQuietCachedTemplate) + "'"),
            std::string::npos)
      << built.err;
  RunResult listed = pack({"list", output.string()});
  EXPECT_NE(listed.out.find("run directory " + std::string(kQuietCachedTemplate) + " (cached)"),
            std::string::npos)
      << listed.out;

  fs::path fresh = scratch_ / "fresh.run";
  RunResult freshBuilt = pack({"build", app_.string(), "-o", fresh.string(), "--main", "probe",
                               "--launcher", launcherImagePath().string()});
  EXPECT_EQ(withoutWhereItRuns(freshBuilt.err), "") << freshBuilt.err;
  EXPECT_EQ(pack({"list", fresh.string()}).out.find("run directory"), std::string::npos);

  fs::path forwarding = scratch_ / "forwarding.run";
  pack({"build", app_.string(), "-o", forwarding.string(), "--main", "probe", "--launcher",
        launcherImagePath().string(), "--run-dir", "{TEMP}/app-{PID}", "--forward-signals"});
  RunResult forwardingListed = pack({"list", forwarding.string()});
  EXPECT_NE(forwardingListed.out.find("run directory {TEMP}/app-{PID} (fresh)\n"
                                      "signals forwarded to the application\n"),
            std::string::npos)
      << forwardingListed.out;
  RunResult json = pack({"list", "--json", forwarding.string()});
  EXPECT_NE(json.out.find("\"run_directory\": {\"template\": \"{TEMP}/app-{PID}\", "
                          "\"cached\": false},\n  \"forward_signals\": true,\n"),
            std::string::npos)
      << json.out;
}

// The record's name at the top of the tree would never unpack into a cached
// run directory; deeper down, or in a fresh one, it is an ordinary name.
TEST_F(RunModeTest, EntryNamedLikeTheCompletionRecordIsRefusedForACachedOneFile) {
  writeFile(app_ / "lib" / ".morvex-complete", "deeper down");
  fs::path fresh = build({"--run-dir", "{TEMP}/app-{PID}"}, "fresh.run");
  EXPECT_TRUE(fs::exists(fresh));
  writeFile(app_ / ".morvex-complete", "at the top");
  fs::path output = scratch_ / "cached.run";
  RunResult refused =
      runPacker({"build", app_.string(), "-o", output.string(), "--main", "probe", "--launcher",
                 launcherImagePath().string(), "--run-dir", kQuietCachedTemplate});
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_EQ(refused.err, "morvex-pack: error: " + (app_ / ".morvex-complete").string() +
                             ": a cached run directory keeps its completion record under this "
                             "name; rename the entry, or give --run-dir a template with PID, "
                             "TIME, TIME_US or RANDOM\n");
  EXPECT_FALSE(fs::exists(output));

  // embed wraps a payload as it is, and says what the launcher will do.
  fs::path payload = scratch_ / "payload.bin";
  pack({"payload", app_.string(), "-o", payload.string(), "--main", "probe"});
  RunResult embedded = runPacker({"embed", payload.string(), "-o", output.string(), "--launcher",
                                  launcherImagePath().string(), "--run-dir", kCachedTemplate});
  EXPECT_EQ(embedded.exitCode, 0) << embedded.err;
  EXPECT_NE(embedded.err.find("entry '.morvex-complete': a cached run directory keeps"),
            std::string::npos)
      << embedded.err;
  RunResult run = runProcess({output.string()}, options("exit=0"));
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err,
            "Error, entry '.morvex-complete' has the name of the cached run directory's "
            "completion record.\n");
  EXPECT_TRUE(parentEntries().empty());
}

// A compressed payload is not decoded again to check the tree: the later
// run reads the completion record instead, and writes as little.
class CachedReuseTest : public RunModeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CachedReuseTest, FirstRunPublishesAndALaterRunReusesWithoutWriting) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  std::vector<std::string> packOptions = {"--run-dir", kCachedTemplate};
  if (GetParam()) packOptions.insert(packOptions.end(), {"--compress", "--compress-level", "3"});
  fs::path launcher = build(packOptions);
  fs::path firstReport = scratch_ / "first.report";
  RunResult first =
      runProcess({launcher.string()}, options("report=" + firstReport.string() + ";exit=3"));
  ASSERT_EQ(first.exitCode, 3) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(reportedRunDirectory(firstReport), cached().string());
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"Varnok-2.0.0"});
  std::map<std::string, ino_t> before = inodesBelow(cached());
  ASSERT_FALSE(before.empty());

  // Only the launcher is traced (no -f), up to the exec of the main
  // executable in its place: the application may write, the launcher itself
  // must not.
  fs::path trace = scratch_ / "trace";
  fs::path secondReport = scratch_ / "second.report";
  RunOptions traced = options("report=" + secondReport.string() + ";exit=4");
  // The leak checker can't run under a tracer.
  addSanitizerOptions(traced, "detect_leaks=0");
  RunResult second = runProcess(
      {"/usr/bin/strace", "-qq", "-o", trace.string(), "-e",
       "trace=open,openat,creat,mkdir,mkdirat,rename,renameat,renameat2,unlink,unlinkat,rmdir,"
       "symlink,symlinkat,chmod,fchmod,fchmodat,truncate,ftruncate,write,execve",
       launcher.string()},
      traced);
  ASSERT_EQ(second.exitCode, 4) << second.err;
  EXPECT_EQ(reportedRunDirectory(secondReport), cached().string());
  EXPECT_EQ(reportedEntries(secondReport), reportedEntries(firstReport));
  EXPECT_EQ(inodesBelow(cached()), before);

  std::istringstream calls(readFile(trace));
  int looked = 0;
  int execs = 0;
  for (std::string line; std::getline(calls, line);) {
    // The first is the launcher's own; the second starts the application.
    if (line.rfind("execve(", 0) == 0) {
      if (++execs == 2) break;
      continue;
    }
    bool opensForReading =
        line.rfind("open", 0) == 0 && line.find("O_WRONLY") == std::string::npos &&
        line.find("O_RDWR") == std::string::npos && line.find("O_CREAT") == std::string::npos;
    EXPECT_TRUE(opensForReading) << "the launcher changed something: " << line;
    ++looked;
  }
  EXPECT_GT(looked, 0) << "the trace shows nothing at all";
  EXPECT_EQ(execs, 2) << readFile(trace);
}

INSTANTIATE_TEST_SUITE_P(Payloads, CachedReuseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Compressed" : "Plain");
                         });

struct Damage {
  const char* name;
  std::function<void(const fs::path&)> apply;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class CachedHealTest : public RunModeTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(CachedHealTest, DamagedTreeIsUnpackedAgain) {
  fs::path launcher = buildCached();
  fs::path firstReport = scratch_ / "first.report";
  ASSERT_EQ(runProcess({launcher.string()}, options("report=" + firstReport.string())).exitCode, 0);
  GetParam().apply(cached());
  fs::path secondReport = scratch_ / "second.report";
  RunResult second =
      runProcess({launcher.string()}, options("report=" + secondReport.string() + ";exit=6"));
  EXPECT_EQ(second.exitCode, 6) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(reportedEntries(secondReport), reportedEntries(firstReport));
  EXPECT_EQ(readFile(cached() / "lib" / "data.bin"), std::string(300000, 'd'));
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"Varnok-2.0.0"});
}

INSTANTIATE_TEST_SUITE_P(
    Damages, CachedHealTest,
    ::testing::Values(
        Damage{"FileDeleted", [](const fs::path& d) { fs::remove(d / "lib" / "data.bin"); }},
        Damage{"FileTruncated",
               [](const fs::path& d) { fs::resize_file(d / "lib" / "data.bin", 4096); }},
        Damage{"MainLostItsExecBit",
               [](const fs::path& d) { fs::permissions(d / "probe", fs::perms(0600)); }},
        Damage{"LinkRemoved", [](const fs::path& d) { fs::remove(d / "lib" / "current"); }},
        Damage{"TempCleanerEmptiedIt",
               [](const fs::path& d) {
                 for (const auto& entry : fs::directory_iterator(d)) fs::remove_all(entry.path());
               }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(RunModeTest, AnotherBuildUnderTheSameNameIsReplaced) {
  fs::path older = buildCached();
  ASSERT_EQ(runProcess({older.string()}, options("exit=0")).exitCode, 0);
  writeFile(app_ / "lib" / "data.bin", std::string(300000, 'n'));
  fs::path newer = build({"--run-dir", kCachedTemplate}, "newer.run");
  RunResult result = runProcess({newer.string()}, options("exit=0"));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile(cached() / "lib" / "data.bin"), std::string(300000, 'n'));
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"Varnok-2.0.0"});
}

// While a run of the older build still holds the published tree (its shared
// lock, from its check until its application starts in its place), a newer
// build leaves it alone: it runs from a tree of its own, which the watcher
// removes when it ends, and says nothing. Once the lock is gone the newer
// one heals.
TEST_F(RunModeTest, AnotherBuildInUseIsLeftAloneAndTheNewerRunsPrivately) {
  fs::path older = buildCached();
  writeFile(app_ / "lib" / "data.bin", std::string(300000, 'n'));
  fs::path newer = build({"--run-dir", kCachedTemplate}, "newer.run");
  fs::path ready = scratch_ / "ready";
  fs::path report = scratch_ / "newer.report";
  RunOptions holding = options("pidfile=" + ready.string() + ";stay");
  RunResult newerWhileHeld;
  std::map<std::string, ino_t> publishedBefore;
  std::map<std::string, ino_t> publishedDuring;
  std::vector<std::string> entriesAfterNewer;
  holding.whileRunning = [&](pid_t pid) {
    ASSERT_TRUE(waitForFile(ready));
    // The older application runs in place of its launcher and holds no
    // lock: what it runs from is seen in /proc.
    publishedBefore = inodesBelow(cached());
    newerWhileHeld = runProcess({newer.string()}, options("report=" + report.string()));
    publishedDuring = inodesBelow(cached());
    waitFor([&] { return parentEntries() == std::vector<std::string>{"Varnok-2.0.0"}; });
    entriesAfterNewer = parentEntries();
    kill(pid, SIGTERM);
  };
  runProcess({older.string()}, holding);

  EXPECT_EQ(newerWhileHeld.exitCode, 0) << newerWhileHeld.err;
  EXPECT_EQ(newerWhileHeld.err, "");
  std::string ranFrom = reportedRunDirectory(report);
  EXPECT_NE(ranFrom, "");
  EXPECT_NE(ranFrom, cached().string());
  EXPECT_EQ(fs::path(ranFrom).parent_path(), cacheParent());
  EXPECT_FALSE(publishedBefore.empty());
  EXPECT_EQ(publishedDuring, publishedBefore);
  EXPECT_EQ(entriesAfterNewer, std::vector<std::string>{"Varnok-2.0.0"});
  EXPECT_EQ(readFile(cached() / "lib" / "data.bin"), std::string(300000, 'd'));

  RunResult healed = runProcess({newer.string()}, options("exit=0"));
  EXPECT_EQ(healed.exitCode, 0) << healed.err;
  EXPECT_EQ(readFile(cached() / "lib" / "data.bin"), std::string(300000, 'n'));
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"Varnok-2.0.0"});
}

// A file system without locks (flock fails, as on an NFS mount without its
// lock service) still serves a cached one file: the first run publishes,
// a later one uses the tree, and another build heals it, as they did before
// runs took the lock.
TEST_F(RunModeTest, NoLocksOnTheFileSystemStillPublishesUsesAndHeals) {
  if (!faultLibraryBuilt()) GTEST_SKIP() << "fault library not built";
  fs::path older = buildCached();
  writeFile(app_ / "lib" / "data.bin", std::string(300000, 'n'));
  fs::path newer = build({"--run-dir", kCachedTemplate}, "newer.run");
  struct Step {
    const char* label;
    fs::path launcher;
    char dataByte;
  };
  const Step steps[] = {{"first run", older, 'd'}, {"later run", older, 'd'}, {"heal", newer, 'n'}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    fs::path faultLog = scratch_ / (std::string(step.label) + ".fault.log");
    RunOptions run = options("exit=3");
    injectFaults(run, "flock:ENOLCK:0:0", faultLog);
    RunResult result = runProcess({step.launcher.string()}, run);
    EXPECT_EQ(result.exitCode, 3) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(readFile(faultLog).find("flock ENOLCK"), std::string::npos) << readFile(faultLog);
    EXPECT_EQ(readFile(cached() / "lib" / "data.bin"), std::string(300000, step.dataByte));
    EXPECT_EQ(parentEntries(), std::vector<std::string>{"Varnok-2.0.0"});
  }
}

struct Planted {
  const char* name;
  bool needsRoot;
  std::function<void(const fs::path& parent, const fs::path& cached)> plant;
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class CachedRefusalTest : public RunModeTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(CachedRefusalTest, NotOursIsRefusedAndLeftAlone) {
  if (GetParam().needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to chown";
  fs::path launcher = buildCached();
  fs::create_directories(cacheParent());
  fs::permissions(cacheParent(), fs::perms(0700));
  GetParam().plant(cacheParent(), cached());
  std::vector<std::string> before = listTree(tmp_);
  fs::path report = scratch_ / "report";
  RunResult result = runProcess({launcher.string()}, options("report=" + report.string()));
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Error, ", 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_FALSE(fs::exists(report)) << "the planted program ran";
  EXPECT_EQ(listTree(tmp_), before);
}

// A tree that looks like ours and holds a program of someone else's.
void plantTree(const fs::path& directory) {
  fs::create_directories(directory / "lib");
  writeFile(directory / "probe", "#!/bin/sh\necho theirs > /dev/null\n", fs::perms(0755));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, CachedRefusalTest,
    ::testing::Values(Planted{"DirectoryOfAnotherUser", true,
                              [](const fs::path&, const fs::path& c) {
                                plantTree(c);
                                ASSERT_EQ(chown(c.c_str(), kOtherUser, kOtherUser), 0);
                              }},
                      Planted{"DirectoryWritableByOthers", false,
                              [](const fs::path&, const fs::path& c) {
                                plantTree(c);
                                fs::permissions(c, fs::perms(0777));
                              }},
                      Planted{"LinkToADirectory", false,
                              [](const fs::path& p, const fs::path& c) {
                                plantTree(p / "elsewhere");
                                fs::create_directory_symlink(p / "elsewhere", c);
                              }},
                      Planted{"ParentOfAnotherUser", true,
                              [](const fs::path& p, const fs::path&) {
                                ASSERT_EQ(chown(p.c_str(), kOtherUser, kOtherUser), 0);
                              }},
                      Planted{"ParentWritableByGroup", false,
                              [](const fs::path& p, const fs::path&) {
                                fs::permissions(p, fs::perms(0770));
                              }}),
    [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

TEST_F(RunModeTest, TwentySimultaneousFirstRunsShareOnePublishedTree) {
  fs::path launcher = buildCached();
  constexpr int kRuns = 20;
  std::vector<RunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      results[i] = runProcess({launcher.string()}, options("exit=" + std::to_string(10 + i)));
    });
  }
  for (auto& run : runs) run.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i].exitCode, 10 + i) << "run " << i << ": " << results[i].err;
    EXPECT_EQ(results[i].err, "") << "run " << i;
  }
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"Varnok-2.0.0"});
  EXPECT_EQ(readFile(cached() / "lib" / "data.bin"), std::string(300000, 'd'));
}

TEST_F(RunModeTest, TermDuringTheFirstUnpackLeavesNoSibling) {
  fs::path launcher = buildCached();
  fs::path faultLog = scratch_ / "fault.log";
  fs::path release = scratch_ / "release";
  RunOptions run = options("exit=0");
  // The third file's open stands still until the test has sent its signal.
  injectFaults(run, "openat:hold:2:1", faultLog);
  run.env["MORVEX_FAULT_RELEASE"] = release.string();
  std::vector<std::string> whileHeld;
  run.whileRunning = [&](pid_t pid) {
    ASSERT_TRUE(
        waitFor([&] { return readFile(faultLog).find("openat hold") != std::string::npos; }));
    whileHeld = parentEntries();
    kill(pid, SIGTERM);
    writeFile(release, "");
  };
  RunResult result = runProcess({launcher.string()}, run);
  ASSERT_EQ(whileHeld.size(), 1u);
  EXPECT_EQ(whileHeld[0].rfind(".Varnok-2.0.0.", 0), 0u) << whileHeld[0];
  EXPECT_EQ(result.termSignal, SIGTERM) << "exit " << result.exitCode << ": " << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(parentEntries(), std::vector<std::string>{});
}

TEST_F(RunModeTest, TermWhileTheChildRunsKeepsTheCachedTree) {
  fs::path launcher = buildCached();
  fs::path pidFile = scratch_ / "pid";
  RunOptions run = options("pidfile=" + pidFile.string() + ";stay");
  signalWhenReady(run, pidFile, SIGTERM);
  RunResult result = runProcess({launcher.string()}, run);
  // The application runs in place of the launcher: the signal is its own,
  // and it ends by it at once, with no grace period.
  EXPECT_EQ(result.termSignal, SIGTERM) << "exit " << result.exitCode << ": " << result.err;
  EXPECT_EQ(parentEntries(), std::vector<std::string>{"Varnok-2.0.0"});
  EXPECT_TRUE(fs::exists(cached() / "lib" / "data.bin"));
}

TEST_F(RunModeTest, CachedRunPublishesTheVariablesOfAFreshRun) {
  fs::path launcher = buildCached();
  fs::path report = scratch_ / "report";
  RunOptions run = options("report=" + report.string());
  run.env["MORVEX_ONEFILE_RANDOM"] = "inherited";
  run.argv0 = "called-as";
  ASSERT_EQ(runProcess({launcher.string()}, run).exitCode, 0);
  std::string text = readFile(report);
  EXPECT_NE(text.find("env MORVEX_ONEFILE_DIRECTORY=" + scratch_.path().string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("env MORVEX_ORIGINAL_ARGV0=called-as\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env MORVEX_ONEFILE_PARENT="), std::string::npos) << text;
  EXPECT_EQ(text.find("inherited"), std::string::npos) << text;
}

TEST_F(RunModeTest, BadTemplatesAreUsageErrors) {
  for (const char* bad : {"", "{TEMP}/{NOPE}", "{TEMP}/{}", "{TEMP}/{PRODUCT"}) {
    fs::path output = scratch_ / "bad.run";
    RunResult result = runPacker(
        {"build", app_.string(), "-o", output.string(), "--main", "probe", "--run-dir", bad});
    EXPECT_EQ(result.exitCode, 2) << bad << ": " << result.err;
    EXPECT_EQ(result.err.rfind("morvex-pack: error: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(output)) << bad;
  }
}

// ---- signal forwarding ----

struct Forwarded {
  const char* name;
  int signalNumber;
};

void PrintTo(const Forwarded& forwarded, std::ostream* out) { *out << forwarded.name; }

class ForwardTest : public RunModeTest, public ::testing::WithParamInterface<Forwarded> {};

// The child logs every arrival. WINCH comes last and ends it: a second
// copy of the first signal, sent before it, would be logged first.
TEST_P(ForwardTest, SignalToTheLauncherAloneReachesTheChildOnce) {
  fs::path launcher = build({"--forward-signals"});
  fs::path log = scratch_ / "trap.log";
  std::string name = GetParam().name;
  fs::path ready = scratch_ / "ready";
  RunOptions run = options("trap-log=" + log.string() + ";trap=" + name +
                           ";exit-on=WINCH:42;pidfile=" + ready.string() + ";stay");
  run.whileRunning = [&](pid_t pid) {
    ASSERT_TRUE(waitForFile(ready));
    kill(pid, GetParam().signalNumber);
    ASSERT_TRUE(waitFor([&] { return readFile(log).find(name) != std::string::npos; }));
    kill(pid, SIGWINCH);
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 42) << result.err;
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(readFile(log), name + " launcher\nWINCH launcher\n");
  EXPECT_EQ(runDirectoriesIn(tmp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, ForwardTest,
                         ::testing::Values(Forwarded{"TERM", SIGTERM}, Forwarded{"INT", SIGINT},
                                           Forwarded{"HUP", SIGHUP}, Forwarded{"QUIT", SIGQUIT},
                                           Forwarded{"USR1", SIGUSR1}, Forwarded{"USR2", SIGUSR2}),
                         [](const ::testing::TestParamInfo<Forwarded>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RunModeTest, ChildThatDiesOfTheForwardedSignalEndsTheLauncherByIt) {
  fs::path launcher = build({"--forward-signals"});
  fs::path pidFile = scratch_ / "pid";
  RunOptions run = options("pidfile=" + pidFile.string() + ";stay");
  signalWhenReady(run, pidFile, SIGTERM);
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.termSignal, SIGTERM) << "exit " << result.exitCode << ": " << result.err;
  EXPECT_EQ(runDirectoriesIn(tmp_), std::vector<std::string>{});
}

// A child that takes its time over a signal is not killed: no grace period.
// It ends on its own a while after the 5 seconds a default one file gives.
TEST_F(RunModeTest, ChildThatKeepsRunningAfterTheSignalIsNotKilled) {
  fs::path launcher = build({"--forward-signals"});
  fs::path log = scratch_ / "trap.log";
  fs::path ready = scratch_ / "ready";
  RunOptions run = options("trap-log=" + log.string() + ";trap=TERM;pidfile=" + ready.string() +
                           ";wait-signal;sleep=6500;exit=7");
  signalWhenReady(run, ready, SIGTERM);
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.exitCode, 7) << result.err;
  EXPECT_EQ(readFile(log), "TERM launcher\n");
}

// A terminal of its own, with the launcher in its foreground group: a ^C
// there is the kernel's SIGINT to the whole group.
TEST_F(RunModeTest, GroupSigintFromTheTerminalReachesTheChildOnce) {
  fs::path launcher = build({"--forward-signals"});
  fs::path log = scratch_ / "trap.log";
  fs::path ready = scratch_ / "ready";
  RunOptions run;
  run.env["TMPDIR"] = tmp_.string();
  run.env["MORVEX_PROBE"] =
      "trap-log=" + log.string() + ";trap=INT;exit-on=WINCH:42;pidfile=" + ready.string() + ";stay";
  TerminalRun terminal({launcher.string()}, run, scratch_ / "out");
  ASSERT_TRUE(terminal.started());
  bool logged = waitForFile(ready);
  if (logged) {
    EXPECT_TRUE(terminal.type('\003'));
    logged = waitFor([&] { return readFile(log).find("INT") != std::string::npos; });
    kill(terminal.pid(), SIGWINCH);
  }
  RunResult result = terminal.wait();
  ASSERT_TRUE(logged) << result.err;
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 42) << result.termSignal << result.err;
  EXPECT_EQ(readFile(log), "INT kernel\nWINCH launcher\n");
}

// Without forwarding, a termination signal sent to the launcher alone is
// passed on once; an application that only notes it and goes on is killed
// after the grace period, with one line.
TEST_F(RunModeTest, WithoutForwardingATerminationSignalIsPassedOnOnce) {
  fs::path launcher = build({});
  fs::path log = scratch_ / "trap.log";
  fs::path ready = scratch_ / "ready";
  RunOptions run =
      options("trap-log=" + log.string() + ";trap=TERM,USR1;pidfile=" + ready.string() + ";stay");
  signalWhenReady(run, ready, SIGTERM);
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.termSignal, SIGKILL) << "exit " << result.exitCode << ": " << result.err;
  EXPECT_EQ(readFile(log), "TERM launcher\n");
  EXPECT_EQ(result.err,
            "Killed the application: it was still running 5 seconds after SIGTERM was passed on "
            "to it.\n");
}

// As the first process of a pid namespace the launcher is the parent of
// every orphan; it reaps them, and still passes a signal from outside on.
// In the default mode, as a container runtime starts it, a SIGTERM from
// outside (docker stop's) reaches the application, which ends by its own
// choice; with forwarding, a WINCH after it ends the application.
struct ProcessOneCase {
  const char* name;
  std::vector<std::string> packOptions;
  const char* exitOn;  // the probe's signal and exit code
  bool windowChangeAfterTerm;
  const char* log;
};

void PrintTo(const ProcessOneCase& c, std::ostream* out) { *out << c.name; }

class ProcessOneTest : public RunModeTest, public ::testing::WithParamInterface<ProcessOneCase> {};

TEST_P(ProcessOneTest, OrphansAreReapedAndASignalFromOutsidePassedOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no pid namespaces here";
  }
  const ProcessOneCase& c = GetParam();
  fs::path launcher = build(c.packOptions);
  fs::path pidFile = scratch_ / "pid";
  fs::path log = scratch_ / "trap.log";
  RunOptions run = options("trap-log=" + log.string() + ";orphans=3;trap=TERM;exit-on=" +
                           c.exitOn + ";pidfile=" + pidFile.string() + ";stay");
  std::vector<pid_t> childrenAfterReaping;
  run.whileRunning = [&](pid_t unsharePid) {
    ASSERT_TRUE(waitForFile(pidFile));
    std::vector<pid_t> top = childrenOf(unsharePid);
    ASSERT_EQ(top.size(), 1u);
    pid_t init = top[0];
    // The orphans are the launcher's children until it reaps them; the
    // probe itself stays.
    waitFor([&] { return childrenOf(init).size() == 1; });
    childrenAfterReaping = childrenOf(init);
    kill(init, SIGTERM);
    if (!c.windowChangeAfterTerm) return;
    ASSERT_TRUE(waitFor([&] { return readFile(log).find("TERM") != std::string::npos; }));
    kill(init, SIGWINCH);
  };
  RunResult result = runProcess({"/usr/bin/unshare", "--pid", "--fork", launcher.string()}, run);
  EXPECT_EQ(childrenAfterReaping.size(), 1u);
  EXPECT_EQ(result.exitCode, 9) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(log), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProcessOneTest,
    ::testing::Values(ProcessOneCase{"Forwarding", {"--forward-signals"}, "WINCH:9", true,
                                     "TERM launcher\nWINCH launcher\n"},
                      ProcessOneCase{"Default", {}, "TERM:9", false, "TERM launcher\n"}),
    [](const ::testing::TestParamInfo<ProcessOneCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace morvex::test
