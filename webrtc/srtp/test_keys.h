// For tests and benchmarks: keying material of a profile's sizes, made from
// a seed so that two sides can agree on it.
#pragma once

#include <cstdint>
#include <numeric>

#include "webrtc/srtp/session.h"

namespace tavro::webrtc::srtp::testing {

inline KeyingMaterial material(Profile p, std::uint8_t seed) {
  auto info = profile_info(p);
  KeyingMaterial km;
  km.key.resize(info.key_len);
  km.salt.resize(info.salt_len);
  std::iota(km.key.begin(), km.key.end(), seed);
  std::iota(km.salt.begin(), km.salt.end(), static_cast<std::uint8_t>(seed + 100));
  return km;
}

}  // namespace tavro::webrtc::srtp::testing
