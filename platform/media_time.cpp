/*
 * Does arithmetic on rational times and reads the system clocks. Comparison and addition settle
 * invalid and non-numeric operands first, then work in integers where they can. The host clock
 * functions share one monotonic reading, so their results can be compared with each other but not
 * with wall time.
 */
#include "platform/media_time.h"

#include <time.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace tavro::platform {

double MediaTime::seconds() const {
  if (!is_numeric() || timescale <= 0) return 0.0;
  return static_cast<double>(value) / static_cast<double>(timescale);
}

int compare(const MediaTime& a, const MediaTime& b) {
  // The difference of the two flags gives the order: 1 - 0 = 1 if only `a` is valid, and 0 if
  // neither is.
  if (!a.is_valid() || !b.is_valid()) return (a.is_valid() ? 1 : 0) - (b.is_valid() ? 1 : 0);
  const bool ai = !a.is_numeric(), bi = !b.is_numeric();
  if (ai || bi) return (ai ? 1 : 0) - (bi ? 1 : 0);
  // Cross-multiplying avoids division and its rounding, and 128 bits hold any 64-bit by 32-bit
  // product. 1/30 against 2/60 compares 60 with 60 and gives 0.
  const __int128 l = static_cast<__int128>(a.value) * b.timescale;
  const __int128 r = static_cast<__int128>(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime add(const MediaTime& a, const MediaTime& b) {
  if (!a.is_valid() || !b.is_valid()) return MediaTime::invalid();
  if (!a.is_numeric()) return a;
  if (!b.is_numeric()) return b;
  if (a.timescale == b.timescale) return MediaTime::make(a.value + b.value, a.timescale);
  // 1/30 + 1/24 has the common timescale 120 and becomes 4 + 5 = 9/120, exactly.
  const int64_t lcm = std::lcm<int64_t, int64_t>(a.timescale, b.timescale);
  if (lcm <= std::numeric_limits<int32_t>::max()) {
    return MediaTime::make(a.value * (lcm / a.timescale) + b.value * (lcm / b.timescale),
                           static_cast<int32_t>(lcm));
  }
  // Timescales 10^9 and 90000 need 9 * 10^9, too large for 32 bits, so the sum is rounded to units
  // of 1/10^9.
  const int32_t ts = std::max(a.timescale, b.timescale);
  const long double sum = static_cast<long double>(a.value) / a.timescale +
                          static_cast<long double>(b.value) / b.timescale;
  MediaTime t = MediaTime::make(static_cast<int64_t>(std::llround(sum * ts)), ts);
  t.flags |= MediaTime::kHasBeenRounded;
  return t;
}

uint64_t host_time_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

MediaTime host_time_now() { return MediaTime::from_nanoseconds(static_cast<int64_t>(host_time_ns())); }

double media_time_now_seconds() { return static_cast<double>(host_time_ns()) / 1e9; }

double wall_time_seconds() {
  timespec ts;
  // This clock can jump when the system time is set, so it does not suit measuring intervals.
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tavro::platform
