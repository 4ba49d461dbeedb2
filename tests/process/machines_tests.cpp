// One files for each machine the packer makes them for, built by the real
// packer from a tree whose main is the probe built for that machine, and
// run: natively on x86-64, through qemu's user-mode emulator (registered
// with binfmt_misc) on aarch64. Each test is a row per machine, so the two
// launchers are held to the same behaviour.
//
// An aarch64 row skips, saying why in one line, when this build made no
// aarch64 image (no cross compilers; the sanitizer build makes none) or
// when the kernel can't run aarch64 programs here and the test can't make
// it (registering the emulator takes root).

#include <elf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

using namespace std::chrono_literals;

struct MachineCase {
  const char* label;
  const char* machine;  // as --machine names it
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.label; }

const MachineCase kMachines[] = {{"x86_64", "x86-64"}, {"aarch64", "aarch64"}};

constexpr const char* kBinfmtDirectory = "/proc/sys/fs/binfmt_misc";
constexpr const char* kBinfmtEntry = "/proc/sys/fs/binfmt_misc/qemu-aarch64";

bool emulatorRegistered() {
  std::string entry;
  try {
    entry = readFile(kBinfmtEntry);
  } catch (...) {
    return false;
  }
  return entry.starts_with("enabled\n");
}

// Why aarch64 programs can't run here, or nothing. Registers the emulator
// when it can: binfmt_misc mounted, then binfmt-support's entry enabled.
std::optional<std::string> whyNoAarch64() {
  if (std::string(MORVEX_AARCH64_PROBE_PATH).empty()) {
    return "this build made no aarch64 launcher image (no aarch64 cross compilers, or the "
           "sanitizer build)";
  }
  if (!emulatorRegistered()) {
    if (geteuid() != 0) {
      return "qemu-aarch64 is not registered with binfmt_misc, and registering it needs root "
             "(update-binfmts --enable qemu-aarch64)";
    }
    if (!fs::exists(std::string(kBinfmtDirectory) + "/register")) {
      mount("binfmt_misc", kBinfmtDirectory, "binfmt_misc", 0, nullptr);
    }
    runProcess({"/usr/sbin/update-binfmts", "--enable", "qemu-aarch64"});
    if (!emulatorRegistered()) {
      return "qemu-aarch64 could not be registered with binfmt_misc (install qemu-user-static "
             "and binfmt-support)";
    }
  }
  RunOptions run;
  run.env["MORVEX_PROBE"] = "exit=3";
  const RunResult probe = runProcess({MORVEX_AARCH64_PROBE_PATH}, run);
  if (probe.exitCode != 3) {
    return "the aarch64 probe does not run here under emulation: " + probe.err;
  }
  return std::nullopt;
}

const std::optional<std::string>& aarch64Unavailable() {
  static const std::optional<std::string> reason = whyNoAarch64();
  return reason;
}

fs::path probeFor(const std::string& machine) {
  return machine == "aarch64" ? fs::path(MORVEX_AARCH64_PROBE_PATH) : probePath();
}

// Where the last loaded segment of an ELF file (a one file's payload)
// starts and ends.
struct LastSegment {
  uint64_t start = 0;
  uint64_t end = 0;
};

LastSegment lastSegmentOf(const fs::path& file) {
  LastSegment last;
  for (const LoadSegment& segment : loadSegmentsOf(file)) {
    if (segment.offset < last.start) continue;
    last = {segment.offset, segment.offset + segment.size};
  }
  return last;
}

// Where the section `name` of an ELF file ends in the file, or 0 where it
// has none.
uint64_t sectionEndOf(const fs::path& file, const std::string& name) {
  const std::string bytes = readFile(file);
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return 0;
  memcpy(&header, bytes.data(), sizeof header);
  const auto sectionAt = [&](size_t index, Elf64_Shdr& section) {
    const size_t at = header.e_shoff + index * sizeof section;
    if (at + sizeof section > bytes.size()) return false;
    memcpy(&section, bytes.data() + at, sizeof section);
    return true;
  };
  Elf64_Shdr names;
  if (!sectionAt(header.e_shstrndx, names)) return 0;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    if (!sectionAt(i, section)) return 0;
    const size_t at = names.sh_offset + section.sh_name;
    if (at < bytes.size() && bytes.compare(at, name.size() + 1, name.c_str(), name.size() + 1) == 0) {
      return section.sh_offset + section.sh_size;
    }
  }
  return 0;
}

