/*
 * Finds the sequence header in an AV1 temporal unit by walking its OBUs, and puts a cached one
 * into a unit that lacks it. The second function uses the first as its test, so a malformed unit
 * counts as having no header and gets the cached one too. Both return copies and leave the input
 * as it is.
 */
#include "media/svtav1/obu.h"

#include <limits>

namespace tavro::media::svtav1::obu {

namespace {

constexpr int kSequenceHeader = 1;

// Writes seven bits a byte, lowest first, with bit 7 set while more follow: 300 becomes 0xAC 0x02.
// The loop body runs at least once, so 0 still gives its one byte.
void push_leb128(std::vector<std::uint8_t>& out, std::size_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> av1_extract_sequence_header_obu(std::span<const std::uint8_t> tu) {
  std::size_t pos = 0;
  // Some encoders put a 4-byte length in front of the unit.
  if (tu.size() > 4 && (tu[0] & 0x80)) pos = 4;
  while (pos < tu.size()) {
    const std::size_t start = pos;
    const std::uint8_t h = tu[pos++];
    if (h & 0x80) return std::nullopt;
    const int type = (h >> 3) & 15;
    const bool has_extension = h & 0x04;
    if (has_extension) {
      if (pos >= tu.size()) return std::nullopt;
      ++pos;
    }
    if (!(h & 0x02)) {
      if (type != kSequenceHeader) return std::nullopt;
      std::vector<std::uint8_t> out;
      // An OBU without a size runs to the end of the unit, so the copy gets the size flag and a
      // size: 08 AA BB becomes 0A 02 AA BB.
      out.push_back(h | 0x02);
      if (has_extension) out.push_back(tu[start + 1]);
      push_leb128(out, tu.size() - pos);
      out.insert(out.end(), tu.begin() + pos, tu.end());
      return out;
    }
    std::uint64_t size = 0;
    bool done = false;
    for (int i = 0; i < 5; ++i) {
      if (pos >= tu.size()) return std::nullopt;
      const std::uint8_t b = tu[pos++];
      size |= std::uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done) return std::nullopt;
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - pos;
    const std::uint64_t end = size > room ? std::numeric_limits<std::uint64_t>::max() : pos + size;
    if (end > tu.size()) return std::nullopt;
    if (type == kSequenceHeader) return std::vector<std::uint8_t>(tu.begin() + start, tu.begin() + end);
    pos = end;
  }
  return std::nullopt;
}

base::Bytes ensure_keyframe_sequence_header(std::span<const std::uint8_t> tu,
                                            std::span<const std::uint8_t> cached_header) {
  if (cached_header.empty() || av1_extract_sequence_header_obu(tu)) return base::Bytes::copy_from(tu);
  std::vector<std::uint8_t> out;
  out.reserve(tu.size() + cached_header.size());
  std::size_t split = 0;
  // Matches an empty type 2 OBU with a size field and no extension, whatever bits 7 and 0 hold.
  if (tu.size() >= 2 && (tu[0] & 0x7E) == 0x12 && tu[1] == 0) split = 2;
  out.insert(out.end(), tu.begin(), tu.begin() + split);
  out.insert(out.end(), cached_header.begin(), cached_header.end());
  out.insert(out.end(), tu.begin() + split, tu.end());
  return base::Bytes(std::move(out));
}

}  // namespace tavro::media::svtav1::obu
