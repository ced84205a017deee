/*
 * Exercises tracks, senders, receivers and RTCP routing by putting a fake transport under an RTP
 * session and looking at what comes out. The smaller tests capture outgoing packets in a Recorder
 * or feed hand-built packets in, then read tracks, RTCP queues and counters without waiting. One
 * test runs a real coroutine against the clock and closes the session from a second thread. The
 * last joins two sessions by a lossy Link and advances a shared simulated time one millisecond at
 * a time, so sending, delivery, timers and reading happen in a fixed order within each step.
 */
#include "webrtc/media/session.h"

#include <deque>
#include <map>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "webrtc/codec/h264.h"
#include "webrtc/codec/sample_builder.h"
#include "webrtc/interceptor/nack.h"
#include "webrtc/media/interceptors.h"

namespace tavro::webrtc::media {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::uint8_t>;

// The profile 42e01f equals that of the second entry of negotiated_video(), not the first. A
// binding that merely took the preferred codec would choose payload type 104 and fail the tests
// that expect 102.
const RtpCodecCapability kH264{"video/H264", 90000, 0,
                               "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
const RtpCodecCapability kOpus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};

std::vector<RtpCodecParameters> negotiated_video() {
  return {{{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
            {{"nack", ""}, {"nack", "pli"}}},
           104},
          {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
            {{"nack", ""}, {"nack", "pli"}}},
           102}};
}

// Records what a peer connection would send: each packet serialised into
// one buffer, as the real transport does before protecting it.
struct Recorder : RtpTransport {
  // headers and payloads grow together, so one index names the same packet in both. Copying the
  // payload keeps its reference to the frame's storage, which lets tests compare owner_id() to
  // prove that no bytes were copied.
  std::vector<rtp::Header> headers;
  std::vector<rtp::Payload> payloads;
  std::vector<V> rtp_wire;
  std::vector<std::vector<rtcp::Packet>> rtcp;
  Result<void> send_rtp(const rtp::Packet& pkt) override {
    headers.push_back(pkt.header);
    payloads.push_back(pkt.payload);
    V buf(pkt.marshal_size());
    if (auto n = pkt.marshal_to(buf); !n) return std::unexpected(n.error());
    rtp_wire.push_back(std::move(buf));
    return {};
  }
  Result<void> send_rtcp(std::span<const rtcp::Packet> c) override {
    rtcp.emplace_back(c.begin(), c.end());
    return {};
  }
};

// The session reads time through the pointer at each call, so a test moves the session's clock by
// assigning to its variable, which must outlive the session. With no pointer the default steady
// clock stays in use.
std::shared_ptr<RtpSession> session(std::shared_ptr<RtpTransport> t, const interceptor::Registry& reg = {},
                                    Instant* now = nullptr) {
  RtpSession::Options o;
  if (now) o.clock = [now] { return *now; };
  auto s = RtpSession::create(std::move(t), reg, o);
  EXPECT_TRUE(s);
  return *s;
}

// Builds one H.264 access unit: a four-byte start code, a NAL header (0x65, an IDR slice, when the
// seed is a multiple of 30, else 0x41, a non-IDR slice) and filler up to size, prefix included.
// The filler is odd and so never zero; a zero run could form a start code inside the unit and
// split it. Equal seeds and sizes give equal bytes.
V annex_b_unit(std::size_t size, int seed) {
  V v = {0, 0, 0, 1, std::uint8_t(seed % 30 == 0 ? 0x65 : 0x41)};
  std::mt19937 rng(seed);
  while (v.size() < size) v.push_back(std::uint8_t(rng() | 1));
  return v;
}