// What the probe's report= writes: its argv, the MORVEX_ variables, where
// it runs and each entry below its directory ("file 0644", "link TARGET").
struct Report {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string exe;
  std::string runDirectory;
  std::map<std::string, std::string> entries;
};

Report parseReport(const std::string& text) {
  Report report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("argv[")) {
      report.argv.push_back(line.substr(line.find("]=") + 2));
    } else if (line.starts_with("env ")) {
      const std::string assignment = line.substr(4);
      const size_t equals = assignment.find('=');
      report.env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    } else if (line.starts_with("exe=")) {
      report.exe = line.substr(4);
    } else if (line.starts_with("rundir=")) {
      report.runDirectory = line.substr(7);
    } else if (line.starts_with("entry ")) {
      // "entry NAME file MODE SIZE", "entry NAME dir MODE" or
      // "entry NAME link -> TARGET"; the tree's names hold no spaces.
      std::istringstream words(line.substr(6));
      std::string name;
      std::string kind;
      std::string value;
      words >> name >> kind >> value;
      if (kind == "link") words >> value;
      report.entries[name] = kind + " " + value;
    }
  }
  return report;
}

class Machines : public ProbeLauncherTest, public ::testing::WithParamInterface<MachineCase> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().machine) == "aarch64" && aarch64Unavailable()) {
      GTEST_SKIP() << *aarch64Unavailable();
    }
  }

  // The tree: the machine's probe as its main, a data file, a script and
  // two links; `more` adds to it.
  fs::path makeTree(const std::function<void(const fs::path&)>& more = {}) const {
    const fs::path app = scratch / "app";
    fs::create_directories(app / "bin");
    fs::copy_file(probeFor(GetParam().machine), app / "probe");
    fs::permissions(app / "probe", fs::perms(0755));
    writeFile(app / "data.txt", "plain data\n");
    writeFile(app / "bin/tool", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    fs::create_symlink("bin/tool", app / "current");
    fs::create_symlink("../nowhere/at-all", app / "dangling");
    if (more) more(app);
    return app;
  }

  // `build` of the tree into `launcher`, with `options`; the packer is
  // left to pick the machine from the main.
  void pack(const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {"build", makeTree().string(), "-o", launcher.string()};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult built = runPacker(args);
    ASSERT_EQ(built.exitCode, 0) << built.err;
    // The one file is for the main's machine.
    const RunResult listed = runPacker({"list", "--json", launcher.string()});
    ASSERT_NE(
        listed.out.find(std::string("\"requires\": {\"machine\": \"") + GetParam().machine + "\""),
        std::string::npos)
        << listed.out;
  }

  RunOptions withUmask(RunOptions run) const {
    run.umask = 022;
    return run;
  }
};

struct Ending {
  const char* action;
  int exitCode;
  int termSignal;
};

TEST_P(Machines, TheLauncherEndsAsTheApplicationDid) {
  ASSERT_NO_FATAL_FAILURE(pack());
  for (const Ending& ending :
       {Ending{"exit=0", 0, 0}, Ending{"exit=7", 7, 0}, Ending{"exit=255", 255, 0},
        Ending{"raise=TERM", -1, SIGTERM}, Ending{"raise=SEGV", -1, SIGSEGV}}) {
    SCOPED_TRACE(ending.action);
    const RunResult result = runProcess({launcher.string()}, options(ending.action));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, ending.exitCode) << result.err;
    EXPECT_EQ(result.termSignal, ending.termSignal);
    EXPECT_EQ(result.out, "");
    // The emulator says on stderr that its program died of a signal; the
    // launcher itself says nothing.
    if (ending.termSignal == 0) {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
    EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  }
}

