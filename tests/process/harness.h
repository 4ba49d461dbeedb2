// The one harness of the tests: scratch directories and trees, payload
// bytes, process runs of the real launcher and the real packer with captured
// output, waiting for facts instead of sleeping, and byte helpers for the
// packer's parsers.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <initializer_list>
#include <span>
#include <string_view>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvex::test {

namespace fs = std::filesystem;

// A fresh directory below the system temp directory, removed with everything
// in it (immutable attributes cleared first) when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

  // Each creates parent directories as needed; `rel` is relative to path().
  void file(const std::string& rel, std::string_view contents, mode_t mode = 0644) const;
  void dir(const std::string& rel) const;
  void link(const std::string& rel, const std::string& target) const;
  void fifo(const std::string& rel) const;
  void socket(const std::string& rel) const;

 private:
  fs::path path_;
};

// Removes a tree that a test made, whatever attributes or modes it holds.
void forceRemoveTree(const fs::path& path);

// Payload bytes, written by hand so tests can also make malformed ones.
class PayloadBuilder {
 public:
  PayloadBuilder();  // starts with the magic
  PayloadBuilder& file(const std::string& name, const std::string& contents, uint8_t flags = 0);
  PayloadBuilder& link(const std::string& name, const std::string& target, uint8_t flags = 2);
  PayloadBuilder& raw(const std::string& bytes);
  // The end marker and the length field.
  std::string finish() const;
  const std::string& bytesSoFar() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string littleEndian64(uint64_t value);

// The compressed form of `payload`, made here from the documented layout
// (header, then one zstd frame) rather than by the packer, so tests check
// that the two agree. `windowLog` 0 lets the level choose; `checksum` false
// leaves the frame's checksum out, which a reader must refuse.
struct CompressedOptions {
  int level = 3;
  int windowLog = 0;
  bool checksum = true;
};
std::string compressPayloadBytes(const std::string& payload, const CompressedOptions& options = {});
// Rewrites the header check after a test changed other header bytes, so
// what is tested is the change and not the check.
void resealCompressedHeader(std::string& compressed);

struct RunResult {
  int exitCode = -1;   // when the process exited
  int termSignal = 0;  // when a signal ended it
  bool timedOut = false;
  std::string out;
  std::string err;

  // The lines of `err`, each without its newline.
  std::vector<std::string> errLines() const;
};

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's
  // environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> argv0;  // what the process sees as argv[0]
  fs::path workingDirectory;
  std::chrono::milliseconds timeout{60000};
  int umask = -1;  // applied in the child before exec when >= 0
  // Signals that the process starts with blocked and already pending: they
  // survive exec and arrive the moment the process unblocks them.
  std::vector<int> pendingSignals;
  // Called once the process is started, with its pid (also its process
  // group: every run gets a group of its own, killed whole at the end).
  std::function<void(pid_t)> whileRunning;
  std::optional<uid_t> uid;  // run as this user (and its group id)
  // Set by injectFaults: where the launcher image is static, argv[0], a one
  // file, is first given the image that carries the fault shim
  // (useFaultImage).
  bool faultImage = false;
};

// Runs `argv` (argv[0] is the file to execute) and waits for it. The whole
// process group is killed when it ends or times out.
RunResult runProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// The packer under test.
fs::path packerPath();
// The launcher image of this build (the sanitizer build's own, there).
fs::path launcherImagePath();
// The probe program: a small application that tests pack as their main
// executable (see probe.cpp for what it can be told to do).
fs::path probePath();
// What fault injection needs built: the library that is preloaded into a
// dynamic launcher image, or, where the image is static and can load no
// library, the test-only variant of the image that carries the fault shim.
fs::path faultLibraryPath();
// True where the launcher image is static: faults then reach a one file
// only through the variant image, never through LD_PRELOAD.
bool staticLauncherImage();
// Gives the one file at `onefile` the fault-carrying variant of the image,
// in place, with its record, payload and build id as they were: it then
// runs as before unless MORVEX_FAULT asks for faults. Nothing where the
// image is dynamic.
void useFaultImage(const fs::path& onefile);
// What a tracer that starts the launcher passes on to it alone (strace's
// -E) for the fault library to load: LD_PRELOAD where the image is dynamic,
// nothing where it is static (call useFaultImage on the one file instead).
std::vector<std::string> tracedFaultVariables();
// True in the sanitizer build.
bool sanitizerBuild();

