// Spacing of forced key frames: every viewer that joins, every picture-loss
// report and every codec change asks the shared encoder for a key frame, and
// a key frame costs many times a delta frame (on some encoders a new encoder
// instance). At most one is forced per second, whoever asks; a request inside
// that second is not lost but waits, merged with any other, for its end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::rtc::engine::keyframes {

using Clock = std::chrono::steady_clock;

inline constexpr auto kSpacing = std::chrono::seconds(1);

class Spacing {
 public:
  // A request at `now`. True: the caller may force a key frame at once and
  // reports with forced() when the encoder took it. False: one was forced
  // less than a second ago; the request waits (see due()). `viewer` names
  // the viewer whose picture-loss report asked, empty for other requests.
  bool ask(Clock::time_point now, std::string_view viewer = {});
  // A key frame was forced at `now`; it also serves any waiting request.
  void forced(Clock::time_point now);
  // When the waiting request may be served; none when nothing waits.
  std::optional<Clock::time_point> due() const;
  // The waiting request once it is due at `now`, taken: the viewer of the
  // first picture-loss report among the merged requests, else empty.
  std::optional<std::string> take_due(Clock::time_point now);
  // Forgets a waiting request (the live ended).
  void drop_waiting() { waiting_.reset(); }

  std::optional<Clock::time_point> last() const { return last_; }

 private:
  std::optional<Clock::time_point> last_;
  std::optional<std::string> waiting_;
};

}  // namespace tavro::rtc::engine::keyframes
