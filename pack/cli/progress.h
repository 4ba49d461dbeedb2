// The progress line `build` shows on a terminal when packing takes a
// while: updated in place with a carriage return, cleared at the end, and
// never written anywhere but a terminal, so logs and pipes see nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "pack/cli/redraw_pacer.h"

namespace morvex::pack {

class BuildProgress {
 public:
  // Nothing at all happens unless `enabled` (stderr is a terminal). The
  // line appears once `delay` has passed since construction, but not
  // before setTotals; it is drawn from a thread of its own, so a file that
  // takes long to copy shows it too.
  BuildProgress(std::ostream& err, bool enabled,
                std::chrono::milliseconds delay = std::chrono::seconds(1));
  ~BuildProgress();  // finish()
  BuildProgress(const BuildProgress&) = delete;
  BuildProgress& operator=(const BuildProgress&) = delete;

  // Nothing may be written to `err` from here until finish().
  void setTotals(uint64_t files, uint64_t bytes);
  void fileWritten(uint64_t bytes);
  // The payload is being compressed on `threads` threads; `done` of
  // `total` uncompressed bytes have been compressed so far (not merely
  // handed to the compressor, which takes them long before it is done).
  void compressing(unsigned threads, uint64_t total);
  void compressed(uint64_t done);
  // Stops the updates and clears the line if one was shown. Whatever goes
  // to `err` afterwards starts on a clean line.
  void finish();

  // The line for a state, without the carriage return.
  static std::string render(uint64_t files, uint64_t totalFiles, uint64_t bytes,
                            uint64_t totalBytes);
  static std::string renderCompressing(unsigned threads, uint64_t done, uint64_t total);

 private:
  void loop();
  void draw();

  std::ostream& err_;
  const bool enabled_;
  const std::chrono::steady_clock::time_point showFrom_;
  std::atomic<uint64_t> totalFiles_{0}, totalBytes_{0}, files_{0}, bytes_{0};
  std::atomic<bool> compressing_{false};
  std::atomic<unsigned> threads_{0};
  std::atomic<uint64_t> compressTotal_{0}, compressDone_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  RedrawPacer pacer_;
  size_t shownWidth_ = 0;  // of the line on screen; 0 when none
  std::thread thread_;
};

}  // namespace morvex::pack
