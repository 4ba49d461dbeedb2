/*
 * Runs a worker thread that writes one piece of memory at a time with writeAll while the caller
 * fills the next. submit and drain wait on changed_ under lock_ until busy_ is clear; submit then
 * publishes data_ and size_ and sets busy_, and run copies them out, writes with the lock
 * released, keeps a failure in failed_, clears busy_ and wakes every waiter. The destructor waits
 * for idle before it sets stopping_, so the worker leaves with no piece unwritten.
 */
#include "pack/io/write_behind.h"

#include <system_error>

#include "pack/io/file_util.h"

namespace morvex::pack {

std::unique_ptr<WriteBehind> WriteBehind::start(int fd, std::string displayName) {
  std::unique_ptr<WriteBehind> behind(new WriteBehind(fd, std::move(displayName)));
  try {
    behind->thread_ = std::thread([raw = behind.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return behind;
}

WriteBehind::~WriteBehind() {
  {
    std::unique_lock guard(lock_);
    waitIdle(guard);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteBehind::waitIdle(std::unique_lock<std::mutex>& guard) {
  changed_.wait(guard, [this] { return !busy_; });
}

Status WriteBehind::submit(const uint8_t* data, size_t size) {
  {
    std::unique_lock guard(lock_);
    waitIdle(guard);
    if (!failed_) return failed_;
    data_ = data;
    size_ = size;
    busy_ = true;
  }
  changed_.notify_all();
  return success();
}

Status WriteBehind::drain() {
  std::unique_lock guard(lock_);
  waitIdle(guard);
  return failed_;
}

void WriteBehind::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return busy_ || stopping_; });
    if (!busy_) return;
    const uint8_t* data = data_;
    const size_t size = size_;
    // The write runs unlocked so the caller can go on; the bytes cannot change meanwhile, since
    // the caller must keep them until the next submit or drain returns, and both wait for busy_ to
    // clear.
    guard.unlock();
    Status written = writeAll(fd_, data, size, displayName_);
    guard.lock();
    if (!written) failed_ = std::move(written);
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace morvex::pack
