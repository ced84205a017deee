#include "webrtc/pc/peer_connection.h"

#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/mux/datagram_conn.h"
#include "webrtc/pc/api.h"

namespace tavro::webrtc::pc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kH264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

sdp::Capabilities caps() {
  sdp::Capabilities c;
  c.audio.push_back(sdp::Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
  c.video.push_back(sdp::Codec{102, "H264", 90000, 0, kH264 + "42e01f", {{"nack", ""}, {"nack", "pli"}}});
  return c;
}

// Records what the RTP layer is handed.
struct Recorder : MediaHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> rtp;
  std::vector<sdp::NegotiatedSection> sections;
  bool ready = false, closed = false;

  void on_negotiated(Instant, const std::vector<sdp::NegotiatedSection>& s, MediaWriter&) override {
    std::lock_guard l(mu);
    sections = s;
  }
  void on_transport_ready(Instant, MediaWriter& w) override {
    std::lock_guard l(mu);
    ready = w.ready();
    cv.notify_all();
  }
  void on_rtp(Instant, base::Bytes p, MediaWriter&) override {
    std::lock_guard l(mu);
    rtp.push_back(p.to_vector());
    cv.notify_all();
  }
  void on_close() override {
    std::lock_guard l(mu);
    closed = true;
  }
};

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// Waits for a predicate with a real-time limit.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

struct Side {
  std::shared_ptr<Api> api;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<Recorder> media = std::make_shared<Recorder>();
  std::mutex mu;
  std::vector<PeerConnectionState> states;
  std::vector<IceCandidateInit> candidates;
  bool gathering_done = false;

  Side(Runtime& rt, std::shared_ptr<mux::UdpMux> shared = nullptr) {
    SettingEngine se;
    se.set_executor(rt.io.get_executor());
    se.set_include_loopback_candidate(true);
    se.set_network_types({NetworkType::Udp4});
    if (shared) se.set_udp_mux(shared);
    auto m = media;
    api = ApiBuilder{}
              .with_setting_engine(se)
              .with_capabilities(caps())
              .with_media_handler_factory([m](const interceptor::Registry&) {
                return base::Result<std::shared_ptr<MediaHandler>>(m);
              })
              .build();
    auto p = api->new_peer_connection(Configuration{});
    EXPECT_TRUE(p) << p.error().chain();
    pc = *p;
    pc->on_peer_connection_state_change([this](PeerConnectionState s) {
      std::lock_guard l(mu);
      states.push_back(s);
    });
    pc->on_ice_candidate([this](std::optional<IceCandidate> c) {
      std::lock_guard l(mu);
      if (c) {
        candidates.push_back(c->to_json());
      } else {
        gathering_done = true;
      }
    });
  }
  // The connection goes first: its callbacks use the members below.
  ~Side() { pc.reset(); }
  bool reached(PeerConnectionState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// Offer, answer, and candidates inside the descriptions (no trickle).
void connect(Side& offerer, Side& answerer) {
  ASSERT_TRUE(offerer.pc->add_track(sdp::MediaKind::Video, "video", "tavro"));
  ASSERT_TRUE(offerer.pc->add_track(sdp::MediaKind::Audio, "audio", "tavro"));
  auto offer = offerer.pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(offerer.pc->set_local_description(*offer));
  ASSERT_TRUE(eventually([&] { return offerer.pc->ice_gathering_state() == IceGatheringState::Complete; }));
  auto r = answerer.pc->set_remote_description(*offerer.pc->local_description());
  ASSERT_TRUE(r) << r.error().chain();
  auto answer = answerer.pc->create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answerer.pc->set_local_description(*answer));
  ASSERT_TRUE(eventually([&] { return answerer.pc->ice_gathering_state() == IceGatheringState::Complete; }));
  r = offerer.pc->set_remote_description(*answerer.pc->local_description());
  ASSERT_TRUE(r) << r.error().chain();
}

TEST(PeerConnection, TwoConnectionsOverLoopbackConnectAndCarryRtp) {
  Runtime rt;
  Side a(rt), b(rt);
  connect(a, b);
  ASSERT_TRUE(eventually([&] { return a.reached(PeerConnectionState::Connected) && b.reached(PeerConnectionState::Connected); }));
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);
  {
    std::lock_guard l(a.mu);
    EXPECT_EQ(a.states.front(), PeerConnectionState::Connecting);
    EXPECT_FALSE(a.candidates.empty());
    EXPECT_TRUE(a.gathering_done);
    EXPECT_EQ(a.candidates[0].sdp_mid, "0");
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(a.media->mu);
    return a.media->ready && a.media->sections.size() == 2;
  }));

  auto ssrc = a.pc->transceivers()[0].sender->ssrc;
  rtp::Packet p;
  p.header.payload_type = 102;
  p.header.sequence_number = 9;
  p.header.ssrc = ssrc;
  std::vector<std::uint8_t> body(500, 0xab);
  p.payload = rtp::Payload(base::Bytes::copy_from(body));
  {
    auto m = a.pc->media();
    ASSERT_TRUE(m.writer().ready());
    auto w = m.writer().write_rtp(p);
    ASSERT_TRUE(w) << w.error().chain();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(b.media->mu);
    return !b.media->rtp.empty();
  }));
  {
    std::lock_guard l(b.media->mu);
    EXPECT_EQ(b.media->rtp[0], p.marshal());
  }
  bool counted = false;
  for (const auto& e : a.pc->get_stats().entries) {
    if (auto* s = std::get_if<RtpStreamStats>(&e); s && s->kind == "video") counted = s->packets == 1;
  }
  EXPECT_TRUE(counted);

  a.pc->close();
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_TRUE(eventually([&] { return b.reached(PeerConnectionState::Disconnected); }));
  EXPECT_TRUE(a.reached(PeerConnectionState::Closed) || eventually([&] { return a.reached(PeerConnectionState::Closed); }));
  std::lock_guard l(a.media->mu);
  EXPECT_TRUE(a.media->closed);
}

