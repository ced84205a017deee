// RTP packets with one-byte, two-byte and foreign header extensions: parse,
// write, parse again to the same packet; then the extension editing calls
// on what was read.
#include "fuzz/fuzz.h"
#include "webrtc/rtp/packet.h"

using namespace tavro;
using namespace tavro::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = rtp::Packet::parse(base::Bytes::copy_from(std::span(data, size)));
  if (!p) return 0;
  // Writing may drop what reading skipped (padding between extension
  // elements), so the size may shrink, never grow.
  auto wire = p->marshal();
  FUZZ_CHECK(!wire.empty() && wire.size() <= size);
  auto again = rtp::Packet::parse(base::Bytes(wire));
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *p);

  rtp::Header h = p->header;
  for (std::uint8_t id : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{14}, std::uint8_t{15}, std::uint8_t{255}}) {
    (void)h.get_extension(id);
    std::uint8_t value[20] = {1, 2, 3};
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{17}}) {
      if (h.set_extension(id, std::span(value, len)) && len > 0) {
        auto got = h.get_extension(id);
        FUZZ_CHECK(got && got->size() == len);
      }
    }
  }
  std::vector<std::uint8_t> out(h.marshal_size());
  if (auto n = h.marshal_to(out)) {
    FUZZ_CHECK(*n == out.size());
    auto back = rtp::Header::parse(out);
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->second == out.size());
  }
  h.remove_extension(1);
  return 0;
}
