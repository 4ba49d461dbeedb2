/*
 * Test support for the launcher's unit tests: it zero-fills the global launch and unpacking state,
 * sets the run directory, saves and restores environment variables, and builds names and byte
 * patterns. `runInChild` forks, sends the child's stdout and stderr into memory files, waits, and
 * returns the exit code or signal with both outputs. `runInPrivateMounts` wraps it so the body
 * runs in a mount namespace of its own.
 */
#include "unit_support.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "launcher/launch_state.h"
#include "launcher/unpack.h"

namespace morvex::unit {

void resetLaunchState() {
  resetUnpackState();
  memset(&launchState, 0, sizeof launchState);
}

void setRunDirectory(const std::string& path) {
  // The copy takes the terminator too, so a path whose length equals the buffer's size already
  // aborts.
  if (path.size() >= sizeof launchState.run.path) abort();
  memcpy(launchState.run.path, path.c_str(), path.size() + 1);
}

EnvRestorer::EnvRestorer(std::vector<std::string> names) {
  for (auto& name : names) {
    const char* value = getenv(name.c_str());
    // A variable that is absent is saved as nullopt, so the destructor unsets it instead of
    // setting it to an empty value.
    saved_.emplace_back(std::move(name),
                        value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
}

EnvRestorer::~EnvRestorer() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

void applyEnv(const EnvSettings& settings) {
  for (const auto& [name, value] : settings) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

namespace {

// The child wrote through a duplicate descriptor that shares the file offset, which now sits at
// the end; pread from offset 0 reads from the start without seeking. It stops at end of file or on
// any error.
std::string readWhole(int descriptor) {
  std::string result;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t got = pread(descriptor, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    result.append(buffer, static_cast<size_t>(got));
    offset += got;
  }
  return result;
}

}  // namespace

ChildOutcome runInChild(const std::function<void()>& body, int umaskValue) {
  // Memory files rather than pipes: the child may write more than a pipe
  // holds before the parent starts reading.
  int outFile = memfd_create("child-stdout", MFD_CLOEXEC);
  int errFile = memfd_create("child-stderr", MFD_CLOEXEC);
  if (outFile < 0 || errFile < 0) abort();
  // Whatever sits in this process's stdio buffers would otherwise be
  // written a second time by the child's exit.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    if (umaskValue >= 0) umask(static_cast<mode_t>(umaskValue));
    dup2(outFile, STDOUT_FILENO);
    dup2(errFile, STDERR_FILENO);
    body();
    fflush(nullptr);
    // _exit flushes no stdio and runs no static destructors or atexit handlers, hence the explicit
    // fflush; the child never runs the parent's test teardown.
    _exit(0);
  }
  int status = 0;
  // Retried only on EINTR; any other failure leaves status 0, which reads as exit code 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildOutcome outcome;
  // A status that is neither an exit nor a signal leaves exited false and termSignal 0.
  if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.termSignal = WTERMSIG(status);
  }
  outcome.out = readWhole(outFile);
  outcome.err = readWhole(errFile);
  close(outFile);
  close(errFile);
  return outcome;
}

ChildOutcome runInPrivateMounts(const std::function<void()>& body) {
  return runInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // The distinct exit code lets the caller tell a failed namespace setup apart from a failure
      // in the body.
      _exit(kNoPrivateMounts);
    }
    body();
  });
}

std::string describe(const ChildOutcome& outcome) {
  std::ostringstream text;
  if (outcome.exited) {
    text << "exit " << outcome.exitCode;
  } else {
    text << "signal " << outcome.termSignal;
  }
  text << "; stdout [" << outcome.out << "]; stderr [" << outcome.err << "]";
  return text.str();
}

std::string numberedName(const char* prefix, int number) {
  char name[64];
  snprintf(name, sizeof name, "%s%d", prefix, number);
  return name;
}

std::string patternedContents(size_t size) {
  std::string contents(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The middle term shifts each 32 KiB chunk. At i=0 the byte is 0; at i=32768 it is 0 + 13 +
    // 130 = 143, because 7*32768 is a multiple of 256 and 32768/251 is 130.
    contents[i] = static_cast<char>((i * 7 + i / 32768 * 13 + i / 251) & 0xff);
  }
  return contents;
}

}  // namespace morvex::unit
