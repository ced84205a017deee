/*
 * Exercises real connections in one process: pairs talk to each other over UDP on a shared Asio
 * runtime, through the whole path of offer, answer, gathering, connecting, media and close. Side
 * owns one end and records what its callbacks report, under its own mutex, because they run on the
 * connection's strand while the test thread reads. connect() carries the descriptions between two
 * Sides in place of a signalling channel. Nothing after that is synchronous, so the tests poll the
 * recorded history with eventually() and assert on it only once the awaited event has been seen.
 */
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

#include "base/testing/runtime.h"

#include "webrtc/mux/datagram_conn.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/pc/api.h"

namespace tavro::webrtc::pc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Ends at the equals sign on purpose: h264() appends the profile value to complete the line.
const std::string kH264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

media::RtpCodecCapability h264() { return {"video/H264", 90000, 0, kH264 + "42e01f", {}}; }
media::RtpCodecCapability opus() { return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}; }

using Runtime = tavro::base::testing::Runtime;

// Declared early because the constructor of Side needs it; the definition is at the end.
std::shared_ptr<Api> make_api(Runtime& rt, std::shared_ptr<mux::UdpMux> shared);

// Waits for a predicate with a real-time limit.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a predicate that turned true during the final 5 ms sleep
  // still counts.
  return f();
}

// One end of a connection plus the history of its events. The callbacks capture this, so a Side
// has to stay where it was built; the mutex member already rules out copying and moving.
struct Side {
  std::shared_ptr<Api> api;
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::vector<PeerConnectionState> states;
  // Kept in the form add_ice_candidate() takes, so one side's list can be fed to the other
  // unchanged.
  std::vector<IceCandidateInit> candidates;
  std::vector<std::shared_ptr<media::TrackRemote>> remote_tracks;
  // Set by the empty candidate that ends gathering. Callbacks run in order, so once this is true
  // the candidates list is complete.
  bool gathering_done = false;

  // With a null mux the connection opens private sockets; otherwise it shares the given one.
  Side(Runtime& rt, std::shared_ptr<mux::UdpMux> shared = nullptr) {
    api = make_api(rt, std::move(shared));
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
    pc->on_track([this](std::shared_ptr<media::TrackRemote> t, std::shared_ptr<media::RtpReceiver>) {
      std::lock_guard l(mu);
      remote_tracks.push_back(std::move(t));
    });
  }
  // The connection goes first: its callbacks use the members below.
  ~Side() { pc.reset(); }
  // Searches the whole history rather than the current state, so a state that came and went
  // between two polls is still found: after Connected, Disconnected, both count as reached.
  bool reached(PeerConnectionState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

// Offer, answer, and candidates inside the descriptions (no trickle).
struct Tracks {
  std::shared_ptr<media::TrackLocalStaticRtp> video =
      std::make_shared<media::TrackLocalStaticRtp>(h264(), "video", "tavro");
  std::shared_ptr<media::TrackLocalStaticSample> audio =
      std::make_shared<media::TrackLocalStaticSample>(opus(), "audio", "tavro");
};

// Video is added before audio, which makes it the first m-line, mid "0", as the tests expect. A
// failed ASSERT returns from this function only, so each caller waits for the connection states
// itself. A test that sends media passes its own Tracks to keep hold of the sources.
void connect(Side& offerer, Side& answerer, const Tracks& tracks = Tracks{}) {
  ASSERT_TRUE(offerer.pc->add_track(tracks.video));
  ASSERT_TRUE(offerer.pc->add_track(tracks.audio));
  auto offer = offerer.pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(offerer.pc->set_local_description(*offer));
  // local_description() holds only the candidates gathered so far; reading it before Complete
  // could hand the other side a description lacking some or all of them.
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

TEST(PeerConnection, TwoConnectionsOverLoopbackConnectAndCarryMedia) {
  Runtime rt;
  Side a(rt), b(rt);
  Tracks tracks;
  connect(a, b, tracks);
  ASSERT_TRUE(eventually([&] { return a.reached(PeerConnectionState::Connected) && b.reached(PeerConnectionState::Connected); }));
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Connected);
  {
    std::lock_guard l(a.mu);
    // The first reported change is already Connecting; the initial state is not announced.
    EXPECT_EQ(a.states.front(), PeerConnectionState::Connecting);
    EXPECT_FALSE(a.candidates.empty());
    EXPECT_TRUE(a.gathering_done);
    EXPECT_EQ(a.candidates[0].sdp_mid, "0");
  }

  // Video as RTP packets, audio as samples; both arrive as remote tracks.
  std::vector<std::uint8_t> body(500, 0xab);
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    rtp::Packet p;
    p.header.sequence_number = seq;
    // 3000 ticks of the 90000 Hz clock are 1/30 s, so the packets carry 3000, 6000 and 9000, as
    // video at 30 frames a second would.
    p.header.timestamp = 3000u * seq;
    p.payload = rtp::Payload(base::Bytes::copy_from(body));
    ASSERT_TRUE(tracks.video->write_rtp(p));
  }
  std::vector<std::uint8_t> opus_frame(80, 0x11);
  ASSERT_TRUE(tracks.audio->write_sample(codec::Sample{base::Bytes::copy_from(opus_frame), 20ms}));
  // A remote track is announced on the first packet of its stream, so this can succeed only after
  // both writes above.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(b.mu);
    return b.remote_tracks.size() == 2;
  }));
  std::shared_ptr<media::TrackRemote> video, audio;
  {
    std::lock_guard l(b.mu);
    // The two streams may be announced in either order, so they are sorted by kind, not by
    // position.
    for (auto& t : b.remote_tracks) (t->kind() == media::MediaKind::Video ? video : audio) = t;
  }
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->id(), "video");
  EXPECT_EQ(video->stream_id(), "tavro");
  EXPECT_EQ(video->codec().capability.mime_type, "video/H264");
  EXPECT_EQ(audio->codec().capability.mime_type, "audio/opus");
  auto first = video->read_rtp_blocking();
  ASSERT_TRUE(first) << first.error().chain();
  // The packet that caused the track to be announced is not used up by that: reading starts with
  // it, its sequence number unchanged.
  EXPECT_EQ(first->header.sequence_number, 1);
  EXPECT_EQ(first->payload.contiguous().to_vector(), body);

  bool counted = false;
  for (const auto& e : a.pc->get_stats().entries) {
    if (auto* s = std::get_if<RtpStreamStats>(&e); s && s->outbound && s->kind == "video") {
      // Counts what was sent, so no wait is needed: three successful writes on the first m-line
      // must show as 3 packets with mid "0".
      counted = s->packets == 3 && s->mid == "0";
    }
  }
  EXPECT_TRUE(counted);

  a.pc->close();
  // The state reads Closed as soon as close() returns, whereas the callback arrives later on the
  // strand and is polled for below.
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::Closed);
  EXPECT_TRUE(eventually([&] { return b.reached(PeerConnectionState::Disconnected); }));
  EXPECT_TRUE(eventually([&] { return a.reached(PeerConnectionState::Closed); }));
}

