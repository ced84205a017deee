// H.264 over RTP. Mode 0: received payloads (single NAL units, STAP-A,
// FU-A in any order) through the depacketiser. Mode 1: a byte stream cut
// by the payloader at a chosen packet size and put back together gives the
// same NAL units.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "webrtc/codec/h264.h"

using namespace tavro;
using namespace tavro::webrtc;

namespace {

void depacketize(fuzz::Input& in) {
  codec::H264Depacketizer d;
  std::vector<std::uint8_t> out;
  for (auto p : fuzz::pieces(in, 64, 4096)) {
    if (d.is_partition_head(p)) {
      d.reset();
      out.clear();
    }
    (void)d.unmarshal(p, out);
  }
}

// What an encoder writes: the forbidden bit clear, a type of 1 to 23 (24 to
// 31 are the payload format's own or unspecified), and no zero byte at the
// end (it would belong to the byte stream).
bool encodable(const base::Bytes& nal) {
  if (nal.empty()) return true;
  std::uint8_t type = nal[0] & 0x1F;
  return !(nal[0] & 0x80) && type >= 1 && type <= 23 && nal[nal.size() - 1] != 0;
}

bool dropped(const base::Bytes& nal) {
  std::uint8_t type = nal.empty() ? 0 : nal[0] & 0x1F;
  return type == 9 || type == 12;  // access-unit delimiter, filler
}

void round_trip(fuzz::Input& in) {
  std::size_t max_payload = 3 + in.below(1400);
  auto stream = base::Bytes::copy_from(in.rest());
  auto units = codec::split_annex_b(stream);
  if (!std::all_of(units.begin(), units.end(), encodable)) return;
  codec::H264Payloader pay;
  auto payloads = pay.payload(max_payload, stream);
  codec::H264Depacketizer d;
  std::vector<std::uint8_t> out;
  for (const auto& p : payloads) {
    FUZZ_CHECK(p.size() <= max_payload);
    auto bytes = p.contiguous();
    FUZZ_CHECK(d.unmarshal(bytes, out));
  }
  std::vector<base::Bytes> want;
  for (auto& n : units)
    if (!n.empty() && !dropped(n)) want.push_back(n);
  auto got = codec::split_annex_b(base::Bytes(out));
  if (want.empty()) return;
  FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    FUZZ_CHECK(std::equal(got[i].begin(), got[i].end(), want[i].begin(), want[i].end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (in.byte() & 1) round_trip(in);
  else depacketize(in);
  return 0;
}
