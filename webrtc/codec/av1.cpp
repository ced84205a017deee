#include "webrtc/codec/av1.h"

#include <algorithm>
#include <array>

namespace tavro::webrtc::codec {

namespace {

constexpr std::uint8_t kObuSequenceHeader = 1;
constexpr std::uint8_t kObuTemporalDelimiter = 2;
constexpr std::uint8_t kObuTileList = 8;
constexpr std::uint8_t kObuPadding = 15;
constexpr std::uint8_t kExtensionFlag = 0x04;
constexpr std::uint8_t kSizeFlag = 0x02;

constexpr std::uint8_t kZ = 0x80, kY = 0x40, kN = 0x08;

Error err(std::string_view what) { return Error(fmt::format("av1: {}", what)); }

struct Element {
  std::array<std::uint8_t, 2> hdr{};
  std::size_t hdr_len = 0;
  Bytes payload;
  std::size_t size() const { return hdr_len + payload.size(); }
};

std::uint8_t agg_header(bool z, bool y, std::size_t w, bool n) {
  return std::uint8_t((z ? kZ : 0) | (y ? kY : 0) | (std::uint8_t(w) << 4) | (n ? kN : 0));
}

// Bytes [at, at + len) of one element, carried by one packet.
struct Piece {
  std::size_t element = 0, at = 0, len = 0;
};

// With three pieces or fewer W counts them and the last one goes without its
// length field; with more, W is 0 and every piece has one.
std::size_t w_of(std::size_t count) { return count <= 3 ? count : 0; }
bool with_length(std::size_t index, std::size_t count) { return w_of(count) == 0 || index + 1 < count; }

std::size_t packed_size(const std::vector<Piece>& pieces) {
  std::size_t n = 1;
  for (std::size_t j = 0; j < pieces.size(); ++j)
    n += (with_length(j, pieces.size()) ? leb128_size(pieces[j].len) : 0) + pieces[j].len;
  return n;
}

// The piece's bytes that lie in the element's rewritten header, then those
// of its payload (a slice of the frame).
void append_piece(std::vector<std::uint8_t>& out, const Element& e, const Piece& p) {
  const std::size_t end = p.at + p.len;
  for (std::size_t k = p.at; k < std::min(end, e.hdr_len); ++k) out.push_back(e.hdr[k]);
  if (end > e.hdr_len) {
    const std::size_t from = std::max(p.at, e.hdr_len) - e.hdr_len;
    const auto body = e.payload.slice(from, end - e.hdr_len - from);
    out.insert(out.end(), body.begin(), body.end());
  }
}

// One packet. When all but the last piece's payload bytes fit the packet's
// small head, that payload goes out straight from the frame.
rtp::Payload pack(const std::vector<Element>& elements, const std::vector<Piece>& pieces, bool z, bool y, bool n) {
  std::vector<std::uint8_t> head;
  head.reserve(rtp::Payload::kMaxHead);
  head.push_back(agg_header(z, y, w_of(pieces.size()), n));
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    if (with_length(j, pieces.size())) {
      std::uint8_t len[8];
      head.insert(head.end(), len, len + write_leb128(pieces[j].len, len));
    }
    if (j + 1 < pieces.size()) append_piece(head, elements[pieces[j].element], pieces[j]);
  }
  const Element& e = elements[pieces.back().element];
  const Piece& last = pieces.back();
  Piece in_head = last, in_body = last;
  in_head.len = last.at < e.hdr_len ? std::min(last.len, e.hdr_len - last.at) : 0;
  in_body.at = last.at + in_head.len;
  in_body.len = last.len - in_head.len;
  append_piece(head, e, in_head);
  const Bytes body = in_body.len ? e.payload.slice(in_body.at - e.hdr_len, in_body.len) : Bytes();
  if (head.size() <= rtp::Payload::kMaxHead) return rtp::Payload(head, body);
  head.insert(head.end(), body.begin(), body.end());
  return rtp::Payload(Bytes(std::move(head)));
}

}  // namespace

std::size_t leb128_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

std::size_t write_leb128(std::uint64_t v, std::uint8_t* out) {
  std::size_t n = 0;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out[n++] = std::uint8_t(b | (v ? 0x80 : 0));
  } while (v);
  return n;
}

std::optional<std::pair<std::uint64_t, std::size_t>> read_leb128(std::span<const std::uint8_t> d) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < d.size(); ++i) {
    v |= std::uint64_t(d[i] & 0x7F) << (7 * i);
    if (!(d[i] & 0x80)) return std::pair{v, i + 1};
  }
  return std::nullopt;
}