TEST(PeerConnection, SeveralConnectionsShareOneMux) {
  Runtime rt;
  // Port 0 lets the system choose a free port, which the candidates are compared with at the end.
  auto conn = mux::UdpSocketConn::bind(rt.io.get_executor(), *base::SocketAddr::parse("0.0.0.0:0"));
  ASSERT_TRUE(conn);
  auto shared = mux::UdpMux::create(rt.io.get_executor(), std::move(*conn));
  ASSERT_TRUE(shared);
  // Only the hosts get the mux; the viewers use sockets of their own. Both pairs then run at once,
  // so the mux must keep two sessions apart on one port.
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
  ASSERT_TRUE(a.pc->add_track(std::make_shared<media::TrackLocalStaticRtp>(h264(), "video", "tavro")));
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
  // close() is never called here: dropping the pointer must be enough for the other end to notice.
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
  // A range of one port leaves no other to fall back on while the socket above holds it.
  ASSERT_TRUE(se.set_ephemeral_udp_port_range(port, port));
  se.set_network_types({NetworkType::Udp4});
  se.set_executor(rt.io.get_executor());
  auto api = ApiBuilder{}.with_setting_engine(se).build();
  auto pc = api->new_peer_connection(Configuration{});
  // The sockets are bound when the connection is made, so the conflict shows here and not later
  // during gathering.
  ASSERT_FALSE(pc);
  EXPECT_THAT(pc.error().chain(), HasSubstr("new peer connection"));
  (*taken)->close();
  // The same Api succeeds once the port is free, so the failed attempt must not have kept anything
  // that blocks the next.
  pc = api->new_peer_connection(Configuration{});
  ASSERT_TRUE(pc) << pc.error().chain();
}

std::shared_ptr<Api> make_api(Runtime& rt, std::shared_ptr<mux::UdpMux> shared) {
  SettingEngine se;
  se.set_executor(rt.io.get_executor());
  // Lets the two ends reach each other on a machine with no other network interface.
  se.set_include_loopback_candidate(true);
  se.set_network_types({NetworkType::Udp4});
  if (shared) se.set_udp_mux(shared);
  media::MediaEngine me;
  // Uses the same opus() and h264() as the tracks, so what is sent matches what is registered.
  // Both ends are built here and therefore share the payload types 111 and 102.
  EXPECT_TRUE(me.register_codec({opus(), 111}, media::MediaKind::Audio));
  EXPECT_TRUE(me.register_codec({h264(), 102}, media::MediaKind::Video));
  interceptor::Registry ir;
  EXPECT_TRUE(media::register_default_interceptors(me, ir));
  return ApiBuilder{}.with_setting_engine(se).with_media_engine(me).with_interceptor_registry(ir).build();
}

}  // namespace
}  // namespace tavro::webrtc::pc
