// What ships beside the packer: the bash completion and the manual page,
// each checked against the packer's own --help, so that an option added to
// a command and left out of either is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"
#include "paths/tokens.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

const std::string kCompletion =
    std::string(MORVEX_SOURCE_DIR) + "/share/bash-completion/morvex-pack";
const std::string kManual = std::string(MORVEX_SOURCE_DIR) + "/docs/morvex-pack.1";
const std::vector<std::string> kCommands = {"build",   "payload", "embed", "list",
                                            "extract", "verify",  "keygen", "sign",
                                            "cache"};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The options a command's help lists, each with its names: each line of
// its option table starts with two spaces and one or more names ("-o,
// --output OUT").
std::vector<std::vector<std::string>> helpOptionNames(const std::string& command) {
  const RunResult r = runPacker({command, "--help"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::vector<std::string>> options;
  for (const std::string& line : linesOf(r.out)) {
    if (!line.starts_with("  -")) continue;
    const std::string head = line.substr(2, line.find("  ", 2) - 2);
    std::istringstream parts(head);
    std::vector<std::string> names;
    for (std::string word; parts >> word;) {
      if (word.back() == ',') word.pop_back();
      if (word.starts_with("-")) names.push_back(word);
    }
    options.push_back(names);
  }
  return options;
}

// Every option name a command's help lists.
std::set<std::string> helpOptions(const std::string& command) {
  std::set<std::string> names;
  for (const std::vector<std::string>& option : helpOptionNames(command)) {
    names.insert(option.begin(), option.end());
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
  scratch.file("app/run", "", 0755);
  scratch.file("app/x/tool", "", 0755);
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
        ValueCase{"password_file", {"keygen", "--password-file", "ou"}, {"out.run"}},
        // --main names a file of the tree given before it, not of the
        // current directory; without a tree yet, the current directory's.
        ValueCase{"main_inside_the_tree", {"build", "app", "--main", ""}, {"x/", "run"}},
        ValueCase{"main_inside_the_tree_past_values",
                  {"build", "-o", "out.run", "--product", "odir", "app", "--main", "r"},
                  {"run"}},
        ValueCase{"main_below_a_directory_of_the_tree", {"payload", "app", "--main", "x/"},
                  {"x/tool"}},
        ValueCase{"main_without_a_tree", {"build", "--main", "ou"}, {"out.run"}},
        ValueCase{"cache_actions", {"cache", ""}, {"list", "clean"}},
        ValueCase{"cache_list_options", {"cache", "list", "-"}, {"--json", "--parent", "-h",
                                                                  "--help"}},
        ValueCase{"cache_clean_options", {"cache", "clean", "--p"}, {"--product", "--parent"}},
        ValueCase{"cache_parent", {"cache", "list", "--parent", "o"}, {"odir"}}),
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

// The synopsis shows every option of the command's help, each by one of
// its names, in each form of the command it has (cache: list and clean
// together); only -h and --help are left to the last line of it.
TEST_P(ManualOfCommand, ShowsEveryOptionOfItsHelpInTheSynopsis) {
  const std::string& command = GetParam();
  const std::string text = manual();
  const size_t start = text.find("\n.SH SYNOPSIS\n");
  const size_t end = text.find("\n.SH ", start + 1);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::string synopsis;
  bool inCommand = false;
  for (const std::string& line : linesOf(text.substr(start, end - start))) {
    if (line.starts_with(".B morvex-pack")) inCommand = line == ".B morvex-pack " + command;
    if (line == ".br") inCommand = false;
    if (inCommand) synopsis += line + "\n";
  }
  ASSERT_FALSE(synopsis.empty()) << "no synopsis line for " << command;
  // A name stands alone: "\-\-exclude" is not found in "\-\-exclude\-library",
  // nor "\-o" in "\-\-output".
  const auto shows = [&](const std::string& option) {
    const std::string written = roff(option);
    for (size_t at = synopsis.find(written); at != std::string::npos;
         at = synopsis.find(written, at + 1)) {
      const size_t after = at + written.size();
      const char before = at == 0 ? ' ' : synopsis[at - 1];
      const bool starts = !(std::isalnum(static_cast<unsigned char>(before)) || before == '-') ||
                          (at >= 3 && synopsis.compare(at - 3, 3, "\\fB") == 0);
      const bool ends = after == synopsis.size() ||
                        !(std::isalnum(static_cast<unsigned char>(synopsis[after])) ||
                          synopsis[after] == '-' || synopsis.compare(after, 2, "\\-") == 0);
      if (starts && ends) return true;
    }
    return false;
  };
  for (const std::vector<std::string>& names : helpOptionNames(command)) {
    if (std::find(names.begin(), names.end(), "--help") != names.end()) continue;
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), shows))
        << names.front() << " of " << command << " is not in its synopsis";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, ManualOfCommand, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param; });

