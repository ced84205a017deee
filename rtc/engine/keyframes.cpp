/*
 * Holds the time of the last forced key frame and at most one waiting request, where an empty
 * string means waiting without a named viewer.
 */
#include "rtc/engine/keyframes.h"

#include <utility>

namespace tavro::rtc::engine::keyframes {

bool Spacing::ask(Clock::time_point now, std::string_view viewer) {
  if (!last_ || now - *last_ >= kSpacing) return true;
  if (!waiting_) {
    waiting_.emplace(viewer);
  } else if (waiting_->empty()) {
    waiting_->assign(viewer);
  }
  return false;
}

void Spacing::forced(Clock::time_point now) {
  last_ = now;
  waiting_.reset();
}

std::optional<Clock::time_point> Spacing::due() const {
  // A request waits only behind a forced key frame.
  if (!waiting_ || !last_) return std::nullopt;
  return *last_ + kSpacing;
}

// Leaves `last_` unchanged: until the caller reports with forced(), the next ask() is granted at
// once.
std::optional<std::string> Spacing::take_due(Clock::time_point now) {
  auto at = due();
  if (!at || now < *at) return std::nullopt;
  return std::exchange(waiting_, std::nullopt);
}

}  // namespace tavro::rtc::engine::keyframes
