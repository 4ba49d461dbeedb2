/*
 * Holds the shared helpers for the process tests. ScratchDir makes a temporary tree and removes it
 * by force. PayloadBuilder and compressPayloadBytes write the byte layouts handed to the packer.
 * runProcess is the one path every run takes, used by run, runPacker, pack and makeLauncher: it
 * turns options into argv and an environment before fork, starts the program in a process group of
 * its own with captured stdout and stderr, calls an optional hook, and polls for the exit under a
 * deadline. The remaining helpers read and wait on files, read signal state from /proc, and hold
 * signal dispositions and mounts that their destructors undo.
 */
#include "harness.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace morvex::test {

namespace {

// Clears the immutable and append-only bits, which otherwise make removal fail even for the owner.
// O_NONBLOCK keeps a FIFO from blocking the open, and O_NOFOLLOW leaves a symlink's target alone.
// A file that cannot be opened, or whose flags cannot be read, is left as it is.
void clearImmutable(const fs::path& path) {
  int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return;
  int attributes = 0;
  // FS_IOC_SETFLAGS is issued only when one of the two bits is set, so other files are not
  // touched.
  if (ioctl(descriptor, FS_IOC_GETFLAGS, &attributes) == 0 &&
      (attributes & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
    attributes &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ioctl(descriptor, FS_IOC_SETFLAGS, &attributes);
  }
  close(descriptor);
}

}  // namespace

ScratchDir::ScratchDir() {
  // mkdtemp fills in the trailing XXXXXX in place, which is why the pattern is held in a mutable
  // string.
  std::string pattern = (fs::temp_directory_path() / "morvex-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() { forceRemoveTree(path_); }

namespace {

// Reads errno when it throws, so it must be called straight after the failing system call, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void makeParents(const fs::path& path) { fs::create_directories(path.parent_path()); }

}  // namespace

// The mode is set by chmod after the write, so the process umask has no effect on it.
void ScratchDir::file(const std::string& rel, std::string_view contents, mode_t mode) const {
  const fs::path path = *this / rel;
  makeParents(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path.string());
}

void ScratchDir::dir(const std::string& rel) const { fs::create_directories(*this / rel); }

void ScratchDir::link(const std::string& rel, const std::string& target) const {
  const fs::path path = *this / rel;
  makeParents(path);
  if (::symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path.string());
}

void ScratchDir::fifo(const std::string& rel) const {
  const fs::path path = *this / rel;
  makeParents(path);
  if (::mkfifo(path.c_str(), 0644) != 0) fail("mkfifo " + path.string());
}

// A path of sizeof sun_path bytes or more is refused, because the copy must include the
// terminating NUL. The descriptor is closed after bind, which leaves only the socket file in the
// tree.
void ScratchDir::socket(const std::string& rel) const {
  const std::string path = *this / rel;
  makeParents(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind " + path);
  ::close(fd);
}

// Splits at each newline, and a trailing newline adds no empty last line: "a\nb\n" gives
// {"a","b"}, while "a\n\nb" gives {"a","","b"}. When find returns npos, min clamps end to the size
// so that an unterminated last piece is kept.
std::vector<std::string> RunResult::errLines() const {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < err.size()) {
    const size_t end = std::min(err.find('\n', pos), err.size());
    lines.push_back(err.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// symlink_status makes a symlink at path get removed itself rather than followed. Before
// remove_all runs, owner rwx is added to every directory and the immutable and append bits are
// cleared on every non-symlink entry, because without this remove_all could not list or unlink
// their contents. Errors go into error and are not reported.
void forceRemoveTree(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return;
  if (fs::is_directory(fs::symlink_status(path, error))) {
    clearImmutable(path);
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(
             path, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      // Symlinks are skipped so that neither the attributes nor the permissions of their targets
      // are changed.
      if (!it->is_symlink(error)) {
        clearImmutable(it->path());
        if (it->is_directory(error)) {
          fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
      }
    }
  } else {
    clearImmutable(path);
  }
  fs::remove_all(path, error);
}

PayloadBuilder::PayloadBuilder() : bytes_("KAX") {}

// Entry layout: the name, a NUL, one flags byte, the content length as 8 little-endian bytes, then
// the contents. For name "a", flags 0 and contents "xy" the entry is 'a' 00 00 02 00 00 00 00 00
// 00 00 'x' 'y'.
PayloadBuilder& PayloadBuilder::file(const std::string& name, const std::string& contents,
                                     uint8_t flags) {
  bytes_ += name;
  bytes_ += '\0';
  bytes_ += static_cast<char>(flags);
  bytes_ += littleEndian64(contents.size());
  bytes_ += contents;
  return *this;
}

// A link entry carries no length: its target is NUL-terminated and follows the flags byte
// directly.
PayloadBuilder& PayloadBuilder::link(const std::string& name, const std::string& target,
                                     uint8_t flags) {
  bytes_ += name;
  bytes_ += '\0';
  bytes_ += static_cast<char>(flags);
  bytes_ += target;
  bytes_ += '\0';
  return *this;
}

// Appends the bytes unchanged, so a test can insert any entry, well-formed or not.
PayloadBuilder& PayloadBuilder::raw(const std::string& bytes) {
  bytes_ += bytes;
  return *this;
}

// A lone NUL ends the entry list, in the place of the next name. It is followed by the size of
// everything up to and including that NUL, as 8 little-endian bytes. For an empty builder that
// size is the 3 tag bytes plus the NUL, which is 4. The builder itself is left unchanged.
std::string PayloadBuilder::finish() const {
  std::string result = bytes_;
  result += '\0';
  result += littleEndian64(result.size());
  return result;
}

// Byte i holds bits 8i to 8i+7, least significant byte first; 0x0102 gives 02 01 00 00 00 00 00
// 00.
std::string littleEndian64(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// The environment, argv and working directory are all built before fork, so the child makes only
// system calls between fork and execve.
RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  if (options.faultImage) useFaultImage(argv.at(0));
  ScratchDir capture;
  fs::path outPath = capture / "stdout";
  fs::path errPath = capture / "stderr";

  // Everything the child needs is prepared before the fork.
  std::vector<std::string> environment;
  // Any inherited variable named in options.env is dropped. A name mapped to nullopt stays
  // dropped, and a name mapped to a value is added back with that value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) == 0) environment.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) environment.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  // argv0 changes only what the program sees as argv[0]; the file executed is still argv.at(0).
  if (options.argv0) arguments[0] = *options.argv0;
  std::vector<char*> args;
  for (auto& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);
  std::string file = argv.at(0);
  std::string workingDirectory = options.workingDirectory.string();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own lets kill(-pid) reach the child and everything it starts. Calling setpgid
    // in both parent and child settles the race over which of them runs first.
    setpgid(0, 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    // Each listed signal is blocked and then raised. It therefore stays pending across execve,
    // which keeps the signal mask, and the program starts with it already waiting.
    for (int signalNumber : options.pendingSignals) sigaddset(&blocked, signalNumber);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    for (int signalNumber : options.pendingSignals) raise(signalNumber);
    int devNull = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The exit codes 126 for a failed setup, 125 for a failed switch to options.uid and 127 for a
    // failed execve reach the test as ordinary exit codes.
    if (devNull < 0 || out < 0 || err < 0) _exit(126);
    dup2(devNull, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    // Supplementary groups and the gid are set before setuid, because after giving up root the
    // process can no longer change them. The same number is used for the uid and the gid.
    if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
                        ::setuid(*options.uid) != 0)) {
      _exit(125);
    }
    execve(file.c_str(), args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);

  // The deadline is computed only after this hook returns, so the time the hook spends does not
  // count toward options.timeout.
  if (options.whileRunning) options.whileRunning(pid);

  RunResult result;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    // Polls every 2 ms with WNOHANG so that the deadline can be checked. On timeout the whole
    // group is killed and then reaped with a blocking wait.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Whatever the application left running in the group goes too.
  kill(-pid, SIGKILL);
  // Only one of exitCode and termSignal is set from the status; the other keeps its default value.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

namespace {

// The string must already hold at least at+width bytes.
void putLittleEndian(std::string& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint32_t fnv1a(const std::string& bytes, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

// Builds a 28-byte header followed by a zstd frame. Bytes 0–3 hold a tag, byte 4 holds 1, byte 5
// the level and byte 6 the window log. Bytes 8–15 hold the uncompressed size, 16–23 the frame
// size, and 24–27 an FNV-1a hash of the first 24 bytes. If compression fails, a test failure is
// recorded and the frame is left empty.
std::string compressPayloadBytes(const std::string& payload, const CompressedOptions& options) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, options.level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  if (options.windowLog != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, options.windowLog);
  }
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  size_t frameSize =
      ZSTD_compress2(context, frame.data(), frame.size(), payload.data(), payload.size());
  EXPECT_FALSE(ZSTD_isError(frameSize)) << ZSTD_getErrorName(frameSize);
  ZSTD_freeCCtx(context);
  frame.resize(ZSTD_isError(frameSize) ? 0 : frameSize);
  // When no window log is requested, the header records the one zstd picks for this level and
  // payload size.
  int windowLog = options.windowLog;
  if (windowLog == 0) {
    ZSTD_compressionParameters params = ZSTD_getCParams(options.level, payload.size(), 0);
    windowLog = static_cast<int>(params.windowLog);
  }

  std::string header(28, '\0');
  header.replace(0, 4, "MVXZ");
  header[4] = 1;
  header[5] = static_cast<char>(options.level);
  header[6] = static_cast<char>(windowLog);
  putLittleEndian(header, 8, payload.size(), 8);
  putLittleEndian(header, 16, frame.size(), 8);
  std::string compressed = header + frame;
  resealCompressedHeader(compressed);
  return compressed;
}

// Recomputes the hash after a test has edited header bytes, so that the edit is what the launcher
// meets and not a hash mismatch. Inputs shorter than the header are left alone.
void resealCompressedHeader(std::string& compressed) {
  if (compressed.size() < 28) return;
  putLittleEndian(compressed, 24, fnv1a(compressed, 24), 4);
}

fs::path packerPath() { return MORVEX_PACK_PATH; }
fs::path launcherImagePath() { return MORVEX_LAUNCHER_IMAGE_PATH; }
fs::path probePath() { return MORVEX_PROBE_PATH; }
fs::path faultLibraryPath() { return MORVEX_FAULT_LIBRARY_PATH; }

bool staticLauncherImage() {
#ifdef MORVEX_STATIC_LAUNCHER
  return true;
#else
  return false;
#endif
}

// With a static launcher, LD_PRELOAD has no effect, so nothing is added. Otherwise the result is
// an -E option and its value.
std::vector<std::string> tracedFaultVariables() {
  if (staticLauncherImage()) return {};
  return {"-E", "LD_PRELOAD=" + faultLibraryPath().string()};
}

bool sanitizerBuild() {
#ifdef MORVEX_SANITIZED
  return true;
#else
  return false;
#endif
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

RunResult runPacker(const std::vector<std::string>& arguments, const RunOptions& options) {
  return run(packerPath().string(), arguments, options);
}

// Sets TMPDIR to the test's directory and removes the listed variables, so that the outer
// environment cannot change the run.
RunOptions isolatedRunOptions(const fs::path& temp, const fs::path& work) {
  RunOptions result;
  result.env["TMPDIR"] = temp.string();
  for (const char* name :
       {"MORVEX_ONEFILE_START", "MORVEX_ONEFILE_TIME_US", "MORVEX_ONEFILE_RANDOM",
        "MORVEX_ONEFILE_PARENT", "MORVEX_FAULT", "MORVEX_FAULT_LOG", "LD_PRELOAD"}) {
    result.env[name] = std::nullopt;
  }
  result.workingDirectory = work;
  return result;
}

// A static launcher cannot load a preloaded library, so faultImage is set instead of LD_PRELOAD.
void injectFaults(RunOptions& run, const std::string& rules, const fs::path& log) {
  ASSERT_TRUE(fs::exists(faultLibraryPath())) << faultLibraryPath();
  if (staticLauncherImage()) {
    run.faultImage = true;
  } else {
    run.env["LD_PRELOAD"] = faultLibraryPath().string();
  }
  run.env["MORVEX_FAULT"] = rules;
  run.env["MORVEX_FAULT_LOG"] = log.string();
  if (sanitizerBuild()) {
    // The sanitizer runtime insists on coming first among the libraries;
    // a plain preloaded library in front of it is harmless here.
    const char* inherited = getenv("ASAN_OPTIONS");
    std::string value = inherited != nullptr ? std::string(inherited) + ":" : "";
    run.env["ASAN_OPTIONS"] = value + "verify_asan_link_order=0";
  }
}

// A non-zero exit records a test failure instead of throwing, and the result is returned either
// way so its output can be checked.
RunResult pack(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {packerPath().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  RunResult result = runProcess(argv);
  EXPECT_EQ(result.exitCode, 0) << "morvex-pack failed: " << result.err;
  return result;
}

// The payload is written next to the output with ".payload" appended and is removed after packing.
// The caller's options follow the fixed embed arguments.
void makeLauncher(const std::string& payload, const fs::path& output,
                  const std::vector<std::string>& options) {
  fs::path payloadFile = output;
  payloadFile += ".payload";
  writeFile(payloadFile, payload);
  std::vector<std::string> arguments = {"embed",         payloadFile.string(), "-o",
                                        output.string(), "--launcher",         launcherImagePath()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  pack(arguments);
  fs::remove(payloadFile);
}

// A missing or unreadable file gives an empty string, which lets tests poll a log that may not
// exist yet.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// The stream is closed in its own scope, so the contents are flushed before the permissions
// change.
void writeFile(const fs::path& path, const std::string& contents, fs::perms mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  fs::permissions(path, mode);
}

// The predicate is checked before the deadline, so one that is already true succeeds even with a
// zero timeout.
bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An empty file does not count, so a file that has just been created and not yet written is not
// taken as ready.
bool waitForFile(const fs::path& path, std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        std::error_code error;
        return fs::exists(path, error) && fs::file_size(path, error) > 0;
      },
      timeout);
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes u64le(uint64_t value) {
  Bytes bytes(8);
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Uses lstat, so a dangling symlink counts as present.
bool isPresent(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Places the data so that it ends exactly at a PROT_NONE page, and any read past the last byte
// faults at once. With 10 bytes and 4096-byte pages there is one data page plus the guard page,
// and data_ starts 10 bytes before the guard.
GuardedBytes::GuardedBytes(const Bytes& bytes) : size_(bytes.size()) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t dataPages = (bytes.size() + page - 1) / page;
  mappingSize_ = (dataPages + 1) * page;
  void* mapping =
      ::mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) fail("mmap");
  mapping_ = static_cast<uint8_t*>(mapping);
  uint8_t* guard = mapping_ + dataPages * page;
  if (::mprotect(guard, page, PROT_NONE) != 0) fail("mprotect");
  uint8_t* start = guard - bytes.size();
  std::copy(bytes.begin(), bytes.end(), start);
  data_ = start;
}

GuardedBytes::~GuardedBytes() { ::munmap(mapping_, mappingSize_); }

// Returns, sorted, only the names that begin with "onefile_"; a missing directory gives an empty
// list.
std::vector<std::string> runDirectoriesIn(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("onefile_", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Paths are relative and sorted so that tests can compare against an exact list. An absent or
// empty directory gives an empty list.
std::vector<std::string> listTree(const fs::path& directory) {
  std::vector<std::string> paths;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(directory, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    // Lexically: fs::relative would resolve a symlink in the tree to its target.
    paths.push_back(it->path().lexically_relative(directory).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace morvex::test

// ---- Endings: how a run ends as a parent sees it ----------------------------

#include <sys/mount.h>

namespace morvex::test {

// Follows the shell's convention: death by signal n becomes 128+n, so SIGKILL gives 137.
int shellStatus(const RunResult& result) {
  return result.termSignal != 0 ? 128 + result.termSignal : result.exitCode;
}

// A signal number of 0 makes the object do nothing; otherwise the destructor restores the previous
// handler.
ScopedDisposition::ScopedDisposition(int signalNumber, void (*handler)(int))
    : signal_(signalNumber) {
  if (signal_ != 0) previous_ = signal(signal_, handler);
}

ScopedDisposition::~ScopedDisposition() {
  if (signal_ != 0) signal(signal_, previous_);
}

// A failed mount does not throw: errno is kept in error_, and the destructor detaches only a mount
// that succeeded.
ScopedMount::ScopedMount(const fs::path& target, const char* type, unsigned long flags,
                         const char* options)
    : target_(target) {
  fs::create_directories(target_);
  if (mount(type, target_.c_str(), type, flags, options) == 0) {
    mounted_ = true;
  } else {
    error_ = errno;
  }
}

ScopedMount::~ScopedMount() {
  if (mounted_) umount2(target_.c_str(), MNT_DETACH);
}

// The read end is closed before the run, so the program's writes to stderr fail with EPIPE or
// raise SIGPIPE. The shell moves the write end onto descriptor 2, closes the original number and
// then execs "$0" "$@", which are argv.
RunResult runWithStderrOnClosedPipe(const std::vector<std::string>& argv,
                                    const RunOptions& options) {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  close(ends[0]);
  // The shell puts the pipe in place of the captured stderr, then becomes
  // the program.
  std::vector<std::string> wrapped = {"/bin/sh", "-c",
                                      "exec 2>&" + std::to_string(ends[1]) + " " +
                                          std::to_string(ends[1]) + ">&-; exec \"$0\" \"$@\""};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  RunResult result = runProcess(wrapped, options);
  close(ends[1]);
  return result;
}

// Parses a hexadecimal mask line such as SigPnd, ShdPnd or SigBlk, in which bit n-1 stands for
// signal n. It returns 0 when the process or the field is absent.
uint64_t procSignalSet(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return 0;
}

}  // namespace morvex::test

#include <sys/syscall.h>

namespace morvex::test {

// True only while the process is blocked in rt_sigtimedwait with a non-zero timeout; a running
// process or an unreadable file gives false.
bool inGracePeriod(pid_t pid) {
  // "number set info timeout ...": rt_sigtimedwait's third argument is the
  // timeout, 0 for sigwaitinfo.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  std::string set;
  std::string info;
  std::string timeout;
  if (!(in >> number >> set >> info >> timeout) || number == "running") return false;
  return std::stol(number) == SYS_rt_sigtimedwait && timeout != "0x0";
}

}  // namespace morvex::test