TEST(TrackLocal, RtpTrackFillsEachBindingsPayloadTypeAndSsrcWithoutCopying) {
  auto rec_a = std::make_shared<Recorder>(), rec_b = std::make_shared<Recorder>();
  auto sa = session(rec_a), sb = session(rec_b);
  auto track = std::make_shared<TrackLocalStaticRtp>(kH264, "video", "tavro");
  auto a = sa->add_sender(track), b = sb->add_sender(track);
  EXPECT_NE(a->ssrc(), b->ssrc());

  rtp::Packet p;
  p.header.sequence_number = 7;
  p.header.timestamp = 99;
  base::Bytes frame(V(500, 3));
  p.payload = rtp::Payload(frame.slice(10, 400));
  // Writing to a track without bindings succeeds and reaches no transport, so an application may
  // start its source before negotiation ends.
  ASSERT_TRUE(track->write_rtp(p));  // unbound: nowhere
  EXPECT_TRUE(rec_a->headers.empty());

  ASSERT_TRUE(sa->bind_sender(a, negotiated_video(), {}));
  auto other = negotiated_video();
  // Only the matching entry is renumbered, so the same packet must leave as 102 on one connection
  // and 98 on the other. A track that wrote one binding's values into the shared packet would be
  // caught here.
  other[1].payload_type = 98;
  auto cb = sb->bind_sender(b, other, {});
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->payload_type, 98);  // the exact profile match wins over the first listed
  ASSERT_TRUE(track->write_rtp(p));
  ASSERT_EQ(rec_a->headers.size(), 1u);
  ASSERT_EQ(rec_b->headers.size(), 1u);
  EXPECT_EQ(rec_a->headers[0].payload_type, 102);
  EXPECT_EQ(rec_a->headers[0].ssrc, a->ssrc());
  EXPECT_EQ(rec_b->headers[0].payload_type, 98);
  EXPECT_EQ(rec_b->headers[0].ssrc, b->ssrc());
  EXPECT_EQ(rec_a->headers[0].sequence_number, 7);
  EXPECT_EQ(rec_a->payloads[0].body().owner_id(), frame.owner_id());
  EXPECT_EQ(a->codec()->payload_type, 102);

  // Closing one session takes away its own binding only; the track goes on serving the other.
  sb->close();
  EXPECT_EQ(track->binding_count(), 1u);  // closing unbinds
  ASSERT_TRUE(track->write_rtp(p));
  EXPECT_EQ(rec_b->headers.size(), 1u);
}

TEST(TrackLocal, BindingFailsWithoutAFittingCodec) {
  auto s = session(std::make_shared<Recorder>());
  auto track = std::make_shared<TrackLocalStaticSample>(RtpCodecCapability{"video/H265", 90000, 0, "", {}}, "video", "tavro");
  auto sender = s->add_sender(track);
  // The first failure comes from negotiation: both offered codecs are H.264, so nothing fits the
  // track.
  EXPECT_FALSE(s->bind_sender(sender, negotiated_video(), {}));
  // H.265 negotiated, but the stack has no payloader for it: a sample track cannot serve it.
  std::vector<RtpCodecParameters> h265 = {{{"video/H265", 90000, 0, "", {}}, 126}};
  EXPECT_FALSE(s->bind_sender(sender, h265, {}));
}

