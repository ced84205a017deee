// What a NACK costs the host, and what it brings back: one viewer's RTP
// session (the default interceptors) sends a 3.5 Mbit/s video on a
// simulated clock, and the viewer's NACKs come in as they would from the
// connection, parsed from their bytes. Three kinds of them: one lost packet,
// a burst of five, and a hostile one naming the whole history almost five
// times over (290 pairs of 17 sequence numbers), 20 a second. The transport
// marshals each retransmission into its buffer and counts it (SRTP, which
// rtp_send_bench measures, would come on top for each one).
//
//   build/bench/nack_flood_bench [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "webrtc/media/interceptors.h"
#include "webrtc/media/session.h"

using namespace tavro;
using namespace tavro::webrtc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

class CountingTransport final : public media::RtpTransport {
 public:
  base::Result<void> send_rtp(const rtp::Packet& pkt) override {
    auto n = pkt.marshal_to(buf_);
    if (!n) return std::unexpected(n.error());
    bytes += *n;
    ++packets;
    return {};
  }
  base::Result<void> send_rtcp(std::span<const rtcp::Packet>) override { return {}; }

  std::uint64_t bytes = 0, packets = 0;

 private:
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(1500);
};

struct Kind {
  const char* name;
  // The pairs of a NACK that follows `newest`.
  std::vector<rtcp::NackPair> (*pairs)(std::uint16_t newest);
};

std::vector<rtcp::NackPair> one(std::uint16_t newest) { return {{std::uint16_t(newest - 20), 0}}; }
std::vector<rtcp::NackPair> burst(std::uint16_t newest) { return {{std::uint16_t(newest - 40), 0x000F}}; }
std::vector<rtcp::NackPair> flood(std::uint16_t newest) {
  std::vector<rtcp::NackPair> out;
  for (int i = 0; i < 290; ++i) out.push_back({std::uint16_t(newest - 1023 + (i * 17) % 1024), 0xFFFF});
  return out;
}

const media::RtpCodecCapability kH264{"video/H264", 90000, 0,
                                      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};

void run(const Kind& kind, int seconds) {
  Instant now = Instant{} + 1000s;
  media::RtpSession::Options options;
  options.clock = [&now] { return now; };
  // The interceptors of the host's connections: NACK and the reports.
  media::MediaEngine engine;
  interceptor::Registry reg;
  if (!engine.register_codec({kH264, 102}, media::MediaKind::Video) || !media::configure_nack(engine, reg) ||
      !media::configure_rtcp_reports(reg))
    std::abort();
  auto transport = std::make_shared<CountingTransport>();
  auto session = *media::RtpSession::create(transport, reg, options);
  auto track = std::make_shared<media::TrackLocalStaticRtp>(kH264, "video", "tavro");
  auto sender = session->add_sender(track);
  if (!session->bind_sender(sender, engine.codecs(media::MediaKind::Video), {})) std::abort();

  std::vector<std::uint8_t> payload(1100, 0x41);
  std::uint16_t seq = 0;
  std::uint64_t media_bytes = 0, nacks = 0;
  Clock::duration spent{};
  const Instant start = now;
  for (auto t = 0ms; t < std::chrono::seconds(seconds); t += 1ms) {
    now = start + t;
    if (t.count() % 33 == 0) {
      for (int i = 0; i < 13; ++i) {
        rtp::Packet p;
        p.header.payload_type = 102;
        p.header.sequence_number = seq++;
        p.header.timestamp = std::uint32_t(t.count() * 90);
        p.payload = rtp::Payload(base::Bytes(payload));
        media_bytes += p.marshal_size();
        (void)track->write_rtp(p);
      }
    }
    if (t >= 1s && t.count() % 50 == 0) {
      std::vector<rtcp::Packet> compound = {
          rtcp::TransportLayerNack{0x2222, sender->ssrc(), kind.pairs(std::uint16_t(seq - 1))}};
      auto bytes = rtcp::marshal(compound);
      if (!bytes) std::abort();
      const auto t0 = Clock::now();
      session->handle_rtcp(now, base::Bytes(std::move(*bytes)));
      spent += Clock::now() - t0;
      ++nacks;
    }
  }
  const auto out = session->stats().outbound.at(0);
  std::printf("%-26s %6.1f us/NACK  %7.1f resent/NACK  retransmissions %6.2f x the media bytes\n", kind.name,
              std::chrono::duration<double, std::micro>(spent).count() / double(nacks),
              double(out.retransmitted_packets_sent) / double(nacks),
              double(transport->bytes - media_bytes) / double(media_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::printf("one viewer, 3.5 Mbit/s of video for %d s, 20 NACKs a second after the first\n", seconds);
  for (const Kind& k : {Kind{"one lost packet", one}, Kind{"a burst of 5 lost", burst},
                        Kind{"290 x 17 over the history", flood}})
    run(k, seconds);
}
