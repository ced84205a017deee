/*
 * Drives the NACK, report and transport-wide feedback interceptors with made-up packets and
 * explicit times, then inspects what they put into Actions. No test waits: time is a value passed
 * in, so a deadline is reached by calling handle_timeout() with that time. Small tests feed one
 * interceptor and check numbers that can be worked out by hand. The flood and loss tests step a
 * simulated clock by 1 ms and check limits over many seconds, the latter with a sender chain and a
 * receiver chain joined by lossy links whose random seeds are fixed, so that a failure repeats.
 */
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "webrtc/interceptor/interceptor.h"
#include "webrtc/interceptor/nack.h"
#include "webrtc/interceptor/report.h"
#include "webrtc/interceptor/twcc.h"
#include "webrtc/wire.h"

namespace tavro::webrtc::interceptor {
namespace {

using namespace std::chrono_literals;
using Seqs = std::vector<std::uint16_t>;

// Well above the clock's zero, since tests also step back from it, as in T0 - 100ms or now - rtt.
const Instant T0 = Instant{} + 1000s;

rtp::Packet packet(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts = 0, std::size_t size = 100) {
  rtp::Packet p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.payload = rtp::Payload(base::Bytes(std::vector<std::uint8_t>(size, 1)));
  return p;
}

// Passing {} as `fb` gives a stream that negotiated no NACK, which several tests use as the one
// that must be left alone.
StreamInfo video(std::uint32_t ssrc, std::vector<RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}}) {
  StreamInfo s;
  s.ssrc = ssrc;
  s.mime_type = "video/H264";
  s.clock_rate = 90000;
  s.rtcp_feedback = std::move(fb);
  return s;
}

// Flattens the NACKs of all compounds into sequence numbers, in the order written. A pair names
// its first number plus up to 16 later ones from a bit mask, and packet_list() expands that.
Seqs nacked(const Actions& a) {
  Seqs out;
  for (const auto& compound : a.rtcp)
    for (const auto& p : compound)
      if (auto* n = std::get_if<rtcp::TransportLayerNack>(&p))
        for (const auto& pair : n->nacks)
          for (auto s : pair.packet_list()) out.push_back(s);
  return out;
}

TEST(ReceiveLog, MissingTable) {
  struct Case {
    const char* name;
    Seqs added;
    // The newest `skip` numbers are not reported yet, as they may just be late. With 16 the newest
    // and a skip of 3 the search ends at 13, so 11 and 13 are missing but 15 is not listed.
    std::uint16_t skip;
    Seqs missing;
  } cases[] = {
      {"nothing yet", {}, 0, {}},
      {"in order", {1, 2, 3}, 0, {}},
      {"two holes", {1, 2, 4, 5, 8}, 0, {3, 6, 7}},
      {"hole filled late", {1, 3, 2, 5}, 0, {4}},
      {"skip last n", {10, 12, 14, 16}, 3, {11, 13}},
      {"wrap-around", {65533, 65534, 1, 3}, 0, {65535, 0, 2}},
      {"older than the first is ignored", {100, 99, 102}, 0, {101}},
      {"jump past the window starts over", {1, 3, 2000}, 0, {}},
      {"jump past the window starts over again", {1, 600}, 0, {}},
      {"only the last size numbers are asked for", {1, 300, 600}, 0,
       [] {
         // The jumps of 299 and 300 each fit the window of 512, so the log does not start over.
         // The holes 2 to 89 have slid out of it by the time 600 arrives, which leaves 90 to 599
         // without 300.
         Seqs s;
         for (int i = 90; i < 600; ++i)
           if (i != 300) s.push_back(std::uint16_t(i));
         return s;
       }()},
  };
  for (const auto& c : cases) {
    ReceiveLog log(512);
    for (auto s : c.added) log.add(s);
    EXPECT_EQ(log.missing(c.skip), c.missing) << c.name;
  }
}