TEST(PeerConnection, SeveralConnectionsShareOneMux) {
  Runtime rt;
  auto conn = mux::UdpSocketConn::bind(rt.io.get_executor(), *base::SocketAddr::parse("0.0.0.0:0"));
  ASSERT_TRUE(conn);
  auto shared = mux::UdpMux::create(rt.io.get_executor(), std::move(*conn));
  ASSERT_TRUE(shared);
  Side host1(rt, *shared), host2(rt, *shared), viewer1(rt), viewer2(rt);
  connect(host1, viewer1);
  connect(host2, viewer2);
  ASSERT_TRUE(eventually([&] {
    return host1.reached(PeerConnectionState::Connected) && host2.reached(PeerConnectionState::Connected) &&
           viewer1.reached(PeerConnectionState::Connected) && viewer2.reached(PeerConnectionState::Connected);
  }));
  // Both host candidates carry the one shared port.
  std::lock_guard l1(host1.mu), l2(host2.mu);
  ASSERT_FALSE(host1.candidates.empty());
  auto c1 = ice::Candidate::parse(host1.candidates[0].candidate);
  auto c2 = ice::Candidate::parse(host2.candidates[0].candidate);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->port, (*shared)->local_addr().port());
  EXPECT_EQ(c2->port, (*shared)->local_addr().port());
}

TEST(PeerConnection, GatheringCompleteAwaitableAndTrickle) {
  Runtime rt;
  Side a(rt), b(rt);
  ASSERT_TRUE(a.pc->add_track(sdp::MediaKind::Video, "video", "tavro"));
  auto offer = a.pc->create_offer();
  ASSERT_TRUE(offer);
  // Obtained before gathering starts, it completes when gathering does.
  auto done = asio::co_spawn(rt.io, a.pc->gathering_complete(), asio::use_future);
  ASSERT_TRUE(a.pc->set_local_description(*offer));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Trickle: the answerer gets the offer without candidates and each
  // candidate on its own.
  auto bare = sdp::SessionDescription::parse(offer->sdp);
  ASSERT_TRUE(bare);
  ASSERT_TRUE(b.pc->set_remote_description(SessionDescription{SdpType::Offer, bare->to_string()}));
  std::vector<IceCandidateInit> from_a;
  {
    std::lock_guard l(a.mu);
    from_a = a.candidates;
  }
  for (const auto& c : from_a) ASSERT_TRUE(b.pc->add_ice_candidate(c));
  auto answer = b.pc->create_answer();
  ASSERT_TRUE(answer && b.pc->set_local_description(*answer));
  ASSERT_TRUE(a.pc->set_remote_description(*answer));  // no candidates in it
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(b.mu);
    return b.gathering_done;
  }));
  std::vector<IceCandidateInit> from_b;
  {
    std::lock_guard l(b.mu);
    from_b = b.candidates;
  }
  for (const auto& c : from_b) ASSERT_TRUE(a.pc->add_ice_candidate(c));
  EXPECT_TRUE(eventually([&] { return a.reached(PeerConnectionState::Connected) && b.reached(PeerConnectionState::Connected); }));
}

TEST(PeerConnection, ReleasingTheLastReferenceCloses) {
  Runtime rt;
  Side a(rt), b(rt);
  connect(a, b);
  ASSERT_TRUE(eventually([&] { return b.reached(PeerConnectionState::Connected); }));
  a.pc.reset();
  EXPECT_TRUE(eventually([&] { return b.reached(PeerConnectionState::Disconnected); }));
}

TEST(PeerConnection, FixedPortAndBadRange) {
  Runtime rt;
  SettingEngine se;
  EXPECT_FALSE(se.set_ephemeral_udp_port_range(0, 5));
  EXPECT_FALSE(se.set_ephemeral_udp_port_range(6, 5));
  // A port taken by someone else: the connection cannot be made.
  auto taken = mux::UdpSocketConn::bind(rt.io.get_executor(), *base::SocketAddr::parse("0.0.0.0:0"));
  ASSERT_TRUE(taken);
  auto port = (*taken)->local_addr()->port();
  ASSERT_TRUE(se.set_ephemeral_udp_port_range(port, port));
  se.set_network_types({NetworkType::Udp4});
  se.set_executor(rt.io.get_executor());
  auto api = ApiBuilder{}.with_setting_engine(se).with_capabilities(caps()).build();
  auto pc = api->new_peer_connection(Configuration{});
  ASSERT_FALSE(pc);
  EXPECT_THAT(pc.error().chain(), HasSubstr("no UDP socket"));
  (*taken)->close();
  pc = api->new_peer_connection(Configuration{});
  ASSERT_TRUE(pc) << pc.error().chain();
}

TEST(PeerConnection, StunUrls) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::uint16_t>> want;
  };
  for (const auto& c : std::vector<Case>{
           {"stun:stun.example.org:19302", std::pair<std::string, std::uint16_t>{"stun.example.org", 19302}},
           {"STUN:1.2.3.4", std::pair<std::string, std::uint16_t>{"1.2.3.4", 3478}},
           {"stun:[::1]:5000", std::pair<std::string, std::uint16_t>{"::1", 5000}},
           {"stun:host:1?transport=udp", std::pair<std::string, std::uint16_t>{"host", 1}},
           {"turn:1.2.3.4:3478", std::nullopt},
           {"stun:", std::nullopt},
           {"stun:host:0", std::nullopt},
           {"stun:host:99999", std::nullopt},
           {"stun:::1", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_stun_url(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace tavro::webrtc::pc
