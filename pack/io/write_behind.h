// Writes one piece of memory at a time to a descriptor on a thread of its
// own, while the caller fills the next piece.
//
// Reading a tree and writing the one file are two copies by the kernel of
// the same bytes; with the writes behind, they run on two cores at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pack/io/result.h"

namespace morvex::pack {

class WriteBehind {
 public:
  // Null where no thread can be started: the caller writes itself then.
  // `displayName` names the destination in error messages.
  static std::unique_ptr<WriteBehind> start(int fd, std::string displayName);
  // Waits for the piece being written, if any.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Waits until the piece given before is written, then has `size` bytes
  // at `data` written while the caller goes on. The bytes must stay as
  // they are until the next submit() or drain() returns. The error of an
  // earlier piece is returned here, and this piece is then not written.
  Status submit(const uint8_t* data, size_t size);
  // Waits until every piece given is written: the first error, if any.
  Status drain();

 private:
  WriteBehind(int fd, std::string displayName) : fd_(fd), displayName_(std::move(displayName)) {}
  void run();
  // Waits, with `guard` held on lock_, until no piece is being written.
  void waitIdle(std::unique_lock<std::mutex>& guard);

  const int fd_;
  const std::string displayName_;

  std::mutex lock_;
  std::condition_variable changed_;
  const uint8_t* data_ = nullptr;  // guarded by lock_, as are the four below
  size_t size_ = 0;
  bool busy_ = false;  // a piece is given and not yet written
  bool stopping_ = false;
  Status failed_ = success();
  std::thread thread_;
};

}  // namespace morvex::pack
