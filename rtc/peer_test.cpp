/*
 * Checks the peer module on literal SDP, candidate lines, statistics and RTCP packets, without a
 * network or a live connection. The handler tests push events into the queues an engine would
 * read, then compare what arrived, what was dropped and what was stored. The drop counters belong
 * to the process and outlive a test, so those tests measure differences instead of absolute
 * values. The parsing, codec and diagnostic tests are mostly tables of input and expected result.
 * The prediction tests pass one observation list through successive calls, because each call
 * extends the list the next one works from.
 */
#include "rtc/peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "rtc/engine/ctx.h"

namespace tavro::rtc::peer {
namespace {

using ::testing::ElementsAre;
using media::probe::VideoCodec;

// Dereferences the parse result unchecked, so it is meant for valid address literals only.
base::IpAddr ip(std::string_view s) { return *base::IpAddr::parse(s); }

TEST(ConnStateTest, StackStatesMapToEngineStates) {
  using S = webrtc::pc::PeerConnectionState;
  // Unspecified has no state of its own in the engine and is reported as New.
  EXPECT_EQ(conn_state_of(S::Unspecified), ConnState::New);
  EXPECT_EQ(fmt::format("{}", conn_state_of(S::Unspecified)), "new");
  EXPECT_EQ(fmt::format("{}", conn_state_of(S::Connecting)), "connecting");
  EXPECT_EQ(fmt::format("{}", conn_state_of(S::Connected)), "connected");
  EXPECT_EQ(fmt::format("{}", conn_state_of(S::Disconnected)), "disconnected");
  EXPECT_EQ(fmt::format("{}", conn_state_of(S::Failed)), "failed");
  EXPECT_EQ(fmt::format("{}", conn_state_of(S::Closed)), "closed");
}

// Once the state queue is full, further states are dropped and counted, with a warning on the
// first drop and on every 128th after it.
TEST(HandlerTest, FullStateQueueDropsAndWarnsOnFirstAnd129th) {
  auto [ctx, queues] = engine::make_peer_queues();
  auto handler = on_state_change("v1", ctx.state_tx);
  // Enough messages to fill the queue, all of one state, so that the front can be told apart from
  // the later ones.
  for (int i = 0; i < 128; ++i) handler(webrtc::pc::PeerConnectionState::Connecting);
  // The counter is the process's, and earlier tests or runs of this one
  // (gtest's --gtest_repeat) dropped into it: drops first bring it to where
  // a warning is next due.
  while (STATE_DROPPED.total() % 128 != 0) handler(webrtc::pc::PeerConnectionState::Unspecified);
  // The capture begins after the counter has been lined up, so warnings from those preparatory
  // drops are not counted.
  base::log::Capture cap;
  std::uint64_t before = STATE_DROPPED.total();
  // With the counter at a multiple of 128, 257 drops are two full rounds and one more, the
  // smallest number that reaches a third warning.
  for (int i = 0; i < 257; ++i) handler(webrtc::pc::PeerConnectionState::Unspecified);
  EXPECT_EQ(STATE_DROPPED.total() - before, 257u);
  EXPECT_EQ(cap.count("ctl full, dropped state hint"), 3u);  // drops 1, 129 and 257
  // The oldest message is still in front: a full queue refuses the new state and does not push out
  // an old one.
  auto first = queues.state_rx.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (StateMsg{"v1", ConnState::Connecting}));
}

TEST(HandlerTest, ClosedQueueCountsLikeAFullOne) {
  auto [ctx, queues] = engine::make_peer_queues();
  // Closing the receiving end makes the next offer fail although the queue is empty.
  queues.ice_rx.close();
  auto list = make_local_candidates();
  auto before = ICE_DROPPED.total();
  // The candidate carries no media id, so the stored copy shows whether the default was filled in.
  webrtc::pc::IceCandidate c{*webrtc::ice::Candidate::parse("candidate:1 1 udp 2130706431 10.0.0.2 50000 typ host"),
                             "", 0, "uf"};
  // A failed offer must not keep the candidate from the list, which is checked below.
  forward_local_candidate("v1", ctx.ice_tx, list, c);
  EXPECT_EQ(ICE_DROPPED.total(), before + 1);
  // Stored even though the engine never saw it, media id defaulted.
  auto stored = list->copy();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].sdp_mid, "0");
  EXPECT_EQ(stored[0].sdp_mline_index, 0);
}