TEST_P(Machines, TheApplicationGetsItsArgumentsArgv0AndEnvironment) {
  ASSERT_NO_FATAL_FAILURE(pack());
  const fs::path reportFile = scratch / "report";
  RunOptions run = options("report=" + reportFile.string() + ";getenv=GIVEN;getenv=REMOVED");
  run.argv0 = "some name";
  run.env["GIVEN"] = "a value with spaces";
  run.env["REMOVED"] = std::nullopt;
  const std::vector<std::string> arguments = {"first", "", "two words", "--flag=x"};
  std::vector<std::string> argv = {launcher.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  const RunResult result = runProcess(argv, run);

  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "GIVEN=a value with spaces\nREMOVED unset\n");
  EXPECT_EQ(result.err, "");
  const Report report = parseReport(readFile(reportFile));
  std::vector<std::string> expected = {fs::canonical(launcher).string()};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_EQ(report.argv, expected);
  EXPECT_EQ(report.env.at("MORVEX_ORIGINAL_ARGV0"), "some name");
  EXPECT_EQ(report.exe, report.runDirectory + "/probe");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

TEST_P(Machines, TheTreeArrivesWithItsModesAndLinks) {
  ASSERT_NO_FATAL_FAILURE(pack());
  const fs::path reportFile = scratch / "report";

  const RunResult result =
      runProcess({launcher.string()}, withUmask(options("report=" + reportFile.string())));

  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::map<std::string, std::string> expected = {
      {"probe", "file 0745"},       {"data.txt", "file 0644"},
      {"bin", "dir 0700"},          {"bin/tool", "file 0745"},
      {"current", "link bin/tool"}, {"dangling", "link ../nowhere/at-all"}};
  EXPECT_EQ(parseReport(readFile(reportFile)).entries, expected);
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

// TERM to the whole group (a terminal, a service manager) ends the
// application by it, and the launcher the same way; TERM to the launcher
// alone is passed on to the application once, which ends by it too. Either
// way the run directory goes.
TEST_P(Machines, TermEndsTheApplicationAndTheRunDirectoryGoes) {
  ASSERT_NO_FATAL_FAILURE(pack());
  for (const bool toTheGroup : {true, false}) {
    SCOPED_TRACE(toTheGroup ? "to the group" : "to the launcher");
    fs::remove(pidFile);
    bool childGone = false;
    const RunResult result = runWithChild(options(holdProbe()), [&](pid_t started, pid_t child) {
      ASSERT_EQ(kill(toTheGroup ? -started : started, SIGTERM), 0) << std::strerror(errno);
      childGone = waitFor([&] { return kill(child, 0) != 0; }, 30s);
    });
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(childGone);
    EXPECT_EQ(shellStatus(result), 128 + SIGTERM) << result.err;
    EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
    EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  }
}

TEST_P(Machines, ACachedRunDirectoryIsUnpackedOnceAndReused) {
  ASSERT_NO_FATAL_FAILURE(pack({"--run-dir", "{TEMP}/cached-{BUILD_ID}"}));
  std::vector<std::string> runDirectories;
  for (int run = 0; run < 2; ++run) {
    const fs::path reportFile = scratch / ("report" + std::to_string(run));
    const RunResult result =
        runProcess({launcher.string()},
                   options("report=" + reportFile.string() + ";exit=" + std::to_string(4 + run)));
    EXPECT_EQ(result.exitCode, 4 + run) << result.err;
    EXPECT_EQ(result.err, "");
    runDirectories.push_back(parseReport(readFile(reportFile)).runDirectory);
  }
  ASSERT_EQ(runDirectories.size(), 2u);
  EXPECT_EQ(runDirectories[0], runDirectories[1]);
  EXPECT_TRUE(fs::path(runDirectories[0]).string().starts_with((temp / "cached-").string()));
  EXPECT_EQ(readFile(fs::path(runDirectories[0]) / "data.txt"), "plain data\n");
  EXPECT_EQ(fs::read_symlink(fs::path(runDirectories[0]) / "current"), "bin/tool");
}

TEST_P(Machines, ExecRunsTheApplicationInPlaceAndItsWatcherCleansUp) {
  ASSERT_NO_FATAL_FAILURE(pack({"--exec"}));
  const RunResult result =
      runWithChild(options(holdProbe("usr1-exit=6;")), [&](pid_t started, pid_t child) {
        EXPECT_EQ(child, started) << "the application is not in the launcher's process";
        ASSERT_EQ(kill(child, SIGUSR1), 0) << std::strerror(errno);
      });
  EXPECT_EQ(result.exitCode, 6) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(waitFor([&] { return listTree(temp).empty(); }, 30s))
      << "the watcher left the run directory: " << ::testing::PrintToString(listTree(temp));
}

TEST_P(Machines, ACompressedPayloadInOneFrameAndInFramesUnpacks) {
  // Larger than two frames of 2 MiB, and not all alike.
  std::string big;
  for (uint32_t i = 0; big.size() < (5u << 20); ++i) big += std::to_string(i * 2654435761u) + "\n";
  for (const std::vector<std::string>& compress :
       {std::vector<std::string>{"--compress", "--compress-level", "3"},
        std::vector<std::string>{"--compress", "--compress-level", "3", "--compress-frames"}}) {
    SCOPED_TRACE(compress.back());
    fs::remove_all(scratch / "app");
    std::vector<std::string> args = {"build", makeTree([&](const fs::path& app) {
                                                writeFile(app / "bin/big.txt", big);
                                              }).string(),
                                     "-o", launcher.string()};
    args.insert(args.end(), compress.begin(), compress.end());
    const RunResult built = runPacker(args);
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const fs::path reportFile = scratch / "report";

    const RunResult result =
        runProcess({launcher.string()},
                   withUmask(options("report=" + reportFile.string() + ";print=done;exit=5")));

    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_EQ(result.out, "done\n");
    EXPECT_EQ(result.err, "");
    const Report report = parseReport(readFile(reportFile));
    EXPECT_EQ(report.entries.count("bin/big.txt"), 1u);
    EXPECT_EQ(report.entries.at("bin/big.txt"), "file 0644");
    EXPECT_EQ(report.entries.at("probe"), "file 0745");
    EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  }
}

TEST_P(Machines, ATruncatedFileRunsNothingAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(pack());
  const LastSegment payload = lastSegmentOf(launcher);
  ASSERT_GT(payload.end, payload.start + 1);
  const uint64_t end = payload.end;
  std::vector<uint64_t> cuts = {end - 1, (payload.start + end) / 2, payload.start};
  // In the image itself, from the end of the static image's first check
  // on: that check says so before the C library's start code reads what
  // was cut. (The sanitizer build's x86-64 image is dynamic, and its loader
  // reads the whole image first.)
  if (std::string(GetParam().machine) == "aarch64" || staticLauncherImage()) {
    const uint64_t early = sectionEndOf(launcher, ".morvex_early");
    ASSERT_GT(early, 0u) << "the static image has no first check";
    cuts.insert(cuts.end(), {early, (early + payload.start) / 2, payload.start - 1});
  }
  for (const uint64_t cut : cuts) {
    SCOPED_TRACE(cut);
    const fs::path copy = scratch / ("cut-" + std::to_string(cut));
    fs::copy_file(launcher, copy);
    ASSERT_EQ(truncate(copy.c_str(), static_cast<off_t>(cut)), 0);
    const fs::path ran = scratch / "ran";

    const RunResult result = runProcess({copy.string()}, options("touch=" + ran.string()));

    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_EQ(result.err, "Error, the program file is truncated (" + std::to_string(cut) + " of " +
                              std::to_string(end) + " bytes); download it again.\n");
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Both, Machines, ::testing::ValuesIn(kMachines),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::test