TEST(NackGenerator, AsksForLostPacketsEveryIntervalUntilTheyArriveOrTheLimit) {
  NackGenerator gen({.max_nacks_per_packet = 3}, 0xAAAA);
  gen.bind_remote_stream(video(5));
  gen.bind_remote_stream(video(6, {}));  // no nack negotiated
  EXPECT_FALSE(gen.poll_timeout());
  // Stream 5 is left with holes at 4 and 7. Stream 6 has one at 2, which must not show up in any
  // NACK below.
  for (std::uint16_t s : {1, 2, 3, 5, 6, 8, 9}) gen.on_receive_rtp(T0, packet(5, s), 100);
  for (std::uint16_t s : {1, 3}) gen.on_receive_rtp(T0, packet(6, s), 100);
  // The first packet starts the timer, so the deadline is one interval after T0.
  ASSERT_EQ(gen.poll_timeout(), T0 + 100ms);

  Actions a;
  gen.handle_timeout(T0 + 100ms, a);
  ASSERT_EQ(a.rtcp.size(), 1u);
  auto& n = std::get<rtcp::TransportLayerNack>(a.rtcp[0].at(0));
  EXPECT_EQ(n.sender_ssrc, 0xAAAAu);
  EXPECT_EQ(n.media_ssrc, 5u);
  EXPECT_EQ(nacked(a), (Seqs{4, 7}));

  // 4 arrives between two rounds and drops out of the next one, while 7 stays missing.
  gen.on_receive_rtp(T0 + 150ms, packet(5, 4), 100);
  Actions b;
  gen.handle_timeout(T0 + 200ms, b);
  EXPECT_EQ(nacked(b), (Seqs{7}));
  Actions c, d;
  gen.handle_timeout(T0 + 300ms, c);
  gen.handle_timeout(T0 + 400ms, d);
  EXPECT_EQ(nacked(c), (Seqs{7}));  // third time
  EXPECT_TRUE(d.rtcp.empty());       // limit reached
  // Counts the sequence numbers asked for, not the messages: 4 once and 7 three times make 4, sent
  // in three messages.
  EXPECT_EQ(gen.nacks_sent(), 4u);
}

TEST(NackResponder, ResendsFromHistoryWithoutCopyingThePayload) {
  NackResponder r({.history_size = 64}, WallClock{});
  r.bind_local_stream(video(7));
  r.bind_local_stream(video(8, {}));
  std::vector<rtp::Packet> sent;
  // The loop ends on `!=` because s wraps from 65535 to 0. It sends 36 + 100 = 136 packets, of
  // which a history of 64 keeps 36 to 99.
  for (std::uint16_t s = 65500; s != 100; ++s) {
    sent.push_back(packet(7, s));
    r.on_send_rtp(T0, sent.back());
    r.on_send_rtp(T0, packet(8, s));
  }
  rtcp::TransportLayerNack nack{1, 7, rtcp::nack_pairs_from_sequence_numbers(Seqs{40, 41, 99, 65500})};
  rtcp::TransportLayerNack other{1, 8, rtcp::nack_pairs_from_sequence_numbers(Seqs{50})};
  // The picture loss indication for the same stream must not cause a resend; the expected three
  // packets all come from `nack`.
  std::vector<rtcp::Packet> compound = {rtcp::PictureLossIndication{1, 7}, nack, other};
  Actions a;
  r.on_receive_rtcp(T0, compound, a);
  ASSERT_EQ(a.rtp.size(), 3u);  // 65500 fell out of the 64-packet history; SSRC 8 has no nack
  EXPECT_EQ(a.rtp[0].header.sequence_number, 40);
  EXPECT_EQ(a.rtp[2].header.sequence_number, 99);
  EXPECT_EQ(a.rtp[2], sent.back());
  // The same owner means that the resent packet refers to the sender's payload buffer instead of a
  // copy.
  EXPECT_EQ(a.rtp[2].payload.body().owner_id(), sent.back().payload.body().owner_id());
  EXPECT_EQ(r.retransmitted(), 3u);
}

