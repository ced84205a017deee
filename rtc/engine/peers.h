// Building one viewer's peer connection on the host: tracks, RTCP readers,
// the state and local-candidate handlers and the shared list of announced
// local candidates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "rtc/engine/ctx.h"
#include "rtc/peer.h"
#include "webrtc/media/track.h"
#include "webrtc/pc/api.h"

namespace tavro::rtc::engine::peers {

struct ViewerPeerSpec {
  std::string id;  // the viewer's peer id
  std::shared_ptr<webrtc::pc::Api> api;
  std::vector<webrtc::pc::IceServer> ice_servers;
  // The track of the viewer's video output, and the output itself.
  std::shared_ptr<webrtc::media::TrackLocal> video_track;
  std::shared_ptr<video_out::VideoOut> video_out;
  // Tracks are attached only while a live runs.
  bool live = true;
};

// The RTCP reader tasks run on the context's workers, owned by its tasks.
base::Result<peer::Peer> build_viewer_peer(const ViewerPeerSpec& spec, const EngineCtx& ctx);

// The viewer's Opus track: "audio" in stream "tavro".
std::shared_ptr<webrtc::media::TrackLocalStaticSample> make_audio_track();

}  // namespace tavro::rtc::engine::peers
