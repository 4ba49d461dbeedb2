// What ships beside the packer: the bash completion and the manual page,
// each checked against the packer's own --help, so that an option added to
// a command and left out of either is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

const std::string kCompletion =
    std::string(MORVEX_SOURCE_DIR) + "/share/bash-completion/morvex-pack";
const std::string kManual = std::string(MORVEX_SOURCE_DIR) + "/docs/morvex-pack.1";
const std::vector<std::string> kCommands = {"build",   "payload", "embed", "list",
                                            "extract", "verify",  "keygen", "sign"};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The option names a command's help lists: each line of its option table
// starts with two spaces and one or more names ("-o, --output OUT").
std::set<std::string> helpOptions(const std::string& command) {
  const RunResult r = runPacker({command, "--help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> names;
  for (const std::string& line : linesOf(r.out)) {
    if (!line.starts_with("  -")) continue;
    const std::string head = line.substr(2, line.find("  ", 2) - 2);
    std::istringstream parts(head);
    for (std::string word; parts >> word;) {
      if (word.back() == ',') word.pop_back();
      if (word.starts_with("-")) names.insert(word);
    }
  }
  return names;
}

// The commands the tool's help lists, in its "Commands:" table.
std::set<std::string> helpCommands() {
  const RunResult r = runPacker({"--help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> names;
  bool inTable = false;
  for (const std::string& line : linesOf(r.out)) {
    if (line == "Commands:") {
      inTable = true;
    } else if (inTable && line.empty()) {
      break;
    } else if (inTable) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      names.insert(name);
    }
  }
  return names;
}

// What the completion offers for `words`, the last being the one under the
// cursor, run from `directory`.
std::set<std::string> completions(const std::vector<std::string>& words,
                                  const fs::path& directory = fs::current_path()) {
  std::string script = "source \"$1\" || exit 9; cd \"$2\" || exit 9; COMP_WORDS=(";
  for (size_t i = 0; i < words.size(); ++i) script += " \"${" + std::to_string(i + 3) + "}\"";
  script += " ); COMP_CWORD=" + std::to_string(words.size() - 1) +
            "; _morvex_pack; printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> args = {"-c", script, "bash", kCompletion, directory.string()};
  args.insert(args.end(), words.begin(), words.end());
  const RunResult r = run("/bin/bash", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> offered;
  for (const std::string& line : linesOf(r.out)) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

TEST(Completion, IsRegisteredForThePacker) {
  const RunResult r =
      run("/bin/bash", {"-c", "source \"$1\" && complete -p morvex-pack", "bash", kCompletion});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "complete -o filenames -F _morvex_pack morvex-pack\n");
}

TEST(Completion, OffersTheCommandsOfTheHelp) {
  std::set<std::string> expected = helpCommands();
  ASSERT_EQ(expected, std::set<std::string>(kCommands.begin(), kCommands.end()));
  expected.insert({"--help", "--version"});
  EXPECT_EQ(completions({"morvex-pack", ""}), expected);
  EXPECT_EQ(completions({"morvex-pack", "e"}), (std::set<std::string>{"embed", "extract"}));
  EXPECT_EQ(completions({"morvex-pack", "--v"}), std::set<std::string>{"--version"});
}

class CompletionOfCommand : public ::testing::TestWithParam<std::string> {};

// Every option the help of a command lists, and no other.
TEST_P(CompletionOfCommand, OffersTheOptionsOfItsHelp) {
  const std::string& command = GetParam();
  const std::set<std::string> expected = helpOptions(command);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(completions({"morvex-pack", command, "-"}), expected);
  // After an operand, too.
  EXPECT_EQ(completions({"morvex-pack", command, "something", "-"}), expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, CompletionOfCommand, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param; });

// What follows an option or comes as the operand: a file, a directory, a
// level, or nothing to offer for free text.
struct ValueCase {
  const char* label;
  std::vector<std::string> words;
  std::set<std::string> offered;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.label; }

class CompletionOfValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(CompletionOfValues, FitWhatTheOptionTakes) {
  ScratchDir scratch;
  scratch.file("out.run", "");
  scratch.file("other", "");
  scratch.dir("odir/x");
  scratch.dir("app/x");
  std::vector<std::string> words = {"morvex-pack"};
  words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
  EXPECT_EQ(completions(words, scratch.path()), GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionOfValues,
    ::testing::Values(
        ValueCase{"output_file", {"build", "app", "-o", "o"}, {"out.run", "other", "odir"}},
        ValueCase{"output_long", {"payload", "app", "--output", "ou"}, {"out.run"}},
        ValueCase{"extract_output_is_a_directory", {"extract", "out.run", "-o", "o"}, {"odir"}},
        ValueCase{"tree_is_a_directory", {"build", "a"}, {"app"}},
        ValueCase{"file_operand", {"list", "o"}, {"out.run", "other", "odir"}},
        ValueCase{"level",
                  {"build", "app", "--compress-level", "1"},
                  {"1", "10", "11", "12", "13", "14", "15", "16", "17", "18", "19"}},
        ValueCase{"machine", {"embed", "p", "--machine", ""}, {"x86-64", "aarch64"}},
        ValueCase{"machine_begun", {"build", "app", "--machine", "a"}, {"aarch64"}},
        ValueCase{"free_text", {"build", "app", "--product", "o"}, {}},
        ValueCase{"template", {"embed", "p", "--run-dir", "o"}, {}},
        ValueCase{"key_file", {"sign", "out.run", "--key", "o"}, {"out.run", "other", "odir"}},
        ValueCase{"password_file", {"keygen", "--password-file", "ou"}, {"out.run"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The manual page ------------------------------------------------------

std::string manual() {
  std::ifstream in(kManual);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// roff shows a hyphen written as "\-"; a bare "-" may come out as another
// dash, so an option is only taken as documented in that form.
std::string roff(const std::string& option) {
  std::string out;
  for (char c : option) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

class ManualOfCommand : public ::testing::TestWithParam<std::string> {};

TEST_P(ManualOfCommand, DescribesTheCommandAndEveryOptionOfItsHelp) {
  const std::string& command = GetParam();
  const std::string text = manual();
  ASSERT_FALSE(text.empty()) << kManual;
  EXPECT_NE(text.find("\n.SS " + command + "\n"), std::string::npos) << command;
  // Every option has an entry of its own under OPTIONS.
  EXPECT_NE(text.find("\n.B morvex-pack " + command + "\n"), std::string::npos)
      << "no synopsis line for " << command;
  // The words of each entry's tag: the line after a ".TP".
  std::set<std::string> tagged;
  const std::vector<std::string> lines = linesOf(text);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != ".TP") continue;
    std::istringstream words(lines[i + 1]);
    for (std::string word; words >> word;) tagged.insert(word);
  }
  for (const std::string& option : helpOptions(command)) {
    EXPECT_TRUE(tagged.contains(roff(option))) << option << " of " << command << " has no entry";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ManualOfCommand, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace morvex::pack::test
