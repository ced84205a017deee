/*
 * Turns what a builder has gathered into one shared Api object and works out, once at build time,
 * the SDP capabilities that match its media engine.
 */
#include "webrtc/pc/api.h"

#include <algorithm>

namespace tavro::webrtc::pc {

void SettingEngine::set_network_types(std::vector<NetworkType> types) {
  // Replaces the earlier choice: a family not listed is switched off, so an empty list disables
  // both.
  filter_.udp4 = std::find(types.begin(), types.end(), NetworkType::Udp4) != types.end();
  filter_.udp6 = std::find(types.begin(), types.end(), NetworkType::Udp6) != types.end();
}

base::Result<void> SettingEngine::set_ephemeral_udp_port_range(std::uint16_t min, std::uint16_t max) {
  // Zero is valid only for both ends: 0-0 passes, while 0-5000 and 6000-5000 fail and leave the
  // old range in place.
  if ((min == 0) != (max == 0) || min > max) {
    return std::unexpected(base::Error::msg("invalid UDP port range {}-{}", min, max));
  }
  port_min_ = min;
  port_max_ = max;
  return {};
}

sdp::Capabilities capabilities_of(const media::MediaEngine& engine) {
  sdp::Capabilities caps;
  for (auto kind : {media::MediaKind::Audio, media::MediaKind::Video}) {
    auto& codecs = kind == media::MediaKind::Audio ? caps.audio : caps.video;
    for (const auto& c : engine.codecs(kind)) {
      const auto& mime = c.capability.mime_type;
      sdp::Codec sc;
      sc.payload_type = c.payload_type;
      // "audio/opus" becomes "opus". Without a slash, npos + 1 wraps to 0 and the whole string is
      // kept.
      sc.name = mime.substr(mime.find('/') + 1);
      sc.clock_rate = c.capability.clock_rate;
      sc.channels = c.capability.channels;
      sc.fmtp = c.capability.sdp_fmtp_line;
      for (const auto& fb : c.capability.rtcp_feedback) sc.feedback.push_back(sdp::RtcpFeedback{fb.type, fb.parameter});
      codecs.push_back(std::move(sc));
    }
    auto& exts = kind == media::MediaKind::Audio ? caps.audio_extensions : caps.video_extensions;
    for (const auto& e : engine.header_extensions(kind)) exts.push_back(sdp::Extmap{e.id, std::nullopt, e.uri, ""});
  }
  return caps;
}

std::shared_ptr<Api> ApiBuilder::build() {
  auto api = std::shared_ptr<Api>(new Api());
  api->settings_ = std::move(settings_);
  api->media_ = std::move(media_);
  api->interceptors_ = std::move(interceptors_);
  // Reads the Api's own engine, so it must follow the move above; the builder's copy has been
  // moved from.
  api->caps_ = capabilities_of(api->media_);
  return api;
}

}  // namespace tavro::webrtc::pc
