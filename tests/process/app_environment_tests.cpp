// The variables a one file was packed to give its application (--env),
// through real one files around the probe in every run mode: expanded as
// the run starts, RUN_DIR being the directory the application runs from,
// in place of what the application would inherit; and a value that can't
// be expanded ends the run before the application starts.

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "payload/layout.h"

namespace morvex::test {
namespace {

// What the probe says about its variables and where it runs.
struct Seen {
  std::map<std::string, std::string> variables;  // getenv= lines: name -> value
  std::vector<std::string> unset;
  std::string runDirectory;  // report's rundir=
  std::string parentPid;     // report's MORVEX_ONEFILE_PARENT
};

Seen parseProbeOutput(const std::string& out) {
  Seen seen;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("rundir=", 0) == 0) {
      seen.runDirectory = line.substr(7);
    } else if (line.rfind("env MORVEX_ONEFILE_PARENT=", 0) == 0) {
      seen.parentPid = line.substr(26);
    } else if (line.size() > 6 && line.ends_with(" unset")) {
      seen.unset.push_back(line.substr(0, line.size() - 6));
    } else if (size_t equals = line.find('=');
               equals != std::string::npos && line.rfind("argv", 0) != 0 &&
               line.rfind("exe=", 0) != 0 && line.rfind("argc=", 0) != 0 &&
               line.rfind("env ", 0) != 0) {
      seen.variables[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return seen;
}

struct RunModeCase {
  const char* label;
  std::vector<std::string> options;  // the run mode's options to build
  bool cached;
};

void PrintTo(const RunModeCase& c, std::ostream* os) { *os << c.label; }

const RunModeCase kRunModes[] = {
    {"fresh_child", {}, false},
    {"fresh_forwarding", {"--forward-signals"}, false},
    {"fresh_exec", {"--exec"}, false},
    {"cached", {"--run-dir", "{TEMP}/cache/{UID}/{BUILD_ID}"}, true},
};

class AppEnvironmentTest : public ::testing::TestWithParam<RunModeCase> {
 protected:
  AppEnvironmentTest() {
    fs::create_directories(app_ / "lib");
    writeFile(app_ / "probe", probeBytes(), fs::perms(0755));
    writeFile(app_ / "lib" / "data", "data");
    fs::create_directory(tmp_);
    fs::permissions(tmp_, fs::perms(0700));
  }

  // With --exec the watcher removes the run directory once the application
  // has ended, after the caller has seen it end: the test's scratch goes only
  // once the watcher is done with it.
  ~AppEnvironmentTest() override {
    if (!GetParam().cached) {
      auto runDirectoryLeft = [&] {
        for (const std::string& name : listDir(tmp_)) {
          if (name.rfind("onefile_", 0) == 0) return true;
        }
        return false;
      };
      EXPECT_TRUE(waitFor([&] { return !runDirectoryLeft(); }))
          << "a run directory stayed in " << tmp_;
    }
  }

  // `appArguments`: each given as --arg.
  fs::path build(const std::vector<std::string>& settings,
                 const std::vector<std::string>& appArguments = {}) {
    std::vector<std::string> arguments = {
        "build",  app_.string(), "-o",         output_.string(),
        "--main", "probe",       "--launcher", launcherImagePath().string()};
    const RunModeCase& mode = GetParam();
    arguments.insert(arguments.end(), mode.options.begin(), mode.options.end());
    for (const std::string& setting : settings)
      arguments.insert(arguments.end(), {"--env", setting});
    for (const std::string& argument : appArguments)
      arguments.insert(arguments.end(), {"--arg", argument});
    pack(arguments);
    return output_;
  }

  RunResult runOneFile(const RunOptions& run) const { return runProcess({output_.string()}, run); }

  RunOptions options(const std::string& probe) const {
    RunOptions result = isolatedRunOptions(tmp_, scratch_.path());
    result.env["MORVEX_PROBE"] = probe;
    return result;
  }

  ScratchDir scratch_;
  fs::path app_ = scratch_ / "app";
  fs::path tmp_ = scratch_ / "tmp";
  fs::path output_ = scratch_ / "app.run";
};

TEST_P(AppEnvironmentTest, ValuesAreExpandedForTheApplicationAtEveryRun) {
  build({"PYTHONHOME={RUN_DIR}", "LD_LIBRARY_PATH={RUN_DIR}/lib:{HOME}/lib",
         "TAG={Product}-{VERSION}:{UID}", "OWN_PID={PID}", "EMPTY=", "LITERAL=a=b }c"});
  const std::vector<std::string> names = {"PYTHONHOME", "LD_LIBRARY_PATH", "TAG",  "OWN_PID",
                                          "EMPTY",      "LITERAL",         "KEPT", "NEVER_SET"};
  std::string probe;
  for (const std::string& name : names) probe += "getenv=" + name + ";";
  probe += "report=-";
  RunOptions run = options(probe);
  run.env["HOME"] = "/home/tester/";
  // What the application would inherit: replaced where a setting names it,
  // passed on where none does.
  run.env["PYTHONHOME"] = "/usr/inherited";
  run.env["LD_LIBRARY_PATH"] = "/inherited/lib";
  run.env["EMPTY"] = "inherited";
  run.env["KEPT"] = "inherited";
  run.env["NEVER_SET"] = std::nullopt;

  // A cached one file unpacks on its first run and reuses the tree on the
  // second: both get the settings.
  const int runs = GetParam().cached ? 2 : 1;
  for (int pass = 0; pass < runs; ++pass) {
    SCOPED_TRACE("run " + std::to_string(pass + 1));
    const RunResult r = runOneFile(run);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Seen seen = parseProbeOutput(r.out);
    ASSERT_FALSE(seen.runDirectory.empty()) << r.out;
    ASSERT_FALSE(seen.parentPid.empty()) << r.out;
    const std::string expectedParent =
        GetParam().cached ? (tmp_ / "cache" / std::to_string(geteuid())).string() : tmp_.string();
    EXPECT_EQ(fs::path(seen.runDirectory).parent_path().string(), expectedParent);
    EXPECT_EQ(seen.variables.at("PYTHONHOME"), seen.runDirectory);
    EXPECT_EQ(seen.variables.at("LD_LIBRARY_PATH"), seen.runDirectory + "/lib:/home/tester/lib");
    EXPECT_EQ(seen.variables.at("TAG"), "Varnok-2.0.0:" + std::to_string(geteuid()));
    // PID is the launcher's, as in the run directory's name.
    EXPECT_EQ(seen.variables.at("OWN_PID"), seen.parentPid);
    EXPECT_EQ(seen.variables.at("EMPTY"), "");
    EXPECT_EQ(seen.variables.at("LITERAL"), "a=b }c");
    EXPECT_EQ(seen.variables.at("KEPT"), "inherited");
    EXPECT_EQ(seen.unset, std::vector<std::string>{"NEVER_SET"});
  }
}

// ENV:NAME is the value the launcher inherited, empty when unset: a setting
// adds to an inherited variable.
TEST_P(AppEnvironmentTest, InheritedValuesAreTakenWhereNamed) {
  build({"PATH={RUN_DIR}/bin:{ENV:PATH}", "GONE=[{ENV:MORVEX_TEST_NEVER_SET}]",
         "QUOTED=$PATH"});
  RunOptions run = options("getenv=PATH;getenv=GONE;getenv=QUOTED;report=-");
  run.env["PATH"] = "/usr/bin:/bin";
  run.env["MORVEX_TEST_NEVER_SET"] = std::nullopt;
  const RunResult r = runOneFile(run);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Seen seen = parseProbeOutput(r.out);
  ASSERT_FALSE(seen.runDirectory.empty()) << r.out;
  EXPECT_EQ(seen.variables.at("PATH"), seen.runDirectory + "/bin:/usr/bin:/bin");
  EXPECT_EQ(seen.variables.at("GONE"), "[]");
  // The launcher expands no shell variables (the packer warned about it).
  EXPECT_EQ(seen.variables.at("QUOTED"), "$PATH");
}

// The fixed arguments come before the user's own, expanded at every run,
// after the variables are set; without user arguments they stand alone.
TEST_P(AppEnvironmentTest, FixedArgumentsComeBeforeTheUsersOwn) {
  build({"TAG=tagged"}, {"{RUN_DIR}/app/main.py", "--tag={ENV:TAG}", "two words", "{PRODUCT}"});
  const int runs = GetParam().cached ? 2 : 1;
  for (int pass = 0; pass < runs; ++pass) {
    SCOPED_TRACE("run " + std::to_string(pass + 1));
    const RunResult r =
        runProcess({output_.string(), "user one", "", "--tag=user"}, options("report=-"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Seen seen = parseProbeOutput(r.out);
    ASSERT_FALSE(seen.runDirectory.empty()) << r.out;
    EXPECT_NE(r.out.find("argc=8\nargv[0]=" + output_.string() + "\nargv[1]=" +
                         seen.runDirectory + "/app/main.py\nargv[2]=--tag=tagged\n"
                         "argv[3]=two words\nargv[4]=Varnok\nargv[5]=user one\nargv[6]=\n"
                         "argv[7]=--tag=user\n"),
              std::string::npos)
        << r.out;
  }
  const RunResult alone = runProcess({output_.string()}, options("report=-"));
  ASSERT_EQ(alone.exitCode, 0) << alone.err;
  EXPECT_NE(alone.out.find("argc=5\n"), std::string::npos) << alone.out;
}

// The launcher's own variables are set as before beside the settings.
TEST_P(AppEnvironmentTest, WithoutSettingsNothingIsAdded) {
  build({});
  RunOptions run = options("getenv=PYTHONHOME;getenv=MORVEX_ONEFILE_DIRECTORY");
  run.env["PYTHONHOME"] = std::nullopt;
  const RunResult r = runOneFile(run);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "PYTHONHOME unset\nMORVEX_ONEFILE_DIRECTORY=" + scratch_.path().string() + "\n");
}

// A value that expands past what the launcher can hold ends the run with
// its one line and exit code 2 before the application starts; a fresh run
// directory goes with it.
TEST_P(AppEnvironmentTest, AValueThatCantBeExpandedEndsTheRunBeforeTheApplication) {
  build({"FIRST=fine", "TOO_LONG={HOME}{HOME}"});
  const fs::path marker = scratch_ / "started";
  RunOptions run = options("touch=" + marker.string());
  run.env["HOME"] = "/" + std::string(2500, 'h');
  const RunResult r = runOneFile(run);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error, couldn't expand the value '{HOME}{HOME}' of the variable TOO_LONG.\n");
  EXPECT_FALSE(fs::exists(marker));
  if (!GetParam().cached) {
    EXPECT_EQ(listDir(tmp_), std::vector<std::string>{});
  }

  // With a value that fits, the same one file runs.
  run.env["HOME"] = "/" + std::string(2000, 'h');
  const RunResult fits = runOneFile(run);
  EXPECT_EQ(fits.exitCode, 0) << fits.err;
  EXPECT_TRUE(fs::exists(marker));
}

// HOME unset, and a user with no password entry: {HOME} has no value. The
// run ends as above, whoever runs it.
TEST_P(AppEnvironmentTest, AHomeWithNoValueEndsTheRunBeforeTheApplication) {
  constexpr uid_t kUserWithoutEntry = 4242;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (getpwuid(kUserWithoutEntry) != nullptr) GTEST_SKIP() << "user 4242 has a password entry";
  build({"H={HOME}/x"});
  // The other user reaches the one file and owns the temp directory.
  fs::permissions(scratch_.path(), fs::perms(0755));
  ASSERT_EQ(chown(tmp_.c_str(), kUserWithoutEntry, kUserWithoutEntry), 0);
  const fs::path marker = tmp_ / "started";
  RunOptions run = options("touch=" + marker.string());
  run.env["HOME"] = std::nullopt;
  run.uid = kUserWithoutEntry;
  const RunResult r = runOneFile(run);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error, couldn't expand the value '{HOME}/x' of the variable H.\n");
  EXPECT_FALSE(fs::exists(marker));
  if (!GetParam().cached) {
    EXPECT_EQ(listDir(tmp_), std::vector<std::string>{});
  }
  run.env["HOME"] = "/home/nobody";
  const RunResult withHome = runOneFile(run);
  EXPECT_EQ(withHome.exitCode, 0) << withHome.err;
  EXPECT_TRUE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(RunModes, AppEnvironmentTest, ::testing::ValuesIn(kRunModes),
                         [](const auto& info) { return std::string(info.param.label); });

// The field as another packer, or damage, could leave it. The launcher
// reads it within its bounds and sets nothing it can't read as a setting.
struct FieldCase {
  const char* label;
  std::string field;  // the field's first bytes; the rest is left as `fill`
  char fill;
  int exitCode;
  std::string out;
  std::string err;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.label; }

class RecordFieldTest : public ::testing::TestWithParam<FieldCase> {};

// Writes `bytes`, then `fill` to the end, over the variables' field of the
// one file at `path`, found by the record's header as this build writes it.
void overwriteVariablesField(const fs::path& path, const std::string& bytes, char fill) {
  std::string file = readFile(path);
  std::string head = MORVEX_RECORD_MAGIC;
  const uint32_t words[] = {MORVEX_LAYOUT_VERSION, MORVEX_RECORD_SIZE, 1};
  head.append(reinterpret_cast<const char*>(words), sizeof words);
  const size_t at = file.find(head);
  ASSERT_NE(at, std::string::npos);
  std::string field = bytes;
  field.resize(MORVEX_TEXT_FIELD_SIZE, fill);
  file.replace(at + MORVEX_RECORD_OFFSET_ENVIRONMENT, field.size(), field);
  writeFile(path, file, fs::perms(0755));
}

TEST_P(RecordFieldTest, IsReadWithinItsBounds) {
  const FieldCase& c = GetParam();
  ScratchDir scratch;
  fs::create_directories(scratch / "app");
  fs::create_directories(scratch / "tmp");
  fs::permissions(scratch / "tmp", fs::perms(0700));
  writeFile(scratch / "app/probe", probeBytes(), fs::perms(0755));
  const fs::path output = scratch / "app.run";
  pack({"build", (scratch / "app").string(), "-o", output.string(), "--launcher",
        launcherImagePath().string(), "--env", "A=packed"});
  overwriteVariablesField(output, c.field, c.fill);
  RunOptions run = isolatedRunOptions(scratch / "tmp", scratch.path());
  run.env["MORVEX_PROBE"] = "getenv=A;getenv=B";
  run.env["A"] = std::nullopt;
  run.env["B"] = std::nullopt;
  const RunResult r = runProcess({output.string()}, run);
  EXPECT_EQ(r.exitCode, c.exitCode);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(listDir(scratch / "tmp"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RecordFieldTest,
    ::testing::Values(FieldCase{"two_settings", std::string("A=1\0B={PRODUCT}\0\0", 17), 'x', 0,
                                "A=1\nB=Varnok\n", ""},
                      FieldCase{"nothing_after_the_end_is_read", std::string("A=1\0\0B=2\0", 10),
                                'x', 0, "A=1\nB unset\n", ""},
                      FieldCase{"no_end_inside_the_field", "A=1", 'x', 0, "A unset\nB unset\n", ""},
                      // The list's end on the field's last byte is inside it; one byte
                      // later it is not.
                      FieldCase{"end_on_the_last_byte",
                                "A=" + std::string(4092, 'v') + std::string(2, '\0'), 'x', 0,
                                "A=" + std::string(4092, 'v') + "\nB unset\n", ""},
                      FieldCase{"end_past_the_last_byte",
                                "A=" + std::string(4093, 'v') + std::string(1, '\0'), 'x', 0,
                                "A unset\nB unset\n", ""},
                      FieldCase{"no_equals", std::string("A=1\0NOEQUALS\0\0", 15), 'x', 2, "",
                                "Error, damaged variable setting 'NOEQUALS' in the record.\n"},
                      FieldCase{"no_name", std::string("=1\0\0", 4), 'x', 2, "",
                                "Error, damaged variable setting '=1' in the record.\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace morvex::test
