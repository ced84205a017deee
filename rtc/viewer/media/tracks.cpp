/*
 * Picks a coroutine for each remote track from its MIME type and starts it on the viewer's
 * runtime, handing the track over to it. It also provides the receive loop, which feeds RTP
 * packets to a sample builder and passes finished samples to callbacks, and a way to ask the
 * sender for a fresh picture.
 */
#include "rtc/viewer/media/tracks.h"

#include <string>

#include "base/log.h"
#include "base/text.h"
#include "rtc/viewer/media/audio.h"
#include "rtc/viewer/media/video.h"
#include "webrtc/codec/sample_builder.h"
#include "webrtc/media/track.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/rtp/rtcp.h"

namespace tavro::rtc::viewer::media {

namespace {
constexpr std::string_view kLog = "tavro_rtc::viewer::media";
}

std::optional<std::string_view> spawn_track(const ViewerShared& shared,
                                             std::shared_ptr<webrtc::media::TrackRemote> track,
                                             std::weak_ptr<webrtc::pc::PeerConnection> pc) {
  // Lower-casing lets "video/H264" match the lower-case searches below.
  const std::string mime = base::ascii_lower(track->codec().capability.mime_type);
  TLOG_INFO(kLog, "watch track {} ssrc={}", mime, track->ssrc());
  if (mime.find("opus") != std::string::npos) {
    shared.runtime->spawn(audio_track_task(std::move(track), shared));
    return std::nullopt;
  }
  if (mime.find("h264") != std::string::npos) {
    shared.runtime->spawn(h264_track_task(std::move(track), shared, std::move(pc)));
    return std::nullopt;
  }
  shared.runtime->spawn(drain_track(std::move(track)));
  return kAv1Text;
}

boost::asio::awaitable<void> drain_track(std::shared_ptr<webrtc::media::TrackRemote> track) {
  for (;;) {
    auto r = co_await track->read_rtp();
    // A failed read is the only exit; the viewer's stop flag isn't consulted here.
    if (!r) co_return;
  }
}

boost::asio::awaitable<void> read_samples(webrtc::media::TrackRemote& track, const ViewerShared& shared,
                                          webrtc::codec::SampleBuilder& builder,
                                          const std::function<void(webrtc::codec::Sample&)>& on_sample,
                                          const std::function<void()>& after_packet) {
  for (;;) {
    if (shared.stopping()) co_return;
    auto r = co_await track.read_rtp_for(std::chrono::seconds(1));
    if (!r) co_return;
    // No packet arrived within the second: go round again so that the stop flag is checked even on
    // a silent track.
    if (!*r) continue;
    // One packet may complete no sample or several, so the builder is emptied before the next
    // read.
    builder.push(std::move(**r));
    while (auto sample = builder.pop()) on_sample(*sample);
    // An empty std::function would throw if called. The callback runs even when the packet
    // completed no sample.
    if (after_packet) after_packet();
  }
}

void request_keyframe(const std::weak_ptr<webrtc::pc::PeerConnection>& pc, std::uint32_t media_ssrc) {
  // The weak pointer doesn't keep the connection alive between requests; the lock holds it just
  // for this write.
  auto conn = pc.lock();
  if (!conn) return;
  const webrtc::rtcp::Packet pli = webrtc::rtcp::PictureLossIndication{0, media_ssrc};
  (void)conn->write_rtcp({&pli, 1});
}

}  // namespace tavro::rtc::viewer::media
