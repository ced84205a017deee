// Our sender to our receiver through two real peer connections over
// loopback, with 10 % of the SRTP and SRTCP datagrams lost in each
// direction: NACKs bring the lost packets back and every access unit comes
// out of the receiver's sample builder as it was sent. A picture loss
// indication written by the receiver reaches the sender's RTCP reader.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "webrtc/codec/h264.h"
#include "webrtc/codec/sample_builder.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/pc/api.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace webrtc;
using V = std::vector<std::uint8_t>;

// Loses a share of the RTP and RTCP datagrams it sends (RFC 7983 class
// 128..191); STUN and DTLS go through, so the connection comes up.
class LossyConn final : public mux::DatagramConn {
 public:
  LossyConn(std::unique_ptr<mux::UdpSocketConn> inner, double loss, unsigned seed)
      : inner_(std::move(inner)), loss_(loss), rng_(seed) {}

  asio::awaitable<base::Result<void>> connect(base::SocketAddr r) override { return inner_->connect(r); }
  asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t> b) override { return inner_->receive(b); }
  asio::awaitable<base::Result<mux::Received>> receive_from(std::span<std::uint8_t> b) override {
    return inner_->receive_from(b);
  }
  // Passed on without loss; datagrams are dropped and counted in send_to alone.
  asio::awaitable<base::Result<std::size_t>> send(std::span<const std::uint8_t> b) override { return inner_->send(b); }
  base::Result<std::size_t> send_to(std::span<const std::uint8_t> b, const base::SocketAddr& to) override {
    // RTP and RTCP carry version 2 in the top two bits, which puts their first byte at 128..191.
    // The empty check has to come before b[0] is read.
    if (!b.empty() && b[0] >= 128 && b[0] <= 191) {
      // Guards the generator and both counters, since the test thread calls counts() while the io
      // thread may be sending.
      std::lock_guard l(mu_);
      ++media_sent_;
      // Nothing can ask for a packet lost before the first one it sees.
      if (media_sent_ > 1 && std::uniform_real_distribution<>(0, 1)(rng_) < loss_) {
        ++lost_;
        // Reports the full length, as a UDP send does when the datagram is lost further on, so the
        // caller sees no error and only the receiver can notice the gap.
        return b.size();
      }
    }
    return inner_->send_to(b, to);
  }
  base::Result<base::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
  base::Result<void> close() override { return inner_->close(); }

  // Reads both counters under one lock so they belong together. The first one includes the lost
  // datagrams, so lost / sent is the loss rate.
  std::pair<std::uint64_t, std::uint64_t> counts() {
    std::lock_guard l(mu_);
    return {media_sent_, lost_};
  }

 private:
  std::unique_ptr<mux::UdpSocketConn> inner_;
  double loss_;
  std::mutex mu_;
  std::mt19937 rng_;
  std::uint64_t media_sent_ = 0, lost_ = 0;
};

const media::RtpCodecCapability kH264{"video/H264", 90000, 0,
                                      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};

struct Side {
  asio::io_context& io;
  // Not owned: the mux takes over the connection, and this pointer stays behind only to read the
  // counters. Read them before the peer connection is closed.
  LossyConn* conn = nullptr;
  std::shared_ptr<pc::PeerConnection> pc;
  // Set from the connection's callback and polled by the test thread, hence atomic. It is not
  // cleared again if the connection goes down later.
  std::atomic<bool> connected = false;

