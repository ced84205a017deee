// Headless Chromium answers offers made by our peer connection, as a
// browser viewer answers the host: both sides reach "connected", and audio
// we send arrives (SRTP agrees). One connection is served by a shared UDP
// mux with its candidates inside the offer, the other by sockets of its own
// with trickled candidates. Runs in the LAN namespace of run_in_lan.sh.
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "base/log.h"
#include "tests/chromium/host.h"

namespace tavro::tests::chromium {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace pc = webrtc::pc;
namespace media = webrtc::media;

constexpr const char* kAnswerer = R"js(
const pcs = {};
async function answer(m) {
  const pc = new RTCPeerConnection();
  pcs[m.id] = pc;
  pc.onconnectionstatechange = () => tavro.send({type: 'state', id: m.id, state: pc.connectionState});
  pc.onicecandidate = e => {
    if (e.candidate) tavro.send({type: 'candidate', id: m.id, candidate: e.candidate.toJSON()});
  };
  pc.ontrack = e => tavro.send({type: 'track', id: m.id, kind: e.track.kind});
  await pc.setRemoteDescription({type: 'offer', sdp: m.sdp});
  const a = await pc.createAnswer();
  await pc.setLocalDescription(a);
  tavro.send({type: 'answer', id: m.id, sdp: pc.localDescription.sdp});
}
async function stats(m) {
  const out = {type: 'stats', id: m.id, inbound: [], transport: {}};
  for (const s of (await pcs[m.id].getStats()).values()) {
    if (s.type === 'inbound-rtp') out.inbound.push({kind: s.kind, packets: s.packetsReceived, bytes: s.bytesReceived});
    if (s.type === 'transport') out.transport = {dtls: s.dtlsState, srtp: s.srtpCipher || '', tls: s.dtlsCipher || ''};
  }
  tavro.send(out);
}
// The browser as the offerer, sending a canvas and a tone.
async function offer(m) {
  const pc = new RTCPeerConnection();
  pcs[m.id] = pc;
  pc.onconnectionstatechange = () => tavro.send({type: 'state', id: m.id, state: pc.connectionState});
  pc.onicecandidate = e => {
    if (e.candidate) tavro.send({type: 'candidate', id: m.id, candidate: e.candidate.toJSON()});
  };
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 240;
  const g = canvas.getContext('2d');
  let frame = 0;
  setInterval(() => { g.fillStyle = `hsl(${frame++ * 7 % 360},80%,50%)`; g.fillRect(0, 0, 320, 240); }, 40);
  const video = canvas.captureStream(25).getVideoTracks()[0];
  const ac = new AudioContext();
  const osc = ac.createOscillator();
  const dest = ac.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();
  const stream = new MediaStream([video, dest.stream.getAudioTracks()[0]]);
  for (const t of stream.getTracks()) pc.addTransceiver(t, {direction: 'sendonly', streams: [stream]});
  pc.createDataChannel('chat');
  await pc.setLocalDescription(await pc.createOffer());
  tavro.send({type: 'offer', id: m.id, sdp: pc.localDescription.sdp});
}
for (;;) {
  const m = await tavro.recv();
  if (m.type === 'offer') await answer(m);
  else if (m.type === 'make-offer') await offer(m);
  else if (m.type === 'answer') await pcs[m.id].setRemoteDescription({type: 'answer', sdp: m.sdp});
  else if (m.type === 'candidate') await pcs[m.id].addIceCandidate(m.candidate);
  else if (m.type === 'stats') await stats(m);
}
)js";


struct Ours {
  std::string id;
  std::shared_ptr<pc::PeerConnection> pc;
  std::shared_ptr<media::TrackLocalStaticSample> audio;
  std::shared_ptr<media::TrackLocalStaticSample> video;
  std::mutex mu;
  std::vector<pc::PeerConnectionState> states;
  std::vector<pc::IceCandidateInit> candidates;

