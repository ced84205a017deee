// AV1 over RTP. Mode 0: received payloads (aggregation headers, fragments
// in any order) through the depacketiser, whose output must read as OBUs.
// Mode 1: a temporal unit read as OBUs, cut by the payloader at a chosen
// packet size and put back together gives the same OBUs.
#include "fuzz/fuzz.h"
#include "webrtc/codec/av1.h"

using namespace tavro;
using namespace tavro::webrtc;

namespace {

void depacketize(fuzz::Input& in) {
  codec::Av1Depacketizer d;
  std::vector<std::uint8_t> out;
  for (auto p : fuzz::pieces(in, 64, 4096)) {
    if (d.is_partition_head(p)) {
      d.reset();
      out.clear();
    }
    if (!d.unmarshal(p, out)) out.clear();
  }
  if (!out.empty()) (void)codec::parse_obus(base::Bytes(out));
}

bool sent(std::uint8_t type) { return type != 2 && type != 8 && type != 15; }  // delimiter, tile list, padding

void round_trip(fuzz::Input& in) {
  std::size_t max_payload = 4 + in.below(1400);
  auto frame = base::Bytes::copy_from(in.rest());
  auto obus = codec::parse_obus(frame);
  if (!obus) return;
  codec::Av1Payloader pay;
  auto payloads = pay.payload(max_payload, frame);
  codec::Av1Depacketizer d;
  std::vector<std::uint8_t> out;
  for (const auto& p : payloads) {
    FUZZ_CHECK(p.size() <= max_payload);
    auto bytes = p.contiguous();
    FUZZ_CHECK(d.unmarshal(bytes, out));
  }
  std::vector<codec::Obu> want;
  for (auto& o : *obus)
    if (sent(o.type)) want.push_back(o);
  if (want.empty()) return;
  auto got = codec::parse_obus(base::Bytes(out));
  FUZZ_CHECK(got);
  FUZZ_CHECK(got->size() == want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& g = (*got)[i];
    FUZZ_CHECK(g.type == want[i].type && g.extension == want[i].extension);
    FUZZ_CHECK(std::equal(g.payload.begin(), g.payload.end(), want[i].payload.begin(), want[i].payload.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint64_t v = in.u64();
  std::uint8_t leb[10];  // a 64-bit value takes up to 10 bytes; AV1 reads at most 8
  std::size_t n = codec::write_leb128(v, leb);
  FUZZ_CHECK(n == codec::leb128_size(v));
  if (n <= 8) {
    auto back = codec::read_leb128(std::span(leb, n));
    FUZZ_CHECK(back && back->first == v && back->second == n);
  }
  if (in.byte() & 1) round_trip(in);
  else depacketize(in);
  return 0;
}
