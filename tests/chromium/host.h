// What both Chromium tests need of the host side: the LAN-only fixture, the
// host's API object (its codec table and interceptors, as the engine
// registers them), its one shared mux socket and the engine's tracks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "tests/chromium/harness.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/mux/udp_mux.h"
#include "webrtc/pc/api.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::tests::chromium {

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  }
};

inline const std::string kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

// The H.264 profiles both sides offer, on payload types 102 to 105.
inline void register_h264_profiles(webrtc::media::MediaEngine& me,
                                   const std::vector<webrtc::media::RtcpFeedback>& fb) {
  std::uint8_t pt = 102;
  for (const char* p : {"42e01f", "42001f", "4d001f", "64001f"}) {
    EXPECT_TRUE(me.register_codec({{"video/H264", 90000, 0, kH264Fmtp + p, fb}, pt++}, webrtc::media::MediaKind::Video));
  }
}

// Without a mux the API binds its own sockets, as the viewer's side does.
inline std::shared_ptr<webrtc::pc::Api> host_api(TestRuntime& rt, std::shared_ptr<webrtc::mux::UdpMux> mux) {
  namespace media = webrtc::media;
  media::MediaEngine me;
  EXPECT_TRUE(me.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                media::MediaKind::Audio));
  register_h264_profiles(me, {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}});
  webrtc::interceptor::Registry ir;
  EXPECT_TRUE(media::register_default_interceptors(me, ir));
  webrtc::pc::SettingEngine se;
  se.set_executor(rt.io.get_executor());
  se.set_network_types({webrtc::pc::NetworkType::Udp4});
  if (mux) se.set_udp_mux(std::move(mux));
  return webrtc::pc::ApiBuilder{}.with_media_engine(me).with_interceptor_registry(ir).with_setting_engine(se).build();
}

// The host's shape: one mux on a wildcard IPv4 socket.
inline std::shared_ptr<webrtc::mux::UdpMux> host_mux(TestRuntime& rt) {
  auto ex = rt.io.get_executor();
  auto conn = webrtc::mux::UdpSocketConn::bind(ex, *base::SocketAddr::parse("0.0.0.0:0"));
  EXPECT_TRUE(conn);
  if (!conn) return nullptr;
  auto mux = webrtc::mux::UdpMux::create(ex, std::move(*conn));
  EXPECT_TRUE(mux);
  return mux ? *mux : nullptr;
}

// The engine's tracks: video "video" (Main profile unless the CPU encoder
// runs; OpenH264 makes Constrained Baseline) and audio "audio", stream "tavro".
struct EngineTracks {
  std::shared_ptr<webrtc::media::TrackLocalStaticSample> video, audio;
};
inline EngineTracks engine_tracks() {
  namespace media = webrtc::media;
  return {std::make_shared<media::TrackLocalStaticSample>(
              media::RtpCodecCapability{"video/H264", 90000, 0, kH264Fmtp + "42e01f", {}}, "video", "tavro"),
          std::make_shared<media::TrackLocalStaticSample>(
              media::RtpCodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio", "tavro")};
}

// What a page sends while a connection comes up: a trickled candidate goes
// to `peer`, the page's "connected" sets `browser_connected`, a page error
// fails the test. False for any other message, which is the caller's.
inline bool take_page_message(const nlohmann::json& m, webrtc::pc::PeerConnection& peer, bool& browser_connected) {
  const auto type = m.value("type", "");
  if (type == "candidate") {
    webrtc::pc::IceCandidateInit c;
    webrtc::pc::from_json(m["candidate"], c);
    EXPECT_TRUE(peer.add_ice_candidate(c));
  } else if (type == "state" && m["state"] == "connected") {
    browser_connected = true;
  } else if (type == "error") {
    ADD_FAILURE() << "page error: " << m.value("message", "");
  } else {
    return false;
  }
  return true;
}

// Waits (at most two seconds) until the connection has gathered its
// candidates, so that its local description carries them.
inline void wait_for_gathering(webrtc::pc::PeerConnection& pc) {
  for (int i = 0; i < 200 && pc.ice_gathering_state() != webrtc::pc::IceGatheringState::Complete; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tavro::tests::chromium
