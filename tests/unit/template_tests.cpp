// Template expansion: tokens, trimming, capacity limits and the run values
// it publishes. Every expansion goes into a guarded buffer, so a write past
// the capacity or before the start of the buffer fails the case it happens in.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "paths/template.h"
#include "paths/tokens.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

// What the launcher passes for PROGRAM: its own file, here the test binary.
const char* programPath() {
  static const std::string path = fs::read_symlink("/proc/self/exe").string();
  return path.c_str();
}

// The texts a one file is packed with when none are given.
TemplateValues programValues() {
  return TemplateValues{programPath(), "Varnok Security", "Varnok", "2.0.0",
                        "00112233445566778899aabbccddeeff"};
}

// Started under another name (see ProgramNameTest) the test binary expands
// one template, prints the outcome and ends before any test runs: a copy with
// a chosen file name is the only way to give the launcher's own path a
// chosen ending.
[[maybe_unused]] const bool kProbeMode = [] {
  const char* templateText = getenv("MORVEX_UNIT_PROBE_TEMPLATE");
  if (templateText == nullptr) return false;
  const char* capacityText = getenv("MORVEX_UNIT_PROBE_CAPACITY");
  size_t capacity = capacityText != nullptr ? strtoul(capacityText, nullptr, 10) : 4096;
  static char buffer[8192];
  if (capacity > sizeof buffer) capacity = sizeof buffer;
  bool result = expandTemplatePath(buffer, templateText, capacity, programValues());
  printf("%c%s", result ? '1' : '0', buffer);
  fflush(stdout);
  _exit(0);
}();

const std::vector<std::string> kTemplateVariables = {
    "TMPDIR",
    "HOME",
    "XDG_CACHE_HOME",
    "MORVEX_ONEFILE_PARENT",
    "MORVEX_ONEFILE_RANDOM",
    "MORVEX_ONEFILE_TIME_US",
    "MORVEX_ONEFILE_START",
};

