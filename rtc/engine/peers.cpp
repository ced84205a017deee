/*
 * Builds one viewer's peer connection and ties it to the run loop: state changes, local candidates
 * and RTCP hints reach the context's queues under the viewer's id. The first step that fails
 * returns its error in place of a Peer.
 */
#include "rtc/engine/peers.h"

#include "webrtc/pc/peer_connection.h"

namespace tavro::rtc::engine::peers {

std::shared_ptr<webrtc::media::TrackLocalStaticSample> make_audio_track() {
  return std::make_shared<webrtc::media::TrackLocalStaticSample>(
      webrtc::media::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio", "tavro");
}

base::Result<peer::Peer> build_viewer_peer(const ViewerPeerSpec& spec, const EngineCtx& ctx) {
  auto pc = spec.api->new_peer_connection(webrtc::pc::Configuration{spec.ice_servers});
  if (!pc) return std::unexpected(pc.error());
  peer::Peer p;
  p.pc = *pc;
  p.video_out = spec.video_out;
  p.audio_track = make_audio_track();
  if (spec.live) {
    // A viewer without a video track still gets audio.
    if (spec.video_track) {
      auto video = p.pc->add_track(spec.video_track);
      if (!video) return std::unexpected(video.error());
      ctx.tasks->spawn(ctx.workers, peer::forward_rtcp_hints(*video, ctx.rtcp_tx, spec.id));
    }
    auto audio = p.pc->add_track(p.audio_track);
    if (!audio) return std::unexpected(audio.error());
    // The audio sender's RTCP is only drained; hints for the bitrate come from the video sender
    // alone.
    ctx.tasks->spawn(ctx.workers, peer::drain_sender_rtcp(*audio));
  }
  p.pc->on_peer_connection_state_change(peer::on_state_change(spec.id, ctx.state_tx));
  p.pc->on_ice_candidate(peer::on_ice_candidate(spec.id, ctx.ice_tx, p.local_candidates));
  return p;
}

}  // namespace tavro::rtc::engine::peers
