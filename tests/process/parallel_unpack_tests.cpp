// A stored payload large enough to be written on several threads: the tree
// is the same whatever the cores the launcher may use, the application's
// parent has one thread again once it starts, and a failure or a stop on
// any thread ends the run with the one line of that failure, leaving
// nothing.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

// One entry of the tree, as the test expects to find it.
struct Entry {
  std::string contents;  // a link's target, for a link
  bool link = false;
  bool executable = false;
};

std::string randomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

bool isTopLevel(const std::string& name) { return name.find('/') == std::string::npos; }

// Many small files in a few directories, a few large ones that are written
// in ranges, an empty file, links; the probe first, the rest in the
// packer's order (the names at the top first, then by bytes).
std::map<std::string, Entry> treeEntries() {
  std::map<std::string, Entry> entries;
  uint32_t seed = 7;
  for (int directory = 0; directory < 12; ++directory) {
    for (int file = 0; file < 50; ++file) {
      seed = seed * 1664525u + 1013904223u;
      size_t size = (seed >> 8) % 9000;
      std::string name = std::string("d").append(std::to_string(directory)).append("/f");
      name.append(std::to_string(file));
      entries[name] = {randomBytes(size, seed), false, file % 7 == 0};
    }
  }
  entries["lib/big-a"] = {randomBytes(9 * 1024 * 1024 + 123, 1), false, false};
  entries["share/big-b"] = {randomBytes(13 * 1024 * 1024 + 4097, 2), false, true};
  entries["top-big"] = {randomBytes(5 * 1024 * 1024, 3), false, false};
  entries["lib/empty"] = {"", false, false};
  entries["lib/link-a"] = {"big-a", true, false};
  entries["top-link"] = {"share", true, false};
  return entries;
}

std::string treePayload(const std::map<std::string, Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) names.push_back(name);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    if (isTopLevel(a) != isTopLevel(b)) return isTopLevel(a);
    return a < b;
  });
  PayloadBuilder payload;
  payload.file("probe", probeBytes(), 1);
  for (const std::string& name : names) {
    const Entry& entry = entries.at(name);
    if (entry.link) {
      payload.link(name, entry.contents);
    } else {
      payload.file(name, entry.contents, entry.executable ? 1 : 0);
    }
  }
  return payload.finish();
}

// The CPUs the runs may use: the first `count` of those this process may
// use (all of them when it has fewer), for the processes it starts while
// this lives.
class AllowedCpus {
 public:
  explicit AllowedCpus(int count) {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0; cpu < CPU_SETSIZE && count_ < count; ++cpu) {
      if (!CPU_ISSET(cpu, &before_)) continue;
      CPU_SET(cpu, &chosen);
      ++count_;
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
  }
  ~AllowedCpus() { sched_setaffinity(0, sizeof before_, &before_); }
  AllowedCpus(const AllowedCpus&) = delete;
  AllowedCpus& operator=(const AllowedCpus&) = delete;
  int count() const { return count_; }

 private:
  cpu_set_t before_;
  int count_ = 0;
};

