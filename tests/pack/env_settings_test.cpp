// The application's variables as the packer takes them: which --env texts
// are settings, which sets of them fit the record, and that the record's
// field gives back what was put in, as the launcher reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pack/onefile/env_settings.h"

namespace morvex::pack::test {
namespace {

// ---- One setting ------------------------------------------------------

struct ParseCase {
  const char* label;
  std::string text;
  // The setting, when it is one; otherwise the exact problem.
  std::optional<EnvSetting> setting;
  std::string problem;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.label; }

class ParseEnvSetting : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseEnvSetting, GivesTheSettingOrTheExactProblem) {
  const ParseCase& c = GetParam();
  const ParsedEnvSetting parsed = parseEnvSetting(c.text);
  EXPECT_EQ(parsed.setting, c.setting);
  EXPECT_EQ(parsed.problem, c.problem);
}

const std::string kNotAName =
    "' is not a variable name (letters, digits and '_', not starting with a digit)";

const ParseCase kParseCases[] = {
    {"plain", "A=1", EnvSetting{"A", "1"}, ""},
    {"run_dir", "PYTHONHOME={RUN_DIR}", EnvSetting{"PYTHONHOME", "{RUN_DIR}"}, ""},
    {"tokens_in_any_case", "P={run_dir}/lib:{Home}/{PID}",
     EnvSetting{"P", "{run_dir}/lib:{Home}/{PID}"}, ""},
    // Split at the first '=': the value may hold more.
    {"equals_in_value", "OPTS=a=b=c", EnvSetting{"OPTS", "a=b=c"}, ""},
    {"empty_value", "EMPTY=", EnvSetting{"EMPTY", ""}, ""},
    {"underscore_start", "_x9=v", EnvSetting{"_x9", "v"}, ""},
    {"lower_case_prefix_is_not_ours", "morvex_x=1", EnvSetting{"morvex_x", "1"}, ""},
    {"prefix_without_underscore", "MORVEXX=1", EnvSetting{"MORVEXX", "1"}, ""},
    {"close_brace_is_text", "A=}x}", EnvSetting{"A", "}x}"}, ""},
    {"empty", "", std::nullopt, "--env '' is not NAME=VALUE"},
    {"no_equals", "PATH", std::nullopt, "--env 'PATH' is not NAME=VALUE"},
    {"no_name", "=x", std::nullopt, "--env '=x' has no name before '='"},
    {"equals_alone", "=", std::nullopt, "--env '=' has no name before '='"},
    {"digit_first", "1A=x", std::nullopt, "--env '1A=x': '1A" + kNotAName},
    {"dash", "A-B=x", std::nullopt, "--env 'A-B=x': 'A-B" + kNotAName},
    {"space", "A B=x", std::nullopt, "--env 'A B=x': 'A B" + kNotAName},
    {"non_ascii", "\xc3\xa9=x", std::nullopt, "--env '\xc3\xa9=x': '\xc3\xa9" + kNotAName},
    {"launcher_prefix", "MORVEX_X=1", std::nullopt,
     "--env 'MORVEX_X=1': names beginning with MORVEX_ are the launcher's own"},
    {"launcher_variable", "MORVEX_ONEFILE_PARENT=1", std::nullopt,
     "--env 'MORVEX_ONEFILE_PARENT=1': names beginning with MORVEX_ are the launcher's own"},
    {"launcher_prefix_alone", "MORVEX_=1", std::nullopt,
     "--env 'MORVEX_=1': names beginning with MORVEX_ are the launcher's own"},
    {"unknown_token", "A={RUN_DIR}/{NOPE}", std::nullopt,
     "unknown token '{NOPE}' in --env 'A={RUN_DIR}/{NOPE}'"},
    {"empty_token", "A=x{}", std::nullopt, "unknown token '{}' in --env 'A=x{}'"},
    {"unclosed_token", "A=/x:{RUN_DIR", std::nullopt,
     "unclosed '{' at byte 4 of the value of --env 'A=/x:{RUN_DIR'"},
    {"nul_in_value", std::string("A=x\0y", 5), std::nullopt,
     "--env '" + std::string("A=x\0y", 5) + "' holds a NUL byte"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseEnvSetting, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Settings together ------------------------------------------------

// A setting that takes `bytes` in the field, its NUL included.
EnvSetting settingTaking(const std::string& name, size_t bytes) {
  return {name, std::string(bytes - name.size() - 2, 'v')};
}

struct SetCase {
  const char* label;
  std::vector<EnvSetting> settings;
  std::optional<std::string> problem;
};

void PrintTo(const SetCase& c, std::ostream* os) { *os << c.label; }

class EnvSettingsTogether : public ::testing::TestWithParam<SetCase> {};

TEST_P(EnvSettingsTogether, FitOrAreRefused) {
  EXPECT_EQ(envSettingsProblem(GetParam().settings), GetParam().problem);
}

const SetCase kSetCases[] = {
    {"none", {}, std::nullopt},
    {"two", {{"A", "1"}, {"B", "2"}}, std::nullopt},
    {"same_name_twice", {{"A", "1"}, {"B", "2"}, {"A", "1"}}, "--env A given more than once"},
    // Names are compared as the environment compares them: exactly.
    {"names_differing_in_case", {{"A", "1"}, {"a", "1"}}, std::nullopt},
    // One setting and the list's end: the field's 4096 bytes exactly.
    {"one_that_fills_the_field", {settingTaking("A", 4095)}, std::nullopt},
    {"one_a_byte_too_long",
     {settingTaking("A", 4096)},
     "the --env settings take 4097 bytes and at most 4096 fit (each NAME=VALUE and a NUL, "
     "and one NUL more at the end)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EnvSettingsTogether, ::testing::ValuesIn(kSetCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Many short settings fill the field as surely as one long one.
TEST(EnvSettingsTogether, ManySettingsCountEveryNul) {
  std::vector<EnvSetting> settings;
  // "V1000=abcd" and its NUL, 11 bytes each, then one setting that takes
  // what is left of the field after the list's end.
  size_t bytes = 1;
  for (int i = 0; bytes + 11 + 16 <= kTextFieldSize; ++i) {
    std::string name = "V";
    name += std::to_string(1000 + i);
    settings.push_back({name, "abcd"});
    bytes += 11;
  }
  settings.push_back(settingTaking("LAST", kTextFieldSize - bytes));
  EXPECT_EQ(envSettingsProblem(settings), std::nullopt);
  settings.back().value += "x";
  EXPECT_EQ(envSettingsProblem(settings),
            "the --env settings take 4097 bytes and at most 4096 fit (each NAME=VALUE and a NUL, "
            "and one NUL more at the end)");
}

// ---- The record's field -----------------------------------------------

TEST(EnvSettingsField, GivesBackTheSettingsInOrder) {
  const std::vector<std::vector<EnvSetting>> lists = {
      {},
      {{"A", ""}},
      {{"PYTHONHOME", "{RUN_DIR}"}, {"LD_LIBRARY_PATH", "{RUN_DIR}/lib:{HOME}/x"}, {"E", ""}},
      {{"Z", "1"}, {"A", "a=b"}},
      {settingTaking("FULL", 4095)},
  };
  for (const auto& settings : lists) {
    char field[kTextFieldSize];
    std::memset(field, 'x', sizeof field);
    encodeEnvSettings(settings, field);
    EXPECT_EQ(decodeEnvSettings(field), settings) << settings.size() << " settings";
  }
}

TEST(EnvSettingsField, IsTheListOfStringsTheLauncherReads) {
  char field[kTextFieldSize];
  std::memset(field, 'x', sizeof field);
  encodeEnvSettings({{"A", "1"}, {"BB", "{RUN_DIR}"}}, field);
  const char expected[] = "A=1\0BB={RUN_DIR}\0";  // and the terminating NUL
  EXPECT_EQ(std::memcmp(field, expected, sizeof expected), 0);
  for (size_t i = sizeof expected; i < sizeof field; ++i) {
    ASSERT_EQ(field[i], '\0') << "byte " << i;
  }
}

// A field whose list doesn't end inside it (a damaged record) holds no
// settings at all, rather than one read past the field.
struct FieldCase {
  const char* label;
  std::string bytes;  // the start of the field; the rest is filled with `fill`
  char fill;
  std::vector<EnvSetting> settings;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.label; }

class DamagedField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(DamagedField, IsReadWithinItsBounds) {
  const FieldCase& c = GetParam();
  char field[kTextFieldSize];
  std::memset(field, c.fill, sizeof field);
  std::memcpy(field, c.bytes.data(), c.bytes.size());
  EXPECT_EQ(decodeEnvSettings(field), c.settings);
}

const FieldCase kFieldCases[] = {
    {"all_zero", "", '\0', {}},
    {"no_nul_at_all", "", 'x', {}},
    {"one_string_reaching_the_end", "A=1", 'x', {}},
    // The last string ends on the field's last byte: no room for the end.
    {"no_room_for_the_end", std::string("A=1\0", 4), 'x', {}},
    {"ended", std::string("A=1\0B=2\0\0", 9), 'x', {{"A", "1"}, {"B", "2"}}},
    // What follows the end is not read.
    {"bytes_after_the_end", std::string("A=1\0\0C=3\0", 9), 'x', {{"A", "1"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedField, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DamagedField, EndOnTheLastByteIsStillInside) {
  char field[kTextFieldSize];
  std::memset(field, 'v', sizeof field);
  std::memcpy(field, "A=", 2);
  field[kTextFieldSize - 2] = '\0';
  field[kTextFieldSize - 1] = '\0';
  const auto settings = decodeEnvSettings(field);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].value.size(), kTextFieldSize - 4);
  field[kTextFieldSize - 1] = 'v';
  EXPECT_TRUE(decodeEnvSettings(field).empty());
}

// ---- What list shows --------------------------------------------------

TEST(EnvSettingsListing, LinesAndJsonEscapeWhatTheyShow) {
  const std::vector<EnvSetting> settings = {{"A", "{RUN_DIR}/lib"},
                                            {"B", "tab\there \"q\" \\ \xc3\xa9"}};
  EXPECT_EQ(envSettingLines(settings),
            "env A={RUN_DIR}/lib\n"
            "env B=tab\\there \"q\" \\\\ \xc3\xa9\n");
  EXPECT_EQ(envSettingsJson(settings),
            "[{\"name\": \"A\", \"value\": \"{RUN_DIR}/lib\"}, "
            "{\"name\": \"B\", \"value\": \"tab\\there \\\"q\\\" \\\\ \xc3\xa9\"}]");
  EXPECT_EQ(envSettingLines({}), "");
  EXPECT_EQ(envSettingsJson({}), "[]");
}

}  // namespace
}  // namespace morvex::pack::test
