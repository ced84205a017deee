/*
 * Holds the stateless arithmetic behind pipeline restarts, encoder settings and the H.264 profile
 * check. The caller owns the restart counter and time, and passes them in on each call.
 */
#include "rtc/engine/restart_chain.h"

#include <charconv>
#include <limits>

namespace tavro::rtc::engine::pipeline {

bool count_restart(std::uint32_t& restarts, std::optional<std::chrono::steady_clock::time_point>& last,
                   std::chrono::steady_clock::time_point now) {
  if (!last || now - *last >= kRestartChain) {
    restarts = 1;
  } else if (restarts < std::numeric_limits<std::uint32_t>::max()) {
    // Stops at the maximum, since wrapping to 0 would make an exhausted chain look new.
    ++restarts;
  }
  last = now;
  return restarts > kMaxRestarts;
}

std::uint32_t gop_for(std::uint32_t fps) {
  // Doubled in 64 bits, so a huge fps is capped below and does not wrap.
  const std::uint64_t g = std::uint64_t{fps} * 2;
  if (g == 0) return 1;
  return g > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(g);
}

std::uint32_t config_kbps(std::uint32_t kbps) { return kbps <= 500 ? 500 : kbps; }

bool h264_keyframe_needs_cpu(std::string_view code) {
  constexpr std::string_view kPrefix = "encode_key:sps:";
  if (code == "encode_key:nosps") return true;
  if (!code.starts_with(kPrefix)) return false;
  // Exactly six hex digits must follow; anything malformed is judged as needing the CPU.
  if (code.size() != kPrefix.size() + 6) return true;
  const std::string_view hex = code.substr(kPrefix.size());
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || p != hex.data() + hex.size()) return true;
  // For 42e01f the profile is 0x42 and the constraints 0xe0; bit 0x40 is set, so the result is
  // false.
  const std::uint32_t profile = (v >> 16) & 0xFF, constraints = (v >> 8) & 0xFF;
  const bool constrained_baseline = (profile == 0x42 && (constraints & 0x40)) ||
                                    (profile == 0x4D && (constraints & 0x80)) ||
                                    (profile == 0x58 && (constraints & 0xC0) == 0xC0);
  return !constrained_baseline;
}

}  // namespace tavro::rtc::engine::pipeline