// Candidates remembered directly and those coming through the handler end up in one list, in order
// of arrival and with defaults applied.
TEST(PeerTest, TrickledCandidatesKeepOrderAndDefaults) {
  auto [ctx, queues] = engine::make_peer_queues();
  Peer p;
  EXPECT_TRUE(p.trickled_candidates().empty());
  p.remember_trickle({"candidate:muxsrflx 1 udp 1694498815 203.0.113.5 50000 typ srflx", std::nullopt, std::nullopt,
                      std::nullopt});
  // The handler shares the peer's own list, which is how its candidate shows up in
  // trickled_candidates.
  auto handler = on_ice_candidate("v1", ctx.ice_tx, p.local_candidates);
  handler(webrtc::pc::IceCandidate{
      *webrtc::ice::Candidate::parse("candidate:1 1 udp 2130706431 10.0.0.2 50000 typ host"), "", 0, "uf"});
  handler(std::nullopt);  // end of gathering: nothing
  auto all = p.trickled_candidates();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0].candidate, ::testing::HasSubstr("muxsrflx"));
  EXPECT_EQ(all[0].sdp_mid, "0");
  EXPECT_THAT(all[1].candidate, ::testing::HasSubstr("typ host"));
  // The first queued item is the handler's candidate, not the remembered one: remember_trickle
  // stores without sending to the engine.
  auto sent = queues.ice_rx.try_pop();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->first, "v1");
  // The queue and the list hold equal values, so the defaults were applied before the candidate
  // was sent.
  EXPECT_EQ(sent->second, all[1]);
}

// A return of true means a new entry. A duplicate and an entry beyond the cap both give false, and
// neither changes the list.
TEST(PeerTest, RemoteSrflxIsRecordedOnceAndCapped) {
  Peer p;
  EXPECT_TRUE(p.record_remote_srflx(ip("198.51.100.1"), 40000));
  EXPECT_FALSE(p.record_remote_srflx(ip("198.51.100.1"), 40000));
  // One entry is already there, so the loop starts at 1 and adds exactly as many distinct ports as
  // remain free.
  for (std::uint16_t i = 1; i < kMaxRemoteSrflx; ++i) EXPECT_TRUE(p.record_remote_srflx(ip("198.51.100.1"), 40000 + i));
  // This address is new, so only the full list can be the reason for refusing it.
  EXPECT_FALSE(p.record_remote_srflx(ip("198.51.100.2"), 40000));
  EXPECT_EQ(p.remote_srflx.copy().size(), kMaxRemoteSrflx);
}

// Each codec choice must give a fixed set of payload types. For H.264 the flag changes the leading
// profile but not the numbers; for AV1 it is set and has no effect.
TEST(CodecsTest, RegisteredTablePerCodec) {
  struct Case {
    VideoCodec codec;
    bool main_first;
    std::vector<std::uint8_t> pts;
    std::string first_fmtp;
  };
  for (const auto& c : std::vector<Case>{
           {VideoCodec::H264, false, {102, 103, 104, 105}, "profile-level-id=42e01f"},
           {VideoCodec::H264, true, {102, 103, 104, 105}, "profile-level-id=4d001f"},
           {VideoCodec::Hevc, false, {126}, "profile-id=1"},
           {VideoCodec::Av1, true, {41}, "profile-id=0"},
       }) {
    // Every case gets a new engine, since 111 for Opus would otherwise be registered again and
    // again.
    webrtc::media::MediaEngine me;
    ASSERT_TRUE(register_codecs(me, c.codec, c.main_first));
    auto& audio = me.codecs(webrtc::media::MediaKind::Audio);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].payload_type, 111);
    auto& video = me.codecs(webrtc::media::MediaKind::Video);
    std::vector<std::uint8_t> pts;
    for (auto& v : video) pts.push_back(v.payload_type);
    EXPECT_EQ(pts, c.pts);
    // The first entry is the one that shows the profile order. A substring is enough because the
    // H.264 parameters put other settings ahead of the profile.
    EXPECT_THAT(video[0].capability.sdp_fmtp_line, ::testing::HasSubstr(c.first_fmtp));
    EXPECT_EQ(video[0].capability.rtcp_feedback.size(), 4u);
  }
}

