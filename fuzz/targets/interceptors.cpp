// The default interceptors of a peer connection (reports, NACK generation
// and answering, transport-wide feedback) fed what a peer may send: RTP of
// any sequence numbers and extensions, RTCP compounds of any content, and
// time. A retransmission is always a packet that was sent, and every RTCP
// packet they build can be written.
#include <map>

#include "fuzz/fuzz.h"
#include "webrtc/media/interceptors.h"
#include "webrtc/media/media_engine.h"

using namespace tavro;
using namespace tavro::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  media::MediaEngine engine;
  interceptor::Registry registry;
  FUZZ_CHECK(media::register_default_interceptors(engine, registry));
  Instant now = Instant{} + std::chrono::seconds(10);
  interceptor::BuildContext ctx{0x5EED, interceptor::WallClock{now, std::chrono::system_clock::time_point{}}};
  auto chain = std::move(*registry.build(ctx));
  std::vector<interceptor::RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}, {"goog-remb", ""}};
  std::vector<interceptor::HeaderExtension> ext = {{std::string(interceptor::kTransportCcUri), 3}};
  constexpr std::uint32_t kLocal = 1111, kRemote = 2222;
  chain->bind_local_stream({kLocal, 102, "video/H264", 90000, 0, fb, ext});
  chain->bind_remote_stream({kRemote, 102, "video/H264", 90000, 0, fb, ext});

  std::map<std::uint16_t, std::vector<std::uint8_t>> sent;  // by sequence number
  std::uint16_t seq = in.u16();
  interceptor::Actions out;
  auto check = [&] {
    for (const auto& p : out.rtp) {
      FUZZ_CHECK(p.header.ssrc == kLocal);
      auto it = sent.find(p.header.sequence_number);
      FUZZ_CHECK(it != sent.end() && it->second == p.marshal());
    }
    for (const auto& compound : out.rtcp) FUZZ_CHECK(rtcp::marshal(compound));
    out = {};
  };
  for (int i = 0; i < 300 && !in.empty(); ++i) {
    switch (in.byte() % 4) {
      case 0: {
        std::uint8_t step = in.byte();
        // Jumps stay small enough that no sequence number comes round again.
        seq = static_cast<std::uint16_t>(seq + (step & 0x80 ? (step & 0x7F) + 1 : 1));
        rtp::Packet p;
        p.header.ssrc = kLocal;
        p.header.payload_type = 102;
        p.header.sequence_number = seq;
        p.header.timestamp = seq * 3000u;
        std::uint8_t twcc[2] = {std::uint8_t(seq >> 8), std::uint8_t(seq)};
        (void)p.header.set_extension(3, twcc);
        p.payload = rtp::Payload(base::Bytes(std::vector<std::uint8_t>(20, step)));
        sent[seq] = p.marshal();
        chain->on_send_rtp(now, p);
        break;
      }
      case 1: {
        bool ours = in.flag();
        auto bytes = in.piece(1500);
        auto p = rtp::Packet::parse(base::Bytes::copy_from(bytes));
        if (!p) break;
        if (ours) p->header.ssrc = kRemote;
        chain->on_receive_rtp(now, *p, bytes.size());
        break;
      }
      case 2:
        if (auto pkts = rtcp::parse_compound(in.piece(1500))) chain->on_receive_rtcp(now, *pkts, out);
        break;
      case 3:
        now += std::chrono::milliseconds(in.u16());
        chain->handle_timeout(now, out);
        break;
    }
    check();
  }
  return 0;
}
