/*
 * Runs a command on its own pseudo-terminal so a test can type keys into it. The constructor opens
 * the master side and forks. The child makes the slave its controlling terminal, with standard
 * input on it and standard output and error going to a file. type writes keys to the master; wait
 * reaps the child, killing its group on timeout; the destructor kills and reaps any child that was
 * never waited for.
 */
#include "terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "scratch.h"

namespace morvex::test {

TerminalRun::TerminalRun(const std::vector<std::string>& argv, const RunOptions& run,
                         const fs::path& output)
    : output_(output) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // On failure pid_ stays -1, so started() is false.
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  const std::string slaveName = ptsname(master_);
  // Everything the child needs, made before the fork.
  std::vector<std::string> settings;
  std::vector<std::string> removed;
  for (const auto& [name, value] : run.env) {
    if (value) {
      settings.push_back(name + "=" + *value);
    } else {
      removed.push_back(name);
    }
  }
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_ = fork();
  // The parent and a failed fork (-1) return here; only the child goes on.
  if (pid_ != 0) return;
  // As session and group leader, the child can take the terminal with TIOCSCTTY, and kill(-pid_)
  // reaches its whole group.
  setsid();
  int slave = open(slaveName.c_str(), O_RDWR);
  // 126 marks a setup failure, apart from 127 for a failed execv.
  if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(126);
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) _exit(126);
  dup2(slave, 0);
  dup2(out, 1);
  dup2(out, 2);
  for (const std::string& name : removed) unsetenv(name.c_str());
  for (std::string& setting : settings) putenv(setting.data());
  execv(arguments[0], arguments.data());
  _exit(127);
}

TerminalRun::~TerminalRun() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

bool TerminalRun::type(char key) { return master_ >= 0 && write(master_, &key, 1) == 1; }

RunResult TerminalRun::wait(std::chrono::milliseconds timeout) {
  RunResult result;
  if (pid_ <= 0) return result;
  int status = 0;
  if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) {
    result.timedOut = true;
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Set so the destructor never signals a pid that may since have been reused.
  reaped_ = true;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  result.err = readFile(output_);
  return result;
}

}  // namespace morvex::test