TEST(CodecsTest, RegistrationErrorIsReturned) {
  webrtc::media::MediaEngine me;
  // Payload type 111 already holds another codec.
  ASSERT_TRUE(me.register_codec({{"audio/PCMU", 8000, 1, "", {}}, 111}, webrtc::media::MediaKind::Audio));
  // Opus is registered before any video codec, so the conflict on 111 ends the call at its first
  // step.
  EXPECT_FALSE(register_codecs(me, VideoCodec::H264, false));
}

// The cases cover an unknown codec listed first (rtx on 97, so 102 wins), a lower-case name, and
// rtpmap lines in the opposite order to the media line, where 41 comes first and AV1 wins. H264
// mapped only in an audio section must not count, and a missing video section gives nullopt.
TEST(CodecsTest, SelectedVideoCodecOfAnAnswer) {
  struct Case {
    std::string sdp;
    std::optional<VideoCodec> want;
  };
  for (const auto& c : std::vector<Case>{
           {"v=0\r\nm=audio 9 UDP 111\r\na=rtpmap:111 opus/48000/2\r\nm=video 9 UDP/TLS/RTP/SAVPF 97 102\r\n"
            "a=rtpmap:97 rtx/90000\r\na=rtpmap:102 H264/90000\r\n",
            VideoCodec::H264},
           {"m=video 9 UDP 126\na=rtpmap:126 h265/90000\n", VideoCodec::Hevc},
           {"m=video 9 UDP 41 126\n  a=rtpmap:126 HEVC/90000  \na=rtpmap:41 AV1/90000\n", VideoCodec::Av1},
           {"m=audio 9 UDP 102\na=rtpmap:102 H264/90000\nm=video 9 UDP 100\na=rtpmap:100 VP8/90000\n", std::nullopt},
           {"v=0\r\nm=audio 9 UDP 111\r\n", std::nullopt},
           {"", std::nullopt},
       }) {
    // Printing the SDP on failure tells which row of the table went wrong.
    EXPECT_EQ(Peer::parse_selected_video_codec(c.sdp), c.want) << c.sdp;
  }
}

// The expected texts fix both the position of the line and its line ending, which follows the SDP
// given.
TEST(CandidatesTest, EmbedPlacesLineInFirstMediaSection) {
  const std::string crlf = "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=end-of-candidates\r\nm=audio 9 X 111\r\na=mid:1\r\n";
  // The blanks and newline around the candidate are trimmed, and the line lands before the end
  // marker of the video section, not in the audio section after it.
  EXPECT_EQ(embed_ice_candidate(crlf, " candidate:1 1 udp 5 10.0.0.1 5000 typ host \n"),
            "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=candidate:1 1 udp 5 10.0.0.1 5000 typ host\r\n"
            "a=end-of-candidates\r\nm=audio 9 X 111\r\na=mid:1\r\n");
  // Without an end marker the line goes directly before the next media line.
  const std::string lf = "v=0\nm=video 9 X 96\na=mid:0\nm=audio 9 X 111\n";
  EXPECT_EQ(embed_ice_candidate(lf, "a=candidate:2 1 udp 5 10.0.0.1 5001 typ host"),
            "v=0\nm=video 9 X 96\na=mid:0\na=candidate:2 1 udp 5 10.0.0.1 5001 typ host\nm=audio 9 X 111\n");
  // Two repairs at once: the last line lacks its newline, and the candidate lacks its "candidate:"
  // prefix.
  EXPECT_EQ(embed_ice_candidate("v=0\nm=video 9 X 96", "3 1 udp 5 10.0.0.1 5002 typ host"),
            "v=0\nm=video 9 X 96\na=candidate:3 1 udp 5 10.0.0.1 5002 typ host\n");
  // With no media section the line is appended to the session part.
  EXPECT_EQ(embed_ice_candidate("v=0", "candidate:4 1 udp 5 10.0.0.1 5003 typ host"),
            "v=0\na=candidate:4 1 udp 5 10.0.0.1 5003 typ host\n");
  // Already there, or empty: unchanged.
  EXPECT_EQ(embed_ice_candidate(lf, "a=mid:0"), lf);
  EXPECT_EQ(embed_ice_candidate(lf, "  "), lf);
}

