/*
 * Turns loss reports into one cap per viewer and takes the smallest as the shared rate. note_loss
 * and target leave target_kbps alone: the caller moves it, and the next lossy report is cut from
 * the moved value.
 */
#include "rtc/abr.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavro::rtc::abr {

Abr Abr::fresh(std::uint32_t max_kbps) {
  Abr a;
  a.max = std::clamp(max_kbps, kMinMaxKbps, kMaxMaxKbps);
  a.target_kbps = a.max;
  a.applied = a.max;
  return a;
}

// A quarter of max, but at least 2500: 20000 gives 5000, while 8000 gives 2500 and not 2000.
std::uint32_t Abr::floor() const { return std::max(kMinMaxKbps, max / 4); }

void Abr::note_loss(const std::string& id, std::uint8_t fraction) {
  if (fraction > kCleanFraction) {
    auto& s = streaks[id];
    // Stops at 255; wrapping to 0 would make a long run of loss look like none.
    if (s < std::numeric_limits<std::uint8_t>::max()) ++s;
    // From the current target, not the viewer's previous cap: repeated loss
    // keeps stepping the whole live down.
    const long cap = std::lround(static_cast<float>(target_kbps) * 0.7f);
    caps[id] = static_cast<std::uint32_t>(std::clamp<long>(cap, floor(), std::max(floor(), max)));
    return;
  }
  streaks.erase(id);
  auto it = caps.find(id);
  if (it != caps.end() && it->second < max) {
    // A clean report gives back 1500 kbps: with max 8000, a cap of 5600 goes to 7100, then 8000.
    const std::uint64_t raised = std::uint64_t{it->second} + 1500;
    it->second = static_cast<std::uint32_t>(std::min<std::uint64_t>(max, raised));
  }
}

std::uint8_t Abr::loss_streak(const std::string& id) const {
  auto it = streaks.find(id);
  return it == streaks.end() ? 0 : it->second;
}

void Abr::forget(const std::string& id) {
  caps.erase(id);
  streaks.erase(id);
}

bool Abr::below_cap(const std::string& id) const {
  auto it = caps.find(id);
  return it != caps.end() && it->second < max;
}

std::uint32_t Abr::target() const {
  std::uint32_t v = max;
  if (!caps.empty()) {
    v = std::min_element(caps.begin(), caps.end(), [](auto& a, auto& b) { return a.second < b.second; })->second;
  }
  return std::clamp(v, floor(), std::max(floor(), max));
}

}  // namespace tavro::rtc::abr
