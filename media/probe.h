// The media subsystem's vocabulary: video codecs, encoder and capture kinds,
// and the capability probe computed once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>

#include "media/video_codec.h"

namespace tavro::media::probe {

// "H264", "Hevc", "Av1".
constexpr std::string_view debug_name(VideoCodec c) { return debug_text(c); }
// "[H264, Av1]".
std::string debug_list(const std::vector<VideoCodec>& codecs);
// "avc", "h264", "x264" → H264; "hevc", "h265" → Hevc; "av1" → Av1; blanks
// around the name and ASCII case do not matter.
std::optional<VideoCodec> video_codec_from_name(std::string_view name);

enum class GpuVendor : std::uint8_t { Nvidia = 0, Amd = 1, Intel = 2, Apple = 3, Unknown = 4 };
std::string_view display_name(GpuVendor v);

enum class EncoderKind : std::uint8_t {
  Nvenc = 0,
  Amf = 1,
  VideoToolbox = 2,
  Qsv = 3,
  SvtAv1 = 4,
  OpenH264 = 5,
  MediaFoundation = 6,
};
std::string_view display_name(EncoderKind k);
// Every encoder but SVT-AV1 and OpenH264.
bool is_hardware(EncoderKind k);

enum class CaptureBackend : std::uint8_t { AvFoundation = 0, Dda = 1, TestSrc = 2 };
std::string_view display_name(CaptureBackend b);

struct MediaProbe {
  std::vector<VideoCodec> available;
  std::vector<std::string> notes;
  VideoCodec codec = VideoCodec::H264;
  CaptureBackend capture = CaptureBackend::AvFoundation;
  GpuVendor gpu = GpuVendor::Apple;
  EncoderKind encoder = EncoderKind::SvtAv1;
  // The encoder behind the host window's "GPU+" choice.
  std::optional<EncoderKind> gpu_plus;
  bool operator==(const MediaProbe&) const = default;
};

// A copy of the process-wide probe; the first call computes it, concurrent
// first calls compute it once.
MediaProbe probe();
// The computation itself (binds the capture library for encoding).
MediaProbe run_probe();

}  // namespace tavro::media::probe

namespace tavro::media {
using probe::VideoCodec;
}

template <>
struct fmt::formatter<tavro::media::probe::VideoCodec> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tavro::media::probe::VideoCodec c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tavro::media::probe::display_name(c), ctx);
  }
};
