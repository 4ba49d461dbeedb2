// A cached tree another run holds locked: the wait for it is one that
// Ctrl-C ends, and one that gives up with a line when the holder never lets
// go (stopped with Ctrl-Z, say). The holder here is a process of the test's
// own that takes the lock a heal or an eviction takes, and stops.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace morvex::test {
namespace {

constexpr uint8_t kExecutable = 1;

class LockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(temp_);
    fs::permissions(temp_, fs::perms(0700));
    makeLauncher(PayloadBuilder()
                     .file("probe", readFile(probePath()), kExecutable)
                     .file("data", "ours\n")
                     .finish(),
                 program_, {"--run-dir", "{TEMP}/cached-app"});
    RunResult first = runProcess({program_.string()}, options());
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_TRUE(fs::is_directory(tree_));
  }

  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    forceRemoveTree(temp_);
  }

  RunOptions options() const {
    RunOptions run = isolatedRunOptions(temp_, scratch_.path());
    run.env["MORVEX_PROBE"] = "exit=0";
    return run;
  }

  // A process that holds the tree's exclusive lock and has stopped.
  void holdTheTreeAndStop() {
    fs::path ready = scratch_ / "holding";
    holder_ = fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
      int descriptor = open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (descriptor < 0 || flock(descriptor, LOCK_EX) != 0) _exit(1);
      int mark = open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (mark < 0 || write(mark, "1", 1) != 1) _exit(1);
      close(mark);
      raise(SIGSTOP);
      pause();
      _exit(0);
    }
    ASSERT_TRUE(waitForFile(ready));
    int status = 0;
    ASSERT_EQ(waitpid(holder_, &status, WUNTRACED), holder_);
    ASSERT_TRUE(WIFSTOPPED(status));
  }

  // The launcher `pid` waits for the lock: it holds the tree open while it
  // waits for signals between its attempts.
  bool waitsForTheLock(pid_t pid) const {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    bool holdsTree = false;
    for (const auto& link : fs::directory_iterator(fds, error)) {
      std::error_code readError;
      if (fs::read_symlink(link.path(), readError) == fs::canonical(tree_)) holdsTree = true;
    }
    if (!holdsTree) return false;
    std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_rt_sigtimedwait) + " ", 0) == 0;
  }

  ScratchDir scratch_;
  fs::path temp_ = scratch_ / "tmp";
  fs::path program_ = scratch_ / "app";
  fs::path tree_ = temp_ / "cached-app";
  pid_t holder_ = -1;
};

TEST_F(LockWait, CtrlCEndsTheWaitAndLeavesTheTreeAlone) {
  holdTheTreeAndStop();
  RunOptions run = options();
  bool sawTheWait = false;
  run.whileRunning = [&](pid_t pid) {
    sawTheWait = waitFor([&] { return waitsForTheLock(pid); });
    kill(pid, SIGINT);
  };
  RunResult result = runProcess({program_.string()}, run);
  EXPECT_TRUE(sawTheWait);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, SIGINT) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(tree_ / "data"), "ours\n");
}

TEST_F(LockWait, AHolderThatNeverLetsGoEndsTheWaitWithALine) {
  holdTheTreeAndStop();
  RunResult result = runProcess({program_.string()}, options());
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(result.err, "Error, cached run directory '" + tree_.string() +
                            "' is held by another run that doesn't let go of it; try again once "
                            "that run has ended.\n");
  EXPECT_EQ(readFile(tree_ / "data"), "ours\n");
  // Once it lets go, runs use the tree again.
  kill(holder_, SIGKILL);
  waitpid(holder_, nullptr, 0);
  holder_ = -1;
  EXPECT_EQ(runProcess({program_.string()}, options()).exitCode, 0);
}

}  // namespace
}  // namespace morvex::test
