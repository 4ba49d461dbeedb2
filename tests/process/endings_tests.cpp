// How a run ends, as the process that started it sees it: one table, each
// row a way to end a real launcher (a signal, an inherited ignore, a limit, a
// full disk, a temp directory that can't hold the run), what a parent then
// sees (the exit status or the signal, the one line on stderr) and that the
// temp directory holds nothing of the run afterwards.
//
// Rows wait for facts: the child's pid file, the run directory appearing,
// the launcher sitting in its grace period. Rows that need a mount skip
// where mounting isn't allowed.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace morvex::test {
namespace {

// `text` is `pattern`, where each "<name>" in the pattern stands for one
// path component: one or more bytes, none of them '/'.
bool matchesWithNames(const std::string& text, const std::string& pattern) {
  size_t at = pattern.find("<name>");
  if (at == std::string::npos) return text == pattern;
  if (text.compare(0, at, pattern, 0, at) != 0) return false;
  std::string rest = pattern.substr(at + 6);
  for (size_t end = at + 1; end <= text.size() && text[end - 1] != '/'; ++end) {
    if (matchesWithNames(text.substr(end), rest)) return true;
  }
  return false;
}

// "d/d/.../d/<leaf>", `levels` directories deep.
std::string deepName(int levels, const std::string& leaf) {
  std::string name;
  for (int i = 0; i < levels; ++i) name += "d/";
  return name + leaf;
}

class Endings;

struct EndingCase {
  const char* name;
  // Builds the launcher, runs it as the row says and gives how it ended.
  std::function<RunResult(Endings&)> provoke;
  int exitCode;    // when the process exits; -1 when a signal ends it
  int termSignal;  // the signal that ends it, or 0
  // stderr; "<tmp>" stands for the temp directory, "<name>" for one path
  // component (a run directory's name).
  std::string err;
  // What may stay in the temp directory: only what the row put there.
  std::vector<std::string> left = {};
  // Further facts the row checks once the run is over.
  std::function<void(Endings&)> check = {};
};

void PrintTo(const EndingCase& row, std::ostream* out) { *out << row.name; }

class Endings : public ProbeLauncherTest, public ::testing::WithParamInterface<EndingCase> {
 public:
  // Mounts a small tmpfs as the temp directory; a row that can't have it
  // is skipped with the reason.
  bool mountTemp(unsigned long flags, const char* mountOptions) {
    mount_ = std::make_unique<ScopedMount>(temp, "tmpfs", flags, mountOptions);
    if (!mount_->mounted()) {
      skipReason = std::string("can't mount a tmpfs here: ") + std::strerror(mount_->error());
    }
    return mount_->mounted();
  }

  std::string skipReason;

 private:
  std::unique_ptr<ScopedMount> mount_;
};

TEST_P(Endings, AsAParentSeesItWithNothingLeft) {
  const EndingCase& row = GetParam();
  RunResult result = row.provoke(*this);
  if (!skipReason.empty()) GTEST_SKIP() << skipReason;

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, row.termSignal);
  EXPECT_EQ(result.exitCode, row.exitCode);
  std::string pattern = row.err;
  for (size_t at = pattern.find("<tmp>"); at != std::string::npos; at = pattern.find("<tmp>")) {
    pattern.replace(at, 5, temp.string());
  }
  EXPECT_TRUE(matchesWithNames(result.err, pattern))
      << "stderr [" << result.err << "] is not [" << pattern << "]";
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(listTree(temp), row.left);
  if (row.check) row.check(*this);
}

const std::string kNoMessage = "";

// A child that waits for a signal, released with SIGUSR1 (exit 4) after the
// row's signal, which it inherited ignored, as the launcher did.
EndingCase inheritedIgnore(const char* name, int signalNumber) {
  return {name,
          [signalNumber](Endings& test) {
            test.buildLauncher();
            ScopedDisposition ignored(signalNumber, SIG_IGN);
            return test.runWithChild(
                test.options(test.holdProbe("usr1-exit=4;")), [&](pid_t launcher, pid_t child) {
                  uint64_t bit = uint64_t{1} << (signalNumber - 1);
                  EXPECT_NE(procSignalSet(launcher, "SigIgn") & bit, 0u) << "launcher";
                  EXPECT_NE(procSignalSet(child, "SigIgn") & bit, 0u) << "child";
                  // Discarded as it is sent: neither process can die of it.
                  kill(-launcher, signalNumber);
                  kill(child, SIGUSR1);
                });
          },
          4, 0, kNoMessage};
}

// Ends in the noexec refusal before anything is written; TMPDIR is `below`
// the mount point, which need not exist.
EndingCase noexecTemp(const char* name, std::string below) {
  return {name,
          [below](Endings& test) {
            test.buildLauncher();
            if (!test.mountTemp(MS_NOEXEC, "size=1m,mode=0700")) return RunResult{};
            RunOptions run = test.options("exit=0");
            run.env["TMPDIR"] = test.temp.string() + below;
            return runProcess({test.launcher.string()}, run);
          },
          2, 0,
          "Error, the temp directory '<tmp>" + below +
              "' doesn't allow executing programs; set TMPDIR to a directory that does.\n"};
}