// Ties T0 to a fixed wall-clock time, so that tests can work out the same NTP values as the
// interceptors that are given this clock.
const WallClock kClock{T0, std::chrono::system_clock::time_point{} + 1'700'000'000s};

// A responder of a connection, as the registry builds it.
std::unique_ptr<Chain> responder_chain() {
  Registry reg;
  reg.add(NackResponder::factory());
  auto chain = reg.build(BuildContext{0x1111, kClock});
  EXPECT_TRUE(chain);
  return std::move(*chain);
}

// The receiver report of stream `ssrc` that makes its round trip `rtt` at
// `now`: it echoes a sender report sent `rtt` before (no delay in between).
rtcp::ReceiverReport report_with_rtt(std::uint32_t ssrc, Instant now, std::chrono::milliseconds rtt) {
  rtcp::ReceptionReport r;
  r.ssrc = ssrc;
  // The sender takes the round trip as now minus this time minus the reported delay, which stays 0
  // here. The middle NTP bits count 1/65536 s, so `rtt` comes back to within about 15
  // microseconds.
  r.last_sender_report = ntp_middle(ntp_time(kClock.at(now - rtt)));
  return rtcp::ReceiverReport{0x2222, {r}, {}};
}

// A flood as a hostile viewer sends it: 290 pairs of 17 sequence numbers,
// over and over the 1,024 numbers up to `newest`.
rtcp::TransportLayerNack flood_nack(std::uint32_t media_ssrc, std::uint16_t newest) {
  rtcp::TransportLayerNack n{0x2222, media_ssrc, {}};
  // The full mask makes a pair name its first number and the 16 after it, so 290 pairs name 4,930
  // numbers, about 4.8 times the 1,024. A pair near the end reaches past `newest`: i = 60 starts
  // at newest - 3 and names 13 numbers not sent yet.
  for (int i = 0; i < 290; ++i) n.nacks.push_back({std::uint16_t(newest - 1023 + (i * 17) % 1024), 0xFFFF});
  return n;
}

TEST(NackResponder, ResendsAPacketOncePerRoundTripAndAFewTimesInAll) {
  struct Step {
    std::chrono::milliseconds at;
    Seqs asked;
    Seqs resent;
    std::optional<std::chrono::milliseconds> rtt = {};  // a receiver report first
  };
  // The steps of a case share one responder, so each depends on those before it. With a reported
  // round trip of 200 ms, packet 10 is resent at 0 ms, refused at 150, resent at 210 and refused
  // at 300, since the wait runs from the last resend. In the last case it has used up its eight
  // resends by 350 ms and stays refused at 1000 ms, while 12 still goes out: the limit belongs to
  // the packet, not the stream.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"named twice in one NACK: resent once", {{0ms, {10, 10, 11}, {10, 11}}}},
      {"round trip unknown: again after 50 ms", {{0ms, {10}, {10}}, {30ms, {10, 11}, {11}}, {50ms, {10}, {10}}}},
      {"again after the reported round trip",
       {{0ms, {10}, {10}, 200ms}, {150ms, {10}, {}}, {210ms, {10}, {10}}, {300ms, {10}, {}}}},
      {"a round trip below 10 ms counts as 10 ms", {{0ms, {10}, {10}, 1ms}, {5ms, {10}, {}}, {10ms, {10}, {10}}}},
      {"eight times in all",
       {{0ms, {10}, {10}}, {50ms, {10}, {10}}, {100ms, {10}, {10}}, {150ms, {10}, {10}}, {200ms, {10}, {10}},
        {250ms, {10}, {10}}, {300ms, {10}, {10}}, {350ms, {10}, {10}}, {400ms, {10}, {}}, {1000ms, {10, 12}, {12}}}},
  };
  for (const auto& c : cases) {
    // A new chain for each case, so that resend counts and round trips do not carry over.
    auto r = responder_chain();
    r->bind_local_stream(video(7));
    for (std::uint16_t s = 0; s < 20; ++s) r->on_send_rtp(T0 - 100ms, packet(7, s));
    for (const auto& step : c.steps) {
      const Instant now = T0 + step.at;
      std::vector<rtcp::Packet> compound;
      if (step.rtt) compound.push_back(report_with_rtt(7, now, *step.rtt));
      rtcp::TransportLayerNack nack{0x2222, 7, {}};
      // One pair with an empty mask per number, so that a number asked for twice really stands
      // twice in the NACK.
      for (auto s : step.asked) nack.nacks.push_back({s, 0});
      compound.push_back(nack);
      Actions a;
      r->on_receive_rtcp(now, compound, a);
      Seqs resent;
      for (const auto& p : a.rtp) resent.push_back(p.header.sequence_number);
      EXPECT_EQ(resent, step.resent) << c.name << ", at " << step.at.count() << " ms";
    }
  }
}