  // Binds port 0 so that the system picks a free port for each side. Checks here are EXPECT
  // because the fatal ASSERT macros return from the function and can't be used in a constructor.
  Side(asio::io_context& io, unsigned seed) : io(io) {
    auto sock = mux::UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(sock);
    auto lossy = std::make_unique<LossyConn>(std::move(*sock), 0.10, seed);
    // Taken before the move below, which leaves lossy empty.
    conn = lossy.get();
    auto m = mux::UdpMux::create(io.get_executor(), std::move(lossy));
    EXPECT_TRUE(m);
    pc::SettingEngine se;
    se.set_executor(io.get_executor());
    se.set_include_loopback_candidate(true);
    se.set_network_types({pc::NetworkType::Udp4});
    se.set_udp_mux(*m);
    media::MediaEngine me;
    EXPECT_TRUE(me.register_codec({kH264, 102}, media::MediaKind::Video));
    interceptor::Registry ir;
    EXPECT_TRUE(media::register_default_interceptors(me, ir));
    auto api = pc::ApiBuilder{}.with_setting_engine(se).with_media_engine(me).with_interceptor_registry(ir).build();
    auto p = api->new_peer_connection(pc::Configuration{});
    EXPECT_TRUE(p) << p.error().chain();
    pc = *p;
    pc->on_peer_connection_state_change([this](pc::PeerConnectionState s) {
      if (s == pc::PeerConnectionState::Connected) connected = true;
    });
  }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Asks once more after the deadline, so a condition that came true during the last sleep still
  // counts. f also runs again after a success, so it must not consume what it checks.
  return f();
}

// Builds a fake unit: a start code, then a NAL header whose low five bits give the type. 0x65 &
// 0x1f is 5, an IDR slice, for the first unit; 0x41 & 0x1f is 1, an ordinary slice, for the
// others.
V access_unit(int i, std::size_t size) {
  V v = {0, 0, 0, 1, std::uint8_t(i == 0 ? 0x65 : 0x41)};
  std::mt19937 rng(unsigned(i) + 1);
  while (v.size() < size) v.push_back(std::uint8_t(rng() | 1));
  return v;
}

