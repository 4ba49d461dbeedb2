// Scratch trees and packer runs for the packer's tests.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morvex::pack::test {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text);

// A private directory under TMPDIR (or /tmp) removed, whatever it holds and
// whatever its modes, when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Each creates parent directories as needed; `rel` is relative to path().
  void file(const std::string& rel, std::string_view contents, mode_t mode = 0644) const;
  void dir(const std::string& rel) const;
  void link(const std::string& rel, const std::string& target) const;
  void fifo(const std::string& rel) const;
  void socket(const std::string& rel) const;

 private:
  std::string path_;
};

Bytes readBytes(const std::string& path);
bool exists(const std::string& path);
// Names in `dir`, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);

struct RunResult {
  int exitCode = -1;  // -1: killed by a signal
  std::string out;
  std::string err;

  // The lines of `err`, each without its newline.
  std::vector<std::string> errLines() const;
};

struct RunOptions {
  std::vector<std::string> env;  // "NAME=value" added to or replacing ours
  std::optional<uid_t> uid;      // run as this user (and its group id)
};

// Runs `program` with `args` and waits for it.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs the morvex-pack under test.
RunResult pack(const std::vector<std::string>& args, const RunOptions& options = {});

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

// Little-endian bytes of a u64, for writing expected payloads by hand.
Bytes u64le(uint64_t value);
Bytes concat(std::initializer_list<Bytes> parts);

}  // namespace morvex::pack::test
