#include "pack/io/output_stream.h"

#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <new>

#include "pack/io/file_util.h"
#include "pack/io/write_behind.h"
#include "pack/onefile/build_id.h"
#include "payload/little_endian.h"

namespace morvex::pack {

namespace {

// Contents up to this size are read straight into the buffer: for the many
// small files of a typical tree that saves two system calls per file.
constexpr uint64_t kSmallCopy = 256 * 1024;

Error shrank(const std::string& sourceName, uint64_t missing) {
  return makeError(sourceName, "file became shorter while being packed (" +
                                   std::to_string(missing) + " bytes missing)");
}

// Every byte the stream sends is copied into its buffer and out again, by
// the kernel or by the hasher. In one huge page (where the kernel grants
// them) those copies miss the TLB once rather than once every 4 KiB, which
// saved a tenth of a build's time on a virtual machine, where a TLB miss
// costs most.
constexpr size_t kHugePage = size_t{2} << 20;

uint8_t* mapBuffer(size_t& size) {
  size = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* region =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::bad_alloc();
  // A huge page must start on its own size: the slack on both sides goes.
  auto* start = static_cast<uint8_t*>(region);
  auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) /
                                             kHugePage * kHugePage);
  if (aligned > start) ::munmap(start, static_cast<size_t>(aligned - start));
  ::munmap(aligned + size, kHugePage - static_cast<size_t>(aligned - start));
  ::madvise(aligned, size, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

void OutputStream::Unmap::operator()(uint8_t* pages) const { ::munmap(pages, size); }

OutputStream::OutputStream(int fd, std::string displayName, size_t bufferSize,
                           BuildIdHasher* hasher)
    : fd_(fd),
      displayName_(std::move(displayName)),
      buffer_(nullptr, Unmap{}),
      spare_(nullptr, Unmap{}),
      capacity_(bufferSize),
      kernelCopyWorks_(hasher == nullptr),
      hasher_(hasher) {
  size_t mapped = bufferSize;
  buffer_ = std::unique_ptr<uint8_t[], Unmap>(mapBuffer(mapped), Unmap{mapped});
}

void OutputStream::writeBehind() {
  if (behind_ != nullptr) return;
  auto behind = WriteBehind::start(fd_, displayName_);
  if (behind == nullptr) return;
  size_t mapped = capacity_;
  spare_ = std::unique_ptr<uint8_t[], Unmap>(mapBuffer(mapped), Unmap{mapped});
  behind_ = std::move(behind);
}

OutputStream::~OutputStream() = default;

Status OutputStream::writeAll(const uint8_t* data, size_t size) {
  // Everything sent before must be in the file before these bytes follow.
  if (behind_ != nullptr) {
    if (auto s = behind_->drain(); !s) return s;
  }
  // Hashed first, while the bytes are still in the cache from being
  // gathered or read.
  if (hasher_ != nullptr) hasher_->add(std::span<const uint8_t>(data, size));
  if (auto s = pack::writeAll(fd_, data, size, displayName_); !s) return s;
  written_ += size;
  return success();
}

Status OutputStream::send() {
  const size_t pending = used_;
  used_ = 0;
  if (behind_ == nullptr) return writeAll(buffer_.get(), pending);
  if (pending == 0) return success();
  if (hasher_ != nullptr) hasher_->add(std::span<const uint8_t>(buffer_.get(), pending));
  // Returns once the spare buffer is written, so it can be filled next.
  if (auto s = behind_->submit(buffer_.get(), pending); !s) return s;
  written_ += pending;
  std::swap(buffer_, spare_);
  return success();
}

Status OutputStream::flush() {
  if (auto s = send(); !s) return s;
  return behind_ != nullptr ? behind_->drain() : success();
}

Status OutputStream::rewriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  if (!canRewrite()) return makeError(displayName_, "cannot rewrite bytes already hashed");
  if (auto s = flush(); !s) return s;
  if (offset > written_ || bytes.size() > written_ - offset) {
    return makeError(displayName_, "cannot rewrite what was not written");
  }
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < 0) return systemError(displayName_, "cannot seek", errno);
  off_t at = end - static_cast<off_t>(written_) + static_cast<off_t>(offset);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(displayName_, "cannot write", errno);
    }
    done += static_cast<size_t>(n);
    at += n;
  }
  return success();
}

Status OutputStream::write(std::span<const uint8_t> bytes) {
  // An empty span may carry no pointer at all, which memcpy must not see.
  if (bytes.empty()) return success();
  if (bytes.size() > capacity_ - used_) {
    if (auto s = send(); !s) return s;
    if (bytes.size() >= capacity_) return writeAll(bytes.data(), bytes.size());
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return success();
}

Status OutputStream::writeByte(uint8_t byte) { return write(std::span<const uint8_t>(&byte, 1)); }

Status OutputStream::writeU64(uint64_t value) {
  uint8_t bytes[8];
  writeLittleEndian(bytes, value, sizeof bytes);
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
    if (used_ == capacity_) {
      if (auto s = send(); !s) return s;
    }
    const size_t room = capacity_ - used_;
    const size_t want = count < room ? static_cast<size_t>(count) : room;
    const ssize_t n = ::read(sourceFd, buffer_.get() + used_, want);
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
