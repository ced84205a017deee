// Media times and clocks.
//
// MediaTime is a rational time value/timescale seconds with validity flags,
// the form in which capture and encoder interfaces pass presentation times
// and durations. Host times come from the monotonic clock, so a captured
// frame's time stamp and a re-sent picture's "now" are on one time line.
#pragma once

#include <cstdint>

namespace tavro::platform {

struct MediaTime {
  enum Flags : uint32_t {
    kValid = 1u << 0,
    kHasBeenRounded = 1u << 1,
    kPositiveInfinity = 1u << 2,
    kNegativeInfinity = 1u << 3,
    kIndefinite = 1u << 4,
  };

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;

  static constexpr MediaTime make(int64_t value, int32_t timescale) {
    return timescale > 0 ? MediaTime{value, timescale, kValid} : MediaTime{};
  }
  static constexpr MediaTime invalid() { return MediaTime{}; }
  static constexpr MediaTime indefinite() { return MediaTime{0, 0, kValid | kIndefinite}; }
  static constexpr MediaTime from_nanoseconds(int64_t ns) { return make(ns, 1'000'000'000); }

  constexpr bool is_valid() const { return (flags & kValid) != 0; }
  constexpr bool is_indefinite() const { return is_valid() && (flags & kIndefinite) != 0; }
  constexpr bool is_numeric() const {
    return is_valid() && (flags & (kIndefinite | kPositiveInfinity | kNegativeInfinity)) == 0;
  }
  // 0 for a time that is not numeric or has no timescale.
  double seconds() const;
};

// -1, 0 or 1. Invalid times sort before valid ones and equal each other;
// indefinite ones sort after every numeric time.
int compare(const MediaTime& a, const MediaTime& b);

// Exact when the sum fits a common timescale of at most 2^31-1; otherwise
// in the finer of the two timescales, rounded (and flagged as rounded).
MediaTime add(const MediaTime& a, const MediaTime& b);

// Monotonic host clock, nanoseconds.
uint64_t host_time_ns();
// The host clock's current time as a MediaTime (timescale 10^9).
MediaTime host_time_now();
// The host clock in seconds, for elapsed-time arithmetic.
double media_time_now_seconds();
// Wall clock, seconds since 1970.
double wall_time_seconds();

}  // namespace tavro::platform