std::string ownProgramPath() { return fs::read_symlink("/proc/self/exe").string(); }

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string passwdHome() {
  struct passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

void replaceAll(std::string& text, const std::string& marker, const std::string& value) {
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

// Expected texts name the values of this process with markers.
std::string resolveMarkers(std::string text) {
  replaceAll(text, "<pid>", std::to_string(getpid()));
  replaceAll(text, "<euid>", std::to_string(geteuid()));
  replaceAll(text, "<program-dir>", fs::path(ownProgramPath()).parent_path().string());
  replaceAll(text, "<program>", ownProgramPath());
  replaceAll(text, "<passwd-home>", withoutTrailingSlashes(passwdHome()));
  return text;
}

struct Expansion {
  bool result;
  std::string text;
};

constexpr size_t kGuardSize = 64;
constexpr char kLeadingGuard = '/';  // what a trim running off the start would eat
constexpr char kFiller = 'Z';
constexpr unsigned char kCanary = 0xA5;

// Expands into the middle of a larger buffer and checks the bytes around
// the `capacity` bytes that the call may use.
// `runDirectory` is what RUN_DIR stands for; nothing, as for a run
// directory's own template, by default.
Expansion expandGuarded(const std::string& templateText, size_t capacity,
                        const char* runDirectory = nullptr) {
  std::vector<char> buffer(kGuardSize + capacity + kGuardSize);
  memset(buffer.data(), kLeadingGuard, kGuardSize);
  memset(buffer.data() + kGuardSize, kFiller, capacity);
  memset(buffer.data() + kGuardSize + capacity, static_cast<char>(kCanary), kGuardSize);
  char* target = buffer.data() + kGuardSize;
  TemplateValues values = programValues();
  values.runDirectory = runDirectory;
  bool result = expandTemplatePath(target, templateText.c_str(), capacity, values);

  for (size_t i = 0; i < kGuardSize; ++i) {
    if (buffer[i] != kLeadingGuard) {
      ADD_FAILURE() << "byte " << (kGuardSize - i) << " before the buffer was changed";
      break;
    }
    if (static_cast<unsigned char>(buffer[kGuardSize + capacity + i]) != kCanary) {
      ADD_FAILURE() << "byte " << i << " past the capacity " << capacity << " was written";
      break;
    }
  }
  if (capacity == 0) {
    EXPECT_FALSE(result) << "capacity 0 has no room even for the terminator";
    return {result, ""};
  }
  const void* terminator = memchr(target, '\0', capacity);
  if (terminator == nullptr) {
    ADD_FAILURE() << "no terminator within capacity " << capacity;
    return {result, std::string(target, capacity)};
  }
  return {result, std::string(target)};
}

class TemplateTest : public ::testing::Test {
 protected:
  TemplateTest() : restorer_(kTemplateVariables) {
    for (const auto& name : kTemplateVariables) unsetenv(name.c_str());
  }

 private:
  EnvRestorer restorer_;
};

// ---------------------------------------------------------------------------
// The main table: a template, the variables as they stand (everything not
// named is absent), a capacity, and the outcome.

struct ExpansionCase {
  const char* label;
  std::string templateText;
  EnvSettings env;
  size_t capacity;
  bool result;
  std::string text;  // may hold the markers of resolveMarkers
};

std::ostream& operator<<(std::ostream& stream, const ExpansionCase& c) {
  return stream << c.label << " [" << c.templateText << "] capacity " << c.capacity;
}

constexpr size_t kRoomy = 4096;

const std::string kLongName(5000, 'A');

const std::vector<ExpansionCase> kExpansionCases = {
    // Literals and braces.
    {"EmptyTemplate", "", {}, kRoomy, true, ""},
    {"LiteralsCopied", "abc-DEF_1.2", {}, kRoomy, true, "abc-DEF_1.2"},
    {"DoubledSlashesFromLiteralsStay", "//a//b//", {}, kRoomy, true, "//a//b//"},
    {"CloseBraceOutsideTokenIsLiteral", "}a}}b}", {}, kRoomy, true, "}a}}b}"},
    {"OpenBraceRestartsName", "a{xx{TEMP}b", {{"TMPDIR", "/t"}}, kRoomy, true, "a/tb"},
    {"RestartDropsCompleteName",
     "{TEMP{PID}",
     {{"MORVEX_ONEFILE_PARENT", "42"}},
     kRoomy,
     true,
     "42"},
    {"OpenTokenAtEndDropped", "ab{TEMP", {{"TMPDIR", "/t"}}, kRoomy, true, "ab"},
    // "{{" outside a token stands for one literal '{'; inside one, a '{'
    // still starts the name afresh.
    {"DoubledOpenBraceIsLiteral", "a{{b", {}, kRoomy, true, "a{b"},
    {"DoubledOpenBraceBeforeName", "{{TEMP}", {{"TMPDIR", "/t"}}, kRoomy, true, "{TEMP}"},
    {"LiteralBraceThenToken", "{{{TEMP}", {{"TMPDIR", "/t"}}, kRoomy, true, "{/t"},
    {"LiteralBracesAroundJson", "{{\"a\":{{\"b\":1}}", {}, kRoomy, true, "{\"a\":{\"b\":1}}"},
    {"DoubledBraceInsideTokenRestarts", "{x{{TEMP}", {{"TMPDIR", "/t"}}, kRoomy, true, "/t"},
    {"DoubledBraceAtEnd", "ab{{", {}, kRoomy, true, "ab{"},
    {"LiteralBraceNeedsRoom", "ab{{", {}, 3, false, "ab"},
    {"LoneOpenBraceAtEndDropped", "ab{", {}, kRoomy, true, "ab"},
    {"OpenTokenAfterTokenDropped", "{TEMP}/x{PI", {{"TMPDIR", "/t"}}, kRoomy, true, "/t/x"},
    {"EmptyNameFails", "x{}y", {}, kRoomy, false, "x"},
    {"UnknownNameFails", "x{NOPE}y", {}, kRoomy, false, "x"},
    {"UnknownAfterKnownKeepsText", "{TEMP}/{NOPE}/z", {{"TMPDIR", "/t"}}, kRoomy, false, "/t/"},
    {"NameWithSpaceFails", "{ TEMP}", {{"TMPDIR", "/t"}}, kRoomy, false, ""},
    {"PrefixOfNameFails", "{TEM}", {{"TMPDIR", "/t"}}, kRoomy, false, ""},
    {"ExtendedNameFails", "{TEMPS}", {{"TMPDIR", "/t"}}, kRoomy, false, ""},
    // 0x7F differs from '_' only in bit 0x20: a fold by clearing that bit
    // would take it for TIME_US.
    {"DeleteIsNotUnderscore", "{TIME\x7fUS}", {{"MORVEX_ONEFILE_TIME_US", "1"}}, kRoomy, false, ""},
    {"LongUnknownNameFails", "a{" + kLongName + "}b", {}, kRoomy, false, "a"},
    {"LongNameRestarted", "a{" + kLongName + "{TEMP}", {{"TMPDIR", "/t"}}, kRoomy, true, "a/t"},

    // Names in any ASCII case.
    {"LowerCaseName", "{temp}", {{"TMPDIR", "/t"}}, kRoomy, true, "/t"},
    {"MixedCaseName", "{tImE_uS}", {{"MORVEX_ONEFILE_TIME_US", "000123"}}, kRoomy, true, "000123"},
    {"MixedCaseProgramDir", "{Program_Dir}", {}, kRoomy, true, "<program-dir>"},
    {"MixedCaseTexts",
     "{company}|{Product}|{version}|{file_VERSION}|{product_version}",
     {},
     kRoomy,
     true,
     "Varnok Security|Varnok|2.0.0|2.0.0|2.0.0"},

    // TEMP.
    {"TempWithoutTmpdir", "{TEMP}", {}, kRoomy, true, "/tmp"},
    {"TempFromTmpdir", "{TEMP}/x", {{"TMPDIR", "/var/t"}}, kRoomy, true, "/var/t/x"},
    {"EmptyTmpdirIsUsed", "{TEMP}", {{"TMPDIR", ""}}, kRoomy, true, ""},
    {"TempTrailingSlashesTrimmed", "{TEMP}", {{"TMPDIR", "/t///"}}, kRoomy, true, "/t"},
    // The root stays: a value of slashes alone is "/", and the template's
    // own '/' after it adds no second one.
    {"TempRootStays", "{TEMP}", {{"TMPDIR", "/"}}, kRoomy, true, "/"},
    {"TempRootThenSlash", "{TEMP}/x", {{"TMPDIR", "//"}}, kRoomy, true, "/x"},
    {"TempRootThenDoubledSlash", "{TEMP}//x", {{"TMPDIR", "/"}}, kRoomy, true, "//x"},
    {"TempRootThenToken", "{TEMP}{PID}", {{"TMPDIR", "/"}, {"MORVEX_ONEFILE_PARENT", "42"}}, kRoomy,
     true, "/42"},
    {"TempInnerSlashesKept", "{TEMP}", {{"TMPDIR", "//t//x/"}}, kRoomy, true, "//t//x"},
    {"TempRelativeKept", "{TEMP}", {{"TMPDIR", "rel/"}}, kRoomy, true, "rel"},
    {"TempTrimReachesLiteralSlash", "a/{TEMP}", {{"TMPDIR", ""}}, kRoomy, true, "a"},
    {"TempTrimReachesEveryLiteralSlash", "a///{TEMP}", {{"TMPDIR", "//"}}, kRoomy, true, "a"},
    {"TempTrimStopsAtTheRoot", "//{TEMP}", {{"TMPDIR", "/"}}, kRoomy, true, "/"},
    {"SlashAfterTempKept", "{TEMP}/", {{"TMPDIR", "/t/"}}, kRoomy, true, "/t/"},
    {"TmpdirBracesNotExpanded", "{TEMP}", {{"TMPDIR", "/t{PID}}{"}}, kRoomy, true, "/t{PID}}{"},

    // HOME.
    {"HomeFromVariable", "{HOME}/x", {{"HOME", "/h//"}}, kRoomy, true, "/h/x"},
    {"EmptyHomeIsUsed", "x/{HOME}", {{"HOME", ""}}, kRoomy, true, "x"},
    {"HomeAtTheRoot", "{HOME}", {{"HOME", "/"}}, kRoomy, true, "/"},
    {"HomeAtTheRootThenPath", "{HOME}/.app", {{"HOME", "/"}}, kRoomy, true, "/.app"},
    {"EmptyHomeAfterRoot", "/{HOME}", {{"HOME", ""}}, kRoomy, true, "/"},
    {"CacheDirOfRootHome", "{CACHE_DIR}/x", {{"HOME", "/"}}, kRoomy, true, "/.cache/x"},
    {"HomeFromPasswd", "{HOME}", {}, kRoomy, true, "<passwd-home>"},
    {"HomeBracesNotExpanded", "{HOME}", {{"HOME", "/h/{TEMP}"}}, kRoomy, true, "/h/{TEMP}"},

    // CACHE_DIR.
    {"CacheFromAbsoluteXdg",
     "{CACHE_DIR}/y",
     {{"XDG_CACHE_HOME", "/c//"}, {"HOME", "/h"}},
     kRoomy,
     true,
     "/c/y"},
    {"CacheIgnoresRelativeXdg",
     "{CACHE_DIR}",
     {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}},
     kRoomy,
     true,
     "/h/.cache"},
    {"CacheIgnoresEmptyXdg",
     "{CACHE_DIR}",
     {{"XDG_CACHE_HOME", ""}, {"HOME", "/h/"}},
     kRoomy,
     true,
     "/h/.cache"},
    {"CacheFromHome", "{CACHE_DIR}", {{"HOME", "/h"}}, kRoomy, true, "/h/.cache"},
    {"CacheFromEmptyHome", "{CACHE_DIR}", {{"HOME", ""}}, kRoomy, true, "/.cache"},
    {"CacheFromPasswdHome", "{CACHE_DIR}", {}, kRoomy, true, "<passwd-home>/.cache"},
    {"CacheRootXdgTrimsLiteral", "x/{CACHE_DIR}", {{"XDG_CACHE_HOME", "/"}}, kRoomy, true, "x"},
    {"CacheXdgBracesNotExpanded",
     "{CACHE_DIR}",
     {{"XDG_CACHE_HOME", "/c/{HOME}"}},
     kRoomy,
     true,
     "/c/{HOME}"},

    // PROGRAM and friends, for this test binary.
    {"Program", "{PROGRAM}", {}, kRoomy, true, "<program>"},
    {"ProgramDir", "{PROGRAM_DIR}/x", {}, kRoomy, true, "<program-dir>/x"},
    {"ProgramBaseWithoutBinSuffix", "{PROGRAM_BASE}", {}, kRoomy, true, "<program>"},

    // BUILD_ID and UID: the same on every run, whatever the environment says.
    {"BuildIdFromValues", "{TEMP}/x-{BUILD_ID}", {{"TMPDIR", "/t"}}, kRoomy, true,
     "/t/x-00112233445566778899aabbccddeeff"},
    {"BuildIdLowerCaseName", "{build_id}", {}, kRoomy, true, "00112233445566778899aabbccddeeff"},
    {"BuildIdTooLong", "{BUILD_ID}", {}, 32, false, ""},
    {"BuildIdJustFits", "{BUILD_ID}", {}, 33, true, "00112233445566778899aabbccddeeff"},
    {"UidIsEffectiveUser", "{TEMP}/u{UID}", {{"TMPDIR", "/t"}}, kRoomy, true, "/t/u<euid>"},
    {"UidIgnoresEnvironment", "{uid}", {{"UID", "4711"}, {"EUID", "4711"}}, kRoomy, true,
     "<euid>"},
    {"UidWithBuildId", "{UID}-{BUILD_ID}", {}, kRoomy, true,
     "<euid>-00112233445566778899aabbccddeeff"},

    // RUN_DIR has no value until the run directory is named: the run
    // directory's own template can't use it.
    {"RunDirWithoutValueFails", "{TEMP}/{RUN_DIR}", {{"TMPDIR", "/t"}}, kRoomy, false, "/t/"},
    {"RunDirLowerCaseWithoutValueFails", "{run_dir}", {}, kRoomy, false, ""},

    // PID.
    {"PidFromParentVariable", "p{PID}", {{"MORVEX_ONEFILE_PARENT", "4711"}}, kRoomy, true, "p4711"},
    {"PidLeadingZerosKept", "{PID}", {{"MORVEX_ONEFILE_PARENT", "007"}}, kRoomy, true, "007"},
    {"PidOfProcess", "{PID}", {}, kRoomy, true, "<pid>"},

    // Run values that are present are used as they are.
    {"PresentRandomUsed", "{RANDOM}", {{"MORVEX_ONEFILE_RANDOM", "r-1"}}, kRoomy, true, "r-1"},
    {"PresentEmptyRandomUsed", "a{RANDOM}b", {{"MORVEX_ONEFILE_RANDOM", ""}}, kRoomy, true, "ab"},
    {"PresentRandomNotExpanded",
     "{RANDOM}",
     {{"MORVEX_ONEFILE_RANDOM", "{TEMP}"}},
     kRoomy,
     true,
     "{TEMP}"},
    {"PresentTimeUsed",
     "{TIME}",
     {{"MORVEX_ONEFILE_START", "not a time"}},
     kRoomy,
     true,
     "not a time"},
    {"PresentTimeUsUsed", "{TIME_US}", {{"MORVEX_ONEFILE_TIME_US", "12"}}, kRoomy, true, "12"},
    {"TimeAndTimeUsDistinct",
     "{TIME}+{TIME_US}",
     {{"MORVEX_ONEFILE_START", "1_2"}, {"MORVEX_ONEFILE_TIME_US", "3"}},
     kRoomy,
     true,
     "1_2+3"},
    {"RunDirectoryTemplate",
     "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}",
     {{"TMPDIR", "/t/"},
      {"MORVEX_ONEFILE_PARENT", "9"},
      {"MORVEX_ONEFILE_TIME_US", "000001"},
      {"MORVEX_ONEFILE_RANDOM", "R"}},
     kRoomy,
     true,
     "/t/onefile_9_000001_R"},

    // Capacity: N bytes hold N-1 characters and the terminator.
    {"CapacityZero", "", {}, 0, false, ""},
    {"EmptyTemplateCapacityOne", "", {}, 1, true, ""},
    {"LiteralsFitExactly", "abc", {}, 4, true, "abc"},
    {"LastLiteralDoesNotFit", "abc", {}, 3, false, "ab"},
    {"NoLiteralFits", "abc", {}, 1, false, ""},
    {"EmptyValueFitsCapacityOne", "{TEMP}", {{"TMPDIR", ""}}, 1, true, ""},
    {"ValueFitsExactly", "{TEMP}", {{"TMPDIR", "/abc"}}, 5, true, "/abc"},
    {"ValueOneTooLongWritesNothing", "{TEMP}", {{"TMPDIR", "/abc"}}, 4, false, ""},
    {"ValueAfterLiteralTooLong", "x{TEMP}", {{"TMPDIR", "/abc"}}, 5, false, "x"},
    {"LiteralAfterValueTooLong", "{TEMP}x", {{"TMPDIR", "/abc"}}, 5, false, "/abc"},
    // The value is measured before its slashes are trimmed.
    {"UntrimmedValueMustFit", "{TEMP}", {{"TMPDIR", "/ab/"}}, 4, false, ""},
    {"UntrimmedValueFits", "{TEMP}", {{"TMPDIR", "/ab/"}}, 5, true, "/ab"},
    {"TrimmedRoomIsReused", "{TEMP}xy", {{"TMPDIR", "/ab//"}}, 6, true, "/abxy"},
    {"TextFitsExactly", "{COMPANY}", {}, 16, true, "Varnok Security"},
    {"TextOneTooLong", "{COMPANY}", {}, 15, false, ""},
    {"PidFitsExactly", "{PID}", {{"MORVEX_ONEFILE_PARENT", "12345"}}, 6, true, "12345"},
    {"PidOneTooLong", "{PID}", {{"MORVEX_ONEFILE_PARENT", "12345"}}, 5, false, ""},
    {"PresentRandomOneTooLong", "a{RANDOM}", {{"MORVEX_ONEFILE_RANDOM", "xyz"}}, 4, false, "a"},
    {"HomeOneTooLong", "{HOME}", {{"HOME", "/home/u"}}, 7, false, ""},
    {"CacheFromHomeFitsExactly", "{CACHE_DIR}", {{"HOME", "/h"}}, 10, true, "/h/.cache"},
    // The nested "{HOME}/.cache" is copied like any template: literal by
    // literal, as far as they go.
    {"CacheFromHomeCutInLiterals", "{CACHE_DIR}", {{"HOME", "/h"}}, 9, false, "/h/.cach"},
    {"CacheXdgOneTooLong", "{CACHE_DIR}", {{"XDG_CACHE_HOME", "/cc"}}, 3, false, ""},
};

class ExpansionTableTest : public TemplateTest,
                           public ::testing::WithParamInterface<ExpansionCase> {};

TEST_P(ExpansionTableTest, ExpandsAsTabled) {
  const ExpansionCase& c = GetParam();
  applyEnv(c.env);
  Expansion expansion = expandGuarded(c.templateText, c.capacity);
  EXPECT_EQ(expansion.result, c.result);
  EXPECT_EQ(expansion.text, resolveMarkers(c.text));
}

INSTANTIATE_TEST_SUITE_P(Templates, ExpansionTableTest, ::testing::ValuesIn(kExpansionCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// The values that exist where RUN_DIR has one (a variable the application
// gets), each table beside the other tokens and cut by the capacity like any
// value.

struct RunDirValueCase {
  const char* label;
  std::string templateText;
  const char* runDirectory;
  size_t capacity;
  bool result;
  std::string text;
};

void PrintTo(const RunDirValueCase& c, std::ostream* os) { *os << c.label; }

class RunDirValueTest : public TemplateTest,
                        public ::testing::WithParamInterface<RunDirValueCase> {};

TEST_P(RunDirValueTest, ExpandsAsTabled) {
  EnvRestorer restore({"MORVEX_TEST_PATH", "MORVEX_TEST_UNSET", "MORVEX_TEST_EMPTY"});
  setenv("MORVEX_TEST_PATH", "/usr/bin:/bin", 1);
  setenv("MORVEX_TEST_EMPTY", "", 1);
  unsetenv("MORVEX_TEST_UNSET");
  const RunDirValueCase& c = GetParam();
  Expansion expansion = expandGuarded(c.templateText, c.capacity, c.runDirectory);
  EXPECT_EQ(expansion.result, c.result);
  EXPECT_EQ(expansion.text, c.text);
}

// RUN_DIR: the run directory as it is.
const std::vector<RunDirValueCase> kRunDirCases = {
    {"Alone", "{RUN_DIR}", "/tmp/onefile_1_2_x", kRoomy, true, "/tmp/onefile_1_2_x"},
    {"AnyCase", "{Run_Dir}/lib", "/r", kRoomy, true, "/r/lib"},
    {"Twice", "{RUN_DIR}/lib:{RUN_DIR}/lib64", "/r", kRoomy, true, "/r/lib:/r/lib64"},
    {"WithOtherTokens", "{RUN_DIR}|{BUILD_ID}|{PRODUCT}", "/r", kRoomy, true,
     "/r|00112233445566778899aabbccddeeff|Varnok"},
    // Unlike HOME or TEMP, it is the directory the launcher named, never
    // trimmed.
    {"TrailingSlashKept", "{RUN_DIR}", "/r/", kRoomy, true, "/r/"},
    {"EmptyDirectory", "[{RUN_DIR}]", "", kRoomy, true, "[]"},
    {"JustFits", "{RUN_DIR}", "/abc", 5, true, "/abc"},
    {"OneByteShort", "{RUN_DIR}", "/abc", 4, false, ""},
    {"ShortAfterLiteral", "x{RUN_DIR}", "/abc", 5, false, "x"},
};

INSTANTIATE_TEST_SUITE_P(RunDir, RunDirValueTest, ::testing::ValuesIn(kRunDirCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ENV:NAME: the variable's value as the process has it, empty when unset,
// its name matched exactly; nothing where RUN_DIR has none. A name too long
// to be a token fails whatever its first bytes name.

// With the prefix, one byte past what a token's name may be.
const std::string kLongVariableName(kTemplateTokenNameSize - kInheritedVariablePrefixLength, 'A');

const std::vector<RunDirValueCase> kInheritedVariableCases = {
    {"Set", "{RUN_DIR}/bin:{ENV:MORVEX_TEST_PATH}", "/r", kRoomy, true, "/r/bin:/usr/bin:/bin"},
    {"PrefixInAnyCase", "{env:MORVEX_TEST_PATH}", "/r", kRoomy, true, "/usr/bin:/bin"},
    {"NameAsWritten", "[{ENV:morvex_test_path}]", "/r", kRoomy, true, "[]"},
    {"Unset", "a{ENV:MORVEX_TEST_UNSET}b", "/r", kRoomy, true, "ab"},
    {"SetEmpty", "a{ENV:MORVEX_TEST_EMPTY}b", "/r", kRoomy, true, "ab"},
    {"NotInRunDirectory", "/t/{ENV:MORVEX_TEST_PATH}", nullptr, kRoomy, false, "/t/"},
    {"CutByCapacity", "{ENV:MORVEX_TEST_PATH}", "/r", 13, false, ""},
    {"JustFits", "{ENV:MORVEX_TEST_PATH}", "/r", 14, true, "/usr/bin:/bin"},
    {"LongestName", "[{ENV:" + kLongVariableName.substr(1) + "}]", "/r", kRoomy, true, "[]"},
    {"OverlongName", "[{ENV:" + kLongVariableName + "}]", "/r", kRoomy, false, "["},
};

INSTANTIATE_TEST_SUITE_P(InheritedVariable, RunDirValueTest,
                         ::testing::ValuesIn(kInheritedVariableCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Values derived from the program path are cut from the whole path once it
// has been expanded in place, so the whole path must fit first: a capacity
// of the path's length + 1 gives the derived value, one byte less nothing.

struct DerivedValueCase {
  const char* label;
  const char* templateText;
  std::string (*value)();
};

void PrintTo(const DerivedValueCase& c, std::ostream* os) { *os << c.label; }

std::string programValue() { return ownProgramPath(); }
std::string programDirectoryValue() { return fs::path(ownProgramPath()).parent_path().string(); }

const std::vector<DerivedValueCase> kDerivedValueCases = {
    {"Program", "{PROGRAM}", programValue},
    {"ProgramDir", "{PROGRAM_DIR}", programDirectoryValue},
};

class DerivedValueCapacityTest : public TemplateTest,
                                 public ::testing::WithParamInterface<DerivedValueCase> {};

TEST_P(DerivedValueCapacityTest, FitsWhenTheWholeProgramPathFits) {
  Expansion expansion = expandGuarded(GetParam().templateText, ownProgramPath().size() + 1);
  EXPECT_TRUE(expansion.result);
  EXPECT_EQ(expansion.text, GetParam().value());
}

TEST_P(DerivedValueCapacityTest, OneByteShortOfTheProgramPathWritesNothing) {
  Expansion expansion = expandGuarded(GetParam().templateText, ownProgramPath().size());
  EXPECT_FALSE(expansion.result);
  EXPECT_EQ(expansion.text, "");
}

INSTANTIATE_TEST_SUITE_P(Templates, DerivedValueCapacityTest,
                         ::testing::ValuesIn(kDerivedValueCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// PROGRAM_BASE and PROGRAM_DIR for program files of chosen names: the test
// binary is linked under each name and run as a probe.

struct ProgramNameCase {
  const char* label;
  const char* fileName;
  const char* baseName;  // what PROGRAM_BASE leaves of the file name
};

void PrintTo(const ProgramNameCase& c, std::ostream* os) { *os << c.label; }

const std::vector<ProgramNameCase> kProgramNameCases = {
    {"LowerBin", "tool.bin", "tool"},
    {"UpperBin", "tool.BIN", "tool"},
    {"MixedBin", "tool.bIn", "tool"},
    {"OnlyOneSuffixGoes", "tool.BIN.bin", "tool.BIN"},
    {"RepeatedSuffix", "tool.bin.bin", "tool.bin"},
    {"SuffixNotAtEnd", "tool.binx", "tool.binx"},
    {"NoDot", "toolbin", "toolbin"},
    {"ShortSuffix", "tool.bi", "tool.bi"},
    {"NameIsSuffix", ".bin", ""},
};

struct ProbeOutcome {
  bool ran = false;
  bool result = false;
  std::string text;
};

ProbeOutcome runProbe(const fs::path& program, const std::string& templateText, size_t capacity) {
  ChildOutcome child = runInChild([&] {
    setenv("MORVEX_UNIT_PROBE_TEMPLATE", templateText.c_str(), 1);
    setenv("MORVEX_UNIT_PROBE_CAPACITY", std::to_string(capacity).c_str(), 1);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    perror("execv");
    _exit(127);
  });
  ProbeOutcome outcome;
  if (!child.exited || child.exitCode != 0 || child.out.empty()) {
    ADD_FAILURE() << "probe " << program << ": " << describe(child);
    return outcome;
  }
  outcome.ran = true;
  outcome.result = child.out[0] == '1';
  outcome.text = child.out.substr(1);
  return outcome;
}

class ProgramNameTest : public TemplateTest, public ::testing::WithParamInterface<ProgramNameCase> {
 protected:
  void SetUp() override {
    program_ = scratch_.path() / GetParam().fileName;
    std::error_code error;
    fs::create_hard_link(ownProgramPath(), program_, error);
    if (error) fs::copy_file(ownProgramPath(), program_);
    fs::permissions(program_, fs::perms(0755));
  }

  ScratchDir scratch_;
  fs::path program_;
};

TEST_P(ProgramNameTest, BaseAndDirectoryOfProgram) {
  std::string directory = scratch_.path().string();
  ProbeOutcome outcome = runProbe(program_, "{PROGRAM_BASE}|{PROGRAM_DIR}|{PROGRAM}", 4096);
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.text,
            directory + "/" + GetParam().baseName + "|" + directory + "|" + program_.string());
}

TEST_P(ProgramNameTest, BaseNeedsRoomForTheWholeProgramPath) {
  std::string base = scratch_.path().string() + "/" + GetParam().baseName;
  ProbeOutcome fits = runProbe(program_, "{PROGRAM_BASE}", program_.string().size() + 1);
  EXPECT_TRUE(fits.result);
  EXPECT_EQ(fits.text, base);
  ProbeOutcome tooShort = runProbe(program_, "{PROGRAM_BASE}", program_.string().size());
  EXPECT_FALSE(tooShort.result);
  EXPECT_EQ(tooShort.text, "");
}

INSTANTIATE_TEST_SUITE_P(Templates, ProgramNameTest, ::testing::ValuesIn(kProgramNameCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Computed run values: published before they are appended, then reused.

struct RunValueCase {
  const char* label;
  const char* token;
  const char* variable;
  bool (*wellFormed)(const std::string& text);
};

void PrintTo(const RunValueCase& c, std::ostream* os) { *os << c.label; }

bool allDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Eight bytes in base64url: 11 characters, the last one 2 bits short.
bool wellFormedRandom(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (text.size() != 11) return false;
  for (char c : text) {
    if (alphabet.find(c) == std::string::npos) return false;
  }
  return alphabet.find(text.back()) % 4 == 0;
}

// Microseconds, zero-padded to six digits.
bool wellFormedTimeUs(const std::string& text) { return text.size() == 6 && allDigits(text); }

// Seconds and microseconds, neither padded.
bool wellFormedTime(const std::string& text) {
  size_t bar = text.find('_');
  if (bar == std::string::npos) return false;
  std::string seconds = text.substr(0, bar);
  std::string micros = text.substr(bar + 1);
  return allDigits(seconds) && seconds[0] != '0' && allDigits(micros) && micros.size() <= 6 &&
         (micros == "0" || micros[0] != '0');
}

const std::vector<RunValueCase> kRunValueCases = {
    {"Random", "{RANDOM}", "MORVEX_ONEFILE_RANDOM", wellFormedRandom},
    {"TimeUs", "{TIME_US}", "MORVEX_ONEFILE_TIME_US", wellFormedTimeUs},
    {"Time", "{TIME}", "MORVEX_ONEFILE_START", wellFormedTime},
};

class RunValueTest : public TemplateTest, public ::testing::WithParamInterface<RunValueCase> {
 protected:
  std::string published() {
    const char* value = getenv(GetParam().variable);
    return value != nullptr ? value : "<absent>";
  }
  bool looksRight(const std::string& text) { return GetParam().wellFormed(text); }
};

TEST_P(RunValueTest, ComputedValueIsPublished) {
  Expansion expansion = expandGuarded(std::string("v=") + GetParam().token, kRoomy);
  ASSERT_TRUE(expansion.result);
  ASSERT_EQ(expansion.text.substr(0, 2), "v=");
  std::string value = expansion.text.substr(2);
  EXPECT_TRUE(looksRight(value)) << value;
  EXPECT_EQ(published(), value);
}

TEST_P(RunValueTest, SameValueTwiceInOneTemplate) {
  std::string token = GetParam().token;
  Expansion expansion = expandGuarded(token + "|" + token, kRoomy);
  ASSERT_TRUE(expansion.result);
  size_t bar = expansion.text.find('|');
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(expansion.text.substr(0, bar), expansion.text.substr(bar + 1));
  EXPECT_EQ(expansion.text.substr(0, bar), published());
}

TEST_P(RunValueTest, LaterExpansionReusesPublishedValue) {
  Expansion first = expandGuarded(GetParam().token, kRoomy);
  // Long enough that a fresh TIME_US or TIME would differ.
  struct timespec pause = {0, 3 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  Expansion second = expandGuarded(GetParam().token, kRoomy);
  ASSERT_TRUE(first.result);
  ASSERT_TRUE(second.result);
  EXPECT_EQ(first.text, second.text);
}

TEST_P(RunValueTest, PublishedEvenWhenItDoesNotFit) {
  Expansion expansion = expandGuarded(std::string("x") + GetParam().token, 2);
  EXPECT_FALSE(expansion.result);
  EXPECT_EQ(expansion.text, "x");
  EXPECT_TRUE(looksRight(published())) << published();
}

INSTANTIATE_TEST_SUITE_P(Templates, RunValueTest, ::testing::ValuesIn(kRunValueCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Waits until early in a second: only a microsecond count below 100000
// shows whether it is zero-padded.
void waitUntilEarlyInSecond() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (now.tv_usec < 20000) return;
  struct timespec pause = {0, (1000000L - now.tv_usec + 1000) * 1000L};
  nanosleep(&pause, nullptr);
}

bool notBefore(const struct timeval& a, long seconds, long micros) {
  return seconds > a.tv_sec || (seconds == a.tv_sec && micros >= a.tv_usec);
}

bool notAfter(const struct timeval& a, long seconds, long micros) {
  return seconds < a.tv_sec || (seconds == a.tv_sec && micros <= a.tv_usec);
}

TEST_F(TemplateTest, TimeValuesComeFromTheClock) {
  waitUntilEarlyInSecond();
  struct timeval before;
  gettimeofday(&before, nullptr);
  Expansion expansion = expandGuarded("{TIME}|{TIME_US}", kRoomy);
  struct timeval after;
  gettimeofday(&after, nullptr);
  ASSERT_TRUE(expansion.result);

  const std::string& text = expansion.text;
  size_t bar = text.find('|');
  ASSERT_NE(bar, std::string::npos) << text;
  std::string time = text.substr(0, bar);
  std::string timeUs = text.substr(bar + 1);

  // TIME: seconds and microseconds of one clock reading, as plain numbers.
  size_t underscore = time.find('_');
  ASSERT_NE(underscore, std::string::npos) << time;
  long seconds = strtol(time.c_str(), nullptr, 10);
  long micros = strtol(time.c_str() + underscore + 1, nullptr, 10);
  EXPECT_EQ(time, std::to_string(seconds) + "_" + std::to_string(micros));
  EXPECT_TRUE(notBefore(before, seconds, micros) && notAfter(after, seconds, micros)) << time;

  // TIME_US: the microseconds of a reading, always six digits.
  ASSERT_TRUE(wellFormedTimeUs(timeUs)) << timeUs;
  long usValue = strtol(timeUs.c_str(), nullptr, 10);
  if (before.tv_sec == after.tv_sec) {
    EXPECT_GE(usValue, static_cast<long>(before.tv_usec)) << timeUs;
    EXPECT_LE(usValue, static_cast<long>(after.tv_usec)) << timeUs;
  }
}

TEST_F(TemplateTest, RandomDiffersBetweenRuns) {
  // Two runs must not name the same directory: with the value withdrawn,
  // the next expansion draws a new one.
  Expansion first = expandGuarded("{RANDOM}", kRoomy);
  unsetenv("MORVEX_ONEFILE_RANDOM");
  Expansion second = expandGuarded("{RANDOM}", kRoomy);
  ASSERT_TRUE(first.result);
  ASSERT_TRUE(second.result);
  EXPECT_NE(first.text, second.text);
}

// ---------------------------------------------------------------------------
// A parent value that isn't a plain number means a tampered environment.

class BadParentPidTest : public TemplateTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadParentPidTest, Aborts) {
  setenv("MORVEX_ONEFILE_PARENT", GetParam(), 1);
  char buffer[kRoomy];
  EXPECT_EXIT(expandTemplatePath(buffer, "{PID}", sizeof buffer, programValues()),
              ::testing::KilledBySignal(SIGABRT), "");
}

INSTANTIATE_TEST_SUITE_P(Templates, BadParentPidTest,
                         ::testing::Values("", "12a", "-1", "+1", " 1", "1 ", "0x1f", "1\n",
                                           "/tmp"));

// ---------------------------------------------------------------------------
// Random templates and environments: whatever the input, the text stays
// NUL-terminated inside the capacity, nothing around it is touched, and a
// successful expansion gives what an unlimited one gives.

TEST_F(TemplateTest, RandomTemplatesStayWithinCapacity) {
  const unsigned seed = 0x5eed1234u;
  std::mt19937 generator(seed);
  auto pick = [&](size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(generator);
  };
  const std::vector<std::string> pieces = {
      "{",
      "}",
      "/",
      "a",
      "TEMP",
      "HOME",
      "CACHE_DIR",
      "PID",
      "RANDOM",
      "TIME",
      "TIME_US",
      "PROGRAM",
      "PROGRAM_BASE",
      "PROGRAM_DIR",
      "COMPANY",
      "VERSION",
      "temp",
      "{TEMP}",
      "{HOME}",
      "{CACHE_DIR}",
      "{RANDOM}",
      "{PID}",
      "{PROGRAM_DIR}",
      "{TIME}",
      "{time_us}",
      "{PROGRAM_BASE}",
      "{nope}",
      "{}",
      "//",
      "{PRODUCT}",
  };
  const std::vector<std::string> values = {
      "", "/", "//", "/x", "/x/", "rel", "{TEMP}", "a}b{", "/" + std::string(300, 'l') + "/",
  };
  const std::vector<std::string> pathVariables = {"TMPDIR",
                                                  "HOME",
                                                  "XDG_CACHE_HOME",
                                                  "MORVEX_ONEFILE_RANDOM",
                                                  "MORVEX_ONEFILE_TIME_US",
                                                  "MORVEX_ONEFILE_START"};
  constexpr size_t kUnlimited = 1 << 16;

  for (int iteration = 0; iteration < 4000 && !HasFailure(); ++iteration) {
    std::string environment;
    for (const auto& name : pathVariables) {
      if (pick(3) == 0) {
        unsetenv(name.c_str());
        environment += name + " unset; ";
      } else {
        const std::string& value = values[pick(values.size())];
        setenv(name.c_str(), value.c_str(), 1);
        environment += name + "=" + value + "; ";
      }
    }
    if (pick(2) == 0) {
      unsetenv("MORVEX_ONEFILE_PARENT");
    } else {
      setenv("MORVEX_ONEFILE_PARENT", std::to_string(pick(100000) + 1).c_str(), 1);
    }

    std::string templateText;
    size_t pieceCount = pick(40);
    for (size_t i = 0; i < pieceCount; ++i) templateText += pieces[pick(pieces.size())];

    // Unlimited first, so the run values it publishes hold for both.
    Expansion unlimited = expandGuarded(templateText, kUnlimited);
    size_t capacity =
        pick(2) == 0 ? 1 + pick(std::min<size_t>(4096, unlimited.text.size() + 8)) : 1 + pick(4096);
    SCOPED_TRACE("seed " + std::to_string(seed) + " iteration " + std::to_string(iteration) +
                 ": template [" + templateText + "] capacity " + std::to_string(capacity) + "; " +
                 environment);
    Expansion limited = expandGuarded(templateText, capacity);
    EXPECT_LT(limited.text.size(), capacity);
    if (limited.result) {
      EXPECT_TRUE(unlimited.result);
      EXPECT_EQ(limited.text, unlimited.text);
    }
  }
}

}  // namespace
}  // namespace morvex::unit
