// Two of our peer connections in a LAN namespace: the host's, built over the
// live's shared socket, and a viewer's on sockets of its own. The host side
// goes through the same wrappers the engine uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rtc/engine/peers.h"
#include "rtc/transport.h"
#include "tests/nat/runtime.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::rtc {
namespace {

using testing::nat::ScopedEnv;
using testing::nat::TestIo;
using namespace std::chrono_literals;
using webrtc::pc::PeerConnection;

// Polls every 10 ms for at most 300 rounds, about 3 s, and returns on a timeout as well. The
// caller is not told which it was, so what it reads next has to be checked there.
void wait_for_gathering(PeerConnection& pc) {
  for (int i = 0; i < 300 && pc.ice_gathering_state() != webrtc::pc::IceGatheringState::Complete; ++i)
    std::this_thread::sleep_for(10ms);
}

// Both registrations take the same media engine, and the builder gets it after both have run.
// EXPECT is used because a gtest ASSERT cannot return from a function with a result. The viewer is
// limited to UDP over IPv4.
std::shared_ptr<webrtc::pc::Api> viewer_api() {
  webrtc::media::MediaEngine me;
  EXPECT_TRUE(peer::register_codecs(me, media::probe::VideoCodec::H264, false));
  webrtc::interceptor::Registry ir;
  EXPECT_TRUE(webrtc::media::register_default_interceptors(me, ir));
  webrtc::pc::SettingEngine se;
  se.set_network_types({webrtc::pc::NetworkType::Udp4});
  return webrtc::pc::ApiBuilder{}.with_media_engine(me).with_interceptor_registry(ir).with_setting_engine(se).build();
}

TEST(PeerLinkTest, HostAndViewerConnectAndRtcpBecomesHints) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  TestIo rt;
  // Both variables must be in place before HostTransport::open runs. The snapshot at the end
  // expects a local side with no server-reflexive candidate.
  ScopedEnv upnp("TAVRO_UPNP", "0");
  ScopedEnv stun("TAVRO_STUN", "none");
  auto opened = rt.run(transport::HostTransport::open(media::probe::VideoCodec::H264, false));
  ASSERT_TRUE(opened) << opened.error().chain();
  transport::HostTransport t = std::move(*opened);

