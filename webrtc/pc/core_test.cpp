/*
 * Connects two peer connection cores in one thread, over a simulated network and a clock that
 * moves only when a test moves it. A datagram polled from one core is handed straight to the
 * other, and a hook in between can drop or change it. Most tests share one path: negotiate()
 * exchanges offer and answer, run_until() jumps from timeout to timeout until a condition holds,
 * and the states, events and decrypted packets are then checked. A core does nothing on its own,
 * so whatever a call leaves queued moves on only when the queues are polled, usually by pump().
 */
#include "webrtc/pc/core.h"

#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/sdp/testdata/samples.h"

namespace tavro::webrtc::pc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Ends in an open "profile-level-id=", which caps() completes for each profile. It is a
// std::string so that adding a char pointer to it concatenates.
const std::string kH264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

// The codecs both cores offer and accept. The first H264 entry has payload type 102, the number
// rtp() writes into its packets, so the two must change together.
sdp::Capabilities caps() {
  sdp::Capabilities c;
  c.audio.push_back(sdp::Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
  std::vector<sdp::RtcpFeedback> fb = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
  int pt = 102;
  for (const char* p : {"42e01f", "42001f", "4d001f", "64001f"}) {
    // The payload type goes up by one per profile: 42e01f gets 102, 42001f gets 103, 4d001f gets
    // 104 and 64001f gets 105.
    c.video.push_back(sdp::Codec{static_cast<std::uint8_t>(pt++), "H264", 90000, 0, kH264 + p, fb});
  }
  return c;
}

// Builds a core with one host address. The seed fixes the core's random numbers from run to run,
// and a different seed per core keeps the two from drawing the same sequence. The certificate is
// generated anew each time, so handshake bytes still differ between runs.
std::unique_ptr<Core> make_core(std::uint64_t seed, const char* ip, std::uint16_t port) {
  auto cert = dtls::Certificate::generate();
  EXPECT_TRUE(cert);
  auto rng = std::make_shared<std::mt19937_64>(seed);
  // The generator sits behind a shared_ptr because std::function may copy the lambda; all copies
  // then advance the same sequence instead of repeating it.
  CoreConfig cfg{*cert, caps(), {}, {}, [rng] { return (*rng)(); }, {}};
  auto c = Core::create(std::move(cfg));
  EXPECT_TRUE(c);
  (*c)->add_host_base(ice::HostBase{*base::SocketAddr::parse(fmt::format("{}:{}", ip, port)), "lan0"});
  return std::move(*c);
}

// Two cores on a simulated network and clock.
struct Net {
  std::unique_ptr<Core> a = make_core(1, "10.0.0.1", 5000);  // offerer
  std::unique_ptr<Core> b = make_core(2, "10.0.0.2", 6000);  // answerer
  // Starts at the clock's zero point, so `now - Instant{}` is the simulated time a test has used.
  Instant now{};
  // Loses (nullopt) or rewrites a datagram on its way.
  std::function<std::optional<std::vector<std::uint8_t>>(bool from_a, std::vector<std::uint8_t>)> mangle;
  // When false, local candidates are still recorded as events but not passed to the other core,
  // which then has to find them in the session description.
  bool trickle = true;
  std::vector<Event> a_events, b_events;

  Core& other(Core& c) { return &c == a.get() ? *b : *a; }

  // Moves datagrams and events until a whole round over both cores yields nothing. One round is
  // not enough: a reply that b makes to a's datagram is delivered to a after a's turn, so what a
  // sends in return waits for the next round. The clock stands still meanwhile.
  void pump() {
    for (bool progress = true; progress;) {
      progress = false;
      for (Core* c : {a.get(), b.get()}) {
        bool from_a = c == a.get();
        while (auto t = c->poll_transmit()) {
          progress = true;
          std::optional<std::vector<std::uint8_t>> bytes = std::move(t->bytes);
          if (mangle) bytes = mangle(from_a, std::move(*bytes));
          // A lost datagram still counts as progress, because the sender's state may have moved on
          // and left more to poll.
          if (!bytes) continue;
          // The addresses swap roles on arrival: the sender's destination is the receiver's local
          // address, and the sender's local address is where the datagram came from.
          other(*c).handle_datagram(now, t->destination, t->local, *bytes);
        }
        while (auto e = c->poll_event()) {
          progress = true;
          if (auto* lc = std::get_if<LocalCandidateEvent>(&*e); lc && trickle) {
            Core& o = other(*c);
            // add_ice_candidate() fails without a remote description, so earlier candidates are
            // not passed on here. The answerer's are an example: they come up before the offerer
            // has the answer, and reach it inside that answer.
            if (o.remote_description()) {
              auto r = o.add_ice_candidate(lc->candidate.to_json());
              EXPECT_TRUE(r) << r.error().chain();
            }
          }
          (from_a ? a_events : b_events).push_back(std::move(*e));
        }
      }
    }
  }

  // Video is added before audio, so transceiver 0 with mid "0" is video and transceiver 1 is
  // audio; the tests index them that way. A failed ASSERT leaves this function but not the calling
  // test, so callers check connected() themselves.
  void negotiate() {
    ASSERT_TRUE(a->add_track(sdp::MediaKind::Video, "video", "tavro"));
    ASSERT_TRUE(a->add_track(sdp::MediaKind::Audio, "audio", "tavro"));
    auto offer = a->create_offer();
    ASSERT_TRUE(offer) << offer.error().chain();
    ASSERT_TRUE(a->set_local_description(now, *offer));
    pump();
    // Passes on the description read back from the core, not the text create_offer() returned, as
    // the local description is the one that carries the gathered candidates.
    auto r = b->set_remote_description(now, *a->local_description());
    ASSERT_TRUE(r) << r.error().chain();
    auto answer = b->create_answer();
    ASSERT_TRUE(answer) << answer.error().chain();
    ASSERT_TRUE(b->set_local_description(now, *answer));
    pump();
    r = a->set_remote_description(now, *b->local_description());
    ASSERT_TRUE(r) << r.error().chain();
    pump();
  }

  // Returns when `done` holds, when the limit is reached or when neither core waits for anything,
  // and does not say which, so callers check their condition again. Waiting costs no real time.
  // The last jump is not cut to the limit, so `now` can end a little past it.
  void run_until(std::function<bool()> done, std::chrono::milliseconds limit = 60s) {
    Instant end = now + limit;
    pump();
    while (!done() && now < end) {
      std::optional<Instant> next;
      // Takes the earlier of the two deadlines and ignores a core that has none. With a due at 50
      // ms and b at 20 ms the clock goes to 20 ms.
      for (auto t : {a->poll_timeout(), b->poll_timeout()}) {
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next) break;
      // A deadline may already lie in the past; the clock must not run backwards for it.
      now = std::max(now, *next);
      a->handle_timeout(now);
      b->handle_timeout(now);
      pump();
    }
  }

  bool connected() const {
    return a->state() == PeerConnectionState::Connected && b->state() == PeerConnectionState::Connected;
  }
};

// A 12-byte header without extensions, then 100 payload bytes, 112 in all. Sequence number and
// SSRC are written high byte first, so seq 7 becomes the bytes 0, 7. The timestamp is fixed at 1.
std::vector<std::uint8_t> rtp(std::uint32_t ssrc, std::uint16_t seq) {
  std::vector<std::uint8_t> p = {0x80, 102, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 0, 0, 0, 1, static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                 static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  for (int i = 0; i < 100; ++i) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

// Sends one RTP packet from `from` and returns what `to` decrypted.
std::optional<std::vector<std::uint8_t>> send_rtp(Net& net, Core& from, const std::vector<std::uint8_t>& plain) {
  // Protection works in place and makes the packet longer, so the buffer needs kMaxTrailer spare
  // bytes behind the plain packet. `out->size` is the length afterwards.
  std::vector<std::uint8_t> buf(plain.size() + srtp::Session::kMaxTrailer);
  std::copy(plain.begin(), plain.end(), buf.begin());
  auto out = from.protect_rtp(buf, plain.size());
  if (!out) return std::nullopt;
  Core& to = net.other(from);
  to.handle_datagram(net.now, out->destination, out->local, std::span(buf).first(out->size));
  // Events ahead of the RTP packet are discarded and never reach a_events or b_events; those
  // behind it stay queued for the next pump. The result is empty both when the sender refuses to
  // encrypt and when the receiver delivers nothing.
  while (auto e = to.poll_event()) {
    if (auto* r = std::get_if<RtpEvent>(&*e)) return r->packet.to_vector();
  }
  return std::nullopt;
}

TEST(PcCore, OffererAndAnswererConnectAndAgreeOnSrtpKeys) {
  Net net;
  net.negotiate();
  net.run_until([&] { return net.connected(); });
  ASSERT_TRUE(net.connected()) << to_string(net.a->state()) << " " << to_string(net.b->state());
  EXPECT_EQ(net.a->ice_state(), IceConnectionState::Connected);

  auto sender = net.a->transceivers();
  ASSERT_EQ(sender.size(), 2u);
  ASSERT_TRUE(sender[0].sender);
  EXPECT_EQ(sender[0].direction, sdp::Direction::SendOnly);
  auto plain = rtp(sender[0].sender->ssrc, 1);
  auto got = send_rtp(net, *net.a, plain);
  ASSERT_TRUE(got);
  // Equal bytes show that both sides derived matching SRTP keys, which the connected state alone
  // would not prove.
  EXPECT_EQ(*got, plain);
  // And back: RTCP from the receiver.
  std::vector<std::uint8_t> rr = {0x80, 201, 0, 1, 0, 0, 0, 9};
  std::vector<std::uint8_t> buf(rr.size() + srtp::Session::kMaxTrailer);
  std::copy(rr.begin(), rr.end(), buf.begin());
  auto out = net.b->protect_rtcp(buf, rr.size());
  ASSERT_TRUE(out) << out.error().chain();
  net.a->handle_datagram(net.now, out->destination, out->local, std::span(buf).first(out->size));
  bool got_rtcp = false;
  while (auto e = net.a->poll_event()) {
    if (auto* r = std::get_if<RtcpEvent>(&*e)) got_rtcp = r->packet.to_vector() == rr;
  }
  EXPECT_TRUE(got_rtcp);

  auto receiver = net.b->transceivers();
  ASSERT_EQ(receiver.size(), 2u);
  // The offerer's send-only line appears reversed on the answerer, and the sender's SSRC has
  // travelled there in the SDP.
  EXPECT_EQ(receiver[0].direction, sdp::Direction::RecvOnly);
  EXPECT_EQ(receiver[0].remote_ssrcs, std::vector<std::uint32_t>{sender[0].sender->ssrc});

  // Statistics count what went through.
  bool video_out = false;
  int selected_pairs = 0;
  for (const auto& e : net.a->stats().entries) {
    if (auto* s = std::get_if<RtpStreamStats>(&e); s && s->outbound && s->kind == "video") {
      // The core counts whole packets, so one packet gives 112 bytes here, header included.
      video_out = s->packets == 1 && s->bytes == plain.size() && s->mid == "0";
    }
    if (auto* p = std::get_if<CandidatePairStats>(&e); p && p->selected) {
      ++selected_pairs;
      // The pair's counters come through from the agent: its checks were
      // answered, and DTLS and the packet above went out on it.
      EXPECT_GT(p->requests_sent, 0u);
      EXPECT_GT(p->responses_received, 0u);
      EXPECT_GT(p->packets_sent, p->requests_sent);
      EXPECT_GT(p->bytes_received, 0u);
    }
  }
  EXPECT_TRUE(video_out);
  EXPECT_EQ(selected_pairs, 1);
}

// STUN, DTLS and media share one socket and differ in their first byte. A DTLS handshake record
// starts with 22 and matches; STUN starts with 0 to 3 and RTP with 128 or more, so both fall
// outside.
bool is_dtls(const std::vector<std::uint8_t>& d) { return !d.empty() && d[0] >= 20 && d[0] <= 63; }

TEST(PcCore, ConnectsUnderLossOfDtlsFlights) {
  struct Case {
    const char* name;
    std::function<bool(bool from_a, int index, std::mt19937&)> lose;  // index among DTLS datagrams
  };
  // The index counts DTLS datagrams of both directions together. So `!from_a && i < 6` drops those
  // of the first six that the answerer sent, and `i % 3 != 2` drops the offerer's at 0, 1, 3 and 4
  // but lets 2 and 5 through. The seed matters to the last rule alone, which draws from the
  // generator.
  for (const auto& c : std::vector<Case>{
           {"the first flights of both sides", [](bool, int i, std::mt19937&) { return i < 3; }},
           {"the answerer's first three", [](bool from_a, int i, std::mt19937&) { return !from_a && i < 6; }},
           {"two of three from the offerer", [](bool from_a, int i, std::mt19937&) { return from_a && i % 3 != 2; }},
           {"the first and 40% at random", [](bool, int i, std::mt19937& g) { return i == 0 || g() % 10 < 4; }},
       }) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", c.name, seed));
      Net net;
      std::mt19937 rng(seed);
      int dtls_seen = 0, lost = 0;
      net.mangle = [&](bool from_a, std::vector<std::uint8_t> d) -> std::optional<std::vector<std::uint8_t>> {
        // The check for DTLS comes first, so other datagrams pass and do not advance the index.
        // The first DTLS datagram gets index 0.
        if (!is_dtls(d) || !c.lose(from_a, dtls_seen++, rng)) return d;
        ++lost;
        return std::nullopt;
      };
      net.negotiate();
      net.run_until([&] { return net.connected(); });
      ASSERT_TRUE(net.connected()) << to_string(net.a->state()) << " " << to_string(net.b->state());
      // Without this the test would also pass if a rule never matched and nothing was lost.
      EXPECT_GT(lost, 0);
      auto ssrc = net.a->transceivers()[1].sender->ssrc;
      auto plain = rtp(ssrc, 7);
      EXPECT_EQ(send_rtp(net, *net.a, plain), plain);
    }
  }
}

// With every STUN datagram lost, the answerer hears of the offerer only
// through its media: media that authenticates keeps the connection up until
// consent runs out, media that does not is no sign of life.
TEST(PcCore, OnlyAuthenticatedMediaKeepsTheConnectionUp) {
  for (bool authentic : {true, false}) {
    SCOPED_TRACE(authentic ? "authentic" : "forged");
    Net net;
    net.negotiate();
    net.run_until([&] { return net.connected(); });
    ASSERT_TRUE(net.connected());
    // Set only after the connection is up, because ICE needs STUN to select a pair. The media
    // packets below go to b directly and do not pass through this hook.
    net.mangle = [](bool, std::vector<std::uint8_t> d) -> std::optional<std::vector<std::uint8_t>> {
      if (!d.empty() && d[0] <= 3) return std::nullopt;
      return d;
    };
    const auto ssrc = net.a->transceivers()[0].sender->ssrc;
    std::optional<std::chrono::nanoseconds> left;  // how long it stayed connected
    const Instant start = net.now;
    // One packet every 100 ms for 25 s, about 250 in all. The span stays below the 30 s of
    // consent, so b must not have failed yet when the loop ends.
    for (std::uint16_t seq = 1; net.now < start + 25s; ++seq) {
      auto plain = rtp(ssrc, seq);
      std::vector<std::uint8_t> buf(plain.size() + srtp::Session::kMaxTrailer);
      std::copy(plain.begin(), plain.end(), buf.begin());
      auto out = net.a->protect_rtp(buf, plain.size());
      ASSERT_TRUE(out);
      // Flips one bit in the last byte of the protected packet. The header stays intact, so the
      // packet still looks like media of this stream and fails only at authentication.
      if (!authentic) buf[out->size - 1] ^= 1;
      net.b->handle_datagram(net.now, out->destination, out->local, std::span(buf).first(out->size));
      net.now += 100ms;
      net.a->handle_timeout(net.now);
      net.b->handle_timeout(net.now);
      net.pump();
      // Records the first departure and ignores later changes of state.
      if (!left && net.b->state() != PeerConnectionState::Connected) left = net.now - start;
    }
    if (authentic) {
      EXPECT_FALSE(left) << "left connected after " << left->count() << " ns";
    } else {
      ASSERT_TRUE(left);
      EXPECT_EQ(net.b->state(), PeerConnectionState::Disconnected);
      // The state is looked at once per step, so a change can be seen up to 100 ms late; the bound
      // allows for that one step.
      EXPECT_LE(*left, 8s + 100ms);
    }
    // Consent is answers only: 30 s after the last one the connection fails.
    net.run_until([&] { return net.b->state() == PeerConnectionState::Failed; }, 10s);
    EXPECT_EQ(net.b->state(), PeerConnectionState::Failed);
  }
}

TEST(PcCore, FingerprintMismatchFailsTheConnection) {
  Net net;
  ASSERT_TRUE(net.a->add_track(sdp::MediaKind::Video, "video", "tavro"));
  auto offer = net.a->create_offer();
  ASSERT_TRUE(offer && net.a->set_local_description(net.now, *offer));
  ASSERT_TRUE(net.b->set_remote_description(net.now, *net.a->local_description()));
  auto answer = net.b->create_answer();
  ASSERT_TRUE(answer && net.b->set_local_description(net.now, *answer));
  // The answer reaches the offerer with another certificate's fingerprint.
  auto other = dtls::Certificate::generate();
  ASSERT_TRUE(other);
  auto sd = sdp::SessionDescription::parse(net.b->local_description()->sdp);
  ASSERT_TRUE(sd);
  // The replacement is a well-formed fingerprint, so the answer is accepted as SDP and the
  // mismatch shows only when the DTLS certificate is compared with it.
  for (auto& m : sd->media) {
    m.remove("fingerprint");
    m.add("fingerprint", other->fingerprint().to_string());
  }
  ASSERT_TRUE(net.a->set_remote_description(net.now, SessionDescription{SdpType::Answer, sd->to_string()}));
  net.run_until([&] {
    return net.a->state() == PeerConnectionState::Failed && net.b->state() == PeerConnectionState::Failed;
  });
  EXPECT_EQ(net.a->state(), PeerConnectionState::Failed);
  EXPECT_EQ(net.b->state(), PeerConnectionState::Failed);
  ASSERT_TRUE(net.a->failure());
  EXPECT_THAT(net.a->failure()->chain(), HasSubstr("fingerprint mismatch"));
  // A limit in simulated time: the failure has to come from the handshake itself and not from a
  // long timeout such as the 30 s of consent.
  EXPECT_LT(net.now - Instant{}, 5s);
  std::vector<std::uint8_t> buf(200);
  auto r = net.a->protect_rtp(buf, 20);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("not ready"));
}

