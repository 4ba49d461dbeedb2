/*
 * Starts a child with posix_spawnp, with stdin on /dev/null and stdout and stderr sharing one
 * pipe. The child's environment is the packer's own with the overrides merged in. The parent reads
 * the pipe to end of file, keeping at most kMaxCapturedOutput bytes. It then waits for the child
 * and records its exit status or signal.
 */
#include "pack/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace morvex::pack {

namespace {

// Enough for any compiler diagnostic worth quoting; a runaway child can't
// make the packer hold more.
constexpr size_t kMaxCapturedOutput = 64 * 1024;

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  // The key is the text before the first '='; an entry with no '=' is its own key.
  auto keyOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> merged;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // An override drops every inherited entry with the same key, and the overrides are appended
    // after the inherited ones. Given PATH=/x, the inherited PATH is dropped and PATH=/x ends the
    // list.
    for (const std::string& o : overrides) replaced = replaced || keyOf(o) == keyOf(entry);
    if (!replaced) merged.push_back(entry);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

// The pointers aim into `strings`, which must stay alive and unchanged until the spawn call has
// used them.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Expected<ProcessOutcome> runProcess(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment) {
  if (argv.empty()) return makeError("", "no program to run");
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of the child, except where the dup2 actions copy the write end
  // onto descriptors 1 and 2.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return makeError(argv[0], std::string("cannot create pipe: ") + std::strerror(errno));
  }
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), pipeFds[1], 2);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergedEnvironment(environment);
  std::vector<char*> argPointers = pointers(args);
  std::vector<char*> envPointers = pointers(env);

  pid_t pid = -1;
  const int spawnError = ::posix_spawnp(&pid, args[0].c_str(), actions.get(), nullptr,
                                        argPointers.data(), envPointers.data());
  ::close(pipeFds[1]);
  if (spawnError != 0) {
    ::close(pipeFds[0]);
    return makeError(argv[0], std::strerror(spawnError));
  }

  ProcessOutcome outcome;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Keep draining past the cap so the child never blocks on a full pipe.
    const size_t room = kMaxCapturedOutput - std::min(kMaxCapturedOutput, outcome.output.size());
    outcome.output.append(chunk, std::min(room, static_cast<size_t>(n)));
  }
  ::close(pipeFds[0]);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      return makeError(argv[0], std::string("cannot wait for process: ") + std::strerror(errno));
    }
  }
  outcome.exited = WIFEXITED(wstatus);
  outcome.status = outcome.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return outcome;
}

}  // namespace morvex::pack
