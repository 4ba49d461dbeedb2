// Process-level tests of the launch sequence: how a real launcher names its
// run directory, unpacks its payload, starts the application, passes its exit
// code on and fails when something in between goes wrong.
//
// Every test runs a launcher built by morvex-pack around the probe, with
// TMPDIR pointing at a scratch directory of its own, so "nothing left" is an
// exact check of that directory. Tests that look at a live run directory
// wait for the probe's pid file and then let the probe go with SIGUSR1.
// Failures of the C library are injected with libmorvex-fault.so.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kExecutable = 1;

// ---- the probe's report ----

struct ReportEntry {
  // The kind decides which of the fields below were filled in: files and directories get mode and
  // size, links get target.
  std::string kind;  // "file", "dir" or "link"
  unsigned mode = 0;
  unsigned long long size = 0;
  std::string target;
};

struct Report {
  // This is false when the report file was missing or empty, which means the probe never got as
  // far as writing it.
  bool present = false;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string exe;
  std::string runDirectory;
  std::map<std::string, ReportEntry> entries;

  // Returning nullopt, not an empty string, tells an unset variable apart from one set to "".
  std::optional<std::string> variable(const std::string& name) const {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
};

Report parseReport(const std::string& text) {
  Report report;
  // readFile returns "" for a missing file, so presence is judged by the text alone.
  report.present = !text.empty();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("argv[", 0) == 0) {
      // Everything after the first "]=" is kept, so an argument may be empty or may itself contain
      // "]=" or "=".
      report.argv.push_back(line.substr(line.find("]=") + 2));
    } else if (line.rfind("env ", 0) == 0) {
      std::string assignment = line.substr(4);
      size_t equals = assignment.find('=');
      // The split is at the first '=' only, so a value may contain further '=' characters.
      report.env[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    } else if (line.rfind("exe=", 0) == 0) {
      report.exe = line.substr(4);
    } else if (line.rfind("rundir=", 0) == 0) {
      report.runDirectory = line.substr(7);
    } else if (line.rfind("entry ", 0) == 0) {
      // The names used here hold no spaces; a link target may.
      std::istringstream fields(line.substr(6));
      std::string name;
      ReportEntry entry;
      fields >> name >> entry.kind;
      if (entry.kind == "link") {
        std::string rest;
        std::getline(fields, rest);
        // The target is everything after "-> ", so "../no where/at all" keeps its spaces.
        entry.target = rest.substr(rest.find("-> ") + 3);
      } else {
        // The mode is read in octal and the size in decimal. For example, the fields "file 644 11"
        // give kind "file", mode 0644 (decimal 420) and size 11.
        fields >> std::oct >> entry.mode >> std::dec >> entry.size;
      }
      // A later line with the same name replaces the earlier one.
      report.entries[name] = entry;
    }
  }
  return report;
}

// This prints a mode in the form the tests write it: 0745 (decimal 485) gives "0745", and 0 gives
// "00".
std::string octal(unsigned mode) {
  std::ostringstream text;
  text << std::oct << mode;
  return "0" + text.str();
}

bool madeOf(const std::string& text, const std::string& alphabet) {
  // An empty text never counts as made of the alphabet, so a missing value fails every format
  // check.
  return !text.empty() && text.find_first_not_of(alphabet) == std::string::npos;
}

const std::string kDigits = "0123456789";
const std::string kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// TIME_US is exactly six decimal digits.
bool isTimeUs(const std::string& text) { return text.size() == 6 && madeOf(text, kDigits); }
// RANDOM is exactly eleven characters of the URL-safe base64 alphabet.
bool isRandomText(const std::string& text) { return text.size() == 11 && madeOf(text, kBase64Url); }

// "onefile_{PID}_{TIME_US}_{RANDOM}".
bool isRunDirectoryName(const std::string& name) {
  const std::string prefix = "onefile_";
  // That is 19 bytes, the fixed-width part after the pid.
  constexpr size_t kTail = 1 + 6 + 1 + 11;  // "_" TIME_US "_" RANDOM
  // Using <= requires at least one byte of pid between the prefix and the tail.
  if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + kTail) return false;
  // For "onefile_4321_123456_ABCDEFGHIJK" (31 bytes), pid is substr(8, 31 - 8 - 19 = 4), which is
  // "4321", and the tail is "_123456_ABCDEFGHIJK".
  std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - kTail);
  std::string tail = name.substr(name.size() - kTail);
  return madeOf(pid, kDigits) && tail[0] == '_' && isTimeUs(tail.substr(1, 6)) && tail[7] == '_' &&
         isRandomText(tail.substr(8));
}

