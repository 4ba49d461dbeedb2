// A one file updated the usual way, a new file renamed over its path, while
// runs of it start: each run is of the file it was started from, the old
// or the new, and none of them takes the new one's length for its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

constexpr uint8_t kExecutable = 1;

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(temp_);
    fs::permissions(temp_, fs::perms(0700));
    // The old file is the longer one: a run of it that looked at whatever
    // its path holds now would find it cut short.
    makeLauncher(PayloadBuilder()
                     .file("probe", readFile(probePath()), kExecutable)
                     .file("data", std::string(2 << 20, 'o'))
                     .finish(),
                 oldFile_);
    makeLauncher(PayloadBuilder().file("app", "#!/bin/sh\necho new\n", kExecutable).finish(),
                 newFile_);
    ASSERT_GT(fs::file_size(oldFile_), fs::file_size(newFile_) + (1 << 20));
  }

  // `source` at the installed path, by a rename of a link to it: the path
  // names one whole file or the other at every moment.
  void install(const fs::path& source) const {
    fs::path staged = scratch_ / "staged";
    fs::remove(staged);
    fs::create_hard_link(source, staged);
    fs::rename(staged, installed_);
  }

  RunOptions options() const {
    RunOptions run = isolatedRunOptions(temp_, scratch_.path());
    run.env["MORVEX_PROBE"] = "print=old";
    return run;
  }

  // A run ended as a run of one of the two files does, and left nothing.
  void expectOldOrNew(const RunResult& result, const std::string& what) {
    EXPECT_FALSE(result.timedOut) << what;
    EXPECT_EQ(result.exitCode, 0) << what << ": " << result.err;
    EXPECT_EQ(result.err, "") << what;
    EXPECT_TRUE(result.out == "old\n" || result.out == "new\n") << what << ": " << result.out;
    EXPECT_TRUE(waitFor([&] { return listDir(temp_).empty(); })) << what;
  }

  ScratchDir scratch_;
  fs::path temp_ = scratch_ / "tmp";
  fs::path oldFile_ = scratch_ / "old";
  fs::path newFile_ = scratch_ / "new";
  fs::path installed_ = scratch_ / "app";
};

#if defined(__x86_64__)
// Lets the traced process (stopped at its exec) run until its first
// readlink or readlinkat returns, the way to the name of the file it runs
// from (/proc/self/exe). Then calls `then` and lets it go on untraced.
// False when it ended before.
bool runToTheFirstLinkRead(pid_t pid, const std::function<void()>& then) {
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool inCall = false;
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return false;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    user_regs_struct registers;
    ptrace(PTRACE_GETREGS, pid, nullptr, &registers);
    inCall = !inCall;
    if (!inCall && (registers.orig_rax == SYS_readlink || registers.orig_rax == SYS_readlinkat)) {
      then();
      return true;
    }
  }
}
#endif

struct RenameCase {
  const char* label;
  // When the new file takes the path: at the exec, before the old one's
  // first instruction (a look by the name it was started under finds the
  // new file), or once the run has read a link (a look by the name it read
  // from /proc/self/exe finds the new file).
  bool atTheFirstLinkRead;
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.label; }

class RenamedOver : public Update, public ::testing::WithParamInterface<RenameCase> {};

// Whenever the new file is renamed over the path, a run started from the
// old one is the old file's, whole.
TEST_P(RenamedOver, RightAfterTheStartTheRunIsTheOldFiles) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the tracer here reads x86-64 registers";
#else
  install(oldFile_);
  RunOptions run = options();
  bool renamed = false;
  run.atItsStart = [&](pid_t pid) -> std::optional<int> {
    if (GetParam().atTheFirstLinkRead) {
      renamed = runToTheFirstLinkRead(pid, [&] { install(newFile_); });
    } else {
      install(newFile_);
      renamed = true;
    }
    return std::nullopt;
  };

  RunResult result = runProcess({installed_.string()}, run);

  ASSERT_TRUE(renamed) << "the run ended before it read a link";
  expectOldOrNew(result, "the traced run");
  EXPECT_EQ(result.out, "old\n");
  // And the path now runs the new file.
  RunResult next = runProcess({installed_.string()}, options());
  expectOldOrNew(next, "the next run");
  EXPECT_EQ(next.out, "new\n");
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, RenamedOver,
                         ::testing::Values(RenameCase{"AtItsExec", false},
                                           RenameCase{"AtItsFirstLinkRead", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Runs start one after another while the two files take turns at the path
// as fast as renames go.
TEST_F(Update, RunsStartedWhileTheFileIsRenamedOverRunOneFileOrTheOther) {
  install(oldFile_);
  std::atomic<bool> done = false;
  std::thread updater([&] {
    fs::path staged = scratch_ / "staged-by-updater";
    for (unsigned turn = 0; !done; ++turn) {
      fs::remove(staged);
      fs::create_hard_link(turn % 2 == 0 ? newFile_ : oldFile_, staged);
      fs::rename(staged, installed_);
    }
  });
  for (int i = 0; i < 40; ++i) {
    expectOldOrNew(runProcess({installed_.string()}, options()), "run " + std::to_string(i));
  }
  done = true;
  updater.join();
}

}  // namespace
}  // namespace morvex::test