// Port 1024 is the lowest accepted and 1023 is refused, while 70000 does not fit in 16 bits.
// Transport and type are compared without regard to case, but the "candidate:" prefix is not. The
// last row stops after "typ" and has seven fields where eight are needed.
TEST(CandidatesTest, ParseSrflxIpv4Port) {
  struct Case {
    std::string text;
    std::optional<Observation> want;
  };
  for (const auto& c : std::vector<Case>{
           {"candidate:1 1 udp 1 198.51.100.7 40000 typ srflx raddr 0.0.0.0 rport 9", Observation{ip("198.51.100.7"), 40000}},
           {" a=candidate:1 1 UDP 1 198.51.100.7 1024 typ SRFLX\r\n", Observation{ip("198.51.100.7"), 1024}},
           {"candidate:1 1 udp 1 198.51.100.7 1023 typ srflx", std::nullopt},
           {"candidate:1 1 udp 1 10.0.0.2 40000 typ host", std::nullopt},
           {"candidate:1 1 tcp 1 198.51.100.7 40000 typ srflx tcptype passive", std::nullopt},
           {"candidate:1 1 udp 1 2001:db8::1 40000 typ srflx", std::nullopt},
           {"candidate:1 1 udp 1 198.51.100.7 70000 typ srflx", std::nullopt},
           {"Candidate:1 1 udp 1 198.51.100.7 40000 typ srflx", std::nullopt},
           {"candidate:1 1 udp 1 198.51.100.7 40000 typ", std::nullopt},
       }) {
    EXPECT_EQ(parse_srflx_ipv4_port(c.text), c.want) << c.text;
  }
}

// Reads the ports back with the parser under test. The result is dereferenced unchecked, so every
// candidate passed in must be an IPv4 srflx one with a port of at least 1024, as predictions are.
std::vector<std::uint16_t> ports_of(const std::vector<CandidateInit>& cands) {
  std::vector<std::uint16_t> out;
  for (auto& c : cands) out.push_back(parse_srflx_ipv4_port(c.candidate)->second);
  return out;
}

// From 50000 and 50010 the step is 10, which gives 50020 and 50030, then the ports right after the
// highest, 50011 to 50014. A step of 200 is not followed and leaves only the next four ports. A
// single port gives no guess. For 1000 and 1010 only 1030 survives, as the other guesses lie under
// 1024.
TEST(CandidatesTest, PredictionFollowsTheStep) {
  struct Case {
    std::vector<std::uint16_t> seen;
    std::vector<std::uint16_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {{50000, 50010}, {50020, 50030, 50011, 50012, 50013, 50014}},
           {{50000, 50200}, {50201, 50202, 50203, 50204}},
           {{50000, 50002}, {50004, 50006, 50003, 50005}},
           {{50000}, {}},
           {{65000, 65535}, {}},
           {{1000, 1010}, {1030}},
           {{500, 510}, {}},
       }) {
    std::vector<Observation> obs;
    for (auto p : c.seen) obs.emplace_back(ip("203.0.113.9"), p);
    auto got = predict_remote_srflx(obs);
    EXPECT_EQ(ports_of(got), c.want);
    // The list grows by exactly the guesses returned; those skipped as too low leave no trace in
    // it.
    EXPECT_EQ(obs.size(), c.seen.size() + c.want.size());
  }
}