TEST(PcCore, TruncatedDtlsRecordIsDroppedAndTheHandshakeGoesOn) {
  // The first handshake datagram arrives cut in half; the sender's
  // retransmission completes the handshake.
  Net net;
  bool cut = false;
  net.mangle = [&](bool, std::vector<std::uint8_t> d) -> std::optional<std::vector<std::uint8_t>> {
    if (cut || !is_dtls(d)) return d;
    cut = true;
    d.resize(d.size() / 2);
    return d;
  };
  net.negotiate();
  net.run_until([&] { return net.connected(); });
  // Confirms that a datagram really was cut, since an untouched handshake would connect as well.
  EXPECT_TRUE(cut);
  EXPECT_TRUE(net.connected());
}

TEST(PcCore, GarbageSdpFailsCleanlyAndTheStateStays) {
  Net net;
  ASSERT_TRUE(net.a->add_track(sdp::MediaKind::Video, "video", "tavro"));
  auto offer = net.a->create_offer();
  ASSERT_TRUE(offer && net.a->set_local_description(net.now, *offer));
  std::string garbage = net.a->local_description()->sdp;
  // Goes in just before the first media section, so the parser has read valid session lines before
  // it meets the bad one.
  garbage.insert(garbage.find("m=video"), "this line is garbage\r\n");
  auto r = net.b->set_remote_description(net.now, SessionDescription{SdpType::Offer, garbage});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("set remote description: sdp: line"));
  EXPECT_THAT(r.error().chain(), HasSubstr("got \"this line is garbage\""));
  EXPECT_EQ(net.b->signaling_state(), SignalingState::Stable);
  EXPECT_FALSE(net.b->remote_description());
  // The good offer still works afterwards.
  EXPECT_TRUE(net.b->set_remote_description(net.now, *net.a->local_description()));
  // An offer that SDP accepts but WebRTC cannot use.
  std::string no_fp = net.a->local_description()->sdp;
  auto at = no_fp.find("a=fingerprint:");
  // Removes the whole line with its line break. The + 2 covers "\r\n" and - at turns the end
  // position into a length: a line at 100 whose break is at 150 gives 52 characters.
  no_fp.erase(at, no_fp.find("\r\n", at) + 2 - at);
  // A second pair is needed because the first b already holds a remote offer.
  Net other;
  r = other.b->set_remote_description(other.now, SessionDescription{SdpType::Offer, no_fp});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("has no a=fingerprint"));
}