// Told to stop while a long file unpacks: the launcher stands still in the
// first write of "big" (held by the fault library), once "probe" is out;
// the signal comes then, and the writes go on. The run ends by the signal,
// with nothing left, and the application never starts.
// `frameLog` -1 leaves the payload plain; 0 compresses it in one frame.
EndingCase terminateDuringLongFile(const char* name, int frameLog) {
  return {name,
          [frameLog](Endings& test) {
            std::string big(24 * 1024 * 1024, '\0');
            uint32_t seed = 11;
            for (char& c : big) {
              seed = seed * 1664525u + 1013904223u;
              c = static_cast<char>(seed >> 24);
            }
            std::string payload =
                PayloadBuilder().file("probe", probeBytes(), 1).file("big", big).finish();
            makeLauncher(frameLog >= 0
                             ? compressPayloadBytes(payload, {.level = 1, .frameLog = frameLog})
                             : payload,
                         test.launcher);
            fs::path release = test.scratch / "release";
            RunOptions run =
                test.withFault(test.options("pidfile=" + test.pidFile.string()), "write:hold:1:1");
            run.env["MORVEX_FAULT_RELEASE"] = release.string();
            run.whileRunning = [&](pid_t launcher) {
              bool held = waitFor([&] {
                std::vector<std::string> runs = runDirectoriesIn(test.temp);
                return runs.size() == 1 && fs::exists(test.temp / runs.front() / "probe") &&
                       readFile(test.faultLog) == "write hold\n";
              });
              if (!held) ADD_FAILURE() << "the launcher never stood still in writing big";
              kill(launcher, SIGTERM);
              writeFile(release, "");
            };
            return runProcess({test.launcher.string()}, run);
          },
          -1,
          SIGTERM,
          kNoMessage,
          {},
          [](Endings& test) { EXPECT_FALSE(fs::exists(test.pidFile)) << "the application ran"; }};
}

