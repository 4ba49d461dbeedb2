// --arg and the warnings about shell variables, as users give them to
// morvex-pack: what it refuses, what it warns about, how `list` shows the
// arguments, and that a one file without them has the field's bytes it
// always had.
#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"
#include "pack/io/file_util.h"
#include "pack/onefile/app_arguments.h"
#include "pack/onefile/env_settings.h"
#include "pack/onefile/run_mode.h"

namespace morvex::pack::test {

using namespace morvex::test;
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The tree holds one executable script, app/run; every case here packs scratch/app from it,
// directly for "build" or through p.bin for "embed".
void makeTree(const ScratchDir& s) { s.file("app/run", "#!/bin/sh\necho hi\n", 0755); }

// Each option pair given in order, then the command's own arguments.
std::vector<std::string> commandLine(const ScratchDir& scratch, const std::string& command,
                                     const std::vector<std::pair<std::string, std::string>>& opts,
                                     const std::string& output) {
  // The source is the tree for "build" and the payload file p.bin for any other command, so
  // "embed" needs p.bin made first. Options follow "-o output", each pair as two separate
  // arguments, e.g. {{"--arg","a"}} gives {"build", <scratch>/app, "-o", out, "--arg", "a"}.
  std::vector<std::string> args = {command,
                                   command == "build" ? scratch / "app" : scratch / "p.bin", "-o",
                                   output};
  // Appending keeps repeated options, so two --arg pairs stay two values in the order given.
  for (const auto& [option, value] : opts) args.insert(args.end(), {option, value});
  return args;
}

using Options = std::vector<std::pair<std::string, std::string>>;

// ---- Refused --------------------------------------------------------------

struct Refusal {
  const char* label;
  Options options;
  // The exact text the refusal must carry between "morvex-pack: error: " and the " (try ...)"
  // hint.
  std::string problem;
};

// Gives the case's label when gtest prints a parameter, so a failure names the case instead of
// dumping its fields.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

// "A=xx" and its NUL, the variables' end (6 bytes), then an argument of
// `argumentBytes`, its NUL and the arguments' end: 4088 fill the field.
Options fillingTheField(size_t argumentBytes) {
  return {{"--env", "A=xx"}, {"--arg", std::string(argumentBytes, 'a')}};
}

// Each case is refused by both build and embed. The 4089 case shows the sum: the argument, its NUL
// and the list's end make 4091, and the variables' 6 bring it to 4097, one past the 4096 the field
// holds.
const Refusal kRefusals[] = {
    {"empty", {{"--arg", ""}}, "--arg needs a value that is not empty"},
    {"unknown_token", {{"--arg", "{RUN_DIR}/{NOPE}"}},
     "unknown token '{NOPE}' in --arg '{RUN_DIR}/{NOPE}'"},
    {"unclosed_token", {{"--arg", "x{RUN_DIR"}}, "unclosed '{' at byte 2 of --arg 'x{RUN_DIR'"},
    {"env_token_without_name", {{"--arg", "{ENV:}"}}, "unknown token '{ENV:}' in --arg '{ENV:}'"},
    {"after_a_good_one", {{"--arg", "a"}, {"--arg", ""}}, "--arg needs a value that is not empty"},
    {"one_byte_too_many", fillingTheField(4089),
     "the --arg values take 4091 bytes and the --env settings 6, and at most 4096 fit together "
     "(each value and a NUL, and one NUL more at the end of each list)"},
    // ${NAME} is read as a token; where it is none, the refusal says why.
    {"braced_shell_variable", {{"--env", "PATH={RUN_DIR}/bin:${PATH}"}},
     "--env 'PATH={RUN_DIR}/bin:${PATH}': the launcher doesn't expand shell variables, and "
     "'{PATH}' is no token; {ENV:PATH} gives the inherited value"},
    // The environment can't steer where the tree goes.
    {"env_token_in_run_dir", {{"--run-dir", "{TEMP}/{ENV:USER}/x_{PID}"}},
     "unknown token '{ENV:USER}' in run directory template '{TEMP}/{ENV:USER}/x_{PID}'"},
};

// Each parameter pairs a refusal with the command it is given to.
class ArgRefused : public ::testing::TestWithParam<std::tuple<Refusal, std::string>> {};

TEST_P(ArgRefused, ExitTwoWithTheExactLineAndNothingWritten) {
  const auto& [refusal, command] = GetParam();
  ScratchDir scratch;
  makeTree(scratch);
  scratch.dir("out");
  // The payload is made before the refused run so that embed, which reads p.bin, meets the bad
  // option rather than a missing input.
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  const RunResult r =
      runPacker(commandLine(scratch, command, refusal.options, scratch / "out/result"));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  // The whole of stderr must be this one line, so a refusal prints nothing else, not even a
  // warning.
  EXPECT_EQ(r.err, "morvex-pack: error: " + refusal.problem + " (try 'morvex-pack " + command +
                       " --help')\n");
  // The out directory, made empty above, must still be empty: a refusal writes no output file.
  EXPECT_EQ(listDir(scratch / "out"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgRefused,
                         ::testing::Combine(::testing::ValuesIn(kRefusals),
                                            ::testing::Values("build", "embed")),
                         [](const auto& info) {
                           // Test names join label and command, e.g. "empty_build" and
                           // "empty_embed".
                           return std::string(std::get<0>(info.param).label) + "_" +
                                  std::get<1>(info.param);
                         });

TEST(ArgOption, AppliesOnlyToBuildAndEmbed) {
  ScratchDir scratch;
  makeTree(scratch);
  // The payload command takes no --arg; the refusal names the option and the command, with that
  // command's help hint.
  const RunResult r = runPacker({"payload", scratch / "app", "-o", scratch / "p", "--arg", "a"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "morvex-pack: error: option '--arg' does not apply to 'payload' (try 'morvex-pack "
            "payload --help')\n");
}

// ---- Warned about -----------------------------------------------------------

struct ShellVariableCase {
  const char* label;
  std::string option;
  std::string value;
  std::string warning;  // "" for none
};

void PrintTo(const ShellVariableCase& c, std::ostream* os) { *os << c.label; }

// Only the first named shell variable is reported: in "A=$1 $B $C" the "$1" has no name, so the
// warning names $B and leaves $C out. A dollar followed by a digit, by nothing or by "-" names no
// variable, and {ENV:...} is a token, so those values give no warning.
const ShellVariableCase kShellVariableCases[] = {
    {"env_plain", "--env", "PATH={RUN_DIR}/bin:$PATH",
     "--env 'PATH={RUN_DIR}/bin:$PATH' holds '$PATH': the launcher doesn't expand shell "
     "variables, so the application gets it as written; {ENV:PATH} gives the inherited value"},
    {"env_braced_token", "--env", "DATA=${HOME}/data",
     "--env 'DATA=${HOME}/data' holds '${HOME}': the launcher doesn't expand shell variables, so "
     "the application gets it as written; {ENV:HOME} gives the inherited value"},
    {"arg", "--arg", "--config=$CONFIG_HOME/x",
     "--arg '--config=$CONFIG_HOME/x' holds '$CONFIG_HOME': the launcher doesn't expand shell "
     "variables, so the application gets it as written; {ENV:CONFIG_HOME} gives the inherited "
     "value"},
    {"first_named", "--env", "A=$1 $B $C",
     "--env 'A=$1 $B $C' holds '$B': the launcher doesn't expand shell variables, so the "
     "application gets it as written; {ENV:B} gives the inherited value"},
    {"price", "--env", "A=costs $5", ""},
    {"lone_dollar", "--env", "A=x$", ""},
    {"dollar_before_no_name", "--arg", "a$-b", ""},
    {"inherited_token", "--env", "PATH={RUN_DIR}/bin:{ENV:PATH}", ""},
};

class ShellVariableWarning : public ::testing::TestWithParam<ShellVariableCase> {};

// A warning never stops the build: the run exits 0 and the one file exists.
TEST_P(ShellVariableWarning, IsOneLineAndTheFileIsWritten) {
  const ShellVariableCase& c = GetParam();
  ScratchDir scratch;
  makeTree(scratch);
  const RunResult r = runPacker(commandLine(scratch, "build", {{c.option, c.value}}, scratch / "one"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The warning line names the output file it concerns, then the case's text.
  const std::string line = "morvex-pack: warning: " + (scratch / "one").string() + ": " + c.warning + "\n";
  // Where none is expected, no warning of any kind may appear on stderr, not only this one.
  if (c.warning.empty()) {
    EXPECT_FALSE(contains(r.err, "warning")) << r.err;
  } else {
    EXPECT_TRUE(contains(r.err, line)) << r.err;
  }
  EXPECT_TRUE(fs::exists(scratch / "one"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellVariableWarning, ::testing::ValuesIn(kShellVariableCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Packed and listed ------------------------------------------------------

TEST(ArgOption, WhatFillsTheFieldExactlyIsPackedAndListed) {
  ScratchDir scratch;
  makeTree(scratch);
  // 4088 is the largest argument that fits beside "A=xx": 6 + 4088 + 2 = 4096, one byte under the
  // case refused above.
  const Options options = fillingTheField(4088);
  ASSERT_EQ(runPacker(commandLine(scratch, "build", options, scratch / "one")).exitCode, 0);
  const RunResult listed = runPacker({"list", scratch / "one"});
  // The listing shows the variables before the arguments.
  EXPECT_TRUE(contains(listed.out, "env A=xx\narg " + options[1].second + "\n")) << listed.out;
}

TEST(ArgOption, ListShowsTheArgumentsInTheOrderGiven) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(runPacker({"payload", scratch / "app", "-o", scratch / "p.bin"}).exitCode, 0);
  // The options interleave --arg and --env; the listing still shows the variable first and the
  // arguments in their own given order.
  const Options options = {{"--arg", "{RUN_DIR}/app/main.py"},
                           {"--env", "PYTHONHOME={RUN_DIR}"},
                           {"--arg", "two words"},
                           {"--arg", "tab\there"}};
  // Both commands that take --arg must pack and list them the same way.
  for (const std::string command : {"build", "embed"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(runPacker(commandLine(scratch, command, options, scratch / "one")).exitCode, 0);
    const RunResult text = runPacker({"list", scratch / "one"});
    // A tab inside an argument is listed as the two characters backslash and t, in the text and
    // the JSON listing alike.
    EXPECT_TRUE(contains(text.out,
                         "env PYTHONHOME={RUN_DIR}\n"
                         "arg {RUN_DIR}/app/main.py\n"
                         "arg two words\n"
                         "arg tab\\there\n"))
        << text.out;
    const RunResult json = runPacker({"list", "--json", scratch / "one"});
    EXPECT_TRUE(contains(json.out,
                         "  \"args\": [\"{RUN_DIR}/app/main.py\", \"two words\", "
                         "\"tab\\there\"],\n"))
        << json.out;
  }
}

// Without --arg the field holds the variables' list and zeros after it, as
// every one file before the option did: older launchers and packers read it
// as they always have, and the listing says there are none.
TEST(ArgOption, WithoutArgumentsTheFieldIsAsBefore) {
  ScratchDir scratch;
  makeTree(scratch);
  ASSERT_EQ(runPacker({"build", scratch / "app", "-o", scratch / "one", "--env", "A=1"}).exitCode,
            0);
  auto mapped = MappedFile::open(scratch / "one");
  ASSERT_TRUE(mapped.ok());
  // The layout record is read straight from the written file, not through the listing, so the
  // field's raw bytes can be checked.
  const auto record = readLayoutRecord(mapped->bytes());
  ASSERT_TRUE(record.has_value());
  const char* field = record->environment;
  // The variables' list is "A=1" and its NUL.
  EXPECT_EQ(std::string(field, 4), std::string("A=1\0", 4));
  // From byte 4 on every byte is zero: the end of the variables' list, then an argument list that
  // is empty, then unused space.
  for (size_t at = 4; at < sizeof record->environment; ++at) {
    ASSERT_EQ(field[at], '\0') << "byte " << at;
  }
  const RunResult text = runPacker({"list", scratch / "one"});
  EXPECT_FALSE(contains(text.out, "\narg ")) << text.out;
  const RunResult json = runPacker({"list", "--json", scratch / "one"});
  EXPECT_TRUE(contains(json.out, "  \"args\": [],\n")) << json.out;
}

// ---- Read within the field's bounds ---------------------------------------

struct FieldCase {
  const char* label;
  std::string bytes;  // the field's first bytes; zeros, or `fill`, after them
  char fill;
  std::vector<std::string> arguments;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.label; }

// Decoding reads two NUL-ended lists, variables then arguments, each closed by one NUL more. In
// after_variables the variables A=1 and B=2 close at byte 8, and x and "y y" follow. A list that
// runs to the field's end without closing gives no arguments, even ones already complete: in
// arguments_unended_after_one, x is dropped.
const FieldCase kFieldCases[] = {
    {"zeros", "", '\0', {}},
    {"after_variables", std::string("A=1\0B=2\0\0x\0y y\0\0", 16), '\0', {"x", "y y"}},
    {"without_variables", std::string("\0x\0\0", 4), '\0', {"x"}},
    // A first list that never ends leaves no second one.
    {"variables_unended", "A=1", 'v', {}},
    {"arguments_unended", std::string("A=1\0\0x", 6), 'a', {}},
    {"arguments_unended_after_one", std::string("A=1\0\0x\0y", 8), 'a', {}},
};

class ArgumentField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ArgumentField, IsReadWithinItsBounds) {
  const FieldCase& c = GetParam();
  char field[kTextFieldSize];
  // The fill covers the whole field first, so after the case's bytes there is no NUL unless the
  // fill is one.
  std::memset(field, c.fill, sizeof field);
  std::memcpy(field, c.bytes.data(), c.bytes.size());
  EXPECT_EQ(decodeAppArguments(field), c.arguments);
}

// The variables' list ends on the field's last byte: nothing follows.
TEST(ArgumentFieldEdge, VariablesFillingTheFieldLeaveNoArguments) {
  char field[kTextFieldSize];
  std::memset(field, 'v', sizeof field);
  field[0] = 'A';
  field[1] = '=';
  // The variable ends at kTextFieldSize - 2 and its list at the last byte, so an argument list
  // would start past the field; the decoder must give none rather than read beyond it.
  field[kTextFieldSize - 2] = '\0';
  field[kTextFieldSize - 1] = '\0';
  EXPECT_EQ(decodeAppArguments(field), std::vector<std::string>{});
}

// Tests are named by each case's label.
INSTANTIATE_TEST_SUITE_P(Cases, ArgumentField, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::pack::test
