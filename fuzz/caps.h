// The codecs and header extensions a Tavro host offers, for the targets that
// negotiate (sdp, pc).
#pragma once

#include "webrtc/sdp/jsep.h"

namespace tavro::fuzz {

inline webrtc::sdp::Capabilities host_capabilities() {
  using namespace tavro::webrtc::sdp;
  Capabilities c;
  c.audio.push_back(Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {{"transport-cc", ""}}});
  std::vector<RtcpFeedback> fb = {{"goog-remb", ""}, {"transport-cc", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  c.video.push_back(Codec{102, "H264", 90000, 0,
                          "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", fb});
  c.video.push_back(Codec{45, "AV1", 90000, 0, "level-idx=5;profile=0;tier=0", fb});
  c.audio_extensions.push_back(Extmap{1, std::nullopt, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", ""});
  c.video_extensions.push_back(
      Extmap{3, std::nullopt, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", ""});
  c.video_extensions.push_back(Extmap{4, std::nullopt, "urn:ietf:params:rtp-hdrext:sdes:mid", ""});
  return c;
}

}  // namespace tavro::fuzz
