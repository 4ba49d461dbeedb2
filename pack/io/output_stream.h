// Buffered writes to a file descriptor. Headers are a handful of bytes per
// entry, so they are gathered in a large buffer and leave in big writes;
// large contents bypass the buffer entirely, unless they are to be hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "pack/io/result.h"

namespace morvex::pack {

class BuildIdHasher;
class WriteBehind;

class OutputStream {
 public:
  // `displayName` names the destination in error messages. With a
  // `hasher`, every byte that reaches the destination is also fed to it, in
  // order; contents are then copied through the buffer, where they can be
  // hashed on their way, and what was written can't be rewritten.
  OutputStream(int fd, std::string displayName, size_t bufferSize = size_t{1} << 20,
               BuildIdHasher* hasher = nullptr);

  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  Status write(std::span<const uint8_t> bytes);
  Status writeByte(uint8_t byte);
  Status writeU64(uint64_t value);
  Status writeText(const std::string& text);  // the bytes, then a 0

  // Copies exactly `count` bytes from `sourceFd` (at its current offset).
  // `sourceName` names the source in error messages, e.g. when it turns
  // out shorter than promised.
  Status copyFrom(int sourceFd, const std::string& sourceName, uint64_t count);

  // Sends what the buffer holds and waits until everything sent is
  // written.
  Status flush();

  // From here on, full buffers are written by a second thread while the
  // next is filled, in a second buffer of the same size. Where no thread
  // can be started, the stream goes on writing by itself.
  void writeBehind();

  // Flushes, then overwrites bytes already written, `offset` counting from
  // where this stream began. The destination must be seekable, and the
  // stream not hashed.
  Status rewriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  bool canRewrite() const { return hasher_ == nullptr; }

  // Forces every copy through the buffer, as on filesystems without
  // in-kernel copying; lets both paths be exercised on any machine.
  void disableKernelCopy() { kernelCopyWorks_ = false; }

  uint64_t bytesWritten() const { return written_ + used_; }
  const std::string& displayName() const { return displayName_; }

 private:
  Status writeAll(const uint8_t* data, size_t size);
  // Hashes and sends the buffer's bytes; they may still be on their way.
  Status send();
  Status copyThroughBuffer(int sourceFd, const std::string& sourceName, uint64_t count);

  int fd_;
  std::string displayName_;
  struct Unmap {
    size_t size = 0;
    void operator()(uint8_t* pages) const;
  };
  std::unique_ptr<uint8_t[], Unmap> buffer_;
  std::unique_ptr<uint8_t[], Unmap> spare_;  // being written behind
  size_t capacity_;
  size_t used_ = 0;
  uint64_t written_ = 0;  // bytes sent to the descriptor
  bool kernelCopyWorks_ = true;
  BuildIdHasher* hasher_ = nullptr;
  // Declared after the buffers, so it has stopped writing from them before
  // they go.
  std::unique_ptr<WriteBehind> behind_;
};

}  // namespace morvex::pack