// The threads of process `pid` (the entries of /proc/<pid>/task).
size_t threadsOf(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

class ParallelUnpack : public ProbeLauncherTest {
 protected:
  const std::map<std::string, Entry> entries_ = treeEntries();

  void build() { makeLauncher(treePayload(entries_), launcher); }

  // What differs between the run tree at `root` and the entries.
  std::vector<std::string> differences(const fs::path& root) const {
    std::vector<std::string> found;
    for (const auto& [name, entry] : entries_) {
      fs::path path = root / name;
      struct stat status;
      if (lstat(path.c_str(), &status) != 0) {
        found.push_back(name + ": missing");
      } else if (entry.link) {
        if (!S_ISLNK(status.st_mode) || fs::read_symlink(path).string() != entry.contents) {
          found.push_back(name + ": not the link");
        }
      } else if (!S_ISREG(status.st_mode)) {
        found.push_back(name + ": not a file");
      } else {
        if (readFile(path) != entry.contents) found.push_back(name + ": other contents");
        bool executable = (status.st_mode & S_IXUSR) != 0;
        if (executable != entry.executable) found.push_back(name + ": other mode");
      }
    }
    std::vector<std::string> all = listTree(root);
    for (const std::string& name : all) {
      if (name != "probe" && entries_.count(name) == 0 && !fs::is_directory(root / name)) {
        found.push_back(name + ": not in the payload");
      }
    }
    return found;
  }
};

struct CpuCase {
  const char* label;
  int cpus;
};

class SameTree : public ParallelUnpack, public ::testing::WithParamInterface<CpuCase> {};

// The tree holds exactly the payload's entries, with their contents, modes
// and links, on one core as on several; the application's parent has its
// one thread again by the time the application runs.
TEST_P(SameTree, OnAnyNumberOfCores) {
  build();
  AllowedCpus cpus(GetParam().cpus);
  fs::path threads = scratch / "threads";
  std::vector<std::string> found;
  RunResult result =
      runWithChild(options("parent-threads=" + threads.string() + ";usr1-exit=0;" + holdProbe()),
                   [&](pid_t, pid_t child) {
                     std::vector<std::string> runs = runDirectoriesIn(temp);
                     if (runs.size() != 1) {
                       ADD_FAILURE() << "run directories: " << runs.size();
                     } else {
                       found = differences(temp / runs.front());
                     }
                     kill(child, SIGUSR1);
                   });
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(found, std::vector<std::string>{}) << "on " << cpus.count() << " cores";
  EXPECT_EQ(readFile(threads), "1\n");
  EXPECT_EQ(listDir(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, SameTree,
                         ::testing::Values(CpuCase{"OneCore", 1}, CpuCase{"TwoCores", 2},
                                           CpuCase{"EightCores", 8}),
                         [](const auto& info) { return std::string(info.param.label); });

// The threads are there while the files are written: the launcher stands
// still in a copy (held by the fault library) with more than its one thread
// where it may use two cores, and with one alone where it may use one.
TEST_F(ParallelUnpack, WritesOnSeveralThreadsOnlyWhereItMayUseSeveralCores) {
  build();
  for (int count : {1, 2}) {
    AllowedCpus cpus(count);
    if (cpus.count() < count) GTEST_SKIP() << "this process may use one core only";
    fs::remove(faultLog);
    fs::path release = scratch / "release";
    fs::remove(release);
    RunOptions run = withFault(options("exit=0"), "sendfile:hold:40:1");
    run.env["MORVEX_FAULT_RELEASE"] = release.string();
    size_t seen = 0;
    run.whileRunning = [&](pid_t launcher) {
      if (!waitFor([&] { return readFile(faultLog) == "sendfile hold\n"; })) {
        ADD_FAILURE() << "the launcher never stood still in a copy";
      }
      seen = threadsOf(launcher);
      writeFile(release, "");
    };
    RunResult result = runProcess({launcher.string()}, run);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    if (count == 1) {
      EXPECT_EQ(seen, 1u);
    } else {
      EXPECT_GT(seen, 1u);
    }
    EXPECT_EQ(listDir(temp), std::vector<std::string>{});
  }
}

// A failure injected part way, where several threads write: the line that
// failure gives on one thread, exit code 2, nothing left, no application.
struct FailureCase {
  const char* label;
  const char* rule;
  const char* linePrefix;
  const char* lineSuffix;
};

class FailureOnAThread : public ParallelUnpack,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureOnAThread, EndsWithItsLineAndLeavesNothing) {
  const FailureCase& c = GetParam();
  build();
  AllowedCpus cpus(8);
  fs::path ran = scratch / "ran";
  RunResult result =
      runProcess({launcher.string()}, withFault(options("touch=" + ran.string()), c.rule));
  EXPECT_EQ(result.exitCode, 2) << result.err;
  std::vector<std::string> lines = result.errLines();
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_EQ(lines[0].rfind(c.linePrefix, 0), 0u) << lines[0];
  std::string suffix = c.lineSuffix;
  EXPECT_TRUE(lines[0].size() >= suffix.size() &&
              lines[0].compare(lines[0].size() - suffix.size(), suffix.size(), suffix) == 0)
      << lines[0];
  EXPECT_FALSE(fs::exists(ran)) << "the application ran";
  EXPECT_EQ(listDir(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailureOnAThread,
    ::testing::Values(
        FailureCase{"FullDiskInACopy", "sendfile:ENOSPC:60:1",
                    "Error, couldn't unpack file to target path.: No space left on device", ""},
        FailureCase{"QuotaInACopy", "sendfile:EDQUOT:200:1",
                    "Error, couldn't unpack file to target path.: Disk quota exceeded", ""},
        FailureCase{"FullDiskInAWriteFromThePages", "sendfile:EINVAL,write:ENOSPC:80:1",
                    "Error, couldn't unpack file to target path.: No space left on device", ""},
        FailureCase{"NoDescriptorForAFile", "openat:EMFILE:150:1", "Error, failed to open '",
                    "' for writing: Too many open files"},
        FailureCase{"NoDescriptorForADirectory", "openat-dir:EMFILE:30:1",
                    "Error, failed to open '", "' for writing: Too many open files"},
        FailureCase{"ACloseThatFails", "close:EIO:300:1",
                    "Error, couldn't unpack file to target path.: Input/output error", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Told to stop while the threads write: a thread stands still in a copy
// (held by the fault library) when the signal comes. The run ends by the
// signal once every thread has stopped, with nothing left.
struct StopCase {
  const char* label;
  int signalNumber;
};

class StopWhileThreadsWrite : public ParallelUnpack,
                              public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopWhileThreadsWrite, EndsByTheSignalAndLeavesNothing) {
  const int signalNumber = GetParam().signalNumber;
  build();
  AllowedCpus cpus(8);
  fs::path ran = scratch / "ran";
  fs::path release = scratch / "release";
  RunOptions run = withFault(options("touch=" + ran.string()), "sendfile:hold:100:1");
  run.env["MORVEX_FAULT_RELEASE"] = release.string();
  run.whileRunning = [&](pid_t launcher) {
    if (!waitFor([&] { return readFile(faultLog) == "sendfile hold\n"; })) {
      ADD_FAILURE() << "the launcher never stood still in a copy";
    }
    kill(launcher, signalNumber);
    writeFile(release, "");
  };
  RunResult result = runProcess({launcher.string()}, run);
  EXPECT_EQ(result.termSignal, signalNumber) << result.exitCode << " " << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(ran)) << "the application ran";
  EXPECT_EQ(listDir(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, StopWhileThreadsWrite,
                         ::testing::Values(StopCase{"Term", SIGTERM}, StopCase{"Interrupt", SIGINT},
                                           StopCase{"Hangup", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::test
