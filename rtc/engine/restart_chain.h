// The pure rules of pipeline supervision: how a stalled or ended pipeline's
// restarts are counted, and whether an H.264 stream's first keyframe shows a
// profile that browsers may not decode.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavro::rtc::engine::pipeline {

inline constexpr std::uint32_t kMaxRestarts = 5;
inline constexpr auto kRestartChain = std::chrono::seconds(60);

// Counts one restart: a restart 60 s or more after the previous one starts a
// new chain. True when the chain has gone past five restarts (give up).
bool count_restart(std::uint32_t& restarts, std::optional<std::chrono::steady_clock::time_point>& last,
                   std::chrono::steady_clock::time_point now);

// The encoder's group of pictures: two seconds of frames, at least one.
std::uint32_t gop_for(std::uint32_t fps);
// The bit rate handed to the media subsystem: never 500 kbps or less.
std::uint32_t config_kbps(std::uint32_t kbps);

// Judges a first-keyframe code "encode_key:sps:XXXXXX": false only for the
// three ways of signalling Constrained Baseline (RFC 6184).
bool h264_keyframe_needs_cpu(std::string_view code);

}  // namespace tavro::rtc::engine::pipeline
