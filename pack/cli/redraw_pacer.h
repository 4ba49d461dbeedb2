// How often a line that is redrawn in place may be drawn: a terminal fed a
// redraw per file or per compressed block would spend more time drawing
// than the packer spends working, and nobody reads faster than this anyway.
#pragma once

#include <chrono>
#include <optional>

namespace morvex::pack {

class RedrawPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // At most one draw per `interval`.
  explicit RedrawPacer(std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : interval_(interval) {}

  // Whether a draw may happen at `now`; if so it is counted as done.
  bool mayDraw(Clock::time_point now);

  // The earliest time the next draw may happen: `now` itself before the
  // first draw.
  Clock::time_point nextDrawAt(Clock::time_point now) const;

 private:
  std::chrono::milliseconds interval_;
  std::optional<Clock::time_point> last_;
};

}  // namespace morvex::pack