// A launch that inherits nothing of whoever runs the tests: no run values,
// no fault rules, no preloaded library. TMPDIR is `temp`, the working
// directory `work`; the probe's actions are left to the caller.
RunOptions isolatedRunOptions(const fs::path& temp, const fs::path& work);
// Preloads the fault library into the run with `rules`; it logs what it
// did to `log`.
void injectFaults(RunOptions& run, const std::string& rules, const fs::path& log);

// Runs `program` with `args`.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});
// Runs morvex-pack with the given arguments; fails the test on a non-zero exit.
RunResult pack(const std::vector<std::string>& arguments);
// Runs morvex-pack, whatever its exit, for tests of its failures.
RunResult runPacker(const std::vector<std::string>& arguments, const RunOptions& options = {});
// Makes a launcher around `payload` (taken as is) at `output`, from this
// build's launcher image.
// `options` go to `embed` as they are (a run mode, say).
void makeLauncher(const std::string& payload, const fs::path& output,
                  const std::vector<std::string>& options = {});

// Reading and writing whole files.
std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& contents, fs::perms mode = fs::perms(0644));

// Polls until `predicate` holds or `timeout` runs out; gives the result.
bool waitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
// Waits until `path` exists and is not empty.
bool waitForFile(const fs::path& path,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Bytes, for the packer's parsers.
using Bytes = std::vector<uint8_t>;
Bytes bytesOf(std::string_view text);
Bytes readBytes(const fs::path& path);
// Little-endian bytes of a u64, for writing expected payloads by hand.
Bytes u64le(uint64_t value);
Bytes concat(std::initializer_list<Bytes> parts);
// True when something (a dangling link too) is at `path`.
bool isPresent(const fs::path& path);
// Names in `directory`, sorted.
std::vector<std::string> listDir(const fs::path& directory);

// A copy of some bytes placed so that they end exactly where an
// inaccessible page begins: a parser that reads even one byte past the end
// crashes instead of silently reading whatever follows.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes& bytes);
  ~GuardedBytes();
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  std::span<const uint8_t> span() const { return {data_, size_}; }

 private:
  uint8_t* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The names in `directory` that look like run directories ("onefile_...").
std::vector<std::string> runDirectoriesIn(const fs::path& directory);
// Every path below `directory`, relative, sorted.
std::vector<std::string> listTree(const fs::path& directory);

}  // namespace morvex::test

// ---- Endings: how a run ends as a parent sees it ----------------------------

namespace morvex::test {

// What a shell's $? would say of a run: the exit code, or 128 + the signal
// that ended the process.
int shellStatus(const RunResult& result);

// A disposition of the test process for the length of a scope, so that the
// processes it starts inherit it (SIG_IGN survives exec).
class ScopedDisposition {
 public:
  ScopedDisposition(int signalNumber, void (*handler)(int));
  ~ScopedDisposition();
  ScopedDisposition(const ScopedDisposition&) = delete;
  ScopedDisposition& operator=(const ScopedDisposition&) = delete;

 private:
  int signal_;
  void (*previous_)(int) = SIG_DFL;
};

// A file system mounted for one test at `target` (created), detached when
// the object goes. `flags` are mount(2)'s, such as MS_RDONLY or MS_NOEXEC.
class ScopedMount {
 public:
  ScopedMount(const fs::path& target, const char* type, unsigned long flags, const char* options);
  ~ScopedMount();
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  fs::path target_;
  bool mounted_ = false;
  int error_ = 0;
};

// runProcess with the program's stderr on a pipe whose reading end is
// already closed: every write to it fails (EPIPE, or SIGPIPE if not ignored).
RunResult runWithStderrOnClosedPipe(const std::vector<std::string>& argv,
                                    const RunOptions& options = {});

// The signals set in one "Sig..." line (SigIgn, SigBlk, ...) of
// /proc/PID/status; 0 when the process is gone.
uint64_t procSignalSet(pid_t pid, const std::string& field);

}  // namespace morvex::test

namespace morvex::test {

// True while the launcher `pid` sits in a step of a grace period: its wait
// for the child has no timeout, the grace period's steps have one.
bool inGracePeriod(pid_t pid);

}  // namespace morvex::test