// 20 NACKs a second for 8 s, each naming the whole history almost five
// times: what the flood brings back stays within the stream's own bytes of
// the same seconds (and a little more), each packet at most eight times,
// never twice within the round trip.
TEST(NackResponder, AFloodGetsAtMostTheStreamsOwnRate) {
  auto r = responder_chain();
  r->bind_local_stream(video(7));
  std::uint64_t media_bytes = 0, resent_bytes = 0;
  // Sequence numbers can serve as keys: the run sends 304 frames of 13 packets, 3,952 in all, so
  // none is used twice despite the wrap.
  std::map<std::uint16_t, std::vector<Instant>> resent_at;
  std::uint16_t seq = 64000;  // wraps during the flood
  // 3.5 Mbit/s: 30 frames a second of 13 packets of 1,100 bytes.
  for (auto t = 0ms; t < 10s; t += 1ms) {
    const Instant now = T0 + t;
    // A frame every 33 ms. The first second fills the history with 403 packets before the flood
    // starts.
    if (t.count() % 33 == 0) {
      for (int i = 0; i < 13; ++i) {
        auto p = packet(7, seq++, 0, 1100);
        media_bytes += p.marshal_size();
        r->on_send_rtp(now, p);
      }
    }
    if (t >= 1s && t < 9s && t.count() % 50 == 0) {
      // seq is the next number to use, so seq - 1 is the newest packet sent.
      std::vector<rtcp::Packet> compound = {flood_nack(7, std::uint16_t(seq - 1))};
      Actions a;
      r->on_receive_rtcp(now, compound, a);
      for (const auto& p : a.rtp) {
        resent_bytes += p.marshal_size();
        resent_at[p.header.sequence_number].push_back(now);
      }
    }
  }
  ASSERT_FALSE(resent_at.empty());
  // The right side is what the stream itself sent plus 40,960 bytes. Both sides use
  // marshal_size(), so headers count on each.
  EXPECT_LE(resent_bytes, media_bytes + 10 * 4 * 1024) << "sent " << media_bytes;
  std::size_t most = 0;
  auto closest = Instant::duration::max();
  for (const auto& [s, times] : resent_at) {
    most = std::max(most, times.size());
    // The times of a packet are in order because the clock only moves forward, so neighbours are
    // enough to find the smallest gap.
    for (std::size_t i = 1; i < times.size(); ++i) closest = std::min(closest, times[i] - times[i - 1]);
  }
  EXPECT_LE(most, 8u);
  // No receiver report comes in during the flood, so the 50 ms wait for an unknown round trip
  // applies.
  EXPECT_GE(closest, 50ms);
  auto stats = r->find<NackResponder>()->stats(7);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->retransmitted_bytes, resent_bytes);
  // Without this check the test could pass on the eight-resend limit and the wait alone, and would
  // say nothing of the budget.
  EXPECT_GT(stats->over_budget, 0u) << "the budget held nothing back";
  // Numbers are counted as asked, including repeats and packets that do not exist: 160 NACKs of
  // 4,930 numbers are 788,800.
  EXPECT_EQ(stats->requested, 160u * 290 * 17);
  RecordProperty("media_bytes", std::to_string(media_bytes));
  RecordProperty("resent_bytes", std::to_string(resent_bytes));
}