  // The connection goes first: its callbacks use the members above.
  ~Ours() { pc.reset(); }
  bool reached(pc::PeerConnectionState s) {
    std::lock_guard l(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
};

std::unique_ptr<Ours> make_peer(const std::shared_ptr<pc::Api>& api, std::string id) {
  auto o = std::make_unique<Ours>();
  o->id = std::move(id);
  auto p = api->new_peer_connection(pc::Configuration{});
  EXPECT_TRUE(p) << p.error().chain();
  if (!p) return nullptr;
  o->pc = *p;
  auto* raw = o.get();
  o->pc->on_peer_connection_state_change([raw](pc::PeerConnectionState s) {
    std::lock_guard l(raw->mu);
    raw->states.push_back(s);
  });
  o->pc->on_ice_candidate([raw](std::optional<pc::IceCandidate> c) {
    std::lock_guard l(raw->mu);
    if (c) raw->candidates.push_back(c->to_json());
  });
  auto tracks = engine_tracks();
  o->video = tracks.video;
  o->audio = tracks.audio;
  EXPECT_TRUE(o->pc->add_track(o->video));
  EXPECT_TRUE(o->pc->add_track(o->audio));
  return o;
}

json candidate_json(const pc::IceCandidateInit& c) {
  json j;
  pc::to_json(j, c);
  return j;
}

using ChromiumInterop = LanTest;

TEST_F(ChromiumInterop, ChromiumAnswersOurOffersAndBothConnect) {
  auto h = ChromiumHarness::start(kAnswerer);
  ASSERT_TRUE(h) << h.error().chain();
  auto& browser = **h;

  // The host's shape: one shared mux on a wildcard socket.
  TestRuntime rt;
  auto mux = host_mux(rt);
  ASSERT_TRUE(mux);
  auto shared_api = host_api(rt, mux);
  auto own_api = host_api(rt, nullptr);

  auto a = make_peer(shared_api, "mux");
  auto b = make_peer(own_api, "own");
  ASSERT_TRUE(a && b);
  std::map<std::string, Ours*> ours{{"mux", a.get()}, {"own", b.get()}};

  // a: the offer waits for gathering and carries the candidates.
  auto offer = a->pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(a->pc->set_local_description(*offer));
  wait_for_gathering(*a->pc);
  browser.send({{"type", "offer"}, {"id", "mux"}, {"sdp", a->pc->local_description()->sdp}});
  // b: the offer leaves at once; candidates follow one by one.
  offer = b->pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(b->pc->set_local_description(*offer));
  browser.send({{"type", "offer"}, {"id", "own"}, {"sdp", offer->sdp}});

  std::size_t trickled = 0;
  std::set<std::string> answered, browser_connected;
  // Generous: Chromium starts slowly on a loaded two-core machine.
  auto deadline = std::chrono::steady_clock::now() + 45s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard l(b->mu);
      for (; trickled < b->candidates.size(); ++trickled) {
        browser.send({{"type", "candidate"}, {"id", "own"}, {"candidate", candidate_json(b->candidates[trickled])}});
      }
    }
    if (auto m = browser.receive("", 20ms)) {
      auto type = m->value("type", "");
      auto* peer = ours.count(m->value("id", "")) ? ours[m->value("id", "")] : nullptr;
      if (type == "answer" && peer) {
        TLOG_DEBUG("tavro::tests::chromium", "chromium answer:\n{}", (*m)["sdp"].get<std::string>());
        auto r = peer->pc->set_remote_description(pc::SessionDescription{pc::SdpType::Answer, (*m)["sdp"]});
        ASSERT_TRUE(r) << r.error().chain() << "\n" << (*m)["sdp"].get<std::string>();
        answered.insert(peer->id);
      } else if (type == "candidate" && peer) {
        pc::IceCandidateInit c;
        pc::from_json((*m)["candidate"], c);
        auto r = peer->pc->add_ice_candidate(c);
        EXPECT_TRUE(r) << r.error().chain();
      } else if (type == "state" && (*m)["state"] == "connected") {
        browser_connected.insert(m->value("id", ""));
      } else if (type == "error") {
        ADD_FAILURE() << "page error: " << m->value("message", "");
      }
    }
    if (browser_connected.size() == 2 && a->reached(pc::PeerConnectionState::Connected) &&
        b->reached(pc::PeerConnectionState::Connected)) {
      break;
    }
  }
  EXPECT_EQ(answered.size(), 2u);
  EXPECT_EQ(browser_connected.size(), 2u) << browser.chromium_output_tail();
  ASSERT_TRUE(a->reached(pc::PeerConnectionState::Connected));
  ASSERT_TRUE(b->reached(pc::PeerConnectionState::Connected));

