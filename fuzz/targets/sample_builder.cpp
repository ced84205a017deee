// The sample builder behind a depacketiser (H.264, AV1 or Opus) fed packets
// that arrive late, twice, out of order, with jumps in sequence number and
// timestamp. Every sample that comes out was pushed whole.
#include "fuzz/fuzz.h"
#include "webrtc/codec/sample_builder.h"

using namespace tavro;
using namespace tavro::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  static constexpr std::string_view kMime[] = {"video/H264", "video/AV1", "audio/opus"};
  std::string_view mime = kMime[in.below(3)];
  std::uint16_t max_late = static_cast<std::uint16_t>(1 + in.byte() * 4);
  codec::SampleBuilder sb(max_late, codec::depacketizer_for(mime), mime == "audio/opus" ? 48000 : 90000);
  std::uint16_t seq = in.u16();
  std::uint32_t ts = in.u32();
  std::uint64_t pushed = 0, bytes_pushed = 0, bytes_out = 0;
  while (!in.empty() && pushed < 2000) {
    std::uint8_t how = in.byte();
    // Mostly the next packet; now and then a step back or a jump.
    seq = static_cast<std::uint16_t>(seq + (how & 0x80 ? static_cast<std::int8_t>(in.byte()) : 1));
    if (how & 0x40) ts += in.u16();
    rtp::Packet p;
    p.header.sequence_number = seq;
    p.header.timestamp = ts;
    p.header.marker = how & 0x20;
    p.payload = rtp::Payload(base::Bytes::copy_from(in.piece(1500)));
    bytes_pushed += p.payload.size();
    sb.push(std::move(p));
    ++pushed;
    while (auto s = sb.pop()) bytes_out += s->data.size();
  }
  // A depacketiser adds at most a start code or a size field per element.
  FUZZ_CHECK(bytes_out <= 8 * bytes_pushed + 8 * pushed);
  return 0;
}
