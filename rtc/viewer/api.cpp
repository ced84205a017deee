/*
 * Builds the viewer's WebRTC API object from a codec table, an interceptor registry and a set of
 * network settings, which the builder joins at the end. Each registration step that fails ends the
 * build at once with its own error. The address check is a plain function of the address, handed
 * to the settings as a callback.
 */
#include "rtc/viewer/api.h"

#include <string>

#include "rtc/srflx/classify.h"
#include "webrtc/media/interceptors.h"

namespace tavro::rtc::viewer {

namespace media = webrtc::media;

bool viewer_ip_allowed(const base::IpAddr& ip) {
  // The mask keeps the top three bits of the first byte, so 0x20 to 0x3f pass: 0x3f gives 0x20,
  // while 0xfd gives 0xe0 and 0xfe gives 0xe0. Loopback ::1 starts with 0 and fails too.
  if (ip.is_v6()) return (ip.v6_bytes()[0] & 0xE0) == 0x20;
  const auto b = ip.v4_bytes();
  if (ip.is_unspecified()) return false;
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  if (b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] >= 224 && b[0] <= 239) return false;
  if (b[0] == 25 || b[0] == 26) return false;
  return true;
}

base::Result<std::shared_ptr<webrtc::pc::Api>> build_api(std::uint16_t port,
                                                        std::optional<boost::asio::any_io_executor> executor) {
  const std::vector<media::RtcpFeedback> video_fb = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}};
  const std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

  media::MediaEngine me;
  if (auto r = me.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                 media::MediaKind::Audio);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Numbers follow list order, 102 to 105, so reordering or inserting a profile renumbers those
  // after it.
  std::uint8_t pt = 102;
  for (const char* profile : {"42e01f", "42001f", "4d001f", "64001f"}) {
    if (auto r = me.register_codec({{"video/H264", 90000, 0, h264 + profile, video_fb}, pt++}, media::MediaKind::Video);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = me.register_codec({{"video/AV1", 90000, 0, "profile-id=0", video_fb}, 41}, media::MediaKind::Video); !r) {
    return std::unexpected(std::move(r.error()));
  }
  webrtc::interceptor::Registry ir;
  if (auto r = media::register_default_interceptors(me, ir); !r) return std::unexpected(std::move(r.error()));

  webrtc::pc::SettingEngine se;
  // A range of one port pins the connection; for 0 the range is left unset.
  if (port != 0) {
    if (auto r = se.set_ephemeral_udp_port_range(port, port); !r) return std::unexpected(std::move(r.error()));
  }
  se.set_network_types({webrtc::pc::NetworkType::Udp4, webrtc::pc::NetworkType::Udp6});
  se.set_interface_filter([](std::string_view name) { return srflx::classify::interface_allowed(name); });
  se.set_ip_filter(viewer_ip_allowed);
  if (executor) se.set_executor(std::move(*executor));
  return webrtc::pc::ApiBuilder{}.with_media_engine(me).with_interceptor_registry(ir).with_setting_engine(se).build();
}

}  // namespace tavro::rtc::viewer
