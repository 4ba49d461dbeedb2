// Files the packer creates and must not leave behind on failure.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <span>
#include <string>

#include "pack/io/result.h"

namespace morvex::pack {

// An output that appears under its final name only when complete: it is
// written under a temporary name in the same directory (so the final rename
// cannot cross filesystems) and removed unless committed.
class PendingOutput {
 public:
  static Expected<PendingOutput> create(const std::string& finalPath);
  ~PendingOutput();
  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  PendingOutput(const PendingOutput&) = delete;

  const std::string& tempPath() const { return tempPath_; }
  const std::string& finalPath() const { return finalPath_; }
  // Open for writing until commit; -1 once closed.
  int fd() const { return fd_; }
  // For when another process writes the file; commit still works.
  void closeFd();

  // Sets the mode, then renames onto the final path.
  Status commit(mode_t mode);

 private:
  PendingOutput(std::string finalPath, std::string tempPath, int fd)
      : finalPath_(std::move(finalPath)), tempPath_(std::move(tempPath)), fd_(fd) {}
  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  bool committed_ = false;
};

// A file mapped read-only; an empty file maps to an empty span.
class MappedFile {
 public:
  static Expected<MappedFile> open(const std::string& path);
  // The regular file open at `fd` (which stays the caller's), named
  // `path` in errors.
  static Expected<MappedFile> map(int fd, const std::string& path);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A scratch file below the temp directory that no name reaches, so it goes
// with its last descriptor whatever happens; open for reading and writing.
Expected<int> createAnonymousFile();

// Writes all `size` bytes to `fd`, at its offset or at `offset`, however
// many calls that takes; `name` names the file in the error.
Status writeAll(int fd, const uint8_t* data, uint64_t size, const std::string& name);
Status pwriteAll(int fd, const uint8_t* data, uint64_t size, uint64_t offset,
                 const std::string& name);

// The permission bits new files get under the current umask.
mode_t defaultFileMode();

}  // namespace morvex::pack