  // Opus silence (a 20 ms CELT frame) on both audio tracks; the browser
  // decrypts and counts it.
  const std::vector<std::uint8_t> silence = {0xf8, 0xff, 0xfe};
  for (int i = 0; i < 25; ++i) {
    for (auto* p : {a.get(), b.get()}) {
      ASSERT_TRUE(p->audio->write_sample(webrtc::codec::Sample{base::Bytes::copy_from(silence), 20ms}));
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto* p : {a.get(), b.get()}) {
    std::uint64_t packets = 0;
    json transport;
    for (int attempt = 0; attempt < 20 && packets == 0; ++attempt) {
      browser.send({{"type", "stats"}, {"id", p->id}});
      auto s = browser.receive("stats", 10s);
      ASSERT_TRUE(s) << "no stats from the page";
      for (const auto& in : (*s)["inbound"]) {
        if (in.value("kind", "") == "audio") packets = in.value("packets", 0ull);
      }
      transport = (*s)["transport"];
      if (packets == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(packets, 0u) << p->id;
    EXPECT_EQ(transport.value("dtls", ""), "connected") << p->id;
    TLOG_INFO("tavro::tests::chromium", "{}: browser received {} audio packets over {} ({})", p->id, packets,
              transport.value("srtp", ""), transport.value("tls", ""));
  }
  EXPECT_TRUE(browser.errors().empty());
  a->pc->close();
  b->pc->close();
}

// The viewer's codecs (Opus, H.264 on 102 to 105, AV1) on sockets of its own.
std::shared_ptr<pc::Api> viewer_api(TestRuntime& rt) {
  media::MediaEngine me;
  std::vector<media::RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}};
  EXPECT_TRUE(me.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                media::MediaKind::Audio));
  register_h264_profiles(me, fb);
  EXPECT_TRUE(me.register_codec({{"video/AV1", 90000, 0, "profile-id=0", fb}, 41}, media::MediaKind::Video));
  webrtc::interceptor::Registry ir;
  EXPECT_TRUE(media::register_default_interceptors(me, ir));
  pc::SettingEngine se;
  se.set_executor(rt.io.get_executor());
  se.set_network_types({pc::NetworkType::Udp4, pc::NetworkType::Udp6});
  return pc::ApiBuilder{}.with_media_engine(me).with_interceptor_registry(ir).with_setting_engine(se).build();
}

TEST_F(ChromiumInterop, WeAnswerAChromiumOfferAndReceiveItsMedia) {
  auto h = ChromiumHarness::start(kAnswerer);
  ASSERT_TRUE(h) << h.error().chain();
  auto& browser = **h;
  TestRuntime rt;
  auto api = viewer_api(rt);
  // Declared before the connection, whose callbacks use them.
  std::mutex mu;
  std::vector<std::shared_ptr<media::TrackRemote>> tracks;
  std::vector<pc::PeerConnectionState> states;
  auto p = api->new_peer_connection(pc::Configuration{});
  ASSERT_TRUE(p) << p.error().chain();
  auto peer = *p;
  peer->on_track([&](std::shared_ptr<media::TrackRemote> t, std::shared_ptr<media::RtpReceiver>) {
    std::lock_guard l(mu);
    tracks.push_back(std::move(t));
  });
  peer->on_peer_connection_state_change([&](pc::PeerConnectionState s) {
    std::lock_guard l(mu);
    states.push_back(s);
  });

  browser.send({{"type", "make-offer"}, {"id", "x"}});
  auto offer = browser.receive("offer", 45s);
  ASSERT_TRUE(offer) << browser.chromium_output_tail();
  std::string offer_sdp = (*offer)["sdp"];
  TLOG_DEBUG("tavro::tests::chromium", "chromium offer:\n{}", offer_sdp);
  auto r = peer->set_remote_description(pc::SessionDescription{pc::SdpType::Offer, offer_sdp});
  ASSERT_TRUE(r) << r.error().chain() << "\n" << offer_sdp;
  auto answer = peer->create_answer();
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_TRUE(peer->set_local_description(*answer));
  wait_for_gathering(*peer);
  auto with_candidates = peer->local_description();
  ASSERT_TRUE(with_candidates);
  browser.send({{"type", "answer"}, {"id", "x"}, {"sdp", with_candidates->sdp}});

  bool browser_connected = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto done = [&] {
    std::lock_guard l(mu);
    bool ours = std::find(states.begin(), states.end(), pc::PeerConnectionState::Connected) != states.end();
    return ours && browser_connected && tracks.size() == 2;
  };
  while (std::chrono::steady_clock::now() < deadline && !done()) {
    if (auto m = browser.receive("", 20ms)) {
      auto type = m->value("type", "");
      if (type == "candidate") {
        pc::IceCandidateInit c;
        pc::from_json((*m)["candidate"], c);
        EXPECT_TRUE(peer->add_ice_candidate(c));
      } else if (type == "state" && (*m)["state"] == "connected") {
        browser_connected = true;
      } else if (type == "error") {
        ADD_FAILURE() << "page error: " << m->value("message", "");
      }
    }
  }
  ASSERT_TRUE(done()) << offer_sdp << "\n" << with_candidates->sdp << "\n" << browser.chromium_output_tail();
  {
    std::lock_guard l(mu);
    for (const auto& t : tracks) {
      auto pkt = t->try_read_rtp();
      ASSERT_TRUE(pkt);
      TLOG_INFO("tavro::tests::chromium", "received {} track {}", t->codec().capability.mime_type, t->ssrc());
    }
  }
  peer->close();
}

}  // namespace
}  // namespace tavro::tests::chromium
