// A full launch under valgrind's memcheck: unpacking, the child, the clean-up.
// No invalid access, no uninitialised read, no definite leak.

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace morvex::test {
namespace {

bool haveValgrind() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

class Memcheck : public ProbeLauncherTest {};

TEST_F(Memcheck, FullLaunchIsClean) {
  if (sanitizerBuild()) GTEST_SKIP() << "valgrind can't run a sanitizer build";
  if (!haveValgrind()) GTEST_SKIP() << "valgrind is not installed";
  buildLauncher([](PayloadBuilder& payload) {
    payload.file("data/one.txt", std::string(70000, 'x'))
        .file("data/deeper/two.txt", "two")
        .link("data/link", "one.txt");
  });

  fs::path log = scratch / "memcheck.log";
  RunResult result =
      runProcess({"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                  "--errors-for-leak-kinds=definite", "--trace-children=no",
                  "--log-file=" + log.string(), launcher.string(), "an", "argument"},
                 options("exit=7"));
  EXPECT_EQ(result.exitCode, 7) << readFile(log);
  EXPECT_EQ(readFile(log), "");
  EXPECT_TRUE(runDirectoriesIn(temp).empty());
}

}  // namespace
}  // namespace morvex::test