// Two addresses with two ports each compete for the six places of one call, and the first takes
// them all.
TEST(CandidatesTest, PredictedCandidateTextAndSharedLimit) {
  std::vector<Observation> obs{{ip("203.0.113.9"), 50000}, {ip("203.0.113.9"), 50010},
                               {ip("198.51.100.3"), 40000}, {ip("198.51.100.3"), 40100}};
  auto got = predict_remote_srflx(obs);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].candidate, "candidate:predsrflx50020 1 udp 1694489855 203.0.113.9 50020 typ srflx raddr 0.0.0.0 rport 9");
  // The sixth guess has a priority five below the first, one less for each candidate before it.
  EXPECT_EQ(got[5].candidate, "candidate:predsrflx50014 1 udp 1694489850 203.0.113.9 50014 typ srflx raddr 0.0.0.0 rport 9");
  EXPECT_EQ(got[0].sdp_mid, "0");
  // The next call builds on the guesses (the highest two are now 50030 and
  // 50020), and the first address again takes the whole share.
  EXPECT_THAT(ports_of(predict_remote_srflx(obs)), ElementsAre(50040, 50050, 50031, 50032, 50033, 50034));
}

TEST(CandidatesTest, ObservationListNeverGrowsPastTheCap) {
  std::vector<Observation> obs;
  // Leaves exactly two places free, with a steady step of 10 so that there are more guesses than
  // places.
  for (std::uint16_t p = 0; p < kMaxRemoteSrflx - 2; ++p) obs.emplace_back(ip("203.0.113.9"), 20000 + 10 * p);
  predict_remote_srflx(obs);
  // The first call fills the two places; this one starts with a full list and must add nothing.
  predict_remote_srflx(obs);
  EXPECT_EQ(obs.size(), kMaxRemoteSrflx);
}

// A budget of 3 meets five candidate lines: the first three stay, two are refused, and the end
// marker after them is still copied.
TEST(CandidatesTest, BudgetBoundsTheCandidatesOfAnAnswer) {
  CandidateBudget budget(3);
  std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n";
  for (int i = 1; i <= 5; ++i)
    sdp += "a=candidate:" + std::to_string(i) + " 1 udp 1 10.9.0." + std::to_string(i) + " 5000 typ host\r\n";
  sdp += "a=end-of-candidates\r\n";
  EXPECT_EQ(limit_sdp_candidates(sdp, budget),
            "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
            "a=candidate:1 1 udp 1 10.9.0.1 5000 typ host\r\n"
            "a=candidate:2 1 udp 1 10.9.0.2 5000 typ host\r\n"
            "a=candidate:3 1 udp 1 10.9.0.3 5000 typ host\r\n"
            "a=end-of-candidates\r\n");
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_EQ(budget.refused(), 2u);
  // What the answer took is gone for trickled candidates too.
  EXPECT_FALSE(budget.take());
  EXPECT_EQ(budget.refused(), 3u);
  // A budget built without a number starts at kMaxRemoteCandidates.
  CandidateBudget fresh;
  EXPECT_EQ(fresh.left(), kMaxRemoteCandidates);
  // Text without a final newline comes back unchanged, and a line that merely mentions candidates
  // is not charged.
  EXPECT_EQ(limit_sdp_candidates("v=0\nno candidates", fresh), "v=0\nno candidates");
}

// The mix holds packet types that must yield nothing, namely the sender report and the transport
// NACK, around those that must yield a hint.
TEST(RtcpTest, HintsOfACompoundPacket) {
  namespace rtcp = webrtc::rtcp;
  rtcp::ReceiverReport rr;
  // The largest value sits in the middle, so taking just the first or the last block would fail.
  for (std::uint8_t f : {5, 40, 12}) rr.reports.push_back(rtcp::ReceptionReport{.fraction_lost = f});
  std::vector<rtcp::Packet> compound{rtcp::SenderReport{}, rr, rtcp::ReceiverReport{}, rtcp::PictureLossIndication{},
                                     rtcp::ReceiverEstimatedMaximumBitrate{.bitrate = 1.5e6f},
                                     rtcp::TransportLayerNack{}};
  using H = std::variant<Remb, Loss, Pli>;
  // Four hints from six packets, in packet order. The receiver report without blocks still counts,
  // as a loss of 0.
  EXPECT_THAT(hints_of(compound), ElementsAre(H(Loss{40}), H(Loss{0}), H(Pli{}), H(Remb{1.5e6f})));
  EXPECT_TRUE(hints_of({rtcp::SenderReport{}}).empty());
}

