#include "pack/output_stream.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "pack/file_util.h"

namespace morvex::pack {

namespace {

// Contents up to this size are read straight into the buffer: for the many
// small files of a typical tree that saves two system calls per file.
constexpr uint64_t kSmallCopy = 256 * 1024;

Error shrank(const std::string& sourceName, uint64_t missing) {
  return makeError(sourceName, "file became shorter while being packed (" +
                                   std::to_string(missing) + " bytes missing)");
}

}  // namespace

OutputStream::OutputStream(int fd, std::string displayName, size_t bufferSize)
    : fd_(fd), displayName_(std::move(displayName)), buffer_(bufferSize) {}

Status OutputStream::writeAll(const uint8_t* data, size_t size) {
  if (auto s = pack::writeAll(fd_, data, size, displayName_); !s) return s;
  written_ += size;
  return success();
}

Status OutputStream::flush() {
  const size_t pending = used_;
  used_ = 0;
  return writeAll(buffer_.data(), pending);
}

Status OutputStream::write(std::span<const uint8_t> bytes) {
  // An empty span may have no data at all, and memcpy must not see that.
  if (bytes.empty()) return success();
  if (bytes.size() > buffer_.size() - used_) {
    if (auto s = flush(); !s) return s;
    if (bytes.size() >= buffer_.size()) return writeAll(bytes.data(), bytes.size());
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return success();
}

Status OutputStream::writeByte(uint8_t byte) { return write(std::span<const uint8_t>(&byte, 1)); }

Status OutputStream::writeU64(uint64_t value) {
  uint8_t bytes[8];
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return write(bytes);
}

Status OutputStream::writeText(const std::string& text) {
  if (auto s = write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !s) {
    return s;
  }
  return writeByte(0);
}

Status OutputStream::copyThroughBuffer(int sourceFd, const std::string& sourceName,
                                       uint64_t count) {
  while (count > 0) {
    if (used_ == buffer_.size()) {
      if (auto s = flush(); !s) return s;
    }
    const size_t room = buffer_.size() - used_;
    const size_t want = count < room ? static_cast<size_t>(count) : room;
    const ssize_t n = ::read(sourceFd, buffer_.data() + used_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(sourceName, "cannot read", errno);
    }
    if (n == 0) return shrank(sourceName, count);
    used_ += static_cast<size_t>(n);
    count -= static_cast<uint64_t>(n);
  }
  return success();
}

Status OutputStream::copyFrom(int sourceFd, const std::string& sourceName, uint64_t count) {
  if (count <= kSmallCopy || !kernelCopyWorks_) {
    return copyThroughBuffer(sourceFd, sourceName, count);
  }
  // Large contents go file to file inside the kernel: no trip through
  // user memory, and the buffer is not churned.
  if (auto s = flush(); !s) return s;
  while (count > 0) {
    const size_t chunk = count < (size_t{1} << 30) ? static_cast<size_t>(count) : size_t{1} << 30;
    const ssize_t n = ::copy_file_range(sourceFd, nullptr, fd_, nullptr, chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Filesystems and kernels that can't do it tell us so up front,
      // before anything moved; the offsets are untouched then.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF || errno == EPERM) {
        kernelCopyWorks_ = false;
        return copyThroughBuffer(sourceFd, sourceName, count);
      }
      return makeError(sourceName,
                       "cannot copy into " + displayName_ + ": " + std::strerror(errno));
    }
    if (n == 0) return shrank(sourceName, count);
    count -= static_cast<uint64_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return success();
}

}  // namespace morvex::pack