TEST(MediaLoss, NackRecoversTenPercentLossBetweenTwoPeerConnections) {
  asio::io_context io;
  // Keeps run() from returning while there is nothing queued, such as before the first Side is
  // built.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    Side host(io, 11), viewer(io, 12);
    auto track = std::make_shared<media::TrackLocalStaticSample>(kH264, "video", "tavro");
    // Added before the offer is made, so that the offer describes the video track.
    auto sender = host.pc->add_track(track);
    ASSERT_TRUE(sender);

    // Guards got and reader, which the track callback, the reader thread and the test thread
    // share.
    std::mutex mu;
    std::vector<V> got;
    std::thread reader;
    std::atomic<std::uint64_t> dropped = 0;
    viewer.pc->on_track([&](std::shared_ptr<media::TrackRemote> t, std::shared_ptr<media::RtpReceiver>) {
      std::lock_guard l(mu);
      // The blocking reads get their own thread so they don't hold up the callback. t is captured
      // by value, which keeps the track alive as long as the thread runs.
      reader = std::thread([&, t] {
        codec::SampleBuilder sb(512, codec::depacketizer_for(t->codec().capability.mime_type), 90000);
        // Ends when a read fails. The join further down counts on closing the viewer to bring that
        // about.
        while (auto p = t->read_rtp_blocking()) {
          sb.push(std::move(*p));
          while (auto s = sb.pop()) {
            std::lock_guard l(mu);
            got.push_back(s->data.to_vector());
          }
        }
        dropped = sb.dropped_packets();
      });
    });

    auto offer = host.pc->create_offer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(host.pc->set_local_description(*offer));
    // Candidates are not sent separately here, so each side waits for gathering to finish and then
    // passes on local_description(), not the offer or answer as first created.
    ASSERT_TRUE(eventually([&] { return host.pc->ice_gathering_state() == pc::IceGatheringState::Complete; }, 5s));
    ASSERT_TRUE(viewer.pc->set_remote_description(*host.pc->local_description()));
    auto answer = viewer.pc->create_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(viewer.pc->set_local_description(*answer));
    ASSERT_TRUE(eventually([&] { return viewer.pc->ice_gathering_state() == pc::IceGatheringState::Complete; }, 5s));
    ASSERT_TRUE(host.pc->set_remote_description(*viewer.pc->local_description()));
    ASSERT_TRUE(eventually([&] { return host.connected && viewer.connected; }, 10s));

    // A keyframe-sized unit first, then deltas; the tail frames only make
    // the losses at the end of the measured ones known to the receiver.
    const int frames = 90, tail = 30;
    std::vector<V> sent;
    std::mt19937 sizes(3);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames + tail; ++i) {
      // Unit 0 has 200000 bytes, units 1..89 have 5000..29999, and the tail units have 300.
      std::size_t size = i == 0 ? 200'000 : i < frames ? 5'000 + sizes() % 25'000 : 300;
      sent.push_back(access_unit(i, size));
      ASSERT_TRUE(track->write_sample({base::Bytes(sent.back()), 33ms}));
      next += 33ms;
      // Sleeping until a fixed point in time keeps the pace from drifting with the time spent in
      // write_sample. 120 units at 33 ms take about 4 s.
      std::this_thread::sleep_until(next);
    }
    // Tail units may have arrived as well, so this asks for at least 90. The result is asserted
    // only after the reader has been joined, when got can be read without the lock.
    bool all = eventually(
        [&] {
          std::lock_guard l(mu);
          return got.size() >= std::size_t(frames);
        },
        5s);

    // The viewer asks for a keyframe as its video task does: a PLI for the
    // track's SSRC, sender SSRC 0. It may be lost too, so it asks again.
    bool pli = false;
    for (int attempt = 0; attempt < 20 && !pli; ++attempt) {
      std::vector<rtcp::Packet> request = {rtcp::PictureLossIndication{0, (*sender)->ssrc()}};
      ASSERT_TRUE(viewer.pc->write_rtcp(request));
      auto end = std::chrono::steady_clock::now() + 100ms;
      while (!pli && std::chrono::steady_clock::now() < end) {
        // Empties the queue without blocking. An empty batch means nothing is waiting, and other
        // RTCP packets, such as the NACKs, are passed over in the search for the PLI.
        while (auto batch = (*sender)->try_read_rtcp()) {
          if (!*batch) break;
          for (const auto& p : **batch)
            if (auto* x = std::get_if<rtcp::PictureLossIndication>(&p); x && x->media_ssrc == (*sender)->ssrc()) pli = true;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    EXPECT_TRUE(pli) << "the PLI never reached the host's RTCP reader";

    // Read before the close calls, while both connections are still there.
    auto [rtp_sent, rtp_lost] = host.conn->counts();
    auto [rtcp_sent, rtcp_lost] = viewer.conn->counts();
    host.pc->close();
    viewer.pc->close();
    std::thread r;
    {
      // The thread is moved out under the lock but joined outside it: the reader takes mu for each
      // sample and could never finish if the join held it.
      std::lock_guard l(mu);
      r = std::move(reader);
    }
    if (r.joinable()) r.join();

    ASSERT_TRUE(all) << "got " << got.size() << " of " << frames;
    for (int i = 0; i < frames; ++i) ASSERT_EQ(got[i], sent[i]) << "access unit " << i;
    // Written by the reader as its last step, so the value counts only after the join.
    EXPECT_EQ(dropped, 0u);
    // The link should lose about a tenth, and half of that is enough here: with 2000 datagrams
    // sent, more than 100 must be lost.
    EXPECT_GT(rtp_lost, rtp_sent / 20) << "the link lost too little to matter";
    EXPECT_GT(rtcp_lost + rtp_lost, 0u);
    RecordProperty("media_datagrams_host", std::to_string(rtp_sent));
    RecordProperty("lost_host", std::to_string(rtp_lost));
    RecordProperty("media_datagrams_viewer", std::to_string(rtcp_sent));
    RecordProperty("lost_viewer", std::to_string(rtcp_lost));
  }
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace tavro
