// The check that morvex-pack applies to a run-directory template, and its
// agreement with the expansion the launcher runs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "paths/template.h"
#include "paths/tokens.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

struct CheckRow {
  const char* text;
  TemplateVerdict verdict;
  bool variesPerRun;
  size_t badStart;
  size_t badLength;
};

// The check of `row.text` for `use` gives the row's verdict, and the bad
// token's place where there is one.
void expectVerdict(const CheckRow& row, TemplateUse use) {
  TemplateCheck check = checkTemplate(row.text, use);
  EXPECT_EQ(check.verdict, row.verdict);
  EXPECT_EQ(check.variesPerRun, row.variesPerRun);
  if (row.verdict == TemplateVerdict::kUnknownToken ||
      row.verdict == TemplateVerdict::kUnclosedToken) {
    EXPECT_EQ(check.badStart, row.badStart);
    EXPECT_EQ(check.badLength, row.badLength);
  }
}

class TemplateCheckTest : public ::testing::TestWithParam<CheckRow> {};

TEST_P(TemplateCheckTest, Verdict) { expectVerdict(GetParam(), TemplateUse::kRunDirectory); }

INSTANTIATE_TEST_SUITE_P(
    Rows, TemplateCheckTest,
    ::testing::Values(
        CheckRow{"{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}", TemplateVerdict::kUsable, true, 0, 0},
        CheckRow{"{CACHE_DIR}/{COMPANY}/{PRODUCT}/{VERSION}", TemplateVerdict::kUsable, false, 0,
                 0},
        CheckRow{"{cache_dir}/{Product_Version}/{file_version}", TemplateVerdict::kUsable, false, 0,
                 0},
        CheckRow{"{HOME}/.app/{PROGRAM_BASE}", TemplateVerdict::kUsable, false, 0, 0},
        CheckRow{"/opt/{PROGRAM_DIR}x{PROGRAM}", TemplateVerdict::kUsable, false, 0, 0},
        CheckRow{"/var/cache/app", TemplateVerdict::kUsable, false, 0, 0},
        CheckRow{"{TEMP}/app-{pid}", TemplateVerdict::kUsable, true, 0, 0},
        CheckRow{"{TEMP}/app-{Time}", TemplateVerdict::kUsable, true, 0, 0},
        CheckRow{"{TEMP}/app-{time_us}", TemplateVerdict::kUsable, true, 0, 0},
        CheckRow{"{TEMP}/app-{random}", TemplateVerdict::kUsable, true, 0, 0},
        // Fixed per build and per user: a cached tree can be named by them.
        CheckRow{"{CACHE_DIR}/app-{BUILD_ID}", TemplateVerdict::kUsable, false, 0, 0},
        CheckRow{"{TEMP}/app-{uid}/{Build_Id}", TemplateVerdict::kUsable, false, 0, 0},
        CheckRow{"{TEMP}/app-{UIDS}", TemplateVerdict::kUnknownToken, false, 11, 6},
        // As in the expansion: '}' outside a token is a character, and a
        // second '{' starts the name afresh.
        CheckRow{"{TEMP}/a}b", TemplateVerdict::kUsable, false, 0, 0},
        CheckRow{"{TEMP}/{junk{RANDOM}", TemplateVerdict::kUsable, true, 0, 0},
        // "{{" outside a token is a literal '{', so what follows it is text.
        CheckRow{"{TEMP}/a{{b", TemplateVerdict::kUsable, false, 0, 0},
        CheckRow{"{TEMP}/a{{NOPE}", TemplateVerdict::kUsable, false, 0, 0},
        CheckRow{"{TEMP}/a{{{NOPE}", TemplateVerdict::kUnknownToken, false, 10, 6},
        CheckRow{"{TEMP}/a{{{PID", TemplateVerdict::kUnclosedToken, false, 10, 1},
        CheckRow{"", TemplateVerdict::kEmpty, false, 0, 0},
        CheckRow{"{TEMP}/{NOPE}", TemplateVerdict::kUnknownToken, false, 7, 6},
        CheckRow{"{TEMP}/{}", TemplateVerdict::kUnknownToken, false, 7, 2},
        CheckRow{"{TEMPS}", TemplateVerdict::kUnknownToken, false, 0, 7},
        CheckRow{"{PID}/{TEMP }", TemplateVerdict::kUnknownToken, true, 6, 7},
        CheckRow{"{TEMP}/{PRODUCT", TemplateVerdict::kUnclosedToken, false, 7, 1},
        // The run directory can't be named from itself.
        CheckRow{"{TEMP}/{RUN_DIR}", TemplateVerdict::kUnknownToken, false, 7, 9},
        CheckRow{"{TEMP}/{run_dir}x", TemplateVerdict::kUnknownToken, false, 7, 9},
        // Nor can the environment steer it.
        CheckRow{"{TEMP}/{ENV:USER}", TemplateVerdict::kUnknownToken, false, 7, 10}));