TEST(PcCore, SignalingOrderErrors) {
  Net net;
  auto r = net.b->create_answer();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("no remote offer"));
  auto c = net.a->add_ice_candidate(IceCandidateInit{"candidate:1 1 udp 1 10.0.0.9 9 typ host", "0", 0, {}});
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().chain(), HasSubstr("no remote description"));
  ASSERT_TRUE(net.a->add_track(sdp::MediaKind::Video, "video", "tavro"));
  auto dup = net.a->add_track(sdp::MediaKind::Video, "video", "tavro");
  ASSERT_FALSE(dup);
  auto offer = net.a->create_offer();
  ASSERT_TRUE(offer);
  // The text is the valid offer and only the type differs, so the refusal can come from nothing
  // but the signaling state.
  auto as_answer = net.a->set_local_description(net.now, SessionDescription{SdpType::Answer, offer->sdp});
  ASSERT_FALSE(as_answer);
  EXPECT_THAT(as_answer.error().chain(), HasSubstr("an answer cannot be set in state stable"));
  ASSERT_TRUE(net.a->set_local_description(net.now, *offer));
  auto twice = net.a->set_remote_description(net.now, *offer);
  ASSERT_FALSE(twice);  // our own offer as the remote's: wrong state
  // Candidate checks once the remote description is there.
  ASSERT_TRUE(net.b->set_remote_description(net.now, *net.a->local_description()));
  auto bad_mid = net.b->add_ice_candidate(IceCandidateInit{"candidate:1 1 udp 1 10.0.0.9 9 typ host", "7", {}, {}});
  ASSERT_FALSE(bad_mid);
  EXPECT_THAT(bad_mid.error().chain(), HasSubstr("no m-line with mid \"7\""));
  auto bad_text = net.b->add_ice_candidate(IceCandidateInit{"candidate:garbage", "0", 0, {}});
  ASSERT_FALSE(bad_text);
  auto wrong_ufrag = net.b->add_ice_candidate(IceCandidateInit{"candidate:1 1 udp 1 10.0.0.9 9 typ host", "0", 0, "zz"});
  ASSERT_FALSE(wrong_ufrag);
  EXPECT_TRUE(net.b->add_ice_candidate(IceCandidateInit{"", "0", 0, {}}));  // end of candidates
  // Neither mid nor m-line index is given, and the candidate is still accepted, even after the end
  // marker above.
  EXPECT_TRUE(net.b->add_ice_candidate(IceCandidateInit{"candidate:1 1 udp 1 10.0.0.9 9 typ host", {}, {}, {}}));
}

