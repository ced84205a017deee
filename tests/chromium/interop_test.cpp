// Headless Chromium answers offers made by our peer connection, as a
// browser viewer answers the host: both sides reach "connected", and audio
// we send arrives (SRTP agrees). One connection is served by a shared UDP
// mux with its candidates inside the offer, the other by sockets of its own
// with trickled candidates. Runs in the LAN namespace of run_in_lan.sh.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "base/log.h"
#include "base/text.h"
#include "tests/chromium/host.h"
#include "webrtc/codec/av1.h"

namespace tavro::tests::chromium {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace pc = webrtc::pc;
namespace media = webrtc::media;
namespace codec = webrtc::codec;
namespace rtp = webrtc::rtp;
namespace rtcp = webrtc::rtcp;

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
// The browser as the offerer, sending a canvas (m.width x m.height, noisy
// when m.codec names the only video codec to offer) and a tone.
async function offer(m) {
  const pc = new RTCPeerConnection();
  pcs[m.id] = pc;
  pc.onconnectionstatechange = () => tavro.send({type: 'state', id: m.id, state: pc.connectionState});
  pc.onicecandidate = e => {
    if (e.candidate) tavro.send({type: 'candidate', id: m.id, candidate: e.candidate.toJSON()});
  };
  const canvas = document.createElement('canvas');
  const w = m.width || 320, h = m.height || 240;
  canvas.width = w;
  canvas.height = h;
  const g = canvas.getContext('2d');
  let frame = 0;
  setInterval(() => {
    g.fillStyle = `hsl(${frame++ * 7 % 360},80%,50%)`;
    g.fillRect(0, 0, w, h);
    // Detail that costs bits, so that key frames take many packets.
    if (m.codec) for (let i = 0; i < 400; i++) {
      g.fillStyle = `hsl(${(i * 37 + frame) % 360},90%,${30 + i % 40}%)`;
      g.fillRect((i * 97 + frame * 3) % w, (i * 53) % h, 13, 9);
    }
  }, 40);
  const video = canvas.captureStream(25).getVideoTracks()[0];
  const ac = new AudioContext();
  const osc = ac.createOscillator();
  const dest = ac.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();
  const stream = new MediaStream([video, dest.stream.getAudioTracks()[0]]);
  for (const t of stream.getTracks()) {
    const tr = pc.addTransceiver(t, {direction: 'sendonly', streams: [stream]});
    if (m.codec && t.kind === 'video') {
      tr.setCodecPreferences(RTCRtpSender.getCapabilities('video').codecs.filter(c => c.mimeType === m.codec));
    }
  }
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

// Our viewer-side connection to a Chromium that offers: the tracks it sent.
struct Answering {
  TestRuntime rt;
  std::shared_ptr<pc::Api> api = viewer_api(rt);
  // Declared before the connection, whose callbacks use them.
  std::mutex mu;
  std::vector<std::shared_ptr<media::TrackRemote>> tracks;
  std::vector<pc::PeerConnectionState> states;
  std::shared_ptr<pc::PeerConnection> peer;
  std::string offer_sdp, answer_sdp;

  ~Answering() {
    if (peer) peer->close();
  }

  // Asks the page for an offer (`make_offer`), answers it and trickles
  // candidates until both sides are connected and `tracks_wanted` tracks
  // arrived.
  void connect(ChromiumHarness& browser, json make_offer, std::size_t tracks_wanted) {
    auto p = api->new_peer_connection(pc::Configuration{});
    ASSERT_TRUE(p) << p.error().chain();
    peer = *p;
    peer->on_track([this](std::shared_ptr<media::TrackRemote> t, std::shared_ptr<media::RtpReceiver>) {
      std::lock_guard l(mu);
      tracks.push_back(std::move(t));
    });
    peer->on_peer_connection_state_change([this](pc::PeerConnectionState s) {
      std::lock_guard l(mu);
      states.push_back(s);
    });
    browser.send(make_offer);
    auto offer = browser.receive("offer", 45s);
    ASSERT_TRUE(offer) << browser.chromium_output_tail();
    offer_sdp = (*offer)["sdp"];
    TLOG_DEBUG("tavro::tests::chromium", "chromium offer:\n{}", offer_sdp);
    auto r = peer->set_remote_description(pc::SessionDescription{pc::SdpType::Offer, offer_sdp});
    ASSERT_TRUE(r) << r.error().chain() << "\n" << offer_sdp;
    auto answer = peer->create_answer();
    ASSERT_TRUE(answer) << answer.error().chain();
    ASSERT_TRUE(peer->set_local_description(*answer));
    wait_for_gathering(*peer);
    auto with_candidates = peer->local_description();
    ASSERT_TRUE(with_candidates);
    answer_sdp = with_candidates->sdp;
    browser.send({{"type", "answer"}, {"id", make_offer["id"]}, {"sdp", answer_sdp}});

    bool browser_connected = false;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto done = [&] {
      std::lock_guard l(mu);
      bool ours = std::find(states.begin(), states.end(), pc::PeerConnectionState::Connected) != states.end();
      return ours && browser_connected && tracks.size() == tracks_wanted;
    };
    while (std::chrono::steady_clock::now() < deadline && !done()) {
      if (auto m = browser.receive("", 20ms)) take_page_message(*m, *peer, browser_connected);
    }
    ASSERT_TRUE(done()) << offer_sdp << "\n" << answer_sdp << "\n" << browser.chromium_output_tail();
  }
};

// The browser's tone comes from an AudioContext, which the browser's
// autoplay policy keeps suspended until a gesture on the page. The offering
// page is a stand-in for a sender, not a page anyone watches: the policy is
// switched off for it.
Options sending_tone() {
  Options o;
  o.extra_args = {"--autoplay-policy=no-user-gesture-required"};
  return o;
}

TEST_F(ChromiumInterop, WeAnswerAChromiumOfferAndReceiveItsMedia) {
  auto h = ChromiumHarness::start(kAnswerer, sending_tone());
  ASSERT_TRUE(h) << h.error().chain();
  Answering us;
  us.connect(**h, {{"type", "make-offer"}, {"id", "x"}}, 2);
  if (HasFatalFailure()) return;
  std::lock_guard l(us.mu);
  for (const auto& t : us.tracks) {
    auto pkt = t->try_read_rtp();
    ASSERT_TRUE(pkt);
    TLOG_INFO("tavro::tests::chromium", "received {} track {}", t->codec().capability.mime_type, t->ssrc());
  }
}

// What Chromium itself puts on the wire for AV1, to a receiver that has not
// agreed to the dependency descriptor (as a Tavro host's viewers never do):
// every temporal unit our depacketiser rebuilds is read as OBUs, key frames
// carry the sequence header and take several packets, and no temporal unit
// is cut between two OBU elements, which is how Chromium's own receiver finds
// where a frame begins and ends.
TEST_F(ChromiumInterop, ChromiumsOwnAv1IsReadByOurDepacketiser) {
  auto h = ChromiumHarness::start(kAnswerer, sending_tone());
  ASSERT_TRUE(h) << h.error().chain();
  Answering us;
  us.connect(**h, {{"type", "make-offer"}, {"id", "av1"}, {"codec", "video/AV1"}, {"width", 1280}, {"height", 720}},
             2);
  if (HasFatalFailure()) return;
  std::shared_ptr<media::TrackRemote> video;
  {
    std::lock_guard l(us.mu);
    for (const auto& t : us.tracks)
      if (t->kind() == media::MediaKind::Video) video = t;
  }
  ASSERT_TRUE(video);
  ASSERT_EQ(base::ascii_lower(video->codec().capability.mime_type), "video/av1") << us.answer_sdp;

  // Temporal units: runs of one timestamp, the marker on the last packet.
  struct Unit {
    std::vector<rtp::Packet> packets;
    bool complete = false;
  };
  std::vector<Unit> units;
  // A unit whose packets did not all arrive in order is left out.
  const auto in_order = [](const Unit& u) {
    bool ok = u.complete;
    for (std::size_t i = 1; i < u.packets.size(); ++i)
      ok = ok && std::uint16_t(u.packets[i - 1].header.sequence_number + 1) == u.packets[i].header.sequence_number;
    return ok;
  };
  // The N bit of the aggregation header: the unit begins a coded video
  // sequence, which a key frame does.
  const auto key = [](const Unit& u) { return (u.packets.front().payload[0] & 0x08) != 0; };
  // Six seconds of units, and more while fewer than the 50 checked below
  // were read whole and in order or none of those is a key frame (a busy
  // machine can lose or reorder a packet of Chromium's only one): then a
  // picture-loss report every second asks for another, as a viewer would,
  // for at most half a minute.
  const auto began = std::chrono::steady_clock::now();
  auto next_look = began + 6s;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_look) {
      const auto whole = std::count_if(units.begin(), units.end(), in_order);
      const bool have_key = std::any_of(units.begin(), units.end(), [&](const Unit& u) { return in_order(u) && key(u); });
      if ((have_key && whole > 50) || now >= began + 30s) break;
      if (!have_key) {
        std::vector<rtcp::Packet> ask = {rtcp::PictureLossIndication{0, video->ssrc()}};
        ASSERT_TRUE(us.peer->write_rtcp(ask));
      }
      next_look = now + 1s;
    }
    auto got = video->try_read_rtp();
    ASSERT_TRUE(got) << got.error().chain();
    if (!*got) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    const auto& p = *got;
    if (units.empty() || units.back().packets.front().header.timestamp != p->header.timestamp) units.emplace_back();
    units.back().packets.push_back(*p);
    units.back().complete = p->header.marker;
  }
  std::size_t checked = 0, keys = 0, max_packets = 0, cut_between = 0;
  std::string layout;
  for (const Unit& u : units) {
    if (!in_order(u)) continue;
    codec::Av1Depacketizer dep;
    std::vector<std::uint8_t> tu;
    for (const auto& p : u.packets) {
      auto bytes = p.payload.contiguous();
      ASSERT_TRUE(dep.unmarshal(bytes.span(), tu)) << "unit " << checked;
    }
    auto obus = codec::parse_obus(base::Bytes(std::move(tu)));
    ASSERT_TRUE(obus) << obus.error().chain();
    const bool n = key(u);
    bool seq = false;
    for (const auto& o : *obus) seq |= o.type == 1;
    EXPECT_EQ(seq, n) << "the N bit marks the units that carry a sequence header";
    for (std::size_t i = 0; i + 1 < u.packets.size(); ++i)
      cut_between += !(u.packets[i].payload[0] & 0x40) || !(u.packets[i + 1].payload[0] & 0x80);
    if (n && layout.empty()) {
      for (const auto& p : u.packets)
        layout += fmt::format(" [{:02x} {}B{}]", p.payload[0], p.payload.size(), p.header.marker ? " M" : "");
      layout += " obus:";
      for (const auto& o : *obus) layout += fmt::format(" {}:{}", o.type, o.payload.size());
    }
    keys += n;
    max_packets = std::max(max_packets, u.packets.size());
    ++checked;
  }
  TLOG_INFO("tavro::tests::chromium", "chromium av1: {} units read, {} key, up to {} packets; first key unit:{}",
            checked, keys, max_packets, layout);
  EXPECT_GT(checked, 50u);
  EXPECT_GE(keys, 1u);
  EXPECT_GT(max_packets, 3u) << "key frames should take several packets";
  EXPECT_EQ(cut_between, 0u) << layout;
}

}  // namespace
}  // namespace tavro::tests::chromium