  // The peer is built with ctx, and the test reads the other ends from queues: ice_rx, state_rx
  // and rtcp_rx. Entries carry the peer's id, "v1", so one set of queues can tell peers apart.
  auto [ctx, queues] = engine::make_peer_queues();
  auto video = std::make_shared<webrtc::media::TrackLocalStaticSample>(
      webrtc::media::RtpCodecCapability{
          "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
      "video", "tavro");
  ctx.workers = rt.ex();
  auto built = engine::peers::build_viewer_peer({"v1", t.api, {}, video, nullptr, true}, ctx);
  ASSERT_TRUE(built) << built.error().chain();
  peer::Peer host = std::move(*built);

  auto offer = host.pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(host.pc->set_local_description(*offer));
  wait_for_gathering(*host.pc);
  auto announced = queues.ice_rx.pop_blocking_for(2s);
  ASSERT_TRUE(announced) << "no local candidate reached the engine";
  EXPECT_EQ(announced->first, "v1");
  EXPECT_EQ(announced->second.sdp_mid, "0");
  EXPECT_THAT(host.trickled_candidates(), ::testing::Contains(announced->second));

  auto viewer = *viewer_api()->new_peer_connection({});
  // Zero means that no video track has been seen. It is atomic because the track callback may run
  // on another thread while the test polls it.
  std::atomic<std::uint32_t> video_ssrc{0};
  viewer->on_track([&](std::shared_ptr<webrtc::media::TrackRemote> track, std::shared_ptr<webrtc::media::RtpReceiver>) {
    if (track->kind() == webrtc::media::MediaKind::Video) video_ssrc = track->ssrc();
  });
  // The local description is read back after gathering, instead of reusing the earlier offer, so
  // the viewer gets the gathered candidates within the SDP and the test need not trickle them.
  ASSERT_TRUE(viewer->set_remote_description(*host.pc->local_description()));
  auto answer = viewer->create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(viewer->set_local_description(*answer));
  wait_for_gathering(*viewer);
  auto final_answer = *viewer->local_description();
  EXPECT_EQ(peer::Peer::parse_selected_video_codec(final_answer.sdp), media::probe::VideoCodec::H264);

  // A viewer candidate trickled before the answer is held back, then added.
  ASSERT_TRUE(rt.run(host.add_remote_candidate({"candidate:9 1 udp 1 198.18.9.9 50000 typ srflx raddr 0.0.0.0 rport 9",
                                                std::nullopt, std::nullopt, std::nullopt})));
  // The host has no remote description yet, so the candidate must wait in pending_remote. Once the
  // answer is set, flush_ice has to empty that list.
  EXPECT_EQ(host.pending_remote.copy().size(), 1u);
  ASSERT_TRUE(host.pc->set_remote_description(final_answer));
  rt.run(host.flush_ice());
  EXPECT_TRUE(host.pending_remote.copy().empty());
  // A second server-reflexive port of the same address: predictions follow.
  ASSERT_TRUE(rt.run(host.add_remote_candidate({"candidate:9 1 udp 1 198.18.9.9 50010 typ srflx raddr 0.0.0.0 rport 9",
                                                "0", 0, std::nullopt})));
  // Two signalled ports, 50000 and 50010, plus six predicted ones make eight entries.
  EXPECT_EQ(host.remote_srflx.copy().size(), 2u + 6u);

  bool connected = false;
  // Earlier states may come first, so states are popped until v1 reports Connected. Each pop waits
  // at most 100 ms, which keeps the 15 s deadline checked.
  for (auto deadline = std::chrono::steady_clock::now() + 15s; !connected && std::chrono::steady_clock::now() < deadline;)
    if (auto s = queues.state_rx.pop_blocking_for(100ms)) connected = s->first == "v1" && s->second == peer::ConnState::Connected;
  ASSERT_TRUE(connected) << "the host never reported connected";

  // Media until the viewer knows the video stream, then its feedback.
  std::vector<std::uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
  // The viewer learns the stream from arriving packets, so the same frame is sent again every 10
  // ms until the callback has stored an SSRC, for at most 300 sends.
  for (int i = 0; i < 300 && video_ssrc == 0; ++i) {
    ASSERT_TRUE(video->write_sample({base::Bytes(idr), 33ms}));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(video_ssrc.load(), 0u);
  namespace rtcp = webrtc::rtcp;
  rtcp::ReceiverReport rr;
  // RTCP counts the lost fraction in 256ths, so 30 is about 11.7 percent. The hint is expected to
  // carry the raw 30, not a percentage.
  rr.reports.push_back(rtcp::ReceptionReport{.ssrc = video_ssrc, .fraction_lost = 30});
  // The order matters: the hints must come out as loss, PLI, then REMB, as the packets stand here.
  // A compound RTCP packet also has to begin with a report.
  std::vector<rtcp::Packet> feedback{rr, rtcp::PictureLossIndication{.media_ssrc = video_ssrc},
                                     rtcp::ReceiverEstimatedMaximumBitrate{.bitrate = 1e6f, .ssrcs = {video_ssrc}}};
  ASSERT_TRUE(viewer->write_rtcp(feedback));

  std::vector<std::variant<peer::Remb, peer::Loss, peer::Pli>> seen;
  auto has = [&](const auto& h) { return std::find(seen.begin(), seen.end(), decltype(seen)::value_type(h)) != seen.end(); };
  // Other feedback may be mixed in, so the loop looks for the three values instead of counting
  // hints, and gives up after 5 s.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !(has(peer::Loss{30}) && has(peer::Pli{}) && has(peer::Remb{1e6f})) && std::chrono::steady_clock::now() < deadline;)
    if (auto h = queues.rtcp_rx.pop_blocking_for(100ms)) {
      EXPECT_EQ(h->peer, "v1");
      seen.push_back(h->hint);
    }
  // Gives the index of the first match, or seen.size() when there is none, so the order checks
  // mean something only after the assertion that all three were seen.
  auto at = [&](const auto& h) { return std::find(seen.begin(), seen.end(), decltype(seen)::value_type(h)) - seen.begin(); };
  ASSERT_TRUE(has(peer::Loss{30}) && has(peer::Pli{}) && has(peer::Remb{1e6f}));
  EXPECT_LT(at(peer::Loss{30}), at(peer::Pli{}));
  EXPECT_LT(at(peer::Pli{}), at(peer::Remb{1e6f}));

  // The snapshot is timed because it must also come back promptly, within 2 s, on a live
  // connection.
  auto started = std::chrono::steady_clock::now();
  std::string line = rt.run(host.ice_snapshot());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // One host candidate, no server-reflexive or relayed one. A check that
  // left by the other address of this machine may have been answered with
  // it, which made a peer-reflexive one: how many depends on the order the
  // checks ran in.
  EXPECT_THAT(line, ::testing::ContainsRegex("^local=h1s0p[0-9]+r0 remote="));
  EXPECT_THAT(line, ::testing::HasSubstr("succeeded+nom host/host ice_pkts="));
  // Must agree with the host/host pair in the snapshot line.
  EXPECT_FALSE(host.non_host_pair);

  // Teardown order matters: the host peer is closed and its handle dropped before the transport is
  // released, because the peer was built over that transport's shared socket.
  viewer->close();
  rt.run(host.close());
  host = {};
  rt.run(transport::HostTransport::release(std::move(t)));
}

}  // namespace
}  // namespace tavro::rtc