TEST(PcCore, LocalDescriptionCarriesGatheredCandidates) {
  Net net;
  net.trickle = false;
  net.negotiate();
  auto ld = net.a->local_description();
  ASSERT_TRUE(ld);
  EXPECT_NE(ld->sdp.find("a=candidate:"), std::string::npos);
  EXPECT_NE(ld->sdp.find("10.0.0.1 5000 typ host"), std::string::npos);
  EXPECT_NE(ld->sdp.find("a=end-of-candidates"), std::string::npos);
  EXPECT_EQ(net.a->gathering_state(), IceGatheringState::Complete);
  // The candidates inside the descriptions alone are enough to connect.
  net.run_until([&] { return net.connected(); });
  EXPECT_TRUE(net.connected());
  bool saw_candidate = false, saw_complete = false;
  for (const auto& e : net.a_events) {
    if (auto* lc = std::get_if<LocalCandidateEvent>(&e)) {
      saw_candidate = true;
      auto init = lc->candidate.to_json();
      // Each candidate names the first m-line although the offer has two.
      EXPECT_EQ(init.sdp_mid, "0");
      EXPECT_EQ(init.sdp_mline_index, 0);
      EXPECT_TRUE(init.candidate.starts_with("candidate:"));
    }
    if (std::holds_alternative<GatheringCompleteEvent>(e)) saw_complete = true;
  }
  EXPECT_TRUE(saw_candidate && saw_complete);
}

