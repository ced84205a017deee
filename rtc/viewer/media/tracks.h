// What happens to each remote track the host sends: Opus to the audio task,
// H.264 to the video task, anything else (AV1 in practice) is drained, and
// its notice asks the host to switch to H.264.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rtc/viewer/viewer.h"

namespace tavro::webrtc::media {
class TrackRemote;
}
namespace tavro::webrtc::pc {
class PeerConnection;
}
namespace tavro::webrtc::codec {
class SampleBuilder;
struct Sample;
}

namespace tavro::rtc::viewer::media {

inline constexpr std::string_view kAv1Text =
    "essa live está em AV1, que o app ainda não mostra. peça pro host trocar para GPU (H.264) nas configurações.";

// Starts one task on the viewer's runtime for the track; returns at once.
// Returns the notice the track calls for: the text shown in place of the
// picture for as long as its connection lasts (a video the viewer cannot
// show). The session shows it, so that the connected state, which may come
// before or after the track, does not clear it.
std::optional<std::string_view> spawn_track(const ViewerShared& shared,
                                             std::shared_ptr<webrtc::media::TrackRemote> track,
                                             std::weak_ptr<webrtc::pc::PeerConnection> pc);

// Reads and discards until the track ends.
boost::asio::awaitable<void> drain_track(std::shared_ptr<webrtc::media::TrackRemote> track);

// The loop of the audio and video track tasks: reads the track's RTP
// packets into `builder` and hands every complete sample to `on_sample`, in
// order, then calls `after_packet` (when given) once per packet. Ends when
// the track or the connection ends, or when the viewer stops, which it
// checks at least once a second.
boost::asio::awaitable<void> read_samples(webrtc::media::TrackRemote& track, const ViewerShared& shared,
                                          webrtc::codec::SampleBuilder& builder,
                                          const std::function<void(webrtc::codec::Sample&)>& on_sample,
                                          const std::function<void()>& after_packet);

// One RTCP Picture Loss Indication for `media_ssrc`; nothing when the
// connection is gone. The write's outcome is ignored.
void request_keyframe(const std::weak_ptr<webrtc::pc::PeerConnection>& pc, std::uint32_t media_ssrc);

}  // namespace tavro::rtc::viewer::media