TEST(TrackLocal, SampleDurationsBecomeTimestamps) {
  auto rec = std::make_shared<Recorder>();
  auto s = session(rec);
  auto video = std::make_shared<TrackLocalStaticSample>(kH264, "video", "tavro");
  auto audio = std::make_shared<TrackLocalStaticSample>(kOpus, "audio", "tavro");
  auto vs = s->add_sender(video), as = s->add_sender(audio);
  // This sample must leave no trace in the recorder: the packet counts below include only what was
  // written after binding.
  ASSERT_TRUE(video->write_sample({base::Bytes(annex_b_unit(100, 1)), 33ms}));  // unbound
  ASSERT_TRUE(s->bind_sender(vs, negotiated_video(), {}));
  ASSERT_TRUE(s->bind_sender(as, {{{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}}, {}));
  base::Bytes big(annex_b_unit(3000, 1));
  ASSERT_TRUE(video->write_sample({big, 33ms}));
  ASSERT_TRUE(video->write_sample({base::Bytes(annex_b_unit(100, 2)), 50ms}));
  codec::Sample after_drop{base::Bytes(annex_b_unit(100, 3)), 10ms};
  // The two packets dropped before this sample have no durations of their own, so the timestamp
  // skips this sample's duration once for each.
  after_drop.prev_dropped_packets = 2;
  ASSERT_TRUE(video->write_sample(after_drop));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(audio->write_sample({base::Bytes(V(80, 1)), 20ms}));

  std::vector<rtp::Header> v, a;
  // Both senders share one recorder, so packets are told apart by SSRC. Index 0 of rec->payloads
  // is still a video packet, because video was written first.
  for (auto& h : rec->headers) (h.ssrc == vs->ssrc() ? v : a).push_back(h);
  // The 3000-byte unit is split into three packets and the two small ones take one each, so v[3]
  // starts the second sample and v[4] the third.
  ASSERT_EQ(v.size(), 3u + 1 + 1);
  EXPECT_EQ(v[0].timestamp, v[2].timestamp);
  EXPECT_FALSE(v[1].marker);
  EXPECT_TRUE(v[2].marker);
  EXPECT_EQ(rec->payloads[0].body().owner_id(), big.owner_id());  // the packets reference the frame
  // A sample's duration moves the timestamp of the next one: 33 ms at 90000 Hz is 2970 ticks.
  EXPECT_EQ(v[3].timestamp - v[0].timestamp, 2970u);
  // The second sample lasted 50 ms, or 4500 ticks, and each of the two drops adds 10 ms, or 900
  // ticks: 6300 in all.
  EXPECT_EQ(v[4].timestamp - v[3].timestamp, 4500u + 2 * 900);
  // The cast brings the difference back to 16 bits, so a step from 65535 to 0 also counts as 1.
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_EQ(std::uint16_t(v[i].sequence_number - v[i - 1].sequence_number), 1);
  ASSERT_EQ(a.size(), 2u);
  // Audio uses its own clock rate: 20 ms at 48000 Hz is 960 ticks.
  EXPECT_EQ(a[1].timestamp - a[0].timestamp, 960u);
  EXPECT_EQ(a[0].payload_type, 111);
}

rtp::Packet incoming(std::uint32_t ssrc, std::uint8_t pt, std::uint16_t seq) {
  rtp::Packet p;
  p.header.ssrc = ssrc;
  p.header.payload_type = pt;
  p.header.sequence_number = seq;
  p.header.timestamp = seq * 10u;
  p.header.marker = true;
  p.payload = rtp::Payload(base::Bytes(V{0x41, std::uint8_t(seq)}));
  return p;
}

TEST(RtpSession, ReceiversAnnounceTracksAndQueuePackets) {
  auto s = session(std::make_shared<Recorder>());
  auto named = s->add_receiver({MediaKind::Video, negotiated_video(), {}, 0x1111, "video", "tavro"});
  auto unnamed = s->add_receiver({MediaKind::Audio, {{kOpus, 111}}, {}, std::nullopt, "audio", "tavro"});
  std::vector<std::pair<std::shared_ptr<TrackRemote>, RtpCodecParameters>> announced;
  // The codec is read inside the handler, which checks that it is already known when the track is
  // announced.
  s->on_track([&](std::shared_ptr<TrackRemote> t, std::shared_ptr<RtpReceiver>) { announced.emplace_back(t, t->codec()); });

  const Instant t0 = Instant{} + 5s;
  s->handle_rtp(t0, base::Bytes(incoming(0x1111, 102, 1).marshal()));
  s->handle_rtp(t0, base::Bytes(incoming(0x1111, 102, 2).marshal()));
  s->handle_rtp(t0, base::Bytes(incoming(0x2222, 111, 9).marshal()));  // takes the unnamed receiver
  s->handle_rtp(t0, base::Bytes(incoming(0x3333, 111, 1).marshal()));  // nobody left for it
  s->handle_rtp(t0, base::Bytes(incoming(0x1111, 99, 3).marshal()));   // payload type not negotiated
  s->handle_rtp(t0, base::Bytes(V{0x80, 0x66, 0}));                    // not RTP

  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].first, named->track());
  EXPECT_EQ(announced[0].second.payload_type, 102);
  EXPECT_EQ(announced[1].first->ssrc(), 0x2222u);
  EXPECT_EQ(announced[1].first->kind(), MediaKind::Audio);

  auto p1 = named->track()->try_read_rtp();
  // The result has two layers: a failed one means the track has ended, a successful one holding
  // nothing means the queue is empty for now.
  ASSERT_TRUE(p1 && *p1);
  EXPECT_EQ((*p1)->header.sequence_number, 1);
  ASSERT_TRUE(*named->track()->try_read_rtp());
  EXPECT_FALSE(*named->track()->try_read_rtp());  // empty, not ended

  auto st = s->stats();
  EXPECT_EQ(st.unknown_ssrc, 1u);
  // The packet with payload type 99 counts here along with the truncated one, although its SSRC is
  // known. It is not queued and does not raise packets_received.
  EXPECT_EQ(st.malformed_rtp, 2u);
  ASSERT_EQ(st.inbound.size(), 2u);
  EXPECT_EQ(st.inbound[0].packets_received, 2u);

  s->close();
  EXPECT_FALSE(named->track()->try_read_rtp());  // ended
  auto u = unnamed->track()->try_read_rtp();
  ASSERT_TRUE(u && *u);  // what was queued is still read, then the end
  EXPECT_FALSE(unnamed->track()->try_read_rtp());
}