// A variable's value may hold RUN_DIR, and every token of a run directory;
// it is read by the same rules otherwise.
class VariableValueCheckTest : public ::testing::TestWithParam<CheckRow> {};

TEST_P(VariableValueCheckTest, Verdict) { expectVerdict(GetParam(), TemplateUse::kVariableValue); }

INSTANTIATE_TEST_SUITE_P(
    Rows, VariableValueCheckTest,
    ::testing::Values(CheckRow{"{RUN_DIR}", TemplateVerdict::kUsable, false, 0, 0},
                      CheckRow{"{Run_Dir}/lib:{HOME}/lib", TemplateVerdict::kUsable, false, 0, 0},
                      CheckRow{"{RUN_DIR}/{PID}", TemplateVerdict::kUsable, true, 0, 0},
                      CheckRow{"plain text", TemplateVerdict::kUsable, false, 0, 0},
                      CheckRow{"", TemplateVerdict::kEmpty, false, 0, 0},
                      CheckRow{"{RUN_DIRS}", TemplateVerdict::kUnknownToken, false, 0, 10},
                      CheckRow{"{RUN_DIR}/{NOPE}", TemplateVerdict::kUnknownToken, false, 10, 6},
                      CheckRow{"a:{RUN_DIR", TemplateVerdict::kUnclosedToken, false, 2, 1},
                      CheckRow{"{{\"a\":1}", TemplateVerdict::kUsable, false, 0, 0},
                      CheckRow{"{\"a\":1}", TemplateVerdict::kUnknownToken, false, 0, 7},
                      CheckRow{"{RUN_DIR}/bin:{ENV:PATH}", TemplateVerdict::kUsable, false, 0, 0},
                      CheckRow{"{env:_x9}", TemplateVerdict::kUsable, false, 0, 0},
                      CheckRow{"{ENV:}", TemplateVerdict::kUnknownToken, false, 0, 6},
                      CheckRow{"{ENV:9X}", TemplateVerdict::kUnknownToken, false, 0, 8},
                      CheckRow{"a{ENV:A-B}", TemplateVerdict::kUnknownToken, false, 1, 9},
                      CheckRow{"{ENV PATH}", TemplateVerdict::kUnknownToken, false, 0, 10}));

// Whatever the check accepts as a single token, the expansion expands, and
// what it rejects the expansion fails on: the two read one table.
TEST(TemplateCheckAgreement, AcceptedTokensAreTheOnesThatExpand) {
  EnvRestorer restore({"HOME", "TMPDIR", "XDG_CACHE_HOME", "MORVEX_ONEFILE_RANDOM",
                       "MORVEX_ONEFILE_TIME_US", "MORVEX_ONEFILE_START", "MORVEX_ONEFILE_PARENT"});
  setenv("HOME", "/home/someone", 1);
  unsetenv("MORVEX_ONEFILE_PARENT");
  const std::vector<std::string> names = {
      "TEMP",      "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR",    "PID",          "HOME",
      "CACHE_DIR", "COMPANY", "PRODUCT",      "VERSION",        "FILE_VERSION", "PRODUCT_VERSION",
      "RANDOM",    "TIME_US", "TIME",         "temp",           "Random",       "TMP",
      "TIMES",     "",        "PROGRAM_",     "PRODUCTVERSION", "CACHE",        "USER",
      "BUILD_ID",  "UID",     "build_id",     "BUILDID",        "UIDS",         "EUID",
      "RUN_DIR",   "run_dir", "RUNDIR",       "RUN_DIR_"};
  for (const std::string& name : names) {
    std::string text = "{" + name + "}";
    char buffer[4096];
    // A run directory's template: no RUN_DIR yet.
    TemplateValues values{"/opt/app/run.bin", "C", "P", "1"};
    bool expands = expandTemplatePath(buffer, text.c_str(), sizeof buffer, values);
    TemplateCheck check = checkTemplate(text.c_str());
    EXPECT_EQ(check.verdict == TemplateVerdict::kUsable, expands) << text;
    // A variable's value: RUN_DIR is the run directory.
    values.runDirectory = "/tmp/run";
    expands = expandTemplatePath(buffer, text.c_str(), sizeof buffer, values);
    check = checkTemplate(text.c_str(), TemplateUse::kVariableValue);
    EXPECT_EQ(check.verdict == TemplateVerdict::kUsable, expands) << text << " as a value";
  }
}

}  // namespace
}  // namespace morvex::unit
