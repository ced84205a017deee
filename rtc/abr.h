// The per-viewer loss book of a live. All viewers share one encoder: each
// lossy viewer gets a cap, and the encoder target is the smallest cap, kept
// between a floor and the configured maximum.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavro::rtc::abr {

// Receiver-report fractions (of 256) above this count as lossy.
inline constexpr std::uint8_t kCleanFraction = 25;
inline constexpr std::uint32_t kMinMaxKbps = 2500;
inline constexpr std::uint32_t kMaxMaxKbps = 50000;

struct Abr {
  std::optional<std::chrono::steady_clock::time_point> last_move;
  std::map<std::string, std::uint32_t> caps;
  std::map<std::string, std::uint8_t> streaks;
  std::uint32_t max = 10000;      // configured ceiling, kbps
  std::uint32_t target_kbps = 10000;   // encoder target last chosen
  std::uint32_t applied = 10000;  // bit rate last given to the encoder

  // A book with nothing recorded, every value at `max_kbps` clamped to the
  // allowed range of maxima.
  static Abr fresh(std::uint32_t max_kbps);

  // The lowest target the caps may pull the encoder to.
  std::uint32_t floor() const;
  // One receiver report of a viewer, `fraction` lost of 256.
  void note_loss(const std::string& id, std::uint8_t fraction);
  std::uint8_t loss_streak(const std::string& id) const;
  void forget(const std::string& id);
  bool below_cap(const std::string& id) const;
  // The bit rate the caps call for.
  std::uint32_t target() const;
};

}  // namespace tavro::rtc::abr
