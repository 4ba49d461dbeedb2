#include "pack/cli/progress.h"

#include <algorithm>

#include "pack/cli/diagnostics.h"
#include "pack/text/text_format.h"

namespace morvex::pack {

BuildProgress::BuildProgress(std::ostream& err, bool enabled, std::chrono::milliseconds delay)
    : err_(err), enabled_(enabled), showFrom_(std::chrono::steady_clock::now() + delay) {}

BuildProgress::~BuildProgress() { finish(); }

void BuildProgress::setTotals(uint64_t files, uint64_t bytes) {
  totalFiles_ = files;
  totalBytes_ = bytes;
  // Started only now, once the scan's warnings are out, so no line of
  // theirs can land in the middle of the progress line.
  if (enabled_ && !thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void BuildProgress::fileWritten(uint64_t bytes) {
  files_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void BuildProgress::compressing(unsigned threads, uint64_t total) {
  threads_ = threads;
  compressTotal_ = total;
  compressDone_ = 0;
  compressing_ = true;
}

void BuildProgress::compressed(uint64_t done) { compressDone_ = done; }

std::string BuildProgress::renderCompressing(unsigned threads, uint64_t done, uint64_t total) {
  // Whole per cents, rounded down, so 100% means done.
  const uint64_t percent =
      total == 0
          ? 100
          : static_cast<uint64_t>((static_cast<long double>(std::min(done, total)) * 100) / total);
  return std::string(kProgramName) + ": compressing on " + std::to_string(threads) +
         (threads == 1 ? " thread, " : " threads, ") + humanSize(done) + " of " + humanSize(total) +
         " (" + std::to_string(percent) + "%)";
}

std::string BuildProgress::render(uint64_t files, uint64_t totalFiles, uint64_t bytes,
                                  uint64_t totalBytes) {
  std::string line(kProgramName);
  return line + ": packing " + std::to_string(files) + " of " + std::to_string(totalFiles) +
         " files, " + humanSize(bytes) + " of " + humanSize(totalBytes);
}

void BuildProgress::draw() {
  const std::string line = compressing_ ? renderCompressing(threads_, compressDone_, compressTotal_)
                                        : render(files_, totalFiles_, bytes_, totalBytes_);
  // Padding wipes what a longer earlier line left.
  err_ << '\r' << line
       << std::string(shownWidth_ > line.size() ? shownWidth_ - line.size() : 0, ' ');
  err_.flush();
  shownWidth_ = std::max(shownWidth_, line.size());
}

void BuildProgress::loop() {
  std::unique_lock lock(mutex_);
  if (wake_.wait_until(lock, showFrom_, [this] { return stop_; })) return;
  // Redrawn at the pacer's rate whether or not the numbers moved, so a
  // file that takes long to copy still shows a live line.
  while (true) {
    if (pacer_.mayDraw(RedrawPacer::Clock::now())) draw();
    const auto next = pacer_.nextDrawAt(RedrawPacer::Clock::now());
    if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
  }
}

void BuildProgress::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (shownWidth_ > 0) {
    err_ << '\r' << std::string(shownWidth_, ' ') << '\r';
    err_.flush();
    shownWidth_ = 0;
  }
}

}  // namespace morvex::pack