TEST(RtpSession, SenderReadsTheRtcpThatConcernsIt) {
  auto rec = std::make_shared<Recorder>();
  auto s = session(rec);
  auto video = std::make_shared<TrackLocalStaticSample>(kH264, "video", "tavro");
  auto audio = std::make_shared<TrackLocalStaticSample>(kOpus, "audio", "tavro");
  auto vs = s->add_sender(video, 0x5150), as = s->add_sender(audio);
  EXPECT_EQ(vs->ssrc(), 0x5150u);  // the SSRC the peer connection chose
  EXPECT_EQ(s->sender(0x5150), vs);
  const Instant t0 = Instant{} + 5s;
  // The report also has a block for another SSRC with a loss of 40, so the expected 5 shows that
  // blocks are matched by SSRC and not by position.
  std::vector<rtcp::Packet> rr_pli = {
      rtcp::ReceiverReport{1, {{vs->ssrc(), 5, 1, 10, 0, 0, 0}, {vs->ssrc() + 1, 40, 0, 0, 0, 0, 0}}, {}},
      rtcp::PictureLossIndication{1, vs->ssrc()},
      rtcp::ReceiverEstimatedMaximumBitrate{1, 1.5e6f, {vs->ssrc()}}};
  s->handle_rtcp(t0, base::Bytes(*rtcp::marshal(rr_pli)));
  std::vector<rtcp::Packet> sr_only = {rtcp::SenderReport{1, 0, 0, 0, 0, {}, {}}};
  s->handle_rtcp(t0, base::Bytes(*rtcp::marshal(sr_only)));
  s->handle_rtcp(t0, base::Bytes(V{0x81, 0xC9, 0x00, 0x09}));  // length past the end

  auto got = vs->try_read_rtcp();
  ASSERT_TRUE(got && *got);
  // The sender gets the whole compound as it arrived, including the block about the other stream.
  EXPECT_EQ(**got, rr_pli);
  EXPECT_FALSE(*vs->try_read_rtcp());
  EXPECT_FALSE(*as->try_read_rtcp());
  auto st = s->stats();
  EXPECT_EQ(st.malformed_rtcp, 1u);
  const auto& out = st.outbound.at(0);
  EXPECT_EQ(out.pli_count, 1u);
  EXPECT_EQ(out.remote_report->fraction_lost, 5);
  // Exact comparison works because 1500000 is 187500 times 8, and 187500 fits REMB's 18-bit
  // mantissa.
  EXPECT_EQ(*out.remb_bitrate, 1.5e6f);

  // A PLI written by the application goes out as it is.
  std::vector<rtcp::Packet> pli = {rtcp::PictureLossIndication{0, 0x4444}};
  ASSERT_TRUE(s->write_rtcp(pli));
  ASSERT_EQ(rec->rtcp.size(), 1u);
  EXPECT_EQ(rec->rtcp[0], pli);

  s->remove_sender(as);
  EXPECT_FALSE(as->try_read_rtcp());
  s->close();
  EXPECT_FALSE(vs->try_read_rtcp());
  EXPECT_FALSE(s->write_rtcp(pli));
}

