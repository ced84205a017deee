#include "rtc/hevc_rtp.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tavro::rtc::hevc_rtp {

namespace {

constexpr std::size_t kMinPayload = 16;
constexpr std::uint8_t kFuType = 49;

struct Range {
  std::size_t begin, end;
};

// Length of a start code at `i` that has at least one byte after it, else 0.
// The 4-byte form is tried first so that its leading zero never stays with
// the unit before it.
std::size_t start_code_at(const base::Bytes& b, std::size_t i) {
  const std::size_t n = b.size();
  if (i + 4 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return 4;
  if (i + 3 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return 3;
  return 0;
}

std::vector<Range> split_units(const base::Bytes& b) {
  std::vector<Range> units;
  std::size_t i = 0;
  const std::size_t n = b.size();
  // Bytes before the first start code are not part of any unit.
  std::size_t sc = 0;
  while (i < n && (sc = start_code_at(b, i)) == 0) ++i;
  while (i < n) {
    const std::size_t begin = i + sc;
    std::size_t j = begin;
    std::size_t next = 0;
    while (j < n && (next = start_code_at(b, j)) == 0) ++j;
    if (j > begin) units.push_back({begin, j});
    i = j;
    sc = next;
  }
  return units;
}

}  // namespace

std::vector<HevcPayload> packetize_hevc(const base::Bytes& au, std::size_t max_payload) {
  std::vector<HevcPayload> out;
  if (au.size() <= 3) return out;
  const std::size_t n = std::max(max_payload, kMinPayload);
  const std::vector<Range> units = split_units(au);
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Range& u = units[k];
    const bool last_unit = k + 1 == units.size();
    const std::size_t len = u.end - u.begin;
    if (len < 2) continue;
    if (len <= n) {
      out.push_back({webrtc::rtp::Payload(au.slice(u.begin, len)), last_unit});
      continue;
    }
    const std::uint8_t h0 = au[u.begin], h1 = au[u.begin + 1];
    const std::uint8_t type = (h0 >> 1) & 0x3F;
    const std::size_t piece = n - 3;
    for (std::size_t off = u.begin + 2; off < u.end; off += piece) {
      const std::size_t take = std::min(piece, u.end - off);
      std::uint8_t fu = type;
      if (off == u.begin + 2) fu |= 0x80;
      if (off + take == u.end) fu |= 0x40;
      const std::array<std::uint8_t, 3> head{static_cast<std::uint8_t>((h0 & 0x81) | (kFuType << 1)), h1, fu};
      out.push_back({webrtc::rtp::Payload(head, au.slice(off, take)), last_unit && off + take == u.end});
    }
  }
  return out;
}

}  // namespace tavro::rtc::hevc_rtp
