// A full launch under valgrind's memcheck: unpacking, the child, the clean-up.
// No invalid access, no uninitialised read, no definite leak.

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace morvex::test {
namespace {

bool haveValgrind() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

TEST(Memcheck, FullLaunchIsClean) {
  if (sanitizerBuild()) GTEST_SKIP() << "valgrind can't run a sanitizer build";
  if (!haveValgrind()) GTEST_SKIP() << "valgrind is not installed";
  ScratchDir scratch;
  fs::path tmp = scratch / "tmp";
  fs::create_directory(tmp);
  PayloadBuilder payload;
  payload.file("probe", readFile(probePath()), 1)
      .file("data/one.txt", std::string(70000, 'x'))
      .file("data/deeper/two.txt", "two")
      .link("data/link", "one.txt");
  fs::path launcher = scratch / "launcher";
  makeLauncher(payload.finish(), launcher);

  fs::path log = scratch / "memcheck.log";
  RunOptions options;
  options.env["TMPDIR"] = tmp.string();
  options.env["MORVEX_PROBE"] = "exit=7";
  RunResult result =
      runProcess({"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
                  "--errors-for-leak-kinds=definite", "--trace-children=no",
                  "--log-file=" + log.string(), launcher.string(), "an", "argument"},
                 options);
  EXPECT_EQ(result.exitCode, 7) << readFile(log);
  EXPECT_EQ(readFile(log), "");
  EXPECT_TRUE(runDirectoriesIn(tmp).empty());
}

}  // namespace
}  // namespace morvex::test
