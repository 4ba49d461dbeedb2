// morvex-pack as users run it: exit codes, the single error line, what
// `list` prints, and that a refused run leaves no output behind.
#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "generated/build_config.h"
#include "harness.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kErrorPrefix = "morvex-pack: error: ";
constexpr std::string_view kWarningPrefix = "morvex-pack: warning: ";

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The entry names `list --json` reports for a file, in order. Names in these
// tests need no JSON escaping, so each is the text between '"name": "' and
// the quote that ends its line's object.
std::vector<std::string> listedNames(const std::string& file) {
  const RunResult r = runPacker({"list", "--json", file});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> names;
  constexpr std::string_view kKey = "\"name\": \"";
  for (size_t at = r.out.find(kKey); at != std::string::npos; at = r.out.find(kKey, at)) {
    at += kKey.size();
    names.push_back(r.out.substr(at, r.out.find("\"}", at) - at));
  }
  return names;
}

// The shape every failure must have: exit status, exactly one line on
// stderr with the prefix, nothing on stdout.
void expectOneErrorLine(const RunResult& r, int exitCode, const std::string& mustContain,
                        const std::string& alsoContain = "") {
  EXPECT_EQ(r.exitCode, exitCode);
  EXPECT_EQ(r.out, "");
  const auto lines = r.errLines();
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with(kErrorPrefix)) << lines[0];
  EXPECT_TRUE(contains(lines[0], mustContain)) << lines[0] << "\nshould name: " << mustContain;
  EXPECT_TRUE(contains(lines[0], alsoContain)) << lines[0] << "\nshould say: " << alsoContain;
  EXPECT_EQ(r.err.back(), '\n');
}

// ---- Refused trees ----------------------------------------------------