const std::vector<EndingCase> kEndings = {
    // A closed terminal: the whole group gets SIGHUP, the child dies of it.
    {"HangupToTheGroup",
     [](Endings& test) {
       test.buildLauncher([](PayloadBuilder& p) { p.file("lib/a", "a").file("lib/sub/b", "b"); });
       return test.runWithChild(test.options(test.holdProbe()),
                                [](pid_t launcher, pid_t) { kill(-launcher, SIGHUP); });
     },
     -1, SIGHUP, kNoMessage},
    // SIGHUP to the launcher alone is passed on and starts the grace period
    // like the others; the child, which ignores it, ends within it with a
    // code of its own.
    {"HangupToTheLauncherAlone",
     [](Endings& test) {
       test.buildLauncher([](PayloadBuilder& p) { p.file("lib/a", "a"); });
       return test.runWithChild(test.options(test.holdProbe("ignore=HUP;usr1-exit=5;")),
                                [](pid_t launcher, pid_t child) {
                                  kill(launcher, SIGHUP);
                                  EXPECT_TRUE(waitFor([&] { return inGracePeriod(launcher); }))
                                      << "no grace period after SIGHUP";
                                  kill(child, SIGUSR1);
                                });
     },
     5, 0, kNoMessage},
    // nohup, background jobs of scripts: what the launcher inherits ignored
    // stays ignored, in it and in the application.
    inheritedIgnore("HangupInheritedIgnored", SIGHUP),
    inheritedIgnore("InterruptInheritedIgnored", SIGINT),
    inheritedIgnore("QuitInheritedIgnored", SIGQUIT),
    // Ctrl-C in a shell loop: the child dies of SIGINT, the launcher ends by
    // it too, and the shell ends the loop after the pass it interrupted.
    {"ShellLoopInterruptedOnce",
     [](Endings& test) {
       if (!fs::exists("/bin/bash")) {
         test.skipReason = "bash isn't installed";
         return RunResult{};
       }
       test.buildLauncher();
       std::string pid = (test.scratch / "pid").string();
       std::string script = "for i in 1 2 3; do MORVEX_PROBE=\"touch=" + pid +
                            "-pass$i;pidfile=" + pid + "$i;stay\" \"$0\"; done; touch " + pid +
                            "-loop-done";
       RunOptions run = test.options("");
       run.whileRunning = [&](pid_t shell) {
         if (!waitForFile(pid + "1")) {
           ADD_FAILURE() << "the first pass never started";
           return;
         }
         kill(-shell, SIGINT);
       };
       return runProcess({"/bin/bash", "-c", script, test.launcher.string()}, run);
     },
     -1,
     SIGINT,
     kNoMessage,
     {},
     [](Endings& test) {
       EXPECT_TRUE(fs::exists(test.scratch / "pid-pass1"));
       EXPECT_FALSE(fs::exists(test.scratch / "pid-pass2")) << "the loop went on";
       EXPECT_FALSE(fs::exists(test.scratch / "pid-loop-done"));
     }},
    // ulimit -f with SIGXFSZ at its default: the write fails, the launcher
    // says so and removes what it wrote instead of dying mid-write.
    {"FileSizeLimitWithoutAnyTrap",
     [](Endings& test) {
       test.buildLauncher([](PayloadBuilder& p) { p.file("big", std::string(1 << 20, 'b')); });
       size_t blocks = (probeBytes().size() + 65536) / 512;
       std::string script = "ulimit -f " + std::to_string(blocks) + "; exec \"$0\"";
       return runProcess({"/bin/sh", "-c", script, test.launcher.string()}, test.options("exit=0"));
     },
     2, 0, "Error, couldn't unpack file to target path.: File too large\n"},
    // A full disk, and the failure's line goes to a pipe nobody reads: the
    // write fails instead of ending the launcher before its clean-up.
    {"FullDiskWithStderrOnAClosedPipe",
     [](Endings& test) {
       test.buildLauncher([](PayloadBuilder& p) {
         for (int i = 0; i < 40; ++i) p.file("lib/f" + std::to_string(i), std::string(4096, 'f'));
         p.file("lib/big", std::string(1 << 20, 'b'));
       });
       if (!test.mountTemp(0, "size=256k,mode=0700")) return RunResult{};
       return runWithStderrOnClosedPipe({test.launcher.string()}, test.options("exit=0"));
     },
     2, 0, kNoMessage},
    // The removal holds one directory open at a time: a deep tree goes under
    // a limit of 8 descriptors.
    {"DescriptorLimitOfEight",
     [](Endings& test) {
       test.buildLauncher([](PayloadBuilder& p) {
         for (int levels : {1, 2, 10, 50, 150, 300}) p.file(deepName(levels, "f"), "f");
         p.file(deepName(20, "g"), "g").file("e/f", "f").file("e/g/h", "h");
       });
       return runProcess({"/bin/sh", "-c", "ulimit -n 8; exec \"$0\"", test.launcher.string()},
                         test.options("exit=0"));
     },
     0, 0, kNoMessage},
    {"ThreeHundredLevels",
     [](Endings& test) {
       test.buildLauncher([](PayloadBuilder& p) { p.file(deepName(300, "bottom"), "b"); });
       return runProcess({test.launcher.string()}, test.options("exit=0"));
     },
     0, 0, kNoMessage},
    // Told to stop while it unpacks: the run ends quietly as that signal,
    // after removing what it wrote; the application never starts.
    {"TerminateWhileTenThousandFilesUnpack",
     [](Endings& test) {
       test.buildLauncher([](PayloadBuilder& p) {
         for (int i = 0; i < 10000; ++i) p.file("files/" + std::to_string(i), "contents");
       });
       RunOptions run = test.options("pidfile=" + test.pidFile.string());
       run.whileRunning = [&](pid_t launcher) {
         if (!waitFor([&] { return !runDirectoriesIn(test.temp).empty(); })) {
           ADD_FAILURE() << "no run directory appeared";
         }
         kill(launcher, SIGTERM);
       };
       return runProcess({test.launcher.string()}, run);
     },
     -1,
     SIGTERM,
     kNoMessage,
     {},
     [](Endings& test) { EXPECT_FALSE(fs::exists(test.pidFile)) << "the application ran"; }},
    terminateDuringLongFile("TerminateWhileALongFileUnpacks", -1),
    terminateDuringLongFile("TerminateWhileALongCompressedFileUnpacks", 0),
    terminateDuringLongFile("TerminateWhileALongFileInFramesUnpacks", 21),
    noexecTemp("NoexecTemp", ""),
    noexecTemp("NoexecTempNotYetCreated", "/not/yet"),
    {"TempIsARegularFile",
     [](Endings& test) {
       test.buildLauncher();
       writeFile(test.temp / "file", "kept\n");
       RunOptions run = test.options("exit=0");
       run.env["TMPDIR"] = (test.temp / "file").string();
       return runProcess({test.launcher.string()}, run);
     },
     2,
     0,
     "Error, failed to open '<tmp>/file/onefile_<name>/probe' for writing: Not a directory\n",
     {"file"},
     [](Endings& test) { EXPECT_EQ(readFile(test.temp / "file"), "kept\n"); }},
    {"ReadOnlyFileSystem",
     [](Endings& test) {
       test.buildLauncher();
       if (!test.mountTemp(MS_RDONLY, "size=1m")) return RunResult{};
       return runProcess({test.launcher.string()}, test.options("exit=0"));
     },
     2, 0,
     "Error, failed to open '<tmp>/onefile_<name>/probe' for writing: Read-only file system\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, Endings, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex::test
