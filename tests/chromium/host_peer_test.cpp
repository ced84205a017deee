// Headless Chromium answers a host peer built the way the engine builds it:
// the live's host transport (shared dual-stack socket, mux, API with the
// program's codecs and filters) and the viewer-peer builder with its
// handlers. Runs in the LAN namespace of run_in_lan.sh.
#include <chrono>
#include <cstdlib>

#include <gmock/gmock.h>

#include "rtc/engine/peers.h"
#include "rtc/transport.h"
#include "tests/chromium/host.h"
#include "tests/nat/runtime.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::tests::chromium {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::nat::ScopedEnv;
using testing::nat::TestIo;

// The page takes one offer and nothing after it: it never reads a candidate message, so the host's
// candidates have to be inside the SDP. Its own go the other way one by one, and since the
// handlers are set before the descriptions, no early state or candidate is missed.
constexpr const char* kAnswerer = R"js(
const pc = new RTCPeerConnection();
pc.onconnectionstatechange = () => tavro.send({type: 'state', state: pc.connectionState});
pc.onicecandidate = e => { if (e.candidate) tavro.send({type: 'candidate', candidate: e.candidate.toJSON()}); };
const m = await tavro.recv('offer');
await pc.setRemoteDescription({type: 'offer', sdp: m.sdp});
await pc.setLocalDescription(await pc.createAnswer());
tavro.send({type: 'answer', sdp: pc.localDescription.sdp});
)js";

using ChromiumHostPeer = LanTest;

TEST_F(ChromiumHostPeer, ChromiumConnectsToTheHostPeerAndItsCodecIsReadBack) {
  auto h = ChromiumHarness::start(kAnswerer);
  ASSERT_TRUE(h) << h.error().chain();
  auto& browser = **h;

  TestIo rt;
  // Set before the transport opens, and in scope until the test ends.
  ScopedEnv upnp("TAVRO_UPNP", "0");
  ScopedEnv stun("TAVRO_STUN", "none");
  auto opened = rt.run(rtc::transport::HostTransport::open(media::probe::VideoCodec::H264, true));
  ASSERT_TRUE(opened) << opened.error().chain();
  auto t = std::move(*opened);

  auto [ctx, queues] = rtc::engine::make_peer_queues();
  auto tracks = engine_tracks();
  // The context is filled in before the builder below receives it.
  ctx.workers = rt.ex();
  auto built = rtc::engine::peers::build_viewer_peer({"browser", t.api, {}, tracks.video, nullptr, true}, ctx);
  ASSERT_TRUE(built) << built.error().chain();
  rtc::peer::Peer host = std::move(*built);

  auto offer = host.pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(host.pc->set_local_description(*offer));
  wait_for_gathering(*host.pc);
  // Read back from the connection after the wait, because the text create_offer() returned
  // predates gathering.
  std::string sdp = host.pc->local_description()->sdp;
  // The offer carries the host's candidates inside it.
  for (const auto& c : host.trickled_candidates()) sdp = rtc::peer::embed_ice_candidate(sdp, c.candidate);
  EXPECT_THAT(sdp, ::testing::HasSubstr("a=candidate:"));
  browser.send({{"type", "offer"}, {"sdp", sdp}});

  auto answer = browser.receive("answer", 15s);
  ASSERT_TRUE(answer) << browser.chromium_output_tail();
  std::string answer_sdp = (*answer)["sdp"];
  EXPECT_EQ(rtc::peer::Peer::parse_selected_video_codec(answer_sdp), media::probe::VideoCodec::H264);
  ASSERT_TRUE(host.pc->set_remote_description({webrtc::pc::SdpType::Answer, answer_sdp}));
  rt.run(host.flush_ice());

  bool connected = false;
  // The 50 ms wait in receive() paces this loop, so the host's state queue is looked at even when
  // no candidate comes.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !connected && std::chrono::steady_clock::now() < deadline;) {
    if (auto c = browser.receive("candidate", 50ms)) {
      auto init = (*c)["candidate"].get<webrtc::pc::IceCandidateInit>();
      (void)rt.run(host.add_remote_candidate(init));
    }
    // Empties the queue on each pass; `connected` is never cleared, so a later state in the same
    // batch can't hide it.
    while (auto s = queues.state_rx.try_pop())
      if (s->second == rtc::peer::ConnState::Connected) connected = true;
  }
  ASSERT_TRUE(connected) << browser.chromium_output_tail();
  // The page reports every state change, so earlier ones are read past: with "connecting" then
  // "connected" queued, the first read gets "connecting" and one turn of the loop gets
  // "connected". A timeout leaves the optional empty, which ends the loop and fails the assertion.
  auto browser_state = browser.receive("state", 10s);
  for (int i = 0; i < 10 && browser_state && (*browser_state)["state"] != "connected"; ++i)
    browser_state = browser.receive("state", 5s);
  ASSERT_TRUE(browser_state);
  EXPECT_EQ((*browser_state)["state"], "connected");
  EXPECT_THAT(rt.run(host.ice_snapshot()), ::testing::HasSubstr("+nom host/"));

  // The peer was built on the transport's API, so it is closed and dropped before the transport is
  // given up.
  rt.run(host.close());
  host = {};
  rt.run(rtc::transport::HostTransport::release(std::move(t)));
  // The streamed part is evaluated only when the expectation fails, so front() is not reached on
  // an empty list.
  EXPECT_TRUE(browser.errors().empty()) << browser.errors().front();
}

}  // namespace
}  // namespace tavro::tests::chromium
