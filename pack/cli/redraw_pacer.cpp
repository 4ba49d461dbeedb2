/*
 * Rate-limits redraws by remembering the last granted draw; mayDraw both checks and records it.
 */
#include "pack/cli/redraw_pacer.h"

namespace morvex::pack {

bool RedrawPacer::mayDraw(Clock::time_point now) {
  if (now < nextDrawAt(now)) return false;
  last_ = now;
  return true;
}

RedrawPacer::Clock::time_point RedrawPacer::nextDrawAt(Clock::time_point now) const {
  return last_ ? *last_ + interval_ : now;
}

}  // namespace morvex::pack
