// RTCP compound packets: parse, write, parse again to the same packets; the
// routing SSRCs and NACK lists of what was read.
#include "fuzz/fuzz.h"
#include "webrtc/rtp/rtcp.h"

using namespace tavro::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto packets = rtcp::parse_compound(std::span(data, size));
  if (!packets) return 0;
  for (const auto& p : *packets) {
    (void)rtcp::destination_ssrcs(p);
    if (auto* n = std::get_if<rtcp::TransportLayerNack>(&p))
      for (const auto& pair : n->nacks) (void)pair.packet_list();
  }
  // A packet of a type this stack does not read is written back with its
  // body padded to 32 bits, and a read packet may not be writable at all
  // (profile extensions left unaligned by padding); what is written must
  // read back to the same packets and write to the same bytes.
  auto wire = rtcp::marshal(*packets);
  if (!wire) return 0;
  FUZZ_CHECK(wire->size() == rtcp::marshal_size(*packets));
  auto again = rtcp::parse_compound(*wire);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->size() == packets->size());
  for (std::size_t i = 0; i < packets->size(); ++i)
    if (!std::holds_alternative<rtcp::RawPacket>((*packets)[i])) FUZZ_CHECK((*again)[i] == (*packets)[i]);
  auto rewritten = rtcp::marshal(*again);
  FUZZ_CHECK(rewritten && *rewritten == *wire);
  return 0;
}