struct Refusal {
  const char* label;
  // Builds the tree under "app" (or whatever is refused); false if this
  // machine cannot make it, and the case is skipped.
  std::function<bool(const ScratchDir&)> tree;
  std::vector<std::string> extraArgs;
  std::string names;      // path relative to the scratch dir the line must name
  std::string reasonHas;  // and a word of its reason
  std::string appDir = "app";
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

const std::string kLongDirs = std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                              std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                              std::string(200, 'd');  // 1004 bytes

bool withMain(const ScratchDir& s) {
  s.file("app/main", "#!/bin/sh\n", 0755);
  return true;
}

const Refusal kRefusals[] = {
    {"missing_main", withMain, {"--main", "bin/nope"}, "app/bin/nope", "not found"},
    {"main_is_directory",
     [](const ScratchDir& s) { return withMain(s) && (s.file("app/bin/x", ""), true); },
     {"--main", "bin"},
     "app/bin",
     "directory"},
    // A link to a regular file of the tree is run as that file; one that
    // leads anywhere else can't be the main.
    {"main_is_link_leading_out",
     [](const ScratchDir& s) { return withMain(s) && (s.link("app/l", "/bin/sh"), true); },
     {"--main", "l"},
     "app/l",
     "symbolic link to '/bin/sh'"},
    {"main_outside", withMain, {"--main", "../main"}, "../main", "inside"},
    // (FIFOs, sockets and devices are skipped with a warning: see
    // build_feedback_test.cpp.)
    {"name_too_long",
     [](const ScratchDir& s) {
       return withMain(s) && (s.file("app/" + kLongDirs + "/twenty-bytes-long.x", ""), true);
     },
     {},
     "app/" + kLongDirs + "/twenty-bytes-long.x",
     "1023"},
    {"link_target_too_long",
     [](const ScratchDir& s) {
       return withMain(s) && (s.link("app/far", std::string(1024, 't')), true);
     },
     {},
     "app/far",
     "1023"},
    {"no_executable",
     [](const ScratchDir& s) { return s.file("app/readme", ""), true; },
     {},
     "app",
     "--main"},
    {"several_executables",
     [](const ScratchDir& s) { return withMain(s) && (s.file("app/other", "", 0755), true); },
     {},
     "app",
     "--main"},
    {"app_dir_missing", [](const ScratchDir&) { return true; }, {}, "app", "no such directory"},
    {"app_dir_is_file",
     [](const ScratchDir& s) { return s.file("app", "x", 0755), true; },
     {},
     "app",
     "not a directory"},
};

class Refused : public ::testing::TestWithParam<std::tuple<Refusal, std::string>> {};

TEST_P(Refused, OneErrorLineNamingTheFileAndNoOutput) {
  const auto& [refusal, command] = GetParam();
  ScratchDir scratch;
  scratch.dir("out");
  if (!refusal.tree(scratch)) GTEST_SKIP() << "cannot create this kind of file here";
  std::vector<std::string> args{command, scratch / refusal.appDir, "-o", scratch / "out/result"};
  args.insert(args.end(), refusal.extraArgs.begin(), refusal.extraArgs.end());
  const RunResult r = runPacker(args);
  const std::string named =
      refusal.names.starts_with("..") ? refusal.names : (scratch / refusal.names).string();
  expectOneErrorLine(r, 1, named, refusal.reasonHas);
  EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused,
                         ::testing::Combine(::testing::ValuesIn(kRefusals),
                                            ::testing::Values("payload", "build")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

// An output path that is one of the tree's own files (or a link that would
// be packed) is refused, and the file keeps its bytes; an earlier one file
// at the output path is left out and replaced, as before.
struct OverTreeCase {
  const char* label;
  const char* output;  // below app/
  void (*plant)(const ScratchDir& s, const std::string& command);
  bool refused;
};

void PrintTo(const OverTreeCase& c, std::ostream* os) { *os << c.label; }

class OutputInsideTheTree : public ::testing::TestWithParam<std::tuple<OverTreeCase, std::string>> {
};

TEST_P(OutputInsideTheTree, NeverOverwritesAFileOfTheTree) {
  const auto& [row, command] = GetParam();
  ScratchDir scratch;
  withMain(scratch);
  scratch.file("app/lib/data.txt", "data of the tree\n");
  row.plant(scratch, command);
  const fs::path output = scratch / "app" / row.output;
  const std::string before = isPresent(output) ? readFile(output) : "";
  const RunResult r = runPacker({command, (scratch / "app").string(), "-o", output.string()});
  if (row.refused) {
    expectOneErrorLine(r, 1, output.string(), "is a file of the application directory");
    EXPECT_EQ(readFile(output), before) << "the tree's file was overwritten";
  } else {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("left out"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputInsideTheTree,
    ::testing::Combine(
        ::testing::Values(
            OverTreeCase{"AFileOfTheTree", "lib/data.txt",
                         [](const ScratchDir&, const std::string&) {}, true},
            OverTreeCase{
                "ALinkOfTheTree", "lib/link",
                [](const ScratchDir& s, const std::string&) { s.link("app/lib/link", "data.txt"); },
                true},
            OverTreeCase{"ThroughADotDotSpelling", "lib/../lib/data.txt",
                         [](const ScratchDir&, const std::string&) {}, true},
            OverTreeCase{
                "AnEarlierOutput", "out.bin",
                [](const ScratchDir& s, const std::string& command) {
                  runPacker({command, (s / "app").string(), "-o", (s / "app/out.bin").string()});
                },
                false}),
        ::testing::Values("build", "payload")),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param);
    });

// `embed` reads the payload file it wraps; an output over it, by any
// spelling, is refused before anything is written.
TEST(Cli, EmbedNeverWritesOverThePayloadItWraps) {
  ScratchDir scratch;
  withMain(scratch);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  scratch.link("alias.bin", "p.bin");
  const std::string before = readFile(scratch / "p.bin");
  for (const fs::path& output :
       {scratch / "p.bin", scratch / "alias.bin", scratch / "app" / ".." / "p.bin"}) {
    SCOPED_TRACE(output);
    const RunResult r = runPacker({"embed", scratch / "p.bin", "-o", output});
    expectOneErrorLine(r, 1, output.string(), "is the payload file being wrapped");
    EXPECT_EQ(readFile(scratch / "p.bin"), before);
  }
  EXPECT_EQ(runPacker({"embed", scratch / "p.bin", "-o", scratch / "one"}).exitCode, 0);
}

// The limits are inclusive: 1023-byte names and targets go in.
TEST(Cli, NameAndTargetOfExactly1023BytesArePacked) {
  ScratchDir scratch;
  withMain(scratch);
  const std::string name = kLongDirs + "/" + std::string(1023 - kLongDirs.size() - 1, 'f');
  ASSERT_EQ(name.size(), 1023u);
  scratch.file("app/" + name, "x");
  scratch.link("app/far", std::string(1023, 't'));
  const RunResult r = runPacker({"payload", scratch / "app", "-o", scratch / "p"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const RunResult listed = runPacker({"list", "--json", scratch / "p"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_TRUE(
      contains(listed.out, "{\"kind\": \"link\", \"flags\": 2, \"size\": null, \"target\": \"" +
                               std::string(1023, 't') + "\", \"name\": \"far\"}"))
      << listed.out;
  EXPECT_EQ(listedNames(scratch / "p"), (std::vector<std::string>{"main", "far", name}));
}

// Root reads everything, so unreadable files are made so for another user
// and the packer runs as that user.
struct Unreadable {
  const char* label;
  std::function<void(const ScratchDir&)> lock;
  std::string names;
};

void PrintTo(const Unreadable& u, std::ostream* os) { *os << u.label; }

class UnreadableInput : public ::testing::TestWithParam<std::tuple<Unreadable, std::string>> {};

TEST_P(UnreadableInput, IsRefusedNamingTheFile) {
  const auto& [unreadable, command] = GetParam();
  ScratchDir scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  scratch.file("app/main", "#!/bin/sh\n", 0755);
  scratch.file("app/sub/ok", "fine", 0644);
  scratch.dir("out");
  ASSERT_EQ(::chmod((scratch / "out").c_str(), 0777), 0);
  unreadable.lock(scratch);

  RunOptions options;
  if (::geteuid() == 0) options.uid = 65534;
  const RunResult r = runPacker({command, scratch / "app", "-o", scratch / "out/result"}, options);
  if (r.exitCode == 125 || r.exitCode == 127)
    GTEST_SKIP() << "cannot run the packer as another user";
  expectOneErrorLine(r, 1, scratch / unreadable.names, "Permission denied");
  EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableInput,
    ::testing::Combine(
        ::testing::Values(
            Unreadable{"file", [](const ScratchDir& s) { s.file("app/sub/secret", "s", 0600); },
                       "app/sub/secret"},
            Unreadable{"main", [](const ScratchDir& s) { ::chmod((s / "app/main").c_str(), 0700); },
                       "app/main"},
            Unreadable{"directory",
                       [](const ScratchDir& s) {
                         s.file("app/locked/inner", "i");
                         ::chmod((s / "app/locked").c_str(), 0700);
                       },
                       "app/locked"}),
        ::testing::Values("payload", "build")),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param);
    });

// ---- Usage ------------------------------------------------------------

struct UsageCase {
  const char* label;
  std::vector<std::string> args;  // "{app}", "{out}" and "{payload}" are filled in
  std::string reasonHas;
};

void PrintTo(const UsageCase& u, std::ostream* os) { *os << u.label; }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, ExitTwoWithOneLineAndNoOutput) {
  ScratchDir scratch;
  withMain(scratch);
  scratch.dir("out");
  scratch.file("payload.bin", "KAX");
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) {
    args.push_back(a == "{app}"       ? (scratch / "app").string()
                   : a == "{out}"     ? (scratch / "out/result").string()
                   : a == "{payload}" ? (scratch / "payload.bin").string()
                                      : a);
  }
  const RunResult r = runPacker(args);
  expectOneErrorLine(r, 2, GetParam().reasonHas, "--help");
  EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{});
}

const UsageCase kUsageCases[] = {
    {"nothing", {}, "no command"},
    {"unknown_command", {"frobnicate", "{app}"}, "unknown command 'frobnicate'"},
    {"unknown_top_option", {"--frob"}, "unknown option '--frob'"},
    {"missing_output", {"build", "{app}"}, "-o"},
    {"output_without_value", {"build", "{app}", "-o"}, "needs a value"},
    {"missing_app_dir", {"build", "-o", "{out}"}, "application directory"},
    {"two_app_dirs", {"payload", "{app}", "{app}", "-o", "{out}"}, "unexpected argument"},
    {"unknown_option",
     {"build", "{app}", "-o", "{out}", "--bogus", "x"},
     "unknown option '--bogus'"},
    {"option_for_another_command",
     {"payload", "{app}", "-o", "{out}", "--company", "x"},
     "does not apply"},
    {"main_for_embed", {"embed", "{payload}", "-o", "{out}", "--main", "x"}, "does not apply"},
    {"output_for_list", {"list", "{payload}", "-o", "{out}"}, "does not apply"},
    {"output_twice", {"build", "{app}", "-o", "{out}", "--output", "{out}"}, "more than once"},
    {"list_without_file", {"list"}, "needs a file"},
    {"embed_without_payload", {"embed", "-o", "{out}"}, "payload file"},
    {"json_with_a_value", {"list", "{payload}", "--json=yes"}, "takes no value"},
    {"json_for_verify", {"verify", "{payload}", "--json"}, "does not apply"},
    {"json_twice", {"list", "{payload}", "--json", "--json"}, "more than once"},
    {"verify_two_files", {"verify", "{payload}", "{payload}"}, "unexpected argument"},
    {"extract_without_output", {"extract", "{payload}"}, "-o DIR"},
    {"extract_without_file", {"extract", "-o", "{out}"}, "needs a file"},
    // The hint names the command's own help.
    {"hint_for_the_command", {"extract", "{payload}", "--bogus"}, "morvex-pack extract --help"},
    // A relative run directory would be found below whatever working
    // directory each run has.
    {"relative_run_dir",
     {"build", "{app}", "-o", "{out}", "--run-dir", "relative/dir"},
     "is relative"},
    {"relative_run_dir_for_embed",
     {"embed", "{payload}", "-o", "{out}", "--run-dir", "rel_{PID}"},
     "is relative"},
    {"run_dir_starting_with_a_text_token",
     {"build", "{app}", "-o", "{out}", "--run-dir", "{PRODUCT}/x"},
     "is relative"},
    {"run_dir_starting_with_a_run_value",
     {"build", "{app}", "-o", "{out}", "--run-dir", "{PID}"},
     "is relative"},
    // An application in place of the launcher gets its signals itself:
    // there is no launcher left to pass them on.
    {"exec_with_forwarding",
     {"build", "{app}", "-o", "{out}", "--exec", "--forward-signals"},
     "'--exec' and '--forward-signals' exclude each other"},
    {"exec_with_forwarding_for_embed",
     {"embed", "{payload}", "-o", "{out}", "--forward-signals", "--exec"},
     "'--exec' and '--forward-signals' exclude each other"},
    {"forwarding_with_a_cached_template",
     {"build", "{app}", "-o", "{out}", "--run-dir", "/c/{BUILD_ID}", "--forward-signals"},
     "runs the application in place of the launcher"},
    {"forwarding_with_a_cached_template_for_embed",
     {"embed", "{payload}", "-o", "{out}", "--forward-signals", "--run-dir", "{HOME}/c"},
     "has no meaning with cached run directory template '{HOME}/c'"},
    {"exec_for_payload", {"payload", "{app}", "-o", "{out}", "--exec"}, "does not apply"},
    // Only a cached one file keeps trees; a fresh run directory goes with
    // its run.
    {"cache_keep_with_the_default_template",
     {"build", "{app}", "-o", "{out}", "--cache-keep", "2"},
     "option '--cache-keep' applies to cached run directories only: run directory template "
     "'{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}' names a new directory for every run"},
    {"cache_keep_with_a_fresh_template_for_embed",
     {"embed", "{payload}", "-o", "{out}", "--run-dir", "/srv/a-{RANDOM}", "--cache-keep", "0"},
     "applies to cached run directories only: run directory template '/srv/a-{RANDOM}'"},
    {"cache_keep_for_payload",
     {"payload", "{app}", "-o", "{out}", "--cache-keep", "2"},
     "does not apply"},
    {"sign_without_key", {"sign", "{payload}"}, "'sign' needs --key KEY"},
    {"sign_without_file", {"sign", "--key", "k.key"}, "needs a file"},
    {"keygen_without_name", {"keygen", "--no-password"}, "'keygen' needs -o NAME"},
    {"keygen_with_an_operand", {"keygen", "{app}", "-o", "{out}"}, "unexpected argument"},
    {"keygen_both_password_options",
     {"keygen", "-o", "{out}", "--no-password", "--password-file", "{payload}"},
     "'--password-file' and '--no-password' exclude each other"},
    {"password_file_without_sign",
     {"build", "{app}", "-o", "{out}", "--password-file", "{payload}"},
     "option '--password-file' needs '--sign'"},
    {"detached_for_verify", {"verify", "{payload}", "--detached"}, "does not apply"},
    {"key_for_list", {"list", "{payload}", "--key", "k.pub"}, "does not apply"},
    // Only the default mode kills the application after a grace period.
    {"grace_period_with_forwarding",
     {"build", "{app}", "-o", "{out}", "--forward-signals", "--grace-period", "3"},
     "option '--grace-period' applies to the default mode only: with --forward-signals, --exec "
     "or a cached template the launcher never kills the application"},
    {"grace_period_with_exec_for_embed",
     {"embed", "{payload}", "-o", "{out}", "--exec", "--grace-period", "0"},
     "option '--grace-period' applies to the default mode only"},
    {"grace_period_with_a_cached_template",
     {"build", "{app}", "-o", "{out}", "--run-dir", "/srv/c/{BUILD_ID}", "--grace-period", "5"},
     "option '--grace-period' applies to the default mode only"},
    {"grace_period_for_payload",
     {"payload", "{app}", "-o", "{out}", "--grace-period", "5"},
     "does not apply"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UsageErrors, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A grace period that is not a number of seconds from 0 to a day, whatever
// way it is wrong, is one exact line and exit 2, before anything is read.
TEST(Cli, GracePeriodThatIsNoNumberOfSecondsIsOneExactLine) {
  ScratchDir scratch;
  withMain(scratch);
  const char* const values[] = {"-1", "five", "86401", "100000", "", "+5", " 5", "5 ", "1.5", "0x5"};
  for (const std::string command : {"build", "embed"}) {
    for (const char* value : values) {
      const std::string input =
          command == "build" ? (scratch / "app").string() : (scratch / "app" / "main").string();
      const RunResult r =
          runPacker({command, input, "-o", (scratch / "out").string(), "--grace-period", value});
      EXPECT_EQ(r.exitCode, 2) << command << " " << value;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(kErrorPrefix) +
                           "grace period must be a number of seconds from 0 (never kill the "
                           "application) to 86400, not '" +
                           value + "' (try 'morvex-pack " + command + " --help')\n");
      EXPECT_FALSE(fs::exists(scratch / "out"));
    }
  }
}

// A number of builds to keep that is not one, whatever way it is wrong, is
// one exact line and exit 2, before anything is read.
TEST(Cli, CacheKeepThatIsNoNumberOfBuildsIsOneExactLine) {
  ScratchDir scratch;
  withMain(scratch);
  const char* const values[] = {"-1", "two", "101", "1000", "", "+2", " 2", "2 ", "1e2", "0x2"};
  for (const std::string command : {"build", "embed"}) {
    for (const char* value : values) {
      const std::string input =
          command == "build" ? (scratch / "app").string() : (scratch / "app" / "main").string();
      const RunResult r = runPacker({command, input, "-o", (scratch / "out").string(), "--run-dir",
                                     "/srv/cache/{VERSION}", "--cache-keep", value});
      EXPECT_EQ(r.exitCode, 2) << command << " " << value;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(kErrorPrefix) +
                           "cache keep must be a number of builds from 0 (keep every build) to "
                           "100, not '" +
                           value + "' (try 'morvex-pack " + command + " --help')\n");
      EXPECT_FALSE(fs::exists(scratch / "out"));
    }
  }
}

// Every command has its own help, reached however the flag is placed, and
// it names every option the command takes. Each option listed here is then
// given to the command, so a help text that mentions an option the parser
// does not know fails too.
struct HelpCase {
  const char* label;
  std::vector<std::string> args;
  std::string startsWith;
  std::vector<std::string> mentions;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.label; }

class Help : public ::testing::TestWithParam<HelpCase> {};

TEST_P(Help, GoesToStdoutAndSucceeds) {
  const HelpCase& c = GetParam();
  const RunResult r = runPacker(c.args);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(c.startsWith)) << r.out;
  for (const std::string& word : c.mentions)
    EXPECT_TRUE(contains(r.out, word)) << word << " in\n" << r.out;
}

const HelpCase kHelpCases[] = {
    {"tool",
     {"--help"},
     "Usage: morvex-pack COMMAND",
     {"build APP_DIR", "payload APP_DIR", "embed PAYLOAD_FILE", "list FILE", "extract FILE -o DIR",
      "verify FILE", "keygen -o NAME", "sign FILE --key KEY", "--version"}},
    {"tool_short", {"-h"}, "Usage: morvex-pack COMMAND", {"extract FILE"}},
    {"build",
     {"build", "--help"},
     "Usage: morvex-pack build APP_DIR -o OUT",
     {"--output", "--main", "--company", "--product", "--version", "--launcher", "--exec",
      "--cache-keep", "--grace-period", "--env", "RUN_DIR", "--sign", "--password-file",
      "--help"}},
    {"build_after_arguments", {"build", "app", "-o", "x", "-h"}, "Usage: morvex-pack build", {}},
    {"payload",
     {"payload", "--help"},
     "Usage: morvex-pack payload APP_DIR -o FILE",
     {"--output", "--main"}},
    {"embed",
     {"embed", "x", "--help"},
     "Usage: morvex-pack embed PAYLOAD_FILE -o OUT",
     {"--output", "--company", "--product", "--version", "--launcher", "--exec", "--cache-keep",
      "--grace-period", "--env"}},
    {"list", {"list", "-h"}, "Usage: morvex-pack list FILE", {"--json"}},
    {"extract",
     {"extract", "--help"},
     "Usage: morvex-pack extract FILE -o DIR",
     {"--output", "0755", "0644", "empty"}},
    {"verify",
     {"verify", "--help"},
     "Usage: morvex-pack verify FILE",
     {"magic", "end marker", "length field", "--key", "FILE.minisig"}},
    {"keygen",
     {"keygen", "--help"},
     "Usage: morvex-pack keygen -o NAME",
     {"--output", "--password-file", "--no-password", "--force", "0600", "minisign"}},
    {"sign",
     {"sign", "--help"},
     "Usage: morvex-pack sign FILE --key KEY",
     {"--key", "--password-file", "--detached", "FILE.minisig"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Help, ::testing::ValuesIn(kHelpCases),
                         [](const auto& info) { return std::string(info.param.label); });

// What each command's help lists, it accepts: with the option present the
// command gets past argument checking (and fails on the missing input,
// exit 1, not on usage, exit 2).
TEST(Cli, EveryOptionInACommandsHelpIsAccepted) {
  for (const HelpCase& c : kHelpCases) {
    if (c.args.front().starts_with("-")) continue;
    for (const std::string& option : c.mentions) {
      if (!option.starts_with("--") || option == "--help") continue;
      const std::string& command = c.args.front();
      // keygen takes no operand, and is kept from asking a password.
      std::vector<std::string> args{command};
      if (command != "keygen") args.push_back("/nonexistent/input");
      if (command == "keygen" && option != "--no-password" && option != "--password-file") {
        args.push_back("--no-password");
      }
      const bool needsOutput = contains(c.startsWith, " -o ");
      if (needsOutput && option != "--output") args.insert(args.end(), {"-o", "/nonexistent/out"});
      // What the option needs beside it: sign a key, --password-file --sign.
      if (command == "sign" && option != "--key")
        args.insert(args.end(), {"--key", "/nonexistent/key"});
      if (command == "build" && option == "--password-file") {
        args.insert(args.end(), {"--sign", "/nonexistent/key"});
      }
      args.push_back(option);
      // Flags stand alone; --env takes a setting; every other option takes
      // a value. A number of trees to keep is one, and only for a cached
      // template; a grace period is a number of seconds.
      const std::set<std::string> flags = {"--json", "--exec", "--no-password", "--force",
                                           "--detached"};
      if (option == "--cache-keep") {
        args.insert(args.end(), {"2", "--run-dir", "/nonexistent/cache"});
      } else if (option == "--grace-period") {
        args.push_back("3");
      } else if (option == "--env") {
        args.push_back("NAME=value");
      } else if (!flags.contains(option)) {
        args.push_back("/nonexistent/value");
      }
      const RunResult r = runPacker(args);
      EXPECT_EQ(r.exitCode, 1) << c.label << " " << option << ": " << r.err;
    }
  }
}

TEST(Cli, VersionPrintsTheBuildVersion) {
  const RunResult r = runPacker({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string("morvex-pack ") + MORVEX_VERSION_STRING + "\n");
  EXPECT_EQ(r.err, "");
}

// ---- Output -----------------------------------------------------------

TEST(Cli, EmptyDirectoriesAreWarnedAboutAndLeftOut) {
  ScratchDir scratch;
  withMain(scratch);
  scratch.dir("app/empty");
  scratch.dir("app/e1/e2");
  const RunResult r = runPacker({"payload", scratch / "app", "-o", scratch / "p"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = r.errLines();
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_TRUE(lines[0].starts_with(kWarningPrefix) && contains(lines[0], scratch / "app/e1"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(kWarningPrefix) && contains(lines[1], scratch / "app/empty"))
      << lines[1];
  EXPECT_EQ(listedNames(scratch / "p"), std::vector<std::string>{"main"});
}

// Directories first (each implied one once, the deepest included), then
// the entries in payload order with sizes in a column as wide as the
// widest, then the total of the file sizes.
TEST(Cli, ListShowsDirectoriesEntriesAndTheTotal) {
  ScratchDir scratch;
  scratch.file("app/run", "#!/x", 0755);
  scratch.file("app/data.txt", std::string(1536, 'd'), 0644);
  scratch.link("app/cur", "data.txt");
  scratch.file("app/sub/inner.bin", std::string("\0\1\2", 3), 0744);
  scratch.file("app/sub/deep/er/x", "", 0644);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p"}).exitCode, 0);
  const RunResult r = runPacker({"list", scratch / "p"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "dir            sub/\n"
            "dir            sub/deep/\n"
            "dir            sub/deep/er/\n"
            "exec  4 B      run\n"
            "link           cur -> data.txt\n"
            "file  1.5 KiB  data.txt\n"
            "file  0 B      sub/deep/er/x\n"
            "exec  3 B      sub/inner.bin\n"
            "total 1.5 KiB (1543 bytes) in 4 files, 1 link, 3 directories\n"
            "runs on x86-64 Linux with any C library\n");
}

// The same tree for scripts: every field of every entry, the directories
// and the totals, as one JSON object.
TEST(Cli, ListJsonGivesEveryFieldForScripts) {
  ScratchDir scratch;
  scratch.file("app/run", "#!/x", 0755);
  scratch.link("app/cur", "sub/data");
  scratch.file("app/sub/data", "hi", 0644);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p"}).exitCode, 0);
  const RunResult r = runPacker({"list", scratch / "p", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  const uint64_t payloadSize = readBytes(scratch / "p").size();
  EXPECT_EQ(
      r.out,
      "{\n"
      "  \"entries\": [\n"
      "    {\"kind\": \"file\", \"flags\": 1, \"size\": 4, \"target\": null, \"name\": \"run\"},\n"
      "    {\"kind\": \"link\", \"flags\": 2, \"size\": null, \"target\": \"sub/data\", \"name\": "
      "\"cur\"},\n"
      "    {\"kind\": \"file\", \"flags\": 0, \"size\": 2, \"target\": null, \"name\": "
      "\"sub/data\"}\n"
      "  ],\n"
      "  \"directories\": [\"sub\"],\n"
      "  \"totals\": {\"entries\": 3, \"files\": 2, \"links\": 1, \"directories\": 1, \"bytes\": "
      "6},\n"
      "  \"main\": \"run\",\n"
      "  \"build_id\": null,\n"
      "  \"company\": null,\n"
      "  \"product\": null,\n"
      "  \"version\": null,\n"
      "  \"env\": null,\n"
      "  \"args\": null,\n"
      "  \"signature\": null,\n"
      "  \"payload_bytes\": " +
          std::to_string(payloadSize) +
          ",\n"
          "  \"compression\": null,\n"
          "  \"portable\": false,\n"
          "  \"collected_libraries\": [],\n"
          "  \"requires\": {\"machine\": \"x86-64\", \"glibc\": null, \"glibc_needed_by\": null, "
          "\"system_libraries\": [], \"c_runtime_libraries\": [], \"foreign_machine_files\": [], "
          "\"interpreters\": [\"/x\"], \"unreadable_files\": []}\n"
          "}\n");
}

// Names and targets may hold any byte but NUL; the listing must stay one
// line per entry and four fields per line.
TEST(Cli, ListEscapesSeparatorsInNamesAndTargets) {
  ScratchDir scratch;
  withMain(scratch);
  scratch.file("app/tab\there", "");
  scratch.file("app/new\nline", "");
  scratch.file("app/back\\slash", "");
  scratch.link("app/odd", "t\tx\x01y");
  // C1 controls (U+009B starts a terminal command) and bidirectional
  // overrides and isolates (U+202E, U+2066), which reorder what follows;
  // U+00A0 and U+2070 beside them are ordinary characters.
  scratch.file(
      "app/zc1\xc2\x9b"
      "31m\xc2\xa0",
      "");
  scratch.file(
      "app/zrtl\xe2\x80\xae"
      "txt.exe\xe2\x81\xa6\xe2\x81\xb0",
      "");
  // Bytes of no valid UTF-8 sequence (a Latin-1 name, a sequence cut short)
  // are shown by their value, as list --json shows them, never raw.
  scratch.file("app/zzl\xe9t", "");
  scratch.file("app/zzu\xe2\x82", "");
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p"}).exitCode, 0);
  const RunResult r = runPacker({"list", scratch / "p"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "exec  10 B  main\n"
            "file  0 B   back\\\\slash\n"
            "file  0 B   new\\nline\n"
            "link        odd -> t\\tx\\x01y\n"
            "file  0 B   tab\\there\n"
            "file  0 B   zc1\\u009b31m\xc2\xa0\n"
            "file  0 B   zrtl\\u202etxt.exe\\u2066\xe2\x81\xb0\n"
            "file  0 B   zzl\\xe9t\n"
            "file  0 B   zzu\\xe2\\x82\n"
            "total 10 B (10 bytes) in 8 files, 1 link, 0 directories\n"
            "runs on x86-64 Linux with any C library\n");
  const RunResult json = runPacker({"list", "--json", scratch / "p"});
  EXPECT_EQ(json.exitCode, 0);
  for (const char* escaped : {"\"name\": \"back\\\\slash\"", "\"name\": \"new\\nline\"",
                              "\"name\": \"tab\\there\"", "\"target\": \"t\\tx\\u0001y\"",
                              "\"name\": \"zzl\\udce9t\"", "\"name\": \"zzu\\udce2\\udc82\""}) {
    EXPECT_TRUE(contains(json.out, escaped)) << escaped << " in\n" << json.out;
  }
}

struct ListFailure {
  const char* label;
  std::function<void(const ScratchDir&, const std::string& path)> make;
  std::string reasonHas;
};

void PrintTo(const ListFailure& f, std::ostream* os) { *os << f.label; }

class ListRefuses : public ::testing::TestWithParam<ListFailure> {};

TEST_P(ListRefuses, WithOneLineNamingTheFile) {
  ScratchDir scratch;
  const std::string path = scratch / "input";
  GetParam().make(scratch, path);
  expectOneErrorLine(runPacker({"list", path}), 1, path, GetParam().reasonHas);
}

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

void copyFile(const std::string& from, const std::string& to) {
  const Bytes bytes = readBytes(from);
  std::ofstream(to, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

const ListFailure kListFailures[] = {
    {"random_bytes",
     [](const ScratchDir& s, const std::string&) { s.file("input", randomBytes(4096, 7)); },
     "not a one file or a payload file"},
    {"empty_file", [](const ScratchDir& s, const std::string&) { s.file("input", ""); },
     "not a one file or a payload file"},
    {"missing_file", [](const ScratchDir&, const std::string&) {}, "No such file"},
    {"directory", [](const ScratchDir& s, const std::string&) { s.dir("input"); }, "regular file"},
    {"fifo", [](const ScratchDir& s, const std::string&) { s.fifo("input"); }, "regular file"},
    {"truncated_payload",
     [](const ScratchDir& s, const std::string&) {
       s.file("input", std::string("KAXmain\0\x01\x05\0\0", 12));
     },
     "truncated"},
    // An ELF executable that is not a launcher: the packer itself.
    {"elf_without_payload",
     [](const ScratchDir&, const std::string& p) { copyFile(MORVEX_PACK_PATH, p); },
     "not a one file (no payload)"},
    {"elf_header_cut_short",
     [](const ScratchDir& s, const std::string&) {
       s.file("input", std::string("\x7f"
                                   "ELF\x02\x01\x01",
                                   7) +
                           std::string(40, '\0'));
     },
     "truncated"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ListRefuses, ::testing::ValuesIn(kListFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// embed takes the payload file's bytes as they are, but it must be a
// readable regular file.
TEST(Cli, EmbedRefusesAMissingOrNonRegularInput) {
  ScratchDir scratch;
  scratch.dir("out");
  scratch.dir("a-directory");
  scratch.fifo("a-fifo");
  for (const std::string input :
       {scratch / "missing", scratch / "a-directory", scratch / "a-fifo"}) {
    SCOPED_TRACE(input);
    const RunResult r = runPacker({"embed", input, "-o", scratch / "out/launcher"});
    expectOneErrorLine(r, 1, input + ": ");
    EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{});
  }
}

TEST(Cli, PayloadReplacesAnExistingOutput) {
  ScratchDir scratch;
  withMain(scratch);
  scratch.file("p", "old contents that are longer than the new payload file will be ........");
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p"}).exitCode, 0);
  EXPECT_EQ(listedNames(scratch / "p"), std::vector<std::string>{"main"});
  EXPECT_EQ(listDir(scratch.path()), (std::vector<std::string>{"app", "p"}));
}

TEST(Cli, RefusedRunLeavesAnExistingOutputAlone) {
  ScratchDir scratch;
  scratch.file("app/readme", "");  // no main: refused
  scratch.file("p", "previous");
  expectOneErrorLine(runPacker({"payload", scratch / "app", "-o", scratch / "p"}), 1,
                     scratch / "app");
  EXPECT_EQ(readBytes(scratch / "p"), bytesOf("previous"));
}

// An earlier one file written over the tree's only executable is left out
// of the next build, which then has no main: said as such, not as a tree
// without executables.
TEST(Cli, AnOutputThatIsTheOnlyExecutableIsNamed) {
  ScratchDir scratch;
  scratch.file("t2/greeter", "#!/bin/sh\necho hi\n", 0755);
  scratch.file("t2/data", "d");
  ASSERT_EQ(runPacker({"build", scratch / "t2", "-o", scratch / "first"}).exitCode, 0);
  fs::copy_file(scratch / "first", scratch / "t2/greeter", fs::copy_options::overwrite_existing);
  const Bytes before = readBytes(scratch / "t2/greeter");
  const RunResult r = runPacker({"build", scratch / "t2", "-o", scratch / "t2/greeter"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errLines().back(),
            "morvex-pack: error: " + (scratch / "t2").string() +
                ": its only executable file at the top, 'greeter', is the output of this build, "
                "which is never packed into itself; write the output elsewhere, or name the main "
                "one with --main");
  EXPECT_TRUE(readBytes(scratch / "t2/greeter") == before);
}

TEST(Cli, AnAbsoluteMainInsideTheTreeIsBuilt) {
  ScratchDir scratch;
  scratch.file("app/bin/tool", "#!/bin/sh\n", 0755);
  scratch.file("app/run", "#!/bin/sh\n", 0755);
  const RunResult r = runPacker({"payload", scratch / "app", "-o", scratch / "p", "--main",
                                 fs::absolute(scratch / "app/bin/tool").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listedNames(scratch / "p").front(), "bin/tool");
}

TEST(Cli, OutputIntoAMissingDirectoryIsAnError) {
  ScratchDir scratch;
  withMain(scratch);
  expectOneErrorLine(runPacker({"payload", scratch / "app", "-o", scratch / "no/such/dir/p"}), 1,
                     scratch / "no/such/dir/p", "No such file");
}

}  // namespace
}  // namespace morvex::pack::test
