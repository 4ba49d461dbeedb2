// What a termination signal does to a run in the default mode, as a user
// and a service manager meet it: a key typed on the terminal reaches the
// application, which decides; a signal sent to the launcher alone is passed
// on once, and the grace period (--grace-period) is how long the application
// then has before it is killed, with one line that says so.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace morvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long millisecondsSince(Clock::time_point from) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

class GracePeriodTest : public ProbeLauncherTest {
 protected:
  const fs::path log = scratch / "trap.log";
  const fs::path output = scratch / "terminal.out";
  const fs::path done = scratch / "done";
};

// --- Keys typed on the terminal -----------------------------------------

struct KeyCase {
  const char* name;
  char key;
  const char* signalName;  // as the probe names it
  int signalNumber;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class TerminalKey : public GracePeriodTest, public ::testing::WithParamInterface<KeyCase> {};

// The application handles the key's signal and carries on past the five
// seconds after which the launcher used to kill it: it is still there to
// write its marker, and its own exit code is the run's. The launcher passed
// nothing on: the terminal's signal reached the application once.
TEST_P(TerminalKey, ToAnApplicationThatCarriesOnStartsNoCountdown) {
  const KeyCase& c = GetParam();
  buildLauncher([](PayloadBuilder& payload) { payload.file("lib/a", "a"); });
  const std::string probe = "trap-log=" + log.string() + ";trap=" + c.signalName + ";pidfile=" +
                            pidFile.string() + ";wait-signal;sleep=6500;touch=" + done.string() +
                            ";exit=3";
  TerminalRun terminal({launcher.string()}, options(probe), output);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(waitForFile(pidFile)) << readFile(output);
  EXPECT_TRUE(terminal.type(c.key));
  EXPECT_TRUE(waitFor([&] { return !readFile(log).empty(); })) << "the key never reached it";
  RunResult result = terminal.wait();

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_TRUE(fs::exists(done)) << "the application didn't get to finish";
  EXPECT_EQ(readFile(log), std::string(c.signalName) + " kernel\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

// With the default disposition the application dies of the key's signal,
// and the launcher, which waits for it without a countdown, ends the same
// way at once.
TEST_P(TerminalKey, ToAnApplicationWithTheDefaultDispositionEndsBothAtOnce) {
  const KeyCase& c = GetParam();
  buildLauncher([](PayloadBuilder& payload) { payload.file("lib/a", "a"); });
  TerminalRun terminal({launcher.string()}, options(holdProbe()), output);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(waitForFile(pidFile)) << readFile(output);
  const pid_t child = readPid(pidFile);
  EXPECT_TRUE(terminal.type(c.key));
  RunResult result = terminal.wait();

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, c.signalNumber) << "exit " << result.exitCode << ": " << result.err;
  EXPECT_EQ(kill(child, 0), -1) << "the application outlived the run";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Keys, TerminalKey,
                         ::testing::Values(KeyCase{"CtrlC", '\003', "INT", SIGINT},
                                           KeyCase{"CtrlBackslash", '\034', "QUIT", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Signals sent to the launcher alone ----------------------------------

struct SentCase {
  const char* name;
  const char* signalName;
  int signalNumber;
};

void PrintTo(const SentCase& c, std::ostream* out) { *out << c.name; }

class SentToTheLauncher : public GracePeriodTest, public ::testing::WithParamInterface<SentCase> {};

// `kill -TERM` (and the other three) to the launcher: the application's
// handler runs, it saves its work and exits 0, and so does the launcher.
TEST_P(SentToTheLauncher, ReachesTheApplicationWhichSavesAndEnds) {
  const SentCase& c = GetParam();
  buildLauncher([](PayloadBuilder& payload) { payload.file("lib/a", "a"); });
  const std::string probe = "trap-log=" + log.string() + ";trap=" + c.signalName + ";pidfile=" +
                            pidFile.string() + ";wait-signal;sleep=300;touch=" + done.string() +
                            ";exit=0";
  RunResult result = runWithChild(options(probe), [&](pid_t started, pid_t) {
    EXPECT_EQ(kill(started, c.signalNumber), 0);
  });

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile(log), std::string(c.signalName) + " launcher\n");
  EXPECT_TRUE(fs::exists(done)) << "the application didn't save";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, SentToTheLauncher,
                         ::testing::Values(SentCase{"Terminate", "TERM", SIGTERM},
                                           SentCase{"Interrupt", "INT", SIGINT},
                                           SentCase{"Quit", "QUIT", SIGQUIT},
                                           SentCase{"Hangup", "HUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second signal while the application saves: the same one again is not
// passed on (it would cut the save short), another one is, once.
struct AgainCase {
  const char* name;
  int second;
  const char* log;
};

void PrintTo(const AgainCase& c, std::ostream* out) { *out << c.name; }

class SecondSignal : public GracePeriodTest, public ::testing::WithParamInterface<AgainCase> {};

TEST_P(SecondSignal, IsPassedOnOnlyWhenItIsAnotherOne) {
  const AgainCase& c = GetParam();
  buildLauncher();
  const fs::path go = scratch / "go";
  const std::string probe = "trap-log=" + log.string() + ";trap=TERM,INT;pidfile=" +
                            pidFile.string() + ";wait-signal;wait-file=" + go.string() + ";exit=0";
  RunResult result = runWithChild(options(probe), [&](pid_t started, pid_t) {
    kill(started, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return readFile(log) == "TERM launcher\n"; }));
    kill(started, c.second);
    // The launcher has taken it (the same signal stays pending in it), or
    // passed it on.
    const uint64_t bit = uint64_t{1} << (c.second - 1);
    EXPECT_TRUE(waitFor([&] {
      return (procSignalSet(started, "ShdPnd") & bit) != 0 || readFile(log) == c.log;
    }));
    writeFile(go, "");
  });

  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(readFile(log), c.log);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    WhileTheApplicationSaves, SecondSignal,
    ::testing::Values(AgainCase{"SameSignal", SIGTERM, "TERM launcher\n"},
                      AgainCase{"AnotherSignal", SIGINT, "TERM launcher\nINT launcher\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The grace period ----------------------------------------------------

struct GraceCase {
  const char* name;
  std::vector<std::string> embedOptions;
  // Option bits written over the record after packing: an older packer's
  // record, which has no grace period of its own.
  std::optional<uint32_t> recordOptions;
  // Seconds until the kill; nullopt: never killed.
  std::optional<int> killedAfterSeconds;
  // The "grace_period" member of `list --json`; null: none, as for any one
  // file of the default mode packed without the option.
  const char* listed;
};

void PrintTo(const GraceCase& c, std::ostream* out) { *out << c.name; }

class GracePeriod : public GracePeriodTest, public ::testing::WithParamInterface<GraceCase> {};

// An application that ignores SIGTERM: killed once the grace period is
// over, with the one line naming the signal and the wait; with 0, never,
// and it ends by itself well after the default five seconds.
TEST_P(GracePeriod, IsWhatTheOneFileSaysBeforeAnApplicationThatIgnoresTermIsKilled) {
  const GraceCase& c = GetParam();
  buildLauncher([](PayloadBuilder& payload) { payload.file("lib/a", "a"); }, c.embedOptions);
  if (c.recordOptions) setRecordOptions(launcher, *c.recordOptions);
  RunResult listing = pack({"list", launcher.string(), "--json"});
  if (c.listed != nullptr) {
    EXPECT_NE(listing.out.find(std::string("\"grace_period\": ") + c.listed + ",\n"),
              std::string::npos)
        << listing.out;
  } else {
    EXPECT_EQ(listing.out.find("grace_period"), std::string::npos) << listing.out;
  }

  const std::string probe = c.killedAfterSeconds ? holdProbe("ignore=TERM;")
                                                 : "ignore=TERM;pidfile=" + pidFile.string() +
                                                       ";sleep=6500;exit=4";
  Clock::time_point sent;
  long childGoneAfter = -1;
  RunResult result = runWithChild(options(probe), [&](pid_t started, pid_t child) {
    sent = Clock::now();
    kill(started, SIGTERM);
    if (waitFor([&] { return kill(child, 0) != 0; }, 15s)) childGoneAfter = millisecondsSince(sent);
  });

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(listTree(temp), std::vector<std::string>{});
  if (!c.killedAfterSeconds) {
    EXPECT_EQ(result.exitCode, 4) << result.err;
    EXPECT_EQ(result.err, "");
    return;
  }
  const int seconds = *c.killedAfterSeconds;
  EXPECT_EQ(result.termSignal, SIGKILL) << "exit " << result.exitCode << ": " << result.err;
  EXPECT_EQ(result.err, "Killed the application: it was still running " +
                            std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") +
                            " after SIGTERM was passed on to it.\n");
  EXPECT_GE(childGoneAfter, seconds * 1000L) << "killed before its grace period was over";
  // Generous, for a loaded machine: it only has to tell the period given
  // from the default five seconds.
  EXPECT_LT(childGoneAfter, seconds * 1000L + 3500) << "killed long after its grace period";
}

INSTANTIATE_TEST_SUITE_P(
    Options, GracePeriod,
    ::testing::Values(
        GraceCase{"OneSecond", {"--grace-period", "1"}, std::nullopt, 1, "1"},
        GraceCase{"Never", {"--grace-period=0"}, std::nullopt, std::nullopt, "0"},
        // A record without the field's bit (an older one file) means the
        // default, whatever those bytes hold.
        GraceCase{"RecordWithoutTheField", {"--grace-period", "1"}, 0u, 5, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What list says --------------------------------------------------------

struct ListedCase {
  const char* name;
  std::vector<std::string> embedOptions;
  const char* line;    // in the listing for people; "" for none
  const char* member;  // in `list --json`; "" for none at all
};

void PrintTo(const ListedCase& c, std::ostream* out) { *out << c.name; }

class Listed : public GracePeriodTest, public ::testing::WithParamInterface<ListedCase> {};

TEST_P(Listed, ShowsTheGracePeriodOfTheDefaultMode) {
  const ListedCase& c = GetParam();
  buildLauncher({}, c.embedOptions);
  const std::string text = pack({"list", launcher.string()}).out;
  if (*c.line == '\0') {
    EXPECT_EQ(text.find("grace period"), std::string::npos) << text;
  } else {
    EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << text;
  }
  const std::string json = pack({"list", "--json", launcher.string()}).out;
  if (*c.member == '\0') {
    EXPECT_EQ(json.find("grace_period"), std::string::npos) << json;
  } else {
    EXPECT_NE(json.find(std::string("\n  \"grace_period\": ") + c.member + ",\n"),
              std::string::npos)
        << json;
  }
}

INSTANTIATE_TEST_SUITE_P(
    OneFiles, Listed,
    ::testing::Values(
        ListedCase{"Never", {"--grace-period", "0"}, "grace period 0: the application is never killed",
                   "0"},
        ListedCase{"HalfAMinute",
                   {"--grace-period", "30"},
                   "grace period 30 s: a termination signal sent to the launcher is passed on, "
                   "and the application killed if it runs that long after",
                   "30"},
        // The listing of a plain one file stays that of its payload.
        ListedCase{"NotGiven", {}, "", ""},
        ListedCase{"ForwardingHasNone", {"--forward-signals"}, "", "null"},
        ListedCase{"ExecHasNone", {"--exec"}, "", "null"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex::test
