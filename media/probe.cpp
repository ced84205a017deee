/*
 * Turns codec, encoder, vendor and capture values into text, reads codec names, and works out what
 * this process encodes with. run_probe fills in constants except for the encoder and its notes,
 * which depend on whether vtenc::load_sck succeeds. probe keeps the first result, so a library
 * that appears later goes unnoticed.
 */
#include "media/probe.h"

#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "media/text.h"
#include "media/vtenc.h"

namespace tavro::media::probe {

std::string debug_list(const std::vector<VideoCodec>& codecs) {
  std::string out = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i) out += ", ";
    out += debug_name(codecs[i]);
  }
  return out + "]";
}

std::optional<VideoCodec> video_codec_from_name(std::string_view name) {
  // Case and outer blanks go first, then the match is exact: X264 with a newline after it is read
  // as H264, but H.264 with its dot is not.
  const std::string n = base::ascii_lower(text::trim_unicode(name));
  if (n == "avc" || n == "h264" || n == "x264") return VideoCodec::H264;
  if (n == "hevc" || n == "h265") return VideoCodec::Hevc;
  if (n == "av1") return VideoCodec::Av1;
  return std::nullopt;
}

std::string_view display_name(GpuVendor v) {
  switch (v) {
    case GpuVendor::Nvidia: return "NVIDIA";
    case GpuVendor::Amd: return "AMD";
    case GpuVendor::Intel: return "Intel";
    case GpuVendor::Apple: return "Apple";
    case GpuVendor::Unknown: return "unknown";
  }
  // Reached only by a number outside the enumerators; having no default case lets the compiler
  // warn about an enumerator left without a name.
  return "unknown";
}

std::string_view display_name(EncoderKind k) {
  switch (k) {
    case EncoderKind::Nvenc: return "NVENC";
    case EncoderKind::Amf: return "AMF";
    case EncoderKind::VideoToolbox: return "VideoToolbox";
    case EncoderKind::Qsv: return "QSV";
    case EncoderKind::SvtAv1: return "SVT-AV1";
    case EncoderKind::OpenH264: return "OpenH264";
    case EncoderKind::MediaFoundation: return "MediaFoundation";
  }
  return "?";
}

// Names the software encoders, so a kind added to the enum counts as hardware until it is listed
// here.
bool is_hardware(EncoderKind k) { return k != EncoderKind::SvtAv1 && k != EncoderKind::OpenH264; }

std::string_view display_name(CaptureBackend b) {
  switch (b) {
    case CaptureBackend::AvFoundation: return "AVFoundation";
    case CaptureBackend::Dda: return "DDA";
    case CaptureBackend::TestSrc: return "testsrc";
  }
  return "?";
}

MediaProbe run_probe() {
  MediaProbe p;
  p.notes.push_back(fmt::format("gpu={} (native vt+svtav1 probe)", display_name(GpuVendor::Apple)));
  if (vtenc::load_sck()) {
    p.encoder = EncoderKind::VideoToolbox;
  } else {
    p.notes.push_back("VideoToolbox missing; svtav1 floor");
    p.encoder = EncoderKind::SvtAv1;
  }
  p.notes.push_back(fmt::format("h264 via {}", display_name(p.encoder)));
  p.available = {VideoCodec::H264};
  p.codec = VideoCodec::H264;
  p.capture = CaptureBackend::AvFoundation;
  p.gpu = GpuVendor::Apple;
  p.gpu_plus = std::nullopt;
  return p;
}

MediaProbe probe() {
  // A local static is initialised once even with concurrent callers; the others wait for it to
  // finish.
  static const MediaProbe computed = run_probe();
  return computed;
}

}  // namespace tavro::media::probe