// ---- docs/cli.md, and the tokens everywhere -------------------------------

std::string cliGuide() {
  std::ifstream in(std::string(MORVEX_SOURCE_DIR) + "/docs/cli.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `word` stands in `text` with no letter, digit, '_' or '-' right before or
// after it.
bool hasWord(const std::string& text, const std::string& word) {
  const auto isWordByte = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  };
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool startsWord = at == 0 || !isWordByte(text[at - 1]) || word.front() == '-';
    const size_t end = at + word.size();
    const bool endsWord = end == text.size() || !isWordByte(text[end]);
    if (startsWord && endsWord) return true;
  }
  return false;
}

class CliGuideOfCommand : public ::testing::TestWithParam<std::string> {};

// Every long option of a command's help is described in docs/cli.md.
TEST_P(CliGuideOfCommand, NamesEveryOptionOfItsHelp) {
  const std::string guide = cliGuide();
  ASSERT_FALSE(guide.empty());
  for (const std::string& option : helpOptions(GetParam())) {
    if (!option.starts_with("--")) continue;
    EXPECT_TRUE(hasWord(guide, "`" + option) || hasWord(guide, option))
        << option << " of " << GetParam() << " is not in docs/cli.md";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, CliGuideOfCommand, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param; });

// Every name the token table knows, and ENV:NAME, is named by build's help,
// the manual page and docs/cli.md: a token added to the table and to no
// documentation is found here.
TEST(Tokens, EveryTokenIsInTheHelpTheManualAndTheCliGuide) {
  const RunResult help = runPacker({"build", "--help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  const std::string page = manual();
  const std::string guide = cliGuide();
  size_t count = 0;
  for (size_t i = 0; const char* name = templateTokenName(i); ++i, ++count) {
    EXPECT_TRUE(hasWord(help.out, name)) << name << " is not in build's help";
    EXPECT_TRUE(hasWord(page, name)) << name << " is not in the manual page";
    EXPECT_NE(guide.find(std::string("{") + name + "}"), std::string::npos)
        << "{" << name << "} is not in docs/cli.md";
  }
  EXPECT_GE(count, 18u) << "the table holds fewer names than the launcher expands";
  EXPECT_NE(help.out.find("ENV:NAME"), std::string::npos);
  EXPECT_NE(page.find("ENV:NAME"), std::string::npos);
  EXPECT_NE(guide.find("{ENV:NAME}"), std::string::npos);
}

// Every line of every help fits 80 columns.
TEST(Help, FitsEightyColumns) {
  std::vector<std::vector<std::string>> invocations = {{"--help"}};
  for (const std::string& command : kCommands) invocations.push_back({command, "--help"});
  for (const auto& invocation : invocations) {
    const RunResult r = runPacker(invocation);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& line : linesOf(r.out)) {
      EXPECT_LE(line.size(), 80u) << invocation.front() << ": " << line;
    }
  }
}

}  // namespace
}  // namespace morvex::pack::test
