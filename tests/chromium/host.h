// What both Chromium tests need of the host side: the LAN-only fixture, the
// host's API object (its codec table and interceptors, as the engine
// registers them) and its one shared mux socket.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "tests/chromium/harness.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/mux/udp_mux.h"
#include "webrtc/pc/api.h"

namespace tavro::tests::chromium {

class LanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  }
};

inline const std::string kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

// Without a mux the API binds its own sockets, as the viewer's side does.
inline std::shared_ptr<webrtc::pc::Api> host_api(TestRuntime& rt, std::shared_ptr<webrtc::mux::UdpMux> mux) {
  namespace media = webrtc::media;
  media::MediaEngine me;
  std::vector<media::RtcpFeedback> fb = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  EXPECT_TRUE(me.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                media::MediaKind::Audio));
  std::uint8_t pt = 102;
  for (const char* p : {"42e01f", "42001f", "4d001f", "64001f"}) {
    EXPECT_TRUE(
        me.register_codec({{"video/H264", 90000, 0, kH264Fmtp + p, fb}, pt++}, media::MediaKind::Video));
  }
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

}  // namespace tavro::tests::chromium