asio::awaitable<std::vector<int>> read_three(std::shared_ptr<TrackRemote> t) {
  // -1: nothing within the time limit, -2: the track ended, else the sequence number.
  std::vector<int> out;
  for (int i = 0; i < 3; ++i) {
    // The last limit is far longer than the 200 ms before the session closes, so that read must
    // end by the close and not by its timeout.
    auto r = co_await t->read_rtp_for(std::chrono::milliseconds(i < 2 ? 30 : 5000));
    out.push_back(!r ? -2 : !*r ? -1 : (*r)->header.sequence_number);
  }
  co_return out;
}

TEST(TrackRemote, ReadsWithATimeLimitFromTheRuntime) {
  auto s = session(std::make_shared<Recorder>());
  auto r = s->add_receiver({MediaKind::Video, negotiated_video(), {}, 0x1111, "video", "tavro"});
  s->handle_rtp(Instant{}, base::Bytes(incoming(0x1111, 102, 7).marshal()));
  asio::io_context io;
  // The queued packet 7 satisfies the first read at once, the second finds nothing and gives up
  // after 30 ms, and the third is waiting when the other thread closes the session.
  auto f = asio::co_spawn(io, read_three(r->track()), asio::use_future);
  // The session ends while the third read waits.
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    s->close();
  });
  // run() returns once the coroutine has finished, so f.get() below does not block.
  io.run();
  closer.join();
  EXPECT_EQ(f.get(), (std::vector<int>{7, -1, -2}));
}

// ---- Our sender to our receiver over a lossy link, in simulated time ----

struct Link {
  struct Item {
    Instant at;
    V bytes;
    bool rtcp;
    int to;
  };
  // With one fixed delay and a time that does not go back, items are queued in order of arrival,
  // so checking the front is enough.
  std::deque<Item> items;
  std::mt19937 rng{2024};
  double loss = 0.10;
  std::chrono::milliseconds delay{20};
  Instant* now;
  std::uint64_t sent = 0, lost = 0;
  bool first_rtp = true;

  void send(int to, V bytes, bool rtcp) {
    ++sent;
    // NACK cannot recover what was lost before the first packet it sees.
    bool keep = !rtcp && first_rtp;
    if (!rtcp) first_rtp = false;
    // Loss strikes RTCP and retransmissions too, so NACKs may have to be repeated. The fixed seed
    // makes a run repeatable.
    if (!keep && std::uniform_real_distribution<>(0, 1)(rng) < loss) {
      ++lost;
      return;
    }
    items.push_back({*now + delay, std::move(bytes), rtcp, to});
  }
};

struct LinkTransport : RtpTransport {
  Link* link;
  int to;
  Result<void> send_rtp(const rtp::Packet& pkt) override {
    link->send(to, pkt.marshal(), false);
    return {};
  }
  Result<void> send_rtcp(std::span<const rtcp::Packet> c) override {
    link->send(to, *rtcp::marshal(c), true);
    return {};
  }
};

