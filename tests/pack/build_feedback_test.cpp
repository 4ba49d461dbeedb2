// What a packager is told while building: warnings for what will not work
// as expected at run time, and the progress line, which only a terminal
// ever sees.
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>

#include "elf_fixture.h"
#include "harness.h"
#include "pack/cli/progress.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWarningPrefix = "morvex-pack: warning: ";
constexpr std::string_view kNotePrefix = "morvex-pack: note: ";

// The one note a build of a tree without ELF files prints, and how it ends
// in a pipe and on a terminal (which turns a newline into CR LF).
std::string anyCNote(const std::string& out, std::string_view end = "\n") {
  return std::string(kNotePrefix) + out + ": runs on x86-64 Linux with any C library" +
         std::string(end);
}

// ---- Warnings --------------------------------------------------------------

// A cached template is warned about when nothing in it tells one build from
// the next, and when it lies under TEMP without naming the user. Both build
// and embed warn, and the one file is written all the same.
struct TemplateWarningCase {
  const char* label;
  std::vector<std::string> extra;  // after "--run-dir TEMPLATE"
  std::string runDir;
  std::vector<std::string> reasonHas;  // one per warning line, in order
};

void PrintTo(const TemplateWarningCase& c, std::ostream* os) { *os << c.label; }

const char* const kSameForEveryBuild = "names the same directory for every build";
const char* const kNoUser = "does not name the user";

const TemplateWarningCase kTemplateWarningCases[] = {
    {"fresh_template_says_nothing", {}, "{TEMP}/app_{PID}", {}},
    {"fresh_without_uid_says_nothing", {}, "{TEMP}/app_{RANDOM}", {}},
    {"build_id_and_uid", {}, "{TEMP}/app-{UID}/{BUILD_ID}", {}},
    {"build_id_outside_temp", {}, "{CACHE_DIR}/app/{build_id}", {}},
    {"version_given", {"--version", "1.2"}, "{HOME}/.app/{VERSION}", {}},
    {"product_given", {"--product", "Tool"}, "{CACHE_DIR}/{PRODUCT}", {}},
    {"version_not_given", {"--product", "Tool"}, "{CACHE_DIR}/{VERSION}", {kSameForEveryBuild}},
    {"product_not_given", {"--version", "1"}, "{CACHE_DIR}/{PRODUCT}", {kSameForEveryBuild}},
    {"company_tells_nothing", {"--company", "C"}, "{CACHE_DIR}/{COMPANY}", {kSameForEveryBuild}},
    {"fixed_path", {}, "/var/cache/app", {kSameForEveryBuild}},
    {"uid_alone", {}, "{TEMP}/app-{UID}", {kSameForEveryBuild}},
    {"temp_without_uid", {}, "{TEMP}/app-{BUILD_ID}", {kNoUser}},
    {"temp_lower_case", {}, "{temp}/app-{build_id}", {kNoUser}},
    {"temp_with_neither", {}, "{TEMP}/app", {kSameForEveryBuild, kNoUser}},
    {"temp_not_at_the_start", {}, "/srv/{TEMP}/{BUILD_ID}", {}},
    {"a_restarted_name_still_counts", {}, "{TEMP}/{x{BUILD_ID}", {kNoUser}},
    {"braces_outside_a_token", {}, "{CACHE_DIR}/BUILD_ID}", {kSameForEveryBuild}},
};

class TemplateWarnings
    : public ::testing::TestWithParam<std::tuple<TemplateWarningCase, std::string>> {};

