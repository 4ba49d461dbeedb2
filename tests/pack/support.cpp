/*
 * Provides the shared helpers for the packer tests. ScratchDir makes a unique temporary tree,
 * fills it with files, directories, symlinks, FIFOs and sockets, and removes it even after tests
 * have stripped permissions. run forks a child with a merged environment, optionally switches it
 * to another user, and reads its stdout and stderr through poll until both pipes close, then reaps
 * it. GuardedBytes copies bytes so that they end right against a no-access page. Failed system
 * calls become std::runtime_error carrying strerror(errno).
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace morvex::pack::test {

namespace {

// The message uses the current errno, so this must be called straight after the failing call,
// before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void makeParents(const std::string& path) { fs::create_directories(fs::path(path).parent_path()); }

}  // namespace

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when it is set and non-empty. mkdtemp replaces the six X's in place, which
  // is why the pattern is a mutable string.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morvex-pack-test.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Tests may leave unreadable or unwritable directories behind.
  std::error_code ec;
  // The error_code overloads end the walk on failure instead of throwing from a destructor.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Owner rwx is added to each real directory so remove_all can list and unlink its contents.
    // Symlinked directories are skipped so modes outside the tree stay untouched.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

void ScratchDir::file(const std::string& rel, std::string_view contents, mode_t mode) const {
  const std::string path = *this / rel;
  makeParents(path);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // chmod runs.
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // chmod sets the exact mode, whatever umask applied when the file was created.
  if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path);
}

void ScratchDir::dir(const std::string& rel) const { fs::create_directories(*this / rel); }

void ScratchDir::link(const std::string& rel, const std::string& target) const {
  const std::string path = *this / rel;
  makeParents(path);
  if (::symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path);
}

void ScratchDir::fifo(const std::string& rel) const {
  const std::string path = *this / rel;
  makeParents(path);
  if (::mkfifo(path.c_str(), 0644) != 0) fail("mkfifo " + path);
}

void ScratchDir::socket(const std::string& rel) const {
  const std::string path = *this / rel;
  makeParents(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as the buffer is
  // refused too.
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  // Binding creates the socket file inside the tree. Closing the descriptor leaves that file
  // behind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind " + path);
  ::close(fd);
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat is used so that a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  // directory_iterator never yields "." or "..". Sorting makes the result comparable with a fixed
  // vector.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> RunResult::errLines() const {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < err.size()) {
    // find returns npos on the last line, and min clamps it to the size. A trailing newline adds
    // no empty line: "a\nb\n" gives {"a","b"}, while "a\n\nb" gives {"a","","b"}.
    const size_t end = std::min(err.find('\n', pos), err.size());
    lines.push_back(err.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program. The dup2 copies onto 1 and 2 don't
  // carry the flag, so the child keeps them.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe");

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  // An inherited entry is dropped when any option entry has the same name, and then every option
  // entry is appended. With HOME=/a inherited and options {"HOME=/b"}, the child sees only
  // HOME=/b.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : options.env) replaced = replaced || o.substr(0, o.find('=')) == key;
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), options.env.begin(), options.env.end());
  // argv and envp point into argStrings and envStrings, which must stay alive until execve.
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    // stdin comes from /dev/null, so the child can't wait on the test's input.
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    // setgroups and setgid come before setuid, because after giving up root they could no longer
    // be changed. The group id number is the user id. Exit 125 means the switch failed; 127 means
    // exec failed.
    if (options.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
          ::setuid(*options.uid) != 0) {
        ::_exit(125);
      }
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  RunResult result;
  // Both pipes are drained together, so a child that fills one pipe while the test reads the other
  // can't stall.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // A closed entry has fd -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  // The exit code is -1 for any end other than a normal exit, such as a signal.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult pack(const std::vector<std::string>& args, const RunOptions& options) {
  // MORVEX_PACK_PATH is a macro supplied by the build.
  return run(MORVEX_PACK_PATH, args, options);
}

GuardedBytes::GuardedBytes(const Bytes& bytes) : size_(bytes.size()) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The data is rounded up to whole pages, and one guard page is added. With 4096-byte pages, 5000
  // bytes give 2 data pages and a 12288-byte mapping.
  const size_t dataPages = (bytes.size() + page - 1) / page;
  mappingSize_ = (dataPages + 1) * page;
  void* mapping =
      ::mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) fail("mmap");
  mapping_ = static_cast<uint8_t*>(mapping);
  uint8_t* guard = mapping_ + dataPages * page;
  if (::mprotect(guard, page, PROT_NONE) != 0) fail("mprotect");
  // The copy starts at offset 8192-5000=3192, so its last byte sits just before the guard. For
  // empty input the mapping is only the guard page, and the span is empty.
  uint8_t* start = guard - bytes.size();
  std::copy(bytes.begin(), bytes.end(), start);
  data_ = start;
}

GuardedBytes::~GuardedBytes() { ::munmap(mapping_, mappingSize_); }

Bytes u64le(uint64_t value) {
  Bytes bytes(8);
  // Byte i holds bits 8i to 8i+7, so 0x0102 gives 02 01 00 00 00 00 00 00.
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace morvex::pack::test