TEST(RtpSession, NackRecoversTenPercentLossAndEveryAccessUnitComesOutWhole) {
  Instant now = Instant{} + 100s;
  Link link;
  link.now = &now;
  auto to_rx = std::make_shared<LinkTransport>(), to_tx = std::make_shared<LinkTransport>();
  to_rx->link = to_tx->link = &link;
  to_rx->to = 1;
  to_tx->to = 0;

  MediaEngine engine;
  interceptor::Registry reg;
  ASSERT_TRUE(engine.register_codec({kH264, 102}, MediaKind::Video));
  ASSERT_TRUE(register_default_interceptors(engine, reg));
  // Read after the interceptors are registered on the same engine, so that any change that call
  // makes to the codecs is included.
  auto codecs = engine.codecs(MediaKind::Video);

  auto tx = session(to_rx, reg, &now), rx = session(to_tx, reg, &now);
  auto track = std::make_shared<TrackLocalStaticSample>(kH264, "video", "tavro");
  auto sender = tx->add_sender(track);
  ASSERT_TRUE(tx->bind_sender(sender, codecs, {}));
  auto receiver = rx->add_receiver({MediaKind::Video, codecs, {}, sender->ssrc(), "video", "tavro"});

  codec::SampleBuilder builder(512, std::make_unique<codec::H264Depacketizer>(), 90000);
  std::vector<V> sent, got;
  const int frames = 150, tail = 15;  // the last frames may lose packets nobody knows are missing
  std::mt19937 sizes(9);
  const Instant start = now;
  // The last of the 165 frames is written at 5412 ms and the loop ends at 8445 ms, which leaves
  // about three seconds for retransmissions and reports.
  for (int ms = 0; ms < (frames + tail) * 33 + 3000; ++ms) {
    now = start + std::chrono::milliseconds(ms);
    if (ms % 33 == 0 && ms / 33 < frames + tail) {
      int i = ms / 33;
      // Frames 0, 60 and 120 are bursts of 200000 bytes; the others have 5000 to 29999.
      std::size_t size = i % 60 == 0 ? 200'000 : 5'000 + sizes() % 25'000;
      sent.push_back(annex_b_unit(size, i));
      ASSERT_TRUE(track->write_sample({base::Bytes(sent.back()), 33ms}));
    }
    while (!link.items.empty() && link.items.front().at <= now) {
      // The item is moved out and removed before it is handled, since handling it can make a
      // session send and so append to this queue. Such replies are due 20 ms later and do not
      // prolong this loop.
      auto item = std::move(link.items.front());
      link.items.pop_front();
      auto& dst = item.to == 1 ? rx : tx;
      if (item.rtcp) dst->handle_rtcp(now, base::Bytes(std::move(item.bytes)));
      else dst->handle_rtp(now, base::Bytes(std::move(item.bytes)));
    }
    for (auto& s : {tx, rx})
      if (auto t = s->poll_timeout(); t && *t <= now) s->handle_timeout(now);
    while (auto p = receiver->track()->try_read_rtp()) {
      // An empty queue is still a successful result, so without this break the loop would not end
      // while the track is open.
      if (!*p) break;
      builder.push(std::move(**p));
      while (auto sample = builder.pop()) got.push_back(sample->data.to_vector());
    }
  }
  ASSERT_GE(got.size(), std::size_t(frames));
  // Units are compared by index, so one missing or reordered unit would also shift those after it.
  for (int i = 0; i < frames; ++i) ASSERT_EQ(got[i], sent[i]) << "access unit " << i;
  EXPECT_EQ(builder.dropped_packets(), 0u);
  // Guards against a run with too little loss to prove anything: about 10% is expected, more than
  // 5% required.
  EXPECT_GT(link.lost, link.sent / 20);

  auto out = tx->stats().outbound.at(0);
  auto in = rx->stats().inbound.at(0);
  RecordProperty("datagrams", std::to_string(link.sent));
  RecordProperty("lost", std::to_string(link.lost));
  RecordProperty("retransmitted", std::to_string(out.retransmitted_packets_sent));
  EXPECT_GT(out.nack_count, 0u);
  EXPECT_GT(out.retransmitted_packets_sent, link.lost / 2);
  EXPECT_EQ(out.retransmissions_over_budget, 0u);
  EXPECT_GE(in.nack_count, out.nack_count);  // some NACKs were lost on the way
  // Receiver reports came back; recovered packets count as received.
  ASSERT_TRUE(out.remote_report);
  EXPECT_LT(out.remote_report->total_lost, 10);
  ASSERT_TRUE(out.round_trip_time);
  // Each direction takes 20 ms, so a report's round trip comes to 40 ms.
  EXPECT_NEAR(*out.round_trip_time, 0.040, 0.005);
  // The two sides agree because media stopped about three seconds before the end, so the count had
  // settled before the last report.
  EXPECT_EQ(in.packets_lost, out.remote_report->total_lost);
}

}  // namespace
}  // namespace tavro::webrtc::media