// When `text` is `pattern` with a run directory below `temp` in the place of
// "<rd>": that run directory.
std::optional<std::string> runDirectoryIn(const std::string& text, const std::string& pattern,
                                          const fs::path& temp) {
  size_t at = pattern.find("<rd>");
  if (at == std::string::npos) return std::nullopt;
  // The prefix ends in temp plus "/", so only a run directory directly below temp can match.
  std::string prefix = pattern.substr(0, at) + temp.string() + "/";
  std::string suffix = pattern.substr(at + 4);
  // The length is checked first so that neither compare is asked to start past the end of `text`.
  if (text.size() < prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  std::string name = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  if (!isRunDirectoryName(name)) return std::nullopt;
  // The path is rebuilt from temp and the checked name, not taken from the message.
  return temp.string() + "/" + name;
}

// The run directory that the run values a child got name below `temp`.
std::string runDirectoryNamedBy(const Report& child, const fs::path& temp) {
  // A missing variable puts "?" into the path, which can never equal a real run directory, and it
  // shows plainly in the failure output.
  return temp.string() + "/onefile_" + child.variable("MORVEX_ONEFILE_PARENT").value_or("?") + "_" +
         child.variable("MORVEX_ONEFILE_TIME_US").value_or("?") + "_" +
         child.variable("MORVEX_ONEFILE_RANDOM").value_or("?");
}

// A name of exactly `length` bytes whose components stay well below the
// 255-byte limit of a single component.
std::string slashedName(size_t length) {
  std::string name;
  char letter = 'a';
  // Components are 199 bytes plus '/', with a last piece of up to 200. For length 450: 199 a's and
  // '/', 199 b's and '/', then 50 c's, which is 450 bytes. The letter changes with each component
  // and wraps from z to a.
  while (name.size() < length) {
    size_t left = length - name.size();
    if (left <= 200) {
      name.append(left, letter);
    } else {
      name.append(199, letter);
      name += '/';
    }
    letter = letter == 'z' ? 'a' : static_cast<char>(letter + 1);
  }
  return name;
}

// The number of digits the next process id will have, as far as it can be
// told: a trivial child takes the next one.
size_t nextPidDigits() {
  // The child exits at once. Its pid is taken as a guess at the pid the next process will get.
  // Callers still check the real pid, because pids can jump or wrap to a different width.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return std::to_string(child).size();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

// ---- the fixture ----

class SpineTest : public ::testing::Test {
 protected:
  // The launcher's TMPDIR: nothing else is ever put there.
  ScratchDir temp;
  // Launchers, reports and fault logs.
  ScratchDir work;

  fs::path reportPath() const { return work / "report"; }
  // Both files lie in work, so they never show up in the empty-TMPDIR check.
  fs::path faultLogPath() const { return work / "fault.log"; }

  fs::path launcher(const std::string& payload, const std::string& name = "app") {
    fs::path output = work / name;
    makeLauncher(payload, output);
    return output;
  }

  // A run with TMPDIR set and no run values or probe actions inherited from
  // whoever runs the tests; the probe reports to reportPath().
  RunOptions options() const {
    RunOptions result = isolatedRunOptions(temp.path(), work.path());
    // A bare report action: the probe writes its report and exits normally.
    result.env["MORVEX_PROBE"] = "report=" + reportPath().string();
    return result;
  }

  void injectFaults(RunOptions& run, const std::string& rules) const {
    // Each failure the fault library injects adds one line to the log at faultLogPath(). Tests
    // count those lines as the number of failed calls.
    test::injectFaults(run, rules, faultLogPath());
  }

  std::vector<std::string> faultLog() const { return lines(readFile(faultLogPath())); }

  Report report() const { return parseReport(readFile(reportPath())); }

  void expectNothingLeftIn(const fs::path& directory) const {
    // Comparing with an empty list prints every leftover path when the check fails.
    EXPECT_EQ(listTree(directory), std::vector<std::string>{}) << "in " << directory;
  }

  // Runs `program` with the probe holding still once it has reported and
  // written its pid: `inspect` sees the report while the run directory is
  // still there, then the probe exits with 0.
  RunResult runHeld(const fs::path& program, RunOptions run,
                    const std::function<void(const Report&)>& inspect) {
    // The pid file goes in work, not temp, so temp stays clean for the leftovers check.
    fs::path pidPath = work / "probe.pid";
    // stay holds the probe after it reports, and usr1-exit=0 makes SIGUSR1 end it with status 0.
    // This replaces the value options() set.
    run.env["MORVEX_PROBE"] =
        "usr1-exit=0;report=" + reportPath().string() + ";pidfile=" + pidPath.string() + ";stay";
    return runWithChild({program.string()}, run, pidPath, [&](pid_t, pid_t child) {
      // inspect runs before SIGUSR1 is sent, so the run directory still exists while it is looked
      // at. An ASSERT that fails inside inspect only returns from the lambda, so the probe is
      // still released.
      inspect(report());
      kill(child, SIGUSR1);
    });
  }
};

// ---- naming the run directory ----

struct TempCase {
  const char* label;
  // Appended to the scratch directory for TMPDIR; nullopt: TMPDIR unset.
  std::optional<std::string> suffix;
};

class RunDirectoryNaming : public SpineTest, public ::testing::WithParamInterface<TempCase> {};

TEST_P(RunDirectoryNaming, FreshRunValuesNameTheDirectoryAndReachTheChild) {
  const TempCase& param = GetParam();
  fs::path program = launcher(PayloadBuilder().file("probe", probeBytes(), kExecutable).finish());
  RunOptions run = options();
  // With TMPDIR unset, the launcher is expected to use /tmp. Each suffix ("/", "///") must
  // collapse to a single slash before "onefile_".
  std::string expectedTemp = param.suffix ? temp.path().string() : "/tmp";
  if (param.suffix) {
    run.env["TMPDIR"] = temp.path().string() + *param.suffix;
  } else {
    // A nullopt value removes the variable from the child's environment.
    run.env["TMPDIR"] = std::nullopt;
  }
  // Values a previous run could have left: none of them may name this run.
  run.env["MORVEX_ONEFILE_START"] = "17_17";
  // This value has seven digits and "inherited" has nine characters, so either would fail isTimeUs
  // or isRandomText below if it leaked through.
  run.env["MORVEX_ONEFILE_TIME_US"] = "1234567";
  run.env["MORVEX_ONEFILE_RANDOM"] = "inherited";
  run.env["MORVEX_ONEFILE_PARENT"] = "1";
  pid_t launcherPid = 0;
  // The launcher's pid is captured because MORVEX_ONEFILE_PARENT and the directory name must both
  // carry it.
  run.whileRunning = [&](pid_t pid) { launcherPid = pid; };

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(result.exitCode, 0) << result.err;
  Report child = report();
  ASSERT_TRUE(child.present);
  EXPECT_EQ(child.variable("MORVEX_ONEFILE_START"), std::nullopt);
  EXPECT_EQ(child.variable("MORVEX_ONEFILE_PARENT"), std::to_string(launcherPid));
  std::string timeUs = child.variable("MORVEX_ONEFILE_TIME_US").value_or("");
  std::string random = child.variable("MORVEX_ONEFILE_RANDOM").value_or("");
  EXPECT_TRUE(isTimeUs(timeUs)) << timeUs;
  EXPECT_TRUE(isRandomText(random)) << random;
  std::string expected =
      expectedTemp + "/onefile_" + std::to_string(launcherPid) + "_" + timeUs + "_" + random;
  EXPECT_EQ(child.runDirectory, expected);
  // In the unset case the run directory lies under /tmp, outside temp, so this is the only check
  // that it was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(expected)));
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(Spine, RunDirectoryNaming,
                         ::testing::Values(TempCase{"AsGiven", std::string("")},
                                           TempCase{"OneTrailingSlash", std::string("/")},
                                           TempCase{"TrailingSlashes", std::string("///")},
                                           TempCase{"UnsetMeansSlashTmp", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- unpacking and modes ----

struct UmaskCase {
  unsigned umask;
  unsigned executableMode;  // an entry with the executable flag
};

class UnpackModes : public SpineTest, public ::testing::WithParamInterface<UmaskCase> {};

TEST_P(UnpackModes, EveryEntryArrivesWithItsContentsModeAndTarget) {
  const UmaskCase& param = GetParam();
  const std::string data = "plain data\n";
  const std::string tool = "#!/bin/sh\nexit 0\n";
  const std::string notes = std::string(70000, 'n');  // more than one copy buffer
  fs::path program = launcher(PayloadBuilder()
                                  .file("probe", probeBytes(), kExecutable)
                                  .file("data.txt", data)
                                  .file("bin/tool", tool, kExecutable)
                                  .file("bin/deeper/notes", notes)
                                  .link("current", "bin/tool")
                                  .link("dangling", "../no where/at all")
                                  .finish());
  RunOptions run = options();
  run.umask = static_cast<int>(param.umask);
  // For umask 022, plainMode is 0666 & ~022 = 0644. directoryMode is 0700 for every row, since
  // none of these umasks masks owner bits.
  const unsigned plainMode = 0666 & ~param.umask;
  const unsigned directoryMode = 0700 & ~param.umask;

  RunResult result = runHeld(program, run, [&](const Report& live) {
    fs::path directory = live.runDirectory;
    // The contents are compared here, so the mode table below can leave sizes out.
    EXPECT_EQ(readFile(directory / "probe"), probeBytes());
    EXPECT_EQ(readFile(directory / "data.txt"), data);
    EXPECT_EQ(readFile(directory / "bin/tool"), tool);
    EXPECT_EQ(readFile(directory / "bin/deeper/notes"), notes);
    std::map<std::string, std::string> expected = {
        {"probe", "file " + octal(param.executableMode)},
        {"data.txt", "file " + octal(plainMode)},
        {"bin", "dir " + octal(directoryMode)},
        {"bin/tool", "file " + octal(param.executableMode)},
        {"bin/deeper", "dir " + octal(directoryMode)},
        {"bin/deeper/notes", "file " + octal(plainMode)},
        {"current", "link bin/tool"},
        {"dangling", "link ../no where/at all"},
    };
    std::map<std::string, std::string> seen;
    for (const auto& [name, entry] : live.entries) {
      // A link is described by its target and anything else by its octal mode. For example, bin
      // becomes "dir 0700" under umask 022.
      seen[name] = entry.kind + " " + (entry.kind == "link" ? entry.target : octal(entry.mode));
    }
    EXPECT_EQ(seen, expected);
  });

  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Output and error streams are checked empty to confirm a clean run prints nothing.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(Spine, UnpackModes,
                         ::testing::Values(UmaskCase{022, 0745}, UmaskCase{077, 0700},
                                           UmaskCase{002, 0765}, UmaskCase{027, 0741},
                                           UmaskCase{062, 0704}, UmaskCase{006, 0761}),
                         [](const auto& info) {
                           std::string digits = octal(info.param.umask);
                           // The name is padded to four digits: 022 gives octal "022", which
                           // becomes "Umask0022".
                           return "Umask" + std::string(4 - digits.size(), '0') + digits;
                         });

// ---- how the application is started ----

struct StartCase {
  const char* label;
  // Where the launcher is started from; "{W}" is the work directory, in
  // which real/app is the launcher and links/ holds links to it.
  std::string invoke;
  std::string workingDirectory;
  std::optional<std::string> argv0;
};

class StartPaths : public SpineTest, public ::testing::WithParamInterface<StartCase> {
 protected:
  std::string expand(std::string text) const {
    // Only the first "{W}" is replaced, and each parameter holds at most one.
    size_t at = text.find("{W}");
    if (at != std::string::npos) text.replace(at, 3, work.path().string());
    return text;
  }
};

TEST_P(StartPaths, ChildSeesTheRealFileAndTheNameItWasStartedBy) {
  const StartCase& param = GetParam();
  fs::create_directories(work / "real");
  fs::create_directories(work / "links");
  makeLauncher(PayloadBuilder().file("probe", probeBytes(), kExecutable).finish(),
               work / "real/app");
  fs::create_symlink(work / "real/app", work / "links/absolute");
  // The relative link resolves against links/, which is why the RelativeLinkFromItsDirectory case
  // runs from that directory.
  fs::create_symlink("../real/app", work / "links/relative");
  // The canonical path resolves both links and any relative start, so it is the argv[0] expected
  // in every case.
  fs::path realFile = fs::canonical(work / "real/app");

  RunOptions run = options();
  // An empty workingDirectory leaves run.workingDirectory at its default.
  if (!param.workingDirectory.empty()) run.workingDirectory = expand(param.workingDirectory);
  run.argv0 = param.argv0;
  // Empty strings and an argument with a space check that argument boundaries and empty arguments
  // pass through unchanged.
  const std::vector<std::string> arguments = {"first", "", "two words", "--flag=x", ""};
  std::vector<std::string> argv = {expand(param.invoke)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  RunResult result = runProcess(argv, run);

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  Report child = report();
  ASSERT_TRUE(child.present);
  std::vector<std::string> expectedArgv = {realFile.string()};
  expectedArgv.insert(expectedArgv.end(), arguments.begin(), arguments.end());
  // The child's argv[0] is always the launcher's real file, whatever name was used. The name used
  // reaches the child only through MORVEX_ORIGINAL_ARGV0.
  EXPECT_EQ(child.argv, expectedArgv);
  EXPECT_EQ(child.variable("MORVEX_ORIGINAL_ARGV0"), param.argv0.value_or(expand(param.invoke)));
  // This is the real file's directory, such as {W}/real even when the launcher was started through
  // links/.
  EXPECT_EQ(child.variable("MORVEX_ONEFILE_DIRECTORY"), realFile.parent_path().string());
  EXPECT_EQ(child.exe, child.runDirectory + "/probe");
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(
    Spine, StartPaths,
    ::testing::Values(StartCase{"AbsolutePath", "{W}/real/app", "", std::nullopt},
                      StartCase{"RelativePath", "./app", "{W}/real", std::nullopt},
                      StartCase{"AbsoluteLink", "{W}/links/absolute", "", std::nullopt},
                      StartCase{"RelativeLinkFromItsDirectory", "./relative", "{W}/links",
                                std::nullopt},
                      StartCase{"ChosenArgv0", "{W}/real/app", "", std::string("some name")},
                      StartCase{"EmptyArgv0", "{W}/links/relative", "", std::string("")}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- exit codes ----

struct ExitCase {
  const char* label;
  const char* probeAction;
  int exitCode;    // when the child exits
  int termSignal;  // when a signal ends it: the launcher ends by the same
};

class ExitCodes : public SpineTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, LauncherEndsAsTheChildDid) {
  const ExitCase& param = GetParam();
  fs::path program = launcher(PayloadBuilder()
                                  .file("probe", probeBytes(), kExecutable)
                                  .file("data/table.txt", "rows\n")
                                  .file("data/deep/more.bin", std::string(70000, 'x'))
                                  .finish());
  RunOptions run = options();
  // This replaces the report action, so no report is written; only how the probe ends matters
  // here.
  run.env["MORVEX_PROBE"] = param.probeAction;

  RunResult result = runProcess({program.string()}, run);

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, param.termSignal);
  // When a signal ended the launcher, runProcess is expected to give exitCode -1.
  EXPECT_EQ(result.exitCode, param.termSignal != 0 ? -1 : param.exitCode);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // Even when the child dies by a signal, the launcher is expected to remove the run directory.
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(Spine, ExitCodes,
                         ::testing::Values(ExitCase{"Zero", "exit=0", 0, 0},
                                           ExitCase{"Three", "exit=3", 3, 0},
                                           ExitCase{"Seven", "exit=7", 7, 0},
                                           ExitCase{"Highest", "exit=255", 255, 0},
                                           ExitCase{"AfterASleep", "sleep=300;exit=9", 9, 0},
                                           ExitCase{"Killed", "raise=KILL", 0, SIGKILL},
                                           ExitCase{"Segfault", "raise=SEGV", 0, SIGSEGV},
                                           ExitCase{"Aborted", "raise=ABRT", 0, SIGABRT},
                                           ExitCase{"Terminated", "raise=TERM", 0, SIGTERM}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- exec: retries and failures ----

struct ExecCase {
  const char* label;
  const char* rules;
  size_t attempts;  // failed exec calls
  int exitCode;
  const char* err;
  std::chrono::milliseconds atLeast;  // the retry delays this run must have slept
};

class ExecAttempts : public SpineTest, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(ExecAttempts, BusyExecutablesAreRetriedOtherFailuresAreNot) {
  const ExecCase& param = GetParam();
  fs::path program = launcher(PayloadBuilder().file("probe", probeBytes(), kExecutable).finish());
  RunOptions run = options();
  // In the rules, the third field is the zero-based index of the first call to fail and the fourth
  // is how many calls fail. Without them, every call fails. "execv:ETXTBSY:0:3,execv:EACCES:3:1"
  // fails calls 0 to 2 as busy and call 3 as denied, which makes four attempts.
  injectFaults(run, param.rules);

  auto started = Clock::now();
  RunResult result = runProcess({program.string()}, run);
  auto elapsed = Clock::now() - started;

  EXPECT_EQ(result.exitCode, param.exitCode);
  EXPECT_EQ(result.err, param.err);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(faultLog().size(), param.attempts);
  // atLeast is 100 ms for each busy attempt in these rows, such as 900 ms for nine, while EACCES
  // and ENOEXEC rows expect no delay. This lower bound shows the retries really slept.
  EXPECT_GE(elapsed, param.atLeast);
  // A report exists only when exec finally succeeded.
  EXPECT_EQ(report().present, param.exitCode == 0);
  expectNothingLeftIn(temp.path());
}

constexpr const char* kBusy = "Error, couldn't launch child (exec): Text file busy\n";

INSTANTIATE_TEST_SUITE_P(
    Spine, ExecAttempts,
    ::testing::Values(ExecCase{"BusyTwiceThenRuns", "execv:ETXTBSY:0:2", 2, 0, "", 200ms},
                      ExecCase{"BusyNineTimesThenRuns", "execv:ETXTBSY:0:9", 9, 0, "", 900ms},
                      ExecCase{"BusyTenTimesGivesUp", "execv:ETXTBSY:0:10", 10, 2, kBusy, 1000ms},
                      ExecCase{"AlwaysBusyStopsAfterTen", "execv:ETXTBSY", 10, 2, kBusy, 1000ms},
                      ExecCase{"PermissionDeniedOnce", "execv:EACCES", 1, 2,
                               "Error, couldn't launch child (exec): Permission denied\n", 0ms},
                      ExecCase{"FormatErrorOnce", "execv:ENOEXEC", 1, 2,
                               "Error, couldn't launch child (exec): Exec format error\n", 0ms},
                      ExecCase{"BusyThenDeniedStops", "execv:ETXTBSY:0:3,execv:EACCES:3:1", 4, 2,
                               "Error, couldn't launch child (exec): Permission denied\n", 300ms}),
    [](const auto& info) { return std::string(info.param.label); });

struct UnrunnableCase {
  const char* label;
  // The payload is built by a function, so it is made only when the test runs rather than when the
  // parameter list is set up.
  std::function<std::string()> payload;
  const char* err;
};

class UnrunnableMain : public SpineTest, public ::testing::WithParamInterface<UnrunnableCase> {};

TEST_P(UnrunnableMain, ExecFailsOnceAndNothingIsLeft) {
  const UnrunnableCase& param = GetParam();
  fs::path program = launcher(param.payload());

  RunResult result = runProcess({program.string()}, options());

  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, param.err);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(report().present);
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(
    Spine, UnrunnableMain,
    ::testing::Values(
        UnrunnableCase{"EmptyPayload", [] { return PayloadBuilder().finish(); },
                       "Error, couldn't launch child (exec): No such file or directory\n"},
        UnrunnableCase{"MainWithoutExecutableFlag",
                       [] { return PayloadBuilder().file("probe", probeBytes()).finish(); },
                       "Error, couldn't launch child (exec): Permission denied\n"},
        UnrunnableCase{"MainIsADanglingLink",
                       [] { return PayloadBuilder().link("probe", "missing").finish(); },
                       "Error, couldn't launch child (exec): No such file or directory\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- fork ----

struct ForkCase {
  const char* label;
  const char* rules;
  const char* err;
};

class ForkFailure : public SpineTest, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(ForkFailure, RunDirectoryGoesAndTheErrorIsReported) {
  const ForkCase& param = GetParam();
  fs::path program = launcher(
      PayloadBuilder().file("probe", probeBytes(), kExecutable).file("sub/data", "data").finish());
  RunOptions run = options();
  injectFaults(run, param.rules);

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, param.err);
  EXPECT_EQ(result.out, "");
  // The rules have no count, so every fork would fail. A single log line therefore shows that the
  // launcher tried fork only once.
  EXPECT_EQ(faultLog().size(), 1u);
  EXPECT_FALSE(report().present);
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(
    Spine, ForkFailure,
    ::testing::Values(
        ForkCase{"TryAgain", "fork:EAGAIN",
                 "Error, couldn't launch child (fork): Resource temporarily unavailable\n"},
        ForkCase{"OutOfMemory", "fork:ENOMEM",
                 "Error, couldn't launch child (fork): Cannot allocate memory\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- making entries executable ----

struct ModeFaultCase {
  const char* label;
  const char* rules;  // the first fstat/fchmod belongs to "probe", the second to "tool"
  int exitCode;
  std::string err;
  unsigned toolMode;  // when the run gets as far as the probe
};

class ExecutableModeFault : public SpineTest,
                            public ::testing::WithParamInterface<ModeFaultCase> {};

TEST_P(ExecutableModeFault, ReportedAndTheFileKeepsItsMode) {
  const ModeFaultCase& param = GetParam();
  fs::path program = launcher(PayloadBuilder()
                                  .file("probe", probeBytes(), kExecutable)
                                  .file("tool", "#!/bin/sh\n", kExecutable)
                                  .finish());
  RunOptions run = options();
  // With umask 022, the file modes checked below are fixed: probe 0745 and a tool without
  // executable bits 0644.
  run.umask = 022;
  injectFaults(run, param.rules);

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(result.exitCode, param.exitCode);
  EXPECT_EQ(result.err, param.err);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(faultLog().size(), 1u);
  Report child = report();
  EXPECT_EQ(child.present, param.exitCode == 0);
  if (child.present) {
    // A failing mode call on "tool" leaves the probe executable. The tool keeps 0644 (0666 &
    // ~022), and the run goes on with exit code 0 after printing the error.
    EXPECT_EQ(octal(child.entries["probe"].mode), octal(0745));
    EXPECT_EQ(octal(child.entries["tool"].mode), octal(param.toolMode));
  }
  expectNothingLeftIn(temp.path());
}

constexpr const char* kDenied = "Error, couldn't launch child (exec): Permission denied\n";

INSTANTIATE_TEST_SUITE_P(
    Spine, ExecutableModeFault,
    ::testing::Values(ModeFaultCase{"FstatOfALaterEntry", "fstat:EIO:after=write:1:1", 0,
                                    "fstat: Input/output error\n", 0644},
                      ModeFaultCase{"FchmodOfALaterEntry", "fchmod:EPERM:1:1", 0,
                                    "fchmod: Operation not permitted\n", 0644},
                      ModeFaultCase{"FstatOfTheMain", "fstat:EIO:after=write:0:1", 2,
                                    std::string("fstat: Input/output error\n") + kDenied, 0},
                      ModeFaultCase{"FchmodOfTheMain", "fchmod:EROFS:0:1", 2,
                                    std::string("fchmod: Read-only file system\n") + kDenied, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the payload header ----

struct HeaderCase {
  const char* label;
  std::string payload;
};

class BadHeader : public SpineTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(BadHeader, RefusedOnStdoutBeforeAnythingIsCreated) {
  fs::path program = launcher(GetParam().payload);

  RunResult result = runProcess({program.string()}, options());

  EXPECT_EQ(result.exitCode, 2);
  // Header errors go to stdout, unlike every other error in this file.
  EXPECT_EQ(result.out, "Error, couldn't find attached data header.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(report().present);
  expectNothingLeftIn(temp.path());
}

std::string afterMagic() {
  std::string good = PayloadBuilder().file("probe", "#!/bin/sh\n", kExecutable).finish();
  // This keeps a valid payload minus its first three bytes, so each case puts three different
  // bytes in front (four for Shifted, which moves everything after it by one). TwoBytes and
  // NoBytes are too short to hold those three bytes at all.
  return good.substr(3);
}

INSTANTIATE_TEST_SUITE_P(Spine, BadHeader,
                         ::testing::Values(HeaderCase{"WrongLastLetter", "KAY" + afterMagic()},
                                           HeaderCase{"LowerCase", "kax" + afterMagic()},
                                           HeaderCase{"Shifted",
                                                      std::string("\0KAX", 4) + afterMagic()},
                                           HeaderCase{"TwoBytes", "KA"}, HeaderCase{"NoBytes", ""}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- length limits ----

struct PathLengthCase {
  const char* label;
  size_t composedLength;  // run directory + "/" + entry name
  bool fits;
};

class ComposedPathLength : public SpineTest,
                           public ::testing::WithParamInterface<PathLengthCase> {};

TEST_P(ComposedPathLength, LimitIs4095Bytes) {
  const PathLengthCase& param = GetParam();
  // TMPDIR deep enough that a name below 1024 bytes reaches the limit.
  std::string longTemp = temp.path().string();
  while (longTemp.size() < 3050) longTemp += "/" + std::string(200, 't');
  fs::create_directories(longTemp);
  // That string is 28 bytes: "/" (1), "onefile_" (8), "_" (1), six digits, "_" (1) and eleven
  // random characters. The pid's digits are added separately.
  constexpr size_t kFixedNamePart = std::char_traits<char>::length("/onefile__012345_ABCDEFGHIJK");

  // The run directory's length depends on the digits of the launcher's pid,
  // which is only known once it runs; a run whose pid has other digits than
  // predicted is simply repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    size_t digits = nextPidDigits();
    size_t runDirectoryLength = longTemp.size() + kFixedNamePart + digits;
    // For example, a 3070-byte longTemp and a five-digit pid give runDirectoryLength 3070 + 28 + 5
    // = 3103. The name for 4095 is then 4095 - 3103 - 1 = 991 bytes.
    std::string name = slashedName(param.composedLength - runDirectoryLength - 1);
    // Keeping the name within 1023 bytes makes sure the path limit is what's tested, not the
    // entry-name limit.
    ASSERT_LE(name.size(), 1023u);
    fs::path program = launcher(
        PayloadBuilder().file("probe", probeBytes(), kExecutable).file(name, "contents").finish());
    RunOptions run = options();
    run.env["TMPDIR"] = longTemp;
    pid_t launcherPid = 0;
    run.whileRunning = [&](pid_t pid) { launcherPid = pid; };
    // A report left by an earlier attempt is removed, so report() reflects only this run.
    fs::remove(reportPath());

    RunResult result = runProcess({program.string()}, run);

    // Another pid width would shift the composed length by a byte or more, so the run doesn't
    // count and is repeated.
    if (std::to_string(launcherPid).size() != digits) continue;
    if (param.fits) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.err, "");
      Report child = report();
      ASSERT_TRUE(child.present);
      EXPECT_EQ(child.runDirectory.size() + 1 + name.size(), param.composedLength);
      EXPECT_EQ(child.entries[name].kind, "file");
      // "contents" is 8 bytes.
      EXPECT_EQ(child.entries[name].size, 8u);
    } else {
      EXPECT_EQ(result.exitCode, 2);
      EXPECT_EQ(result.err, "Error, path for entry '" + name + "' is longer than 4095 bytes.\n");
      EXPECT_FALSE(report().present);
    }
    EXPECT_EQ(result.out, "");
    // longTemp's t-directories lie in temp itself, so only the launcher's TMPDIR can be checked
    // empty.
    expectNothingLeftIn(longTemp);
    return;
  }
  FAIL() << "the launcher's pid never had the predicted number of digits";
}

INSTANTIATE_TEST_SUITE_P(Spine, ComposedPathLength,
                         ::testing::Values(PathLengthCase{"Exactly4095", 4095, true},
                                           PathLengthCase{"Exactly4096", 4096, false}),
                         [](const auto& info) { return std::string(info.param.label); });

struct NameLengthCase {
  const char* label;
  size_t length;
  bool first;  // the long name is the main entry; otherwise it follows the probe
  bool fits;
};

class EntryNameLength : public SpineTest, public ::testing::WithParamInterface<NameLengthCase> {};

TEST_P(EntryNameLength, NamesUpTo1023BytesAreAccepted) {
  const NameLengthCase& param = GetParam();
  std::string name = slashedName(param.length);
  PayloadBuilder payload;
  if (param.first) {
    // As the first entry with the probe's bytes and the executable flag, the long name becomes the
    // program that is executed.
    payload.file(name, probeBytes(), kExecutable);
  } else {
    payload.file("probe", probeBytes(), kExecutable).file(name, "contents");
  }
  fs::path program = launcher(payload.finish());

  RunResult result = runProcess({program.string()}, options());

  if (param.fits) {
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    Report child = report();
    ASSERT_TRUE(child.present);
    // The run directory is rebuilt from the three run values, so these checks also tie the
    // reported paths to the name scheme.
    std::string runDirectory = runDirectoryNamedBy(child, temp.path());
    if (param.first) {
      EXPECT_EQ(child.exe, runDirectory + "/" + name);
    } else {
      EXPECT_EQ(child.runDirectory, runDirectory);
      EXPECT_EQ(child.entries[name].kind, "file");
    }
  } else {
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, "Error, malformed payload: entry name longer than 1023 bytes.\n");
    EXPECT_FALSE(report().present);
  }
  EXPECT_EQ(result.out, "");
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(Spine, EntryNameLength,
                         ::testing::Values(NameLengthCase{"MainOf1023", 1023, true, true},
                                           NameLengthCase{"LaterOf1023", 1023, false, true},
                                           NameLengthCase{"MainOf1024", 1024, true, false},
                                           NameLengthCase{"LaterOf1024", 1024, false, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- entries that collide ----

class EntryBelowAFile : public SpineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EntryBelowAFile, FailsAndRemovesTheRunDirectory) {
  bool asLink = GetParam();
  PayloadBuilder payload;
  payload.file("probe", probeBytes(), kExecutable).file("x", "a file, not a directory");
  if (asLink) {
    // "x" is a regular file, so nothing, whether file or link, can be created at x/y.
    payload.link("x/y", "../probe");
  } else {
    payload.file("x/y", "below");
  }
  fs::path program = launcher(payload.finish());

  RunResult result = runProcess({program.string()}, options());

  EXPECT_EQ(result.exitCode, 2);
  // The run directory's name is random, so the message is matched against the pattern rather than
  // compared exactly.
  EXPECT_TRUE(runDirectoryIn(
      result.err, "Error, failed to open '<rd>/x/y' for writing: Not a directory\n", temp.path()))
      << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(report().present);
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(Spine, EntryBelowAFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Link" : "File"; });

struct ReplaceCase {
  const char* label;
  bool earlierIsLink;
  bool laterIsLink;
};

class SameNameTwice : public SpineTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(SameNameTwice, TheLaterEntryWins) {
  const ReplaceCase& param = GetParam();
  PayloadBuilder payload;
  payload.file("probe", probeBytes(), kExecutable);
  auto add = [&](bool isLink, const std::string& text) {
    if (isLink) {
      payload.link("same", text);
    } else {
      payload.file("same", text);
    }
  };
  // The earlier text is longer than "later", so a file reused without truncation would show the
  // earlier entry's trailing bytes.
  add(param.earlierIsLink, "the earlier entry, longer than the later one");
  add(param.laterIsLink, "later");
  fs::path program = launcher(payload.finish());

  RunResult result = runHeld(program, options(), [&](const Report& live) {
    fs::path same = fs::path(live.runDirectory) / "same";
    if (param.laterIsLink) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(same)));
      EXPECT_EQ(fs::read_symlink(same), "later");
    } else {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(same)));
      EXPECT_EQ(readFile(same), "later");
    }
  });

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(Spine, SameNameTwice,
                         ::testing::Values(ReplaceCase{"FileThenFile", false, false},
                                           ReplaceCase{"FileThenLink", false, true},
                                           ReplaceCase{"LinkThenLink", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the run directory is this run's alone ----

struct TakenCase {
  const char* label;
  const char* rules;  // the first mkdir is the run directory's
  const char* logLine;
  // What the occupant leaves in TMPDIR, with "<name>" for the run directory.
  std::vector<std::string> left;
};

class RunDirectoryTaken : public SpineTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(RunDirectoryTaken, RefusedAndTheOccupantIsUntouched) {
  const TakenCase& param = GetParam();
  fs::path program = launcher(PayloadBuilder()
                                  .file("probe", probeBytes(), kExecutable)
                                  .file("occupant", "written by the launcher")
                                  .finish());
  RunOptions run = options();
  injectFaults(run, param.rules);

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.out, "");
  std::optional<std::string> named =
      runDirectoryIn(result.err, "Error, run directory '<rd>' already exists.\n", temp.path());
  ASSERT_TRUE(named) << result.err;
  fs::path runDirectory = *named;
  // Exactly one log line shows that the run directory's own mkdir was the only call intercepted.
  EXPECT_EQ(faultLog(), std::vector<std::string>{param.logLine});
  std::vector<std::string> expected;
  for (std::string entry : param.left) {
    size_t at = entry.find("<name>");
    // "<name>" becomes the refused run directory's name, which is known only from the error
    // message.
    if (at != std::string::npos) entry.replace(at, 6, runDirectory.filename().string());
    expected.push_back(entry);
  }
  std::sort(expected.begin(), expected.end());
  // recursive_directory_iterator does not follow the occupant link, so the target's contents
  // appear only under onefile-occupant-target.
  EXPECT_EQ(listTree(temp.path()), expected);
  // Every occupant holds "kept\n" in a file; the launcher's entry of the
  // same name would have said otherwise.
  for (const std::string& entry : expected) {
    fs::path path = temp / entry;
    // symlink_status keeps the occupant link from being read as the file it points to.
    if (fs::is_regular_file(fs::symlink_status(path))) {
      EXPECT_EQ(readFile(path), "kept\n") << entry;
    }
  }
  EXPECT_FALSE(report().present);
}

INSTANTIATE_TEST_SUITE_P(
    Spine, RunDirectoryTaken,
    ::testing::Values(
        TakenCase{"InjectedExists", "mkdir:EEXIST:0:1", "mkdir EEXIST", {}},
        TakenCase{"ByADirectory",
                  "mkdir:occupy-dir:0:1",
                  "mkdir occupy-dir",
                  {"<name>", "<name>/occupant"}},
        TakenCase{"ByAFile", "mkdir:occupy-file:0:1", "mkdir occupy-file", {"<name>"}},
        TakenCase{"ByALinkToADirectory",
                  "mkdir:occupy-link:0:1",
                  "mkdir occupy-link",
                  {"<name>", "onefile-occupant-target", "onefile-occupant-target/occupant"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- writing entries fails ----

struct WriteFaultCase {
  const char* label;
  const char* rules;
  const char* err;  // "<rd>" stands for the run directory
};

// A compressed payload reaches the same writes through the decoder, so every
// row runs with both kinds.
std::string payloadOfKind(const std::string& payload, bool compressed) {
  return compressed ? compressPayloadBytes(payload) : payload;
}

std::string kindName(bool compressed) { return compressed ? "Compressed" : "Plain"; }

class UnpackWriteFault : public SpineTest,
                         public ::testing::WithParamInterface<std::tuple<WriteFaultCase, bool>> {};

// Contents that no compressor shrinks, so a compressed payload's buffers
// hold them at their full size too.
std::string noiseBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    // This is a linear congruential generator with the widely used constants. The top byte of each
    // state is taken, because its low bits repeat over short periods. A given seed always gives
    // the same bytes.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// Larger than one write of stored contents and than one of the decoder's
// buffers: it reaches the file in several writes in either kind.
const std::string& largeContents() {
  // The 3 * 1024 * 1024 + 5 = 3145733 bytes are made once and shared, so the payload and the check
  // compare the same object.
  static const std::string bytes = noiseBytes(3 * 1024 * 1024 + 5, 7);
  return bytes;
}

// The entries written in this order, one write each but for "big": the
// probe, "data", "sub/file", then "big" in several.
std::string writeFaultPayload(bool compressed) {
  return payloadOfKind(PayloadBuilder()
                           .file("probe", probeBytes(), kExecutable)
                           .file("data", "data")
                           .link("link", "data")
                           .file("sub/file", "below")
                           .file("big", largeContents())
                           .finish(),
                       compressed);
}

// The files of writeFaultPayload as the child found them in its run
// directory, and the check that each came out whole.
std::map<std::string, std::string> readWriteFaultTree(const Report& child) {
  std::map<std::string, std::string> contents;
  // "link" isn't read, since it only points at "data".
  for (const char* name : {"probe", "data", "sub/file", "big"}) {
    contents[name] = readFile(fs::path(child.runDirectory) / name);
  }
  return contents;
}

void expectWholeWriteFaultTree(std::map<std::string, std::string>& contents) {
  EXPECT_EQ(contents["probe"], probeBytes());
  EXPECT_EQ(contents["data"], "data");
  EXPECT_EQ(contents["sub/file"], "below");
  EXPECT_EQ(contents["big"].size(), largeContents().size());
  // EXPECT_EQ would print both 3 MiB strings on a mismatch. The size check above already reports a
  // difference in length.
  EXPECT_TRUE(contents["big"] == largeContents());
}

TEST_P(UnpackWriteFault, RunEndsAndTheRunDirectoryGoes) {
  const WriteFaultCase& param = std::get<0>(GetParam());
  fs::path program = launcher(writeFaultPayload(std::get<1>(GetParam())));
  RunOptions run = options();
  injectFaults(run, param.rules);

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(result.exitCode, 2);
  if (std::string(param.err).find("<rd>") != std::string::npos) {
    EXPECT_TRUE(runDirectoryIn(result.err, param.err, temp.path())) << result.err;
  } else {
    EXPECT_EQ(result.err, param.err);
  }
  EXPECT_EQ(result.out, "");
  // A non-empty log confirms the fault was actually hit, not just configured.
  EXPECT_FALSE(faultLog().empty());
  EXPECT_FALSE(report().present);
  expectNothingLeftIn(temp.path());
}

// Write indices count from 0: probe 0, data 1, sub/file 2, then big 3 and 4. So "write:EIO:4:1"
// fails the second write of big.
const WriteFaultCase kWriteFaults[] = {
    WriteFaultCase{"OpenOfTheMain", "openat:EACCES:0:1",
                   "Error, failed to open '<rd>/probe' for writing: Permission denied\n"},
    WriteFaultCase{"WriteOfTheMain", "write:ENOSPC:0:1",
                   "Error, couldn't unpack file to target path.: No space left on device\n"},
    WriteFaultCase{"WriteOfALaterFile", "write:EIO:1:1",
                   "Error, couldn't unpack file to target path.: Input/output error\n"},
    // The second write of "big": it fails part way through a large file.
    WriteFaultCase{"LaterWriteOfALargeFile", "write:EIO:4:1",
                   "Error, couldn't unpack file to target path.: Input/output error\n"},
    // The first write of "big" takes half, and the write of the rest finds
    // the disk full.
    WriteFaultCase{"LargeWriteShortThenDiskFull", "write:short:3:1,write:ENOSPC:4:1",
                   "Error, couldn't unpack file to target path.: No space left on device\n"},
    WriteFaultCase{"CloseOfTheMain", "close:EDQUOT:after=write:0:1",
                   "Error, couldn't unpack file to target path.: Disk quota exceeded\n"},
    WriteFaultCase{"Symlink", "symlinkat:EPERM",
                   "Error, failed to open '<rd>/link' for writing: Operation not permitted\n"},
    WriteFaultCase{"Subdirectory", "mkdirat:EACCES",
                   "Error, failed to open '<rd>/sub/file' for writing: Permission denied\n"},
    // The subdirectory just made is opened from its parent's descriptor.
    WriteFaultCase{"OpenOfANewSubdirectory", "openat-dir:EACCES:after=mkdirat:0:1",
                   "Error, failed to open '<rd>/sub/file' for writing: Permission denied\n"},
};

INSTANTIATE_TEST_SUITE_P(Spine, UnpackWriteFault,
                         ::testing::Combine(::testing::ValuesIn(kWriteFaults), ::testing::Bool()),
                         [](const auto& info) {
                           // Each row runs twice, for example as OpenOfTheMainPlain and
                           // OpenOfTheMainCompressed.
                           return std::string(std::get<0>(info.param).label) +
                                  kindName(std::get<1>(info.param));
                         });

// A write may take less than it was given (a signal, a nearly full disk);
// the rest follows in further writes, and every file comes out whole.
struct ShortWriteCase {
  const char* label;
  const char* rules;
};

class ShortWrites : public SpineTest,
                    public ::testing::WithParamInterface<std::tuple<ShortWriteCase, bool>> {};

TEST_P(ShortWrites, EveryFileComesOutWhole) {
  fs::path program = launcher(writeFaultPayload(std::get<1>(GetParam())));
  RunOptions run = options();
  injectFaults(run, std::get<0>(GetParam()).rules);
  std::map<std::string, std::string> contents;

  RunResult result =
      runHeld(program, run, [&](const Report& child) { contents = readWriteFaultTree(child); });

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(faultLog().empty());
  expectWholeWriteFaultTree(contents);
  expectNothingLeftIn(temp.path());
}

// Without indices, "write:short" shortens every write.
const ShortWriteCase kShortWrites[] = {
    {"FirstWriteOfALargeFile", "write:short:3:1"},
    {"EveryWrite", "write:short"},
};

INSTANTIATE_TEST_SUITE_P(Spine, ShortWrites,
                         ::testing::Combine(::testing::ValuesIn(kShortWrites), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  kindName(std::get<1>(info.param));
                         });

// Stored contents are copied by the kernel from the one file; where it can't
// copy between the two files (an old kernel, another file system), the rest
// is written from the payload's pages, from where the copy stopped.
struct StoredCopyCase {
  const char* label;
  const char* rules;
  const char* logLine;
};

// gtest uses this to name the parameter in its output instead of dumping the struct's bytes.
void PrintTo(const StoredCopyCase& c, std::ostream* os) { *os << c.label; }

class StoredCopies : public SpineTest, public ::testing::WithParamInterface<StoredCopyCase> {};

TEST_P(StoredCopies, WhereTheKernelCantCopyEveryFileIsStillWhole) {
  fs::path program = launcher(writeFaultPayload(false));
  RunOptions run = options();
  injectFaults(run, GetParam().rules);
  std::map<std::string, std::string> contents;

  RunResult result =
      runHeld(program, run, [&](const Report& child) { contents = readWriteFaultTree(child); });

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Once refused, the copy isn't tried again.
  EXPECT_EQ(faultLog(), std::vector<std::string>{GetParam().logLine});
  expectWholeWriteFaultTree(contents);
  expectNothingLeftIn(temp.path());
}

INSTANTIATE_TEST_SUITE_P(
    Spine, StoredCopies,
    ::testing::Values(StoredCopyCase{"RefusedFromTheStart", "sendfile:EINVAL", "sendfile EINVAL"},
                      StoredCopyCase{"NotInThisKernel", "sendfile:ENOSYS", "sendfile ENOSYS"},
                      // The second copy of "big": part of it is on disk.
                      StoredCopyCase{"AnotherFileSystemPartWay", "sendfile:EXDEV:4",
                                     "sendfile EXDEV"}),
    [](const auto& info) { return std::string(info.param.label); });

// An I/O error of the copy whose payload pages read back fine is the
// target's: told as the failed write it is.
TEST_F(SpineTest, AFailedCopyOfStoredContentsIsAFailedWrite) {
  fs::path program = launcher(writeFaultPayload(false));
  RunOptions run = options();
  // The second copy of "big" fails once, with the EIO reported as a failed write.
  injectFaults(run, "sendfile:EIO:4:1");

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "Error, couldn't unpack file to target path.: Input/output error\n");
  EXPECT_EQ(faultLog(), std::vector<std::string>{"sendfile EIO"});
  expectNothingLeftIn(temp.path());
}

// Entries are reached from the run directory's descriptor one directory at
// a time; the walk holds the tree, the last parent and the file being
// written, whatever the depth, and the removal two levels. Twelve
// descriptors are enough for a tree forty levels deep.
TEST_F(SpineTest, ADeepTreeNeedsFewDescriptors) {
  fs::path prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "prlimit isn't installed";
  std::string deep;
  // Forty components "d0/d1/d2/..." make 120 bytes. The same names repeat at different depths.
  for (int i = 0; i < 40; ++i) deep += "d" + std::to_string(i % 3) + "/";
  fs::path program = launcher(PayloadBuilder()
                                  .file("probe", probeBytes(), kExecutable)
                                  .file(deep + "a", "a")
                                  .file("top", "t")
                                  .file(deep + "b", "bb")
                                  .finish());
  RunResult result =
      runProcess({prlimit.string(), "--nofile=12:12", "--", program.string()}, options());

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  Report child = report();
  ASSERT_TRUE(child.present);
  // Sizes 1 and 2 tell the two deep files apart.
  EXPECT_EQ(child.entries[deep + "a"].size, 1u);
  EXPECT_EQ(child.entries[deep + "b"].size, 2u);
  expectNothingLeftIn(temp.path());
}

// ---- real limits on writing ----

class FullDisk : public SpineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The mount point lies in work, so it never appears in temp's leftovers check.
  fs::path mountPoint = work / "small";
  bool mounted = false;

  void SetUp() override {
    fs::create_directories(mountPoint);
    // Mounting needs privileges; without them the test is skipped rather than failed. 256 KiB is
    // well below the 1 MiB file written below.
    if (mount("morvex-spine", mountPoint.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      GTEST_SKIP() << "can't mount a small tmpfs: " << strerror(errno);
    }
    mounted = true;
  }

  void TearDown() override {
    // TearDown runs before the fixture's ScratchDirs are destroyed, so the tmpfs is detached
    // before work is removed. MNT_DETACH lets this succeed even if the mount is still busy.
    if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
  }
};

// Compressed, a megabyte that compresses to almost nothing still fills the
// disk when it is written out.
TEST_P(FullDisk, NoSpaceEndsTheRunAndLeavesNothing) {
  fs::path program = launcher(payloadOfKind(PayloadBuilder()
                                                .file("probe", probeBytes(), kExecutable)
                                                .file("big", std::string(1024 * 1024, 'b'))
                                                .finish(),
                                            GetParam()));
  RunOptions run = options();
  run.env["TMPDIR"] = mountPoint.string();

  RunResult result = runProcess({program.string()}, run);

  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "Error, couldn't unpack file to target path.: No space left on device\n");
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(report().present);
  // TMPDIR pointed at the tmpfs, so that is where leftovers would be.
  expectNothingLeftIn(mountPoint);
}

INSTANTIATE_TEST_SUITE_P(Spine, FullDisk, ::testing::Bool(),
                         [](const auto& info) { return kindName(info.param); });

// ---- a tree packed by morvex-pack ----

TEST_F(SpineTest, PackedTreeRunsWithEveryEntryInPlace) {
  fs::path app = work / "tree";
  fs::create_directories(app / "sub/nested");
  writeFile(app / "probe", probeBytes(), fs::perms(0755));
  writeFile(app / "data.txt", "some data\n", fs::perms(0644));
  writeFile(app / "sub/inner.txt", "inner\n", fs::perms(0644));
  writeFile(app / "sub/nested/tool.sh", "#!/bin/sh\n", fs::perms(0755));
  fs::create_symlink("data.txt", app / "latest");
  fs::path program = work / "packed";
  // The main entry is "probe", so the packed launcher executes it.
  pack({"build", app.string(), "-o", program.string(), "--main", "probe"});
  RunOptions run = options();
  run.umask = 022;

  RunResult result = runProcess({program.string(), "argument"}, run);

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  Report child = report();
  ASSERT_TRUE(child.present);
  EXPECT_EQ(child.exe, child.runDirectory + "/probe");
  // argv[0] is the canonical path of the packed file, as in the StartPaths cases.
  EXPECT_EQ(child.argv, (std::vector<std::string>{fs::canonical(program).string(), "argument"}));
  std::map<std::string, std::string> seen;
  for (const auto& [name, entry] : child.entries) {
    // Files are described by mode and size, directories by mode only, and links by target.
    seen[name] = entry.kind + " " +
                 (entry.kind == "link"  ? entry.target
                  : entry.kind == "dir" ? octal(entry.mode)
                                        : octal(entry.mode) + " " + std::to_string(entry.size));
  }
  std::map<std::string, std::string> expected = {
      {"probe", "file 0745 " + std::to_string(probeBytes().size())},
      {"data.txt", "file 0644 10"},
      {"latest", "link data.txt"},
      {"sub", "dir 0700"},
      {"sub/inner.txt", "file 0644 6"},
      {"sub/nested", "dir 0700"},
      {"sub/nested/tool.sh", "file 0745 10"},
  };
  EXPECT_EQ(seen, expected);
  expectNothingLeftIn(temp.path());
}

}  // namespace
}  // namespace morvex::test