Result<std::vector<Obu>> parse_obus(const Bytes& data) {
  std::vector<Obu> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    Obu o;
    o.header = data[pos];
    if (o.header & 0x80) return std::unexpected(err("OBU forbidden bit set"));
    o.type = (o.header >> 3) & 0x0F;
    std::size_t p = pos + 1;
    if (o.header & kExtensionFlag) {
      if (p >= data.size()) return std::unexpected(err("OBU extension runs past the data"));
      o.extension = data[p++];
    }
    std::size_t len;
    if (o.header & kSizeFlag) {
      auto l = read_leb128(data.span().subspan(p));
      if (!l) return std::unexpected(err("malformed OBU size"));
      p += l->second;
      if (l->first > data.size() - p) return std::unexpected(err("OBU runs past the data"));
      len = std::size_t(l->first);
    } else {
      len = data.size() - p;
    }
    o.payload = data.slice(p, len);
    pos = p + len;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<rtp::Payload> Av1Payloader::payload(std::size_t max_payload, const Bytes& frame) {
  std::vector<rtp::Payload> out;
  if (max_payload < 4) return out;
  auto obus = parse_obus(frame);
  if (!obus) return out;

  bool new_sequence = false;
  std::vector<Element> elements;
  for (const Obu& o : *obus) {
    if (o.type == kObuTemporalDelimiter || o.type == kObuTileList || o.type == kObuPadding) continue;
    if (o.type == kObuSequenceHeader) new_sequence = true;
    Element e;
    e.hdr[0] = std::uint8_t(o.header & ~kSizeFlag);
    e.hdr_len = 1;
    if (o.extension) e.hdr[e.hdr_len++] = *o.extension;
    e.payload = o.payload;
    elements.push_back(std::move(e));
  }

  // The temporal unit's elements as one run of bytes cut into packets. A
  // receiver without the dependency descriptor (Chromium) takes every packet
  // that neither continues nor leaves open a fragment as a frame of its own,
  // and two frames of one timestamp are not decoded: so every cut inside the
  // temporal unit falls inside an element, never between two.
  std::size_t next = 0, offset = 0;  // the element and byte where the next packet starts
  std::vector<Piece> pieces;
  while (next < elements.size()) {
    pieces.clear();
    std::size_t i = next, at = offset;
    while (i < elements.size()) {
      const std::size_t rest = elements[i].size() - at;
      pieces.push_back({i, at, rest});
      if (packed_size(pieces) <= max_payload) {
        ++i;
        at = 0;
        continue;
      }
      // The element does not fit whole: as much of it as the packet holds.
      std::size_t lo = 0, hi = rest - 1;
      while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        pieces.back().len = mid;
        if (packed_size(pieces) <= max_payload) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      if (lo == 0) {
        pieces.pop_back();
      } else {
        pieces.back().len = lo;
        at += lo;
      }
      break;
    }
    // A packet that ends where an element ends, with more to come, gives up
    // its last byte (or its last one-byte elements) to the next packet.
    const auto ends_element = [&](const Piece& p) { return p.at + p.len == elements[p.element].size(); };
    if (i < elements.size() && !pieces.empty() && ends_element(pieces.back())) {
      std::vector<Piece> cut = pieces;
      while (!cut.empty() && ends_element(cut.back()) && cut.back().len == 1) cut.pop_back();
      if (!cut.empty() && ends_element(cut.back())) {
        --cut.back().len;
        i = cut.back().element;
        at = cut.back().at + cut.back().len;
        pieces = std::move(cut);
      }
    }
    if (pieces.empty()) break;  // an element that cannot be carried at all
    const bool z = pieces.front().at > 0;
    const Piece& last = pieces.back();
    const bool y = last.at + last.len < elements[last.element].size();
    const bool n = out.empty() && new_sequence;
    out.push_back(pack(elements, pieces, z, y, n));
    next = i;
    offset = at;
  }
  return out;
}

Result<void> Av1Depacketizer::emit(std::span<const std::uint8_t> el, std::vector<std::uint8_t>& out) {
  if (el.empty()) return std::unexpected(err("empty OBU element"));
  std::uint8_t header = el[0];
  std::size_t hdr_len = (header & kExtensionFlag) ? 2 : 1;
  if (el.size() < hdr_len) return std::unexpected(err("OBU element shorter than its header"));
  if (header & kSizeFlag) {
    auto l = read_leb128(el.subspan(hdr_len));
    if (!l || l->first != el.size() - hdr_len - l->second)
      return std::unexpected(err("OBU size field does not match its element"));
    out.insert(out.end(), el.begin(), el.end());
    return {};
  }
  out.push_back(std::uint8_t(header | kSizeFlag));
  if (hdr_len == 2) out.push_back(el[1]);
  std::uint8_t len[8];
  out.insert(out.end(), len, len + write_leb128(el.size() - hdr_len, len));
  out.insert(out.end(), el.begin() + hdr_len, el.end());
  return {};
}

Result<void> Av1Depacketizer::unmarshal(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out) {
  if (p.size() < 2) return std::unexpected(err("payload without elements"));
  bool z = p[0] & kZ, y = p[0] & kY;
  std::size_t w = (p[0] >> 4) & 0x3;
  std::size_t pos = 1;
  for (std::size_t i = 0; pos < p.size(); ++i) {
    std::size_t len;
    if (w != 0 && i + 1 == w) {
      len = p.size() - pos;
    } else {
      if (w != 0 && i >= w) return std::unexpected(err("more OBU elements than announced"));
      auto l = read_leb128(p.subspan(pos));
      if (!l || l->first > p.size() - pos - l->second) return std::unexpected(err("OBU element runs past the payload"));
      pos += l->second;
      len = std::size_t(l->first);
    }
    auto el = p.subspan(pos, len);
    pos += len;
    bool last = pos == p.size();
    if (i == 0 && z) {
      if (!in_fragment_) return std::unexpected(err("OBU fragment without its start"));
      fragment_.insert(fragment_.end(), el.begin(), el.end());
      if (!(last && y)) {
        in_fragment_ = false;
        auto r = emit(fragment_, out);
        fragment_.clear();
        if (!r) return r;
      }
      continue;
    }
    if (in_fragment_) return std::unexpected(err("OBU fragment left unfinished"));
    if (last && y) {
      fragment_.assign(el.begin(), el.end());
      in_fragment_ = true;
      continue;
    }
    if (auto r = emit(el, out); !r) return r;
  }
  return {};
}

}  // namespace tavro::webrtc::codec