// A link on the simulated clock: what is sent arrives `delay` later, or
// is lost.
template <class T>
class SimLink {
 public:
  SimLink(double loss, std::chrono::milliseconds delay, unsigned seed) : loss_(loss), delay_(delay), rng_(seed) {}
  void send(Instant now, T v) {
    // The draw lies in [0, 1), so a loss of 0 drops nothing. A multimap keeps items with equal
    // arrival times in the order they were sent, which matters because several packets leave in
    // the same millisecond.
    if (std::uniform_real_distribution<>(0, 1)(rng_) >= loss_) queue_.emplace(now + delay_, std::move(v));
  }
  std::vector<T> arrived(Instant now) {
    std::vector<T> out;
    // Takes out what is due, so an item is handed over once; the value is moved out before its
    // entry is erased.
    while (!queue_.empty() && queue_.begin()->first <= now) {
      out.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    return out;
  }

 private:
  double loss_;
  std::chrono::milliseconds delay_;
  std::mt19937 rng_;
  std::multimap<Instant, T> queue_;
};

// Our sender and our receiver with the default interceptors, on a link that
// loses packets, retransmissions and RTCP alike: every packet gets through,
// and the byte budget never stands in the way.
TEST(NackResponder, OrdinaryLossIsRecovered) {
  struct Case {
    double loss;
    std::chrono::milliseconds delay;
  } cases[] = {{0.10, 20ms}, {0.20, 20ms}, {0.20, 50ms}};
  for (const auto& c : cases) {
    Registry send_reg, recv_reg;
    send_reg.add(NackResponder::factory());
    send_reg.add(SenderReportGenerator::factory());
    recv_reg.add(NackGenerator::factory());
    recv_reg.add(ReceiverReportGenerator::factory());
    auto sender = std::move(*send_reg.build(BuildContext{0x1111, kClock}));
    auto receiver = std::move(*recv_reg.build(BuildContext{0x2222, kClock}));
    sender->bind_local_stream(video(7));
    receiver->bind_remote_stream(video(7));
    // Different seeds keep the losses on the links from following the same pattern.
    SimLink<rtp::Packet> media(c.loss, c.delay, 1);
    SimLink<std::vector<rtcp::Packet>> to_sender(c.loss, c.delay, 2), to_receiver(c.loss, c.delay, 3);
    std::set<std::uint16_t> got;
    std::uint16_t seq = 0;
    std::optional<NackResponderStats> stats;
    // 400 packets a second for 10 s (4.5 Mbit/s), then 2 s for the last
    // repairs.
    for (auto t = 0ms; t < 12s; t += 1ms) {
      const Instant now = T0 + t;
      // Read when the media stops, so the figures cover the time in which the stream was flowing
      // and leave out the repair phase.
      if (t == 10s) stats = sender->find<NackResponder>()->stats(7);
      if (t < 10s && t.count() % 5 == 0) {
        for (int i = 0; i < 2; ++i) {
          auto p = packet(7, seq++, 0, 1400);
          // The history has to see the packet before the link takes it over by move, and whether
          // or not the link then loses it.
          sender->on_send_rtp(now, p);
          media.send(now, std::move(p));
        }
      }
      // Originals and retransmissions come over the same link, and `got` does not tell them apart.
      for (auto& p : media.arrived(now)) {
        receiver->on_receive_rtp(now, p, p.marshal_size());
        got.insert(p.header.sequence_number);
      }
      Actions from_receiver, from_sender;
      // Arrivals are handled before the timers, so a packet that has just come in is not asked for
      // again in the same millisecond.
      for (auto& compound : to_receiver.arrived(now)) receiver->on_receive_rtcp(now, compound, from_receiver);
      for (auto& compound : to_sender.arrived(now)) sender->on_receive_rtcp(now, compound, from_sender);
      if (auto d = receiver->poll_timeout(); d && *d <= now) receiver->handle_timeout(now, from_receiver);
      if (auto d = sender->poll_timeout(); d && *d <= now) sender->handle_timeout(now, from_sender);
      for (auto& compound : from_receiver.rtcp) to_sender.send(now, std::move(compound));
      for (auto& compound : from_sender.rtcp) to_receiver.send(now, std::move(compound));
      // Retransmissions go straight to the link and not through on_send_rtp(), which is meant for
      // first sendings.
      for (auto& p : from_sender.rtp) media.send(now, std::move(p));
    }
    // Nothing tells the receiver of losses before its first packet or
    // after its last one.
    Seqs lost;
    // 4,000 packets are sent, so seq does not wrap and the check covers 20 to 3979.
    for (std::uint16_t s = 20; s < seq - 20; ++s)
      if (!got.count(s)) lost.push_back(s);
    const std::string name = fmt::format("{} % loss, {} ms each way", c.loss * 100, c.delay.count());
    EXPECT_EQ(lost, Seqs{}) << name;
    ASSERT_TRUE(stats) << name;
    EXPECT_GT(stats->retransmitted, 0u) << name;
    EXPECT_EQ(stats->over_budget, 0u) << name;
    ASSERT_TRUE(stats->round_trip_time) << name;
    // The trip there and back takes twice the delay, 40 or 100 ms; the time the receiver held the
    // report must already be subtracted. The 2 ms leave room for the 1 ms steps of the loop.
    EXPECT_NEAR(std::chrono::duration<double>(*stats->round_trip_time).count(), 2 * c.delay.count() / 1000.0, 0.002)
        << name;
  }
}

TEST(ReceptionStats, LossFractionCumulativeLossAndRetransmissions) {
  ReceptionStats st(90000);
  // 100 packets, 10 lost; then 5 of them arrive as retransmissions.
  for (int i = 0; i < 100; ++i)
    if (i % 10 != 3) st.on_packet(T0, packet(1, std::uint16_t(65490 + i)).header);
  auto r1 = st.report(T0 + 1s, 1);
  EXPECT_EQ(r1.total_lost, 10);
  EXPECT_EQ(r1.fraction_lost, 10 * 256 / 100);
  // The reported number is extended past 16 bits: 65589 instead of the 53 that the last packet
  // carries.
  EXPECT_EQ(r1.last_sequence_number, 65490u + 99);
  for (int i = 0; i < 50; ++i)
    if (i % 10 == 3) st.on_packet(T0, packet(1, std::uint16_t(65490 + i)).header);
  for (int i = 0; i < 3; ++i) st.on_packet(T0, packet(1, std::uint16_t(65490 + 13)).header);  // duplicates
  auto r2 = st.report(T0 + 2s, 1);
  EXPECT_EQ(r2.total_lost, 5);
  EXPECT_EQ(r2.fraction_lost, 0);  // nothing new expected this interval
  // 90 at first and 5 retransmissions. The three duplicates are not counted; otherwise they would
  // hide real losses.
  EXPECT_EQ(st.packets_received(), 95u);
}

TEST(ReceptionStats, JitterAndSenderReportDelay) {
  ReceptionStats steady(90000), bumpy(90000);
  for (int i = 0; i < 50; ++i) {
    // 20 ms at 90 kHz are 1,800 ticks, so arrival and timestamp advance together and the jitter
    // stays near 0.
    steady.on_packet(T0 + i * 20ms, packet(1, std::uint16_t(i), std::uint32_t(i * 1800)).header);
    bumpy.on_packet(T0 + i * 20ms + (i % 2 ? 5ms : 0ms), packet(1, std::uint16_t(i), std::uint32_t(i * 1800)).header);
  }
  EXPECT_LT(steady.jitter(), 1.0);
  // The transit time changes by 450 ticks from packet to packet. The usual running average moves
  // 1/16 of the way at a time and is at about 431 after 49 steps, hence the tolerance of 30.
  EXPECT_NEAR(bumpy.jitter(), 450, 30);  // 5 ms at 90 kHz
  steady.on_sender_report(T0 + 2s, 0x1234'5678'9ABC'DEF0ull);
  auto r = steady.report(T0 + 2500ms, 1);
  // The middle 32 bits of the NTP time drop its top and bottom 16. The delay counts 1/65536 s, so
  // 500 ms are 32768.
  EXPECT_EQ(r.last_sender_report, 0x56789ABCu);
  EXPECT_EQ(r.delay, 32768u);  // 0.5 s
}

TEST(SenderReportGenerator, ExtrapolatesRtpTimeAndCounts) {
  WallClock clock{T0, std::chrono::system_clock::time_point{} + 1'700'000'000s};
  SenderReportGenerator gen({}, clock);
  gen.bind_local_stream(video(9));
  gen.bind_local_stream(video(10));  // never sends: no report
  for (int i = 0; i < 30; ++i) gen.on_send_rtp(T0 + i * 33ms, packet(9, std::uint16_t(i), 1000 + i * 3000, 1000));
  ASSERT_EQ(gen.poll_timeout(), T0 + 1s);
  Actions a;
  gen.handle_timeout(T0 + 1s, a);
  ASSERT_EQ(a.rtcp.size(), 1u);
  auto& sr = std::get<rtcp::SenderReport>(a.rtcp[0].at(0));
  EXPECT_EQ(sr.ssrc, 9u);
  EXPECT_EQ(sr.packet_count, 30u);
  // Payload bytes only: 30 times 1,000, without the RTP headers.
  EXPECT_EQ(sr.octet_count, 30000u);
  // Continued from the last packet, which left at 957 ms with timestamp 88000: 43 ms more at 90
  // ticks give 91870. Counting from the first packet would give 91000, as the timestamps run
  // slightly faster than the clock.
  EXPECT_EQ(sr.rtp_time, 1000u + 29 * 3000 + (1000 - 29 * 33) * 90);
  EXPECT_EQ(sr.ntp_time >> 32, 1'700'000'001ull + 2'208'988'800ull);
  EXPECT_EQ(gen.poll_timeout(), T0 + 2s);
}

TEST(ReceiverReportGenerator, ReportsEveryStreamThatReceived) {
  ReceiverReportGenerator gen({}, 0xBBBB, WallClock{});
  gen.bind_remote_stream(video(1));
  gen.bind_remote_stream(video(2));
  gen.bind_remote_stream(video(3));
  for (std::uint16_t s = 0; s < 20; ++s) {
    if (s != 5) gen.on_receive_rtp(T0, packet(1, s), 100);
    gen.on_receive_rtp(T0, packet(2, s), 100);
  }
  // Comes from SSRC 1, so only that stream's report can echo it; at T0 + 1s it is half a second
  // old.
  std::vector<rtcp::Packet> sr = {rtcp::SenderReport{1, 0xAAAA'BBBB'CCCC'DDDDull, 0, 0, 0, {}, {}}};
  Actions none;
  gen.on_receive_rtcp(T0 + 500ms, sr, none);
  Actions a;
  gen.handle_timeout(T0 + 1s, a);
  ASSERT_EQ(a.rtcp.size(), 1u);
  auto& rr = std::get<rtcp::ReceiverReport>(a.rtcp[0].at(0));
  EXPECT_EQ(rr.ssrc, 0xBBBBu);
  // Stream 3 is bound but received nothing, so it has no report. The loop looks at the SSRC
  // because the order of the two is not fixed here.
  ASSERT_EQ(rr.reports.size(), 2u);
  for (const auto& rep : rr.reports) {
    if (rep.ssrc == 1) {
      EXPECT_EQ(rep.total_lost, 1);
      // One of 20 expected packets is lost: 256 / 20 is 12 in whole numbers.
      EXPECT_EQ(rep.fraction_lost, 256 / 20);
      EXPECT_EQ(rep.last_sender_report, 0xBBBBCCCCu);
      EXPECT_EQ(rep.delay, 32768u);
    } else {
      EXPECT_EQ(rep.ssrc, 2u);
      EXPECT_EQ(rep.total_lost, 0);
    }
  }
}

rtp::Packet twcc_packet(std::uint32_t ssrc, std::uint16_t tseq) {
  auto p = packet(ssrc, tseq);
  std::uint8_t v[2];
  wire::put16(v, tseq);
  // Id 3 has to match the one that the tests put into header_extensions, or the generator would
  // not find the number.
  EXPECT_TRUE(p.header.set_extension(3, v));
  return p;
}

TEST(TwccFeedback, ReportsArrivalsGapsAndLargeDeltas) {
  TwccFeedbackGenerator gen({}, 0xCCCC);
  StreamInfo s = video(4, {{"transport-cc", ""}});
  s.header_extensions = {{std::string(kTransportCcUri), 3}};
  gen.bind_remote_stream(s);
  StreamInfo other = video(5);  // not negotiated
  gen.bind_remote_stream(other);
  // 65534, 65535 at +0/+1 ms, 0 missing, 1 at +2 ms, 3 reordered before 2, 2 at +100 ms.
  gen.on_receive_rtp(T0, twcc_packet(4, 65534), 100);
  gen.on_receive_rtp(T0 + 1ms, twcc_packet(4, 65535), 100);
  gen.on_receive_rtp(T0 + 2ms, twcc_packet(4, 1), 100);
  gen.on_receive_rtp(T0 + 3ms, twcc_packet(4, 3), 100);
  gen.on_receive_rtp(T0 + 100ms, twcc_packet(4, 2), 100);
  // If this stream were counted, its number 9 would lengthen the status list below.
  gen.on_receive_rtp(T0 + 100ms, twcc_packet(5, 9), 100);
  Actions a;
  gen.handle_timeout(*gen.poll_timeout(), a);
  ASSERT_EQ(a.rtcp.size(), 1u);
  // Through the wire and back.
  auto wire = rtcp::marshal(a.rtcp[0]);
  ASSERT_TRUE(wire);
  auto parsed = rtcp::parse_compound(*wire);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  auto& fb = std::get<rtcp::TransportLayerCc>(parsed->at(0));
  EXPECT_EQ(fb.sender_ssrc, 0xCCCCu);
  EXPECT_EQ(fb.media_ssrc, 4u);
  EXPECT_EQ(fb.base_sequence_number, 65534);
  using S = rtcp::TwccStatus;
  // 2 came 98 ms after 1 (over 255 quarter-milliseconds), 3 before 2: both large.
  EXPECT_EQ(fb.statuses, (std::vector<S>{S::SmallDelta, S::SmallDelta, S::NotReceived, S::SmallDelta, S::LargeDelta,
                                         S::LargeDelta}));
  // Arrival times rebuilt from the deltas.
  std::vector<std::int64_t> at;
  // The reference time counts 64 ms and a delta 250 microseconds, so both are brought to
  // microseconds. A delta is relative to the packet received before it in sequence order, hence
  // the running sum.
  std::int64_t t = std::int64_t(fb.reference_time) * 64000;
  for (auto d : fb.recv_deltas) at.push_back(t += d * 250);
  ASSERT_EQ(at.size(), 5u);
  // Measured from the first arrival, because the reference time is coarser than the arrival times.
  EXPECT_EQ(at[1] - at[0], 1000);
  EXPECT_EQ(at[2] - at[0], 2000);
  EXPECT_EQ(at[3] - at[0], 100000);  // 2 arrived last
  // The list follows sequence numbers, so packet 3 comes after packet 2 although it arrived 97 ms
  // earlier: its delta is negative, -388 units, and needs the large form.
  EXPECT_EQ(at[4] - at[0], 3000);
  EXPECT_EQ(fb.fb_pkt_count, 0);

  // A packet already reported is not reported again; the count goes up.
  gen.on_receive_rtp(T0 + 150ms, twcc_packet(4, 1), 100);
  gen.on_receive_rtp(T0 + 150ms, twcc_packet(4, 4), 100);
  Actions b;
  gen.handle_timeout(*gen.poll_timeout(), b);
  auto& fb2 = std::get<rtcp::TransportLayerCc>(b.rtcp.at(0).at(0));
  // 1 was in the first message, so the second starts at 4 and holds one status.
  EXPECT_EQ(fb2.base_sequence_number, 4);
  EXPECT_EQ(fb2.statuses.size(), 1u);
  EXPECT_EQ(fb2.fb_pkt_count, 1);
}

TEST(TwccFeedback, LongSilenceStartsANewMessage) {
  TwccFeedbackGenerator gen({.interval = 100ms, .max_packets_per_feedback = 1024}, 1);
  StreamInfo s = video(4, {{"transport-cc", ""}});
  s.header_extensions = {{std::string(kTransportCcUri), 3}};
  gen.bind_remote_stream(s);
  gen.on_receive_rtp(T0, twcc_packet(4, 10), 100);
  gen.on_receive_rtp(T0 + 10s, twcc_packet(4, 11), 100);  // beyond a 16-bit delta (8.19 s)
  Actions a;
  gen.handle_timeout(T0 + 10s + 100ms, a);
  // 10 s are 40,000 units of 250 microseconds, above the 32,767 of a signed 16-bit delta. The
  // second packet therefore gets its own message and reference time, in the same compound.
  ASSERT_EQ(a.rtcp.at(0).size(), 2u);
  EXPECT_TRUE(rtcp::marshal(a.rtcp[0]));
}

TEST(Chain, BuildsInOrderAndWakesAtTheEarliestDeadline) {
  Registry reg;
  reg.add(NackGenerator::factory());
  reg.add(ReceiverReportGenerator::factory());
  auto chain = reg.build(BuildContext{0x1234, WallClock{}});
  ASSERT_TRUE(chain);
  EXPECT_EQ((*chain)->size(), 2u);
  (*chain)->bind_remote_stream(video(1));
  (*chain)->on_receive_rtp(T0, packet(1, 1), 100);
  (*chain)->on_receive_rtp(T0, packet(1, 3), 100);
  // The NACK timer is due before the receiver report's, and the chain must give the earlier of the
  // two.
  EXPECT_EQ((*chain)->poll_timeout(), T0 + 100ms);
  Actions a;
  (*chain)->handle_timeout(T0 + 100ms, a);
  EXPECT_EQ(nacked(a), (Seqs{2}));
  // The NACK generator has moved on by one interval, which is still ahead of the report.
  EXPECT_EQ((*chain)->poll_timeout(), T0 + 200ms);
  auto* rr = (*chain)->find<ReceiverReportGenerator>();
  EXPECT_NE(rr, nullptr);
}

}  // namespace
}  // namespace tavro::webrtc::interceptor