TEST(PcCore, CloseReachesThePeer) {
  Net net;
  net.negotiate();
  net.run_until([&] { return net.connected(); });
  ASSERT_TRUE(net.connected());
  net.a->close(net.now);
  net.pump();
  EXPECT_EQ(net.a->state(), PeerConnectionState::Closed);
  // Closed describes a core's own close(); the side that merely hears of it becomes Disconnected.
  EXPECT_EQ(net.b->state(), PeerConnectionState::Disconnected);
  std::vector<std::uint8_t> buf(200);
  EXPECT_FALSE(net.a->protect_rtp(buf, 20));
  EXPECT_FALSE(net.a->create_offer());
  // A closed core has no deadline left, so a caller's timer can rest.
  EXPECT_FALSE(net.a->poll_timeout());
}

TEST(PcCore, OfferWithoutTracks) {
  // A host builds a viewer's connection before the live has tracks.
  Net net;
  auto offer = net.a->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(net.a->set_local_description(net.now, *offer));
  ASSERT_TRUE(net.b->set_remote_description(net.now, *net.a->local_description()));
  auto answer = net.b->create_answer();
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_TRUE(net.b->set_local_description(net.now, *answer));
  ASSERT_TRUE(net.a->set_remote_description(net.now, *net.b->local_description()));
  // The condition never holds, so this lets up to 5 s of deadlines run, to show that nothing
  // starts connecting without an m-line.
  net.run_until([] { return false; }, 5s);
  EXPECT_EQ(net.a->signaling_state(), SignalingState::Stable);
  EXPECT_EQ(net.a->state(), PeerConnectionState::New);
  EXPECT_TRUE(net.a->transceivers().empty());
}

TEST(PcCore, AnswersABrowserOffer) {
  Net net;
  auto r = net.b->set_remote_description(net.now, SessionDescription{SdpType::Offer,
                                                                    std::string(sdp::testdata::kBrowserOffer)});
  ASSERT_TRUE(r) << r.error().chain();
  auto answer = net.b->create_answer();
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_TRUE(net.b->set_local_description(net.now, *answer));
  auto parsed = sdp::SessionDescription::parse(answer->sdp);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->media.size(), 3u);
  EXPECT_EQ(sdp::direction(parsed->media[0], *parsed), sdp::Direction::RecvOnly);
  // Port 0 marks the third m-line as rejected. It stays in the answer because an answer has to
  // match the offer line by line, but it gets no transceiver.
  EXPECT_EQ(parsed->media[2].port, 0);
  EXPECT_EQ(net.b->transceivers().size(), 2u);
}

}  // namespace
}  // namespace tavro::webrtc::pc