// The nominated pair is the quieter one, and it must be shown all the same. The check counters are
// sums over both pairs: 3 + 2 requests sent gives out5.
TEST(DiagTest, SnapshotLineShowsNominatedPair) {
  using namespace webrtc::pc;
  using webrtc::ice::CandidateType;
  StatsReport r;
  r.entries.push_back(CandidateStats{.id = "L1", .local = true, .type = CandidateType::Srflx});
  r.entries.push_back(CandidateStats{.id = "L2", .local = true, .type = CandidateType::Host});
  r.entries.push_back(CandidateStats{.id = "R1", .local = false, .type = CandidateType::Host});
  CandidatePairStats busy;
  busy.packets_sent = 900;
  busy.local_candidate_id = "L2";
  busy.remote_candidate_id = "R1";
  busy.state = "inprogress";
  busy.requests_sent = 3;
  CandidatePairStats nom;
  nom.packets_sent = 50;
  nom.bytes_sent = 60000;
  nom.local_candidate_id = "L1";
  nom.remote_candidate_id = "R1";
  nom.state = "succeeded";
  nom.nominated = true;
  nom.requests_sent = 2;
  nom.responses_received = 2;
  nom.requests_received = 1;
  r.entries.push_back(busy);
  r.entries.push_back(nom);
  r.entries.push_back(RtpStreamStats{.kind = "video", .packets = 10, .bytes = 1000});
  auto [line, non_host] = snapshot_line(r);
  EXPECT_EQ(line,
            "local=h1s1p0r0 remote=h1s0p0r0 succeeded+nom srflx/host ice_pkts=50 ice_b=60000 pairs=2 "
            "chk=out5/ok2/in1 video=10p/1000b");
  // The local end of the shown pair is server-reflexive; one such end is enough to raise the flag.
  EXPECT_TRUE(non_host);

  // An empty report still yields a complete line, with zero counts and no pair.
  auto [empty, flag] = snapshot_line(StatsReport{});
  EXPECT_EQ(empty, "local=h0s0p0r0 remote=h0s0p0r0 pair=none pairs=0 chk=out0/ok0/in0 video=0p/0b");
  EXPECT_FALSE(flag);
}

// Both pairs sent 5 packets, so the first one, "waiting", is kept. Neither names a candidate in
// the report, which gives "unspecified" on both sides and leaves the flag down.
TEST(DiagTest, BusiestPairWhenNoneNominatedAndUnknownIds) {
  using namespace webrtc::pc;
  StatsReport r;
  CandidatePairStats a, b;
  a.packets_sent = 5;
  a.state = "waiting";
  b.packets_sent = 5;
  b.state = "failed";
  r.entries = {a, b};
  auto [line, non_host] = snapshot_line(r);
  EXPECT_THAT(line, ::testing::HasSubstr(" waiting unspecified/unspecified ice_pkts=5 ice_b=0 pairs=2 "));
  EXPECT_FALSE(non_host);
}

// Two of the five URLs start with "stun:" in either case; the other three are counted as dropped.
// The second server has only a "turns:" URL and disappears from the list with its credentials.
TEST(DiagTest, IceServerListsKeepOnlyStun) {
  core::ice::IceServers s;
  s.ice_servers.push_back({{"stun:a.example:3478", "STUN:b.example", "turn:c.example", ""}, "u", std::nullopt});
  s.ice_servers.push_back({{"turns:d.example"}, "x", "y"});
  EXPECT_EQ(ice_url_diag(s), "stun=2 dropped=3");
  auto w = webrtc_ice_servers(s);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0].urls, ElementsAre("stun:a.example:3478", "STUN:b.example"));
  EXPECT_EQ(w[0].username, "u");
  // A credential that was not given becomes an empty string.
  EXPECT_EQ(w[0].credential, "");
  EXPECT_EQ(ice_url_diag({}), "stun=0 dropped=0");
}

}  // namespace
}  // namespace tavro::rtc::peer
