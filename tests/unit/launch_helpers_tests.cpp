// The launch sequence's small helpers: the bounded copy, numbers in the
// environment, exit codes from wait statuses, errno texts, and HOME with no
// user entry.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/base.h"
#include "launcher/signals.h"
#include "paths/template.h"
#include "unit_support.h"

namespace morvex::unit {
namespace {

TEST(CopyBounded, CopiesTextThatFitsWithItsTerminator) {
  char buffer[6];
  memset(buffer, 'z', sizeof buffer);
  copyBounded(buffer, "abcde", sizeof buffer);
  EXPECT_STREQ(buffer, "abcde");
}

TEST(CopyBounded, SameBufferIsLeftAsItIs) {
  char buffer[8] = "abc";
  copyBounded(buffer, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "abc");
}

TEST(CopyBounded, TextAsLongAsTheCapacityAborts) {
  ChildOutcome outcome = runInChild([] {
    char buffer[5];
    copyBounded(buffer, "abcde", sizeof buffer);
  });
  EXPECT_EQ(outcome.termSignal, SIGABRT) << describe(outcome);
  // The abort says why, on one line.
  EXPECT_EQ(outcome.err, "Error, a text of 5 bytes doesn't fit its buffer of 5 bytes.\n");
}

TEST(SetEnvNumber, WritesSignedDecimalAndReplaces) {
  const std::vector<std::pair<int64_t, std::string>> cases = {{0, "0"},
                                                              {42, "42"},
                                                              {-7, "-7"},
                                                              {INT64_MAX, "9223372036854775807"},
                                                              {INT64_MIN, "-9223372036854775808"}};
  for (const auto& [value, text] : cases) {
    setEnvNumber("MORVEX_UNIT_NUMBER", value);
    EXPECT_STREQ(getenv("MORVEX_UNIT_NUMBER"), text.c_str());
  }
  unsetenv("MORVEX_UNIT_NUMBER");
}

// Exit codes as a shell reports them: the code itself, or 128 + the signal.
TEST(ExitCodeFromWaitStatus, MatchesHowTheChildEnded) {
  struct Case {
    const char* probe;
    int expected;
  };
  const std::vector<Case> cases = {{"exit 0", 0},
                                   {"exit 3", 3},
                                   {"exit 255", 255},
                                   {"kill -KILL $$", 128 + SIGKILL},
                                   {"kill -SEGV $$", 128 + SIGSEGV},
                                   {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", c.probe, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(exitCodeFromWaitStatus(status), c.expected) << c.probe;
  }
}

// With HOME unset, the user database is asked; a user it doesn't know gives
// no home, and the expansion fails with the text before the token kept.
TEST(HomeWithoutUserEntry, ExpansionFails) {
  ChildOutcome outcome = runInChild([] {
    unsetenv("HOME");
    // A user id that no entry of the database has (root may take any).
    if (setuid(54321) != 0) _exit(3);
    char buffer[64];
    bool expanded = expandTemplatePath(buffer, "a/{HOME}/b", sizeof buffer,
                                       TemplateValues{"/x/app", "", "", ""});
    printf("%d:%s", expanded ? 1 : 0, buffer);
  });
  ASSERT_TRUE(outcome.exited) << describe(outcome);
  if (outcome.exitCode == 3) GTEST_SKIP() << "can't take an unknown user id here";
  EXPECT_EQ(outcome.out, "0:a/");
}

// The launcher's errno texts are its own (a static image's C library has
// other words): they must say what glibc's strerror says, for every number
// Linux defines and past them.
TEST(ErrorText, SaysWhatGlibcSays) {
  for (int number = 0; number <= 140; ++number) {
    EXPECT_STREQ(errorText(number), strerror(number)) << "errno " << number;
  }
}

TEST(ErrorText, NumbersWithoutATextAreNamed) {
  struct Case {
    int number;
    const char* text;
  };
  for (const Case& c : {Case{134, "Unknown error 134"}, Case{4095, "Unknown error 4095"},
                        Case{-1, "Unknown error -1"}}) {
    EXPECT_STREQ(errorText(c.number), c.text) << c.number;
  }
}

}  // namespace
}  // namespace morvex::unit
