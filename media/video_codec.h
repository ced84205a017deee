// The video codecs a live can be encoded in. One byte, shared by the media
// pipelines, the peer connections and the engine.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavro::media::probe {

enum class VideoCodec : std::uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

// "H264", "Hevc", "Av1".
constexpr std::string_view debug_text(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "H264";
    case VideoCodec::Hevc: return "Hevc";
    case VideoCodec::Av1: return "Av1";
  }
  return "?";
}

// "H.264", "HEVC", "AV1".
constexpr std::string_view display_name(VideoCodec c) {
  switch (c) {
    case VideoCodec::H264: return "H.264";
    case VideoCodec::Hevc: return "HEVC";
    case VideoCodec::Av1: return "AV1";
  }
  return "?";
}

}  // namespace tavro::media::probe