TEST_P(TemplateWarnings, NameWhatTheCachedTreeLeavesToChance) {
  const auto& [c, command] = GetParam();
  ScratchDir scratch;
  scratch.file("app/main", "#!/bin/sh\n", 0755);
  std::vector<std::string> args;
  if (command == "build") {
    args = {"build", (scratch / "app").string(), "--main", "main"};
  } else {
    const RunResult payload =
        runPacker({"payload", scratch / "app", "-o", scratch / "payload", "--main", "main"});
    ASSERT_EQ(payload.exitCode, 0) << payload.err;
    args = {"embed", (scratch / "payload").string()};
  }
  for (const std::string& a :
       {std::string("-o"), (scratch / "out").string(), std::string("--run-dir"), c.runDir}) {
    args.push_back(a);
  }
  for (const std::string& a : c.extra) args.push_back(a);
  const RunResult r = runPacker(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(isPresent(scratch / "out"));
  std::vector<std::string> warnings;
  if (!r.err.empty()) {
    for (const std::string& line : r.errLines()) {
      if (line.starts_with(kWarningPrefix)) warnings.push_back(line);
    }
  }
  ASSERT_EQ(warnings.size(), c.reasonHas.size()) << r.err;
  const std::string start = std::string(kWarningPrefix) + (scratch / "out").string() + ": ";
  for (size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_TRUE(warnings[i].starts_with(start)) << warnings[i];
    EXPECT_NE(warnings[i].find(c.reasonHas[i]), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("'" + c.runDir + "'"), std::string::npos) << warnings[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TemplateWarnings,
                         ::testing::Combine(::testing::ValuesIn(kTemplateWarningCases),
                                            ::testing::Values("build", "embed")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

struct Expected {
  std::string path;  // relative to the scratch directory
  std::string reasonHas;
};

struct WarningCase {
  const char* label;
  std::function<void(const ScratchDir&)> tree;  // "app/main" is made unless the tree makes it
  std::vector<Expected> warnings;               // in the order printed
};

void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.label; }

class Warnings : public ::testing::TestWithParam<std::tuple<WarningCase, std::string>> {};

// Warned about, and built all the same: exit 0 and the output in place.
TEST_P(Warnings, GoToStderrAndDoNotStopTheBuild) {
  const auto& [c, command] = GetParam();
  ScratchDir scratch;
  c.tree(scratch);
  if (!isPresent(scratch / "app/main")) scratch.file("app/main", "#!/bin/sh\n", 0755);
  // A main that cannot start is refused without --force (see Refusals).
  const RunResult r =
      runPacker({command, scratch / "app", "-o", scratch / "out", "--main", "main", "--force"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(isPresent(scratch / "out"));
  EXPECT_EQ(r.out, "");
  auto lines = r.err.empty() ? std::vector<std::string>{} : r.errLines();
  // `build` ends with its notes on where the one file runs; they are
  // tested with the requirements, here only that they come last.
  const std::string notePrefix = std::string(kNotePrefix) + (scratch / "out").string() + ": ";
  size_t notes = 0;
  while (notes < lines.size() && lines[lines.size() - 1 - notes].starts_with(notePrefix)) ++notes;
  EXPECT_EQ(notes > 0, command == "build") << r.err;
  lines.resize(lines.size() - notes);
  ASSERT_EQ(lines.size(), c.warnings.size()) << r.err;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string start =
        std::string(kWarningPrefix) + (scratch / c.warnings[i].path).string() + ": ";
    EXPECT_TRUE(lines[i].starts_with(start)) << lines[i] << "\nshould start: " << start;
    EXPECT_NE(lines[i].find(c.warnings[i].reasonHas), std::string::npos) << lines[i];
  }
}

const WarningCase kWarningCases[] = {
    {"nothing_to_say",
     [](const ScratchDir& s) {
       s.file("app/lib/libx.so.1", "x");
       s.link("app/lib/libx.so", "libx.so.1");
       s.link("app/lib/up", "../main");
       s.link("app/self", ".");
     },
     {}},
    {"absolute_link",
     [](const ScratchDir& s) { s.link("app/etc", "/etc/hosts"); },
     {{"app/etc", "'/etc/hosts' is absolute"}}},
    {"link_leaving_the_tree",
     [](const ScratchDir& s) { s.link("app/sub/up", "../../outside"); },
     {{"app/sub/up", "'../../outside' leaves the application directory"}}},
    // A link inside the tree that leads nowhere is carried, and said.
    {"dangling_link_inside",
     [](const ScratchDir& s) { s.link("app/later", "made/at/run/time"); },
     {{"app/later", "link target 'made/at/run/time' doesn't exist: the link is carried as it is, "
                    "and leads nowhere at run time"}}},
    {"link_into_a_link_cycle",
     [](const ScratchDir& s) {
       s.link("app/loop-a", "loop-b");
       s.link("app/loop-b", "loop-a");
     },
     {{"app/loop-a", "link target 'loop-b' doesn't exist"},
      {"app/loop-b", "link target 'loop-a' doesn't exist"}}},
    // Only the text of a link leaving the tree is judged: what it reaches
    // here says nothing of the machine it runs on.
    {"dangling_link_leaving",
     [](const ScratchDir& s) { s.link("app/up", "../nowhere"); },
     {{"app/up", "'../nowhere' leaves the application directory"}}},
    {"fifo",
     [](const ScratchDir& s) { s.fifo("app/pipe"); },
     {{"app/pipe", "is a FIFO; skipped (only regular files, symbolic links and directories are "
                   "packed)"}}},
    // The line stays one line whatever the name holds.
    {"fifo_with_newline_in_name",
     [](const ScratchDir& s) { s.fifo("app/bad\nname"); },
     {{"app/bad\\nname", "is a FIFO; skipped"}}},
    // Skipped, it leaves its directory empty: both are said.
    {"socket_alone_in_a_directory",
     [](const ScratchDir& s) { s.socket("app/run/sock"); },
     {{"app/run/sock", "is a socket; skipped"}, {"app/run", "empty directory skipped"}}},
    {"one_file_in_the_tree",
     [](const ScratchDir& s) {
       s.file("app/main", "#!/bin/sh\n", 0755);
       s.dir("app/old");
       s.file("app/old/tree/x", "x");
       const RunResult built =
           runPacker({"build", s / "app/old/tree", "-o", s / "app/old/app.run", "--main", "x",
                      "--force"});
       fs::remove_all(s / "app/old/tree");
       EXPECT_EQ(built.exitCode, 0) << built.err;
     },
     {{"app/old/app.run", "is a one file made by morvex-pack, packed again as a file of the tree "
                          "(--exclude leaves it out)"}}},
    {"every_kind_at_once",
     [](const ScratchDir& s) {
       s.file("app/main", "plain text", 0755);
       s.link("app/a-abs", "/usr");
       s.dir("app/b-empty");
       s.link("app/c/out", "../..");
     },
     {{"app/a-abs", "absolute"},
      {"app/b-empty", "empty directory"},
      {"app/c/out", "leaves"},
      {"app/main", "neither an ELF executable nor a #! script"}}},
    {"main_for_another_machine",
     [](const ScratchDir& s) { s.file("app/main", elfHeaderFor(243), 0755); },
     {{"app/main", "RISC-V, not x86-64"}}},
    {"main_empty",
     [](const ScratchDir& s) { s.file("app/main", "", 0755); },
     {{"app/main", "empty"}}},
    {"hard_link",
     [](const ScratchDir& s) {
       s.file("app/data", "12345");
       fs::create_hard_link(s / "app/data", s / "app/z-copy");
     },
     {{"app/z-copy", "hard link to 'data', carried as a second copy (5 bytes more)"}}},
    {"main_with_crlf",
     [](const ScratchDir& s) { s.file("app/main", "#!/bin/sh\r\necho hi\r\n", 0755); },
     {{"app/main", "#! script with CRLF line ends"}}},
    {"main_with_crlf_after_the_first_line",
     [](const ScratchDir& s) { s.file("app/main", "#!/bin/sh\necho hi\r\n", 0755); },
     {}},
    {"main_an_x86_64_executable",
     [](const ScratchDir& s) {
       s.dir("app");
       fs::copy_file(MORVEX_PACK_PATH, s / "app/main");
     },
     {}},
};

// A device is skipped like a FIFO; making one needs privileges.
TEST(SkippedKinds, ADeviceIsSkippedWithAWarning) {
  ScratchDir scratch;
  scratch.file("app/main", "#!/bin/sh\n", 0755);
  if (::mknod((scratch / "app/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device here";
  }
  const RunResult r = runPacker({"payload", scratch / "app", "-o", scratch / "out"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, std::string(kWarningPrefix) + (scratch / "app/null").string() +
                       ": is a character device; skipped (only regular files, symbolic links "
                       "and directories are packed)\n");
  const RunResult listed = runPacker({"list", scratch / "out"});
  EXPECT_EQ(listed.out.find("null"), std::string::npos) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, Warnings,
                         ::testing::Combine(::testing::ValuesIn(kWarningCases),
                                            ::testing::Values("payload", "build")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

// A main the one file could never start refuses the build: one error line,
// exit 1, and nothing written. --force builds it all the same and says the
// same thing as a warning (each problem of the main, in order).
struct RefusalCase {
  const char* label;
  std::function<void(const ScratchDir&)> tree;
  std::vector<std::string> args;      // after "APP -o OUT"
  std::string mainPath;               // relative to the scratch directory
  std::vector<std::string> problems;  // the first refuses; --force warns each
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

const char* const kFailsToStart = "; the one file will fail to start it";
const char* const kNotMarked =
    "main executable is not marked executable: its owner execute bit is clear";

const std::string kNeither =
    std::string("main executable is neither an ELF executable nor a #! script") + kFailsToStart;

const RefusalCase kRefusalCases[] = {
    {"riscv_elf",
     [](const ScratchDir& s) { s.file("app/main", elfHeaderFor(243), 0755); },
     {},
     "app/main",
     {std::string("main executable is an ELF file for RISC-V, not x86-64") + kFailsToStart}},
    // A main for one machine of the two, the other asked for.
    {"aarch64_elf_for_x86_64",
     [](const ScratchDir& s) { s.file("app/main", elfHeaderFor(183), 0755); },
     {"--machine", "x86-64"},
     "app/main",
     {std::string("main executable is an ELF file for AArch64, not x86-64") + kFailsToStart}},
    {"x86_64_elf_for_aarch64",
     [](const ScratchDir& s) { s.file("app/main", elfHeaderFor(62), 0755); },
     {"--machine", "aarch64"},
     "app/main",
     {std::string("main executable is an ELF file for x86-64, not aarch64") + kFailsToStart}},
    {"text_without_hash_bang",
     [](const ScratchDir& s) { s.file("app/main", "echo hi\n", 0755); },
     {},
     "app/main",
     {kNeither}},
    {"readme_named_as_main",
     [](const ScratchDir& s) {
       s.file("app/run", "#!/bin/sh\n", 0755);
       s.file("app/readme.txt", "How to use it\n", 0644);
     },
     {"--main", "readme.txt"},
     "app/readme.txt",
     {kNeither, std::string(kNotMarked) + "; packed as executable all the same"}},
    {"crlf_script",
     [](const ScratchDir& s) { s.file("app/main", "#!/bin/sh\r\necho hi\r\n", 0755); },
     {},
     "app/main",
     {std::string("main executable is a #! script with CRLF line ends") + kFailsToStart}},
    {"relative_interpreter",
     [](const ScratchDir& s) { s.file("app/main", "#!bin/python3 -u\nprint(1)\n", 0755); },
     {},
     "app/main",
     {std::string("main executable is a #! script whose interpreter 'bin/python3' is a relative "
                  "path") +
      kFailsToStart}},
    {"no_interpreter",
     [](const ScratchDir& s) { s.file("app/main", "#! \necho hi\n", 0755); },
     {},
     "app/main",
     {std::string("main executable is a #! script that names no interpreter") + kFailsToStart}},
    {"named_main_not_executable",
     [](const ScratchDir& s) {
       s.file("app/run", "#!/bin/sh\n", 0755);
       s.file("app/lib/tool.sh", "#!/bin/sh\necho tool\n", 0644);
     },
     {"--main", "lib/tool.sh"},
     "app/lib/tool.sh",
     {std::string(kNotMarked) + "; packed as executable all the same"}},
};

class Refusals : public ::testing::TestWithParam<std::tuple<RefusalCase, std::string>> {};

TEST_P(Refusals, AMainThatCannotStartIsAnErrorUnlessForced) {
  const auto& [c, command] = GetParam();
  ScratchDir scratch;
  c.tree(scratch);
  std::vector<std::string> args = {command, scratch / "app", "-o", scratch / "out"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const std::string subject = (scratch / c.mainPath).string() + ": ";

  const RunResult refused = runPacker(args);
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_EQ(refused.out, "");
  // The error names the problem as the user can act on it: the one that
  // ends in a warning today reads without its "packed all the same".
  std::string first = c.problems.front();
  const std::string allTheSame = "; packed as executable all the same";
  if (first.ends_with(allTheSame)) first.resize(first.size() - allTheSame.size());
  EXPECT_EQ(refused.err,
            "morvex-pack: error: " + subject + first + " (--force builds it anyway)\n");
  // Nothing written: no output and no temporary file beside it.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"app"});

  // Forced, a build for aarch64 needs the packer's aarch64 image.
  if (command == "build" && std::find(c.args.begin(), c.args.end(), "aarch64") != c.args.end() &&
      std::string(MORVEX_AARCH64_IMAGE_PATH).empty()) {
    GTEST_SKIP() << "this build made no aarch64 launcher image";
  }
  args.push_back("--force");
  const RunResult forced = runPacker(args);
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_TRUE(isPresent(scratch / "out"));
  std::vector<std::string> warnings;
  for (const std::string& line : forced.errLines()) {
    if (line.starts_with(kWarningPrefix)) warnings.push_back(line);
  }
  std::vector<std::string> expected;
  for (const std::string& problem : c.problems) {
    expected.push_back(std::string(kWarningPrefix) + subject + problem);
  }
  EXPECT_EQ(warnings, expected) << forced.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals,
                         ::testing::Combine(::testing::ValuesIn(kRefusalCases),
                                            ::testing::Values("payload", "build")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

// An output inside the tree, left there by the previous build, is not
// packed into the next one.
TEST(Warnings, AnEarlierOutputInsideTheTreeIsLeftOut) {
  ScratchDir scratch;
  scratch.file("app/main", "#!/bin/sh\n", 0755);
  scratch.file("app/data", "d");
  for (const char* command : {"build", "payload"}) {
    SCOPED_TRACE(command);
    const std::string out = scratch / "app/out.run";
    const std::string note = std::string_view(command) == "build" ? anyCNote(out) : "";
    const RunResult first = runPacker({command, scratch / "app", "-o", out});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, note);
    const Bytes firstBytes = readBytes(out);
    const RunResult second = runPacker({command, scratch / "app", "-o", out});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.err, std::string(kWarningPrefix) + out +
                              ": is the output of this build; left out instead of packed into "
                              "itself\n" +
                              note);
    EXPECT_TRUE(readBytes(out) == firstBytes);
    fs::remove(out);
  }
}

// ---- The progress line -----------------------------------------------------

// A build made slow: strace holds the start of the second file's copy (its
// read-ahead advice, made once per file and by nothing else the packer
// runs) for 1.5 s, so the build lasts past the second after which progress
// is shown, with the first file done. The leak checker of a sanitizer
// build cannot work under ptrace and is turned off.
const std::vector<std::string> kSlowCopy = {"/usr/bin/strace",
                                            "-E",
                                            "ASAN_OPTIONS=detect_leaks=0",
                                            "-f",
                                            "-o",
                                            "/dev/null",
                                            "-e",
                                            "trace=fadvise64",
                                            "-e",
                                            "inject=fadvise64:delay_enter=1500000:when=2"};

void smallTree(const ScratchDir& scratch) {
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  scratch.file("app/data/blob", std::string(300000, 'b'));
}

std::vector<std::string> slowBuildOf(const ScratchDir& scratch) {
  std::vector<std::string> argv(kSlowCopy.begin() + 1, kSlowCopy.end());
  argv.insert(argv.end(), {MORVEX_PACK_PATH, "build", scratch / "app", "-o", scratch / "out"});
  return argv;
}

TEST(Progress, NeverReachesStderrThatIsNotATerminal) {
  ScratchDir scratch;
  smallTree(scratch);
  const RunResult r = run(kSlowCopy.front(), slowBuildOf(scratch));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, anyCNote(scratch / "out"));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(isPresent(scratch / "out"));
}

struct TerminalRun {
  int exitCode = -1;
  std::string seen;  // everything the terminal received
};

// Runs `program` with a pseudo-terminal as its stdin, stdout and stderr.
TerminalRun runOnTerminal(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  TerminalRun run;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.seen.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child side is closed
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Progress, OnATerminalASlowBuildShowsALineAndClearsIt) {
  ScratchDir scratch;
  smallTree(scratch);
  const TerminalRun r = runOnTerminal(kSlowCopy.front(), slowBuildOf(scratch));
  if (r.exitCode == -1 && r.seen.empty()) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(r.exitCode, 0) << r.seen;
  EXPECT_TRUE(isPresent(scratch / "out"));
  // The note on where the one file runs comes once the line is cleared.
  const std::string note = anyCNote(scratch / "out", "\r\n");
  ASSERT_TRUE(r.seen.ends_with(note)) << r.seen;
  const std::string seen = r.seen.substr(0, r.seen.size() - note.size());
  // Updated in place: carriage returns, never a newline.
  const std::string line = "morvex-pack: packing 1 of 2 files, 10 B of 293.0 KiB";
  EXPECT_NE(seen.find("\r" + line), std::string::npos) << seen;
  EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;
  // Cleared at the end: the last line drawn is overwritten with spaces and
  // the cursor is back at the start.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back(), '\r');
  const size_t clearFrom = seen.rfind('\r', seen.size() - 2);
  ASSERT_NE(clearFrom, std::string::npos);
  const std::string blank = seen.substr(clearFrom + 1, seen.size() - clearFrom - 2);
  EXPECT_EQ(blank, std::string(blank.size(), ' '));
  EXPECT_GE(blank.size(), line.size());
}

TEST(Progress, OnATerminalAQuickBuildShowsNothing) {
  ScratchDir scratch;
  smallTree(scratch);
  const TerminalRun r =
      runOnTerminal(MORVEX_PACK_PATH, {"build", scratch / "app", "-o", scratch / "out"});
  if (r.exitCode == -1 && r.seen.empty()) GTEST_SKIP() << "no pseudo-terminal here";
  EXPECT_EQ(r.exitCode, 0) << r.seen;
  EXPECT_EQ(r.seen, anyCNote(scratch / "out", "\r\n"));
}

// A stream buffer that the progress thread writes to while the test reads
// what arrived so far. It keeps no put area, so every write goes through
// the locked overrides below.
class SharedTextBuffer : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_ += traits_type::to_char_type(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

TEST(Progress, ShowsCountsAndClearsWhenEnabled) {
  SharedTextBuffer buffer;
  std::ostream err(&buffer);
  BuildProgress progress(err, true, std::chrono::milliseconds(0));
  progress.setTotals(3, 3000);
  progress.fileWritten(1000);
  const std::string line = "morvex-pack: packing 1 of 3 files, 1000 B of 2.9 KiB";
  // Drawn with the file counted, and drawn again by the refresh: a long
  // copy doesn't leave a stale line. The thread may draw once before the
  // file is counted.
  auto timesDrawn = [&] {
    const std::string text = buffer.text();
    size_t count = 0;
    for (size_t at = text.find('\r' + line); at != std::string::npos;
         at = text.find('\r' + line, at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(waitFor([&] { return timesDrawn() >= 2; })) << buffer.text();
  progress.finish();
  const std::string seen = buffer.text();
  ASSERT_GT(seen.size(), 2 * line.size() + 3) << seen;
  EXPECT_NE(seen.find('\r' + line), std::string::npos) << seen;
  const std::string tail = seen.substr(seen.size() - line.size() - 2);
  EXPECT_EQ(tail.front(), '\r');
  EXPECT_EQ(tail.back(), '\r');
  EXPECT_EQ(tail.substr(1, line.size()), std::string(line.size(), ' ')) << seen;
}

// The compression's line says how many threads work on it, since that is
// what decides how long the wait is.
TEST(Progress, CompressionLineNamesItsThreads) {
  EXPECT_EQ(BuildProgress::renderCompressing(2, 1024, 4 * 1024 * 1024),
            "morvex-pack: compressing on 2 threads, 1.0 KiB of 4.0 MiB (0%)");
  EXPECT_EQ(BuildProgress::renderCompressing(1, 0, 10),
            "morvex-pack: compressing on 1 thread, 0 B of 10 B (0%)");
}

// How far the compression is, in bytes and whole per cents rounded down:
// 100% only once all is done, and never past it.
TEST(Progress, CompressionLineSaysHowFarItIs) {
  struct Case {
    uint64_t done, total;
    const char* tail;
  };
  const uint64_t mib = 1024 * 1024;
  for (const Case& c : {Case{22 * mib, 44 * mib, "22.0 MiB of 44.0 MiB (50%)"},
                        Case{44 * mib - 1, 44 * mib, "44.0 MiB of 44.0 MiB (99%)"},
                        Case{44 * mib, 44 * mib, "44.0 MiB of 44.0 MiB (100%)"},
                        Case{1, 3, "1 B of 3 B (33%)"}, Case{0, 0, "0 B of 0 B (100%)"},
                        Case{uint64_t{1} << 40, uint64_t{1} << 41, "1.0 TiB of 2.0 TiB (50%)"}}) {
    EXPECT_EQ(BuildProgress::renderCompressing(4, c.done, c.total),
              std::string("morvex-pack: compressing on 4 threads, ") + c.tail);
  }
}

// The pacer allows one draw per interval, the first at once, whatever the
// rate it is asked at.
TEST(RedrawPacer, AllowsOneDrawPerInterval) {
  using std::chrono::milliseconds;
  const auto start = RedrawPacer::Clock::time_point{} + std::chrono::hours(1);
  struct Ask {
    int atMs;
    bool allowed;
  };
  RedrawPacer pacer(milliseconds(100));
  EXPECT_EQ(pacer.nextDrawAt(start), start);
  for (const Ask& ask : {Ask{0, true}, Ask{0, false}, Ask{50, false}, Ask{99, false},
                         Ask{100, true}, Ask{150, false}, Ask{250, true}, Ask{349, false},
                         Ask{1000, true}, Ask{1099, false}, Ask{1100, true}}) {
    EXPECT_EQ(pacer.mayDraw(start + milliseconds(ask.atMs)), ask.allowed) << ask.atMs;
  }
  EXPECT_EQ(pacer.nextDrawAt(start + milliseconds(1100)), start + milliseconds(1200));
}

TEST(RedrawPacer, AskedEveryMillisecondDrawsTenTimesASecond) {
  RedrawPacer pacer;
  const auto start = RedrawPacer::Clock::time_point{} + std::chrono::hours(1);
  int draws = 0;
  for (int ms = 0; ms < 3000; ++ms) draws += pacer.mayDraw(start + std::chrono::milliseconds(ms));
  EXPECT_EQ(draws, 30);
}

TEST(Progress, SilentWhenDisabledOrDoneBeforeTheDelay) {
  for (const bool enabled : {false, true}) {
    std::ostringstream err;
    const auto start = std::chrono::steady_clock::now();
    {
      BuildProgress progress(
          err, enabled, enabled ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(0));
      progress.setTotals(1, 1);
      if (!enabled) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(err.str(), "") << enabled;
    // Finishing does not wait out the delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace morvex::pack::test
