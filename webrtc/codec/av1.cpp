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

  bool first_packet = true;
  auto n_bit = [&] {
    bool n = first_packet && new_sequence;
    first_packet = false;
    return n;
  };

  std::vector<const Element*> pending;
  std::size_t pending_size = 1;  // aggregation header and every element with its length field
  auto flush = [&] {
    if (pending.empty()) return;
    if (pending.size() == 1) {
      const Element& e = *pending[0];
      std::uint8_t head[3] = {agg_header(false, false, 1, n_bit()), e.hdr[0], e.hdr[1]};
      out.emplace_back(std::span<const std::uint8_t>(head, 1 + e.hdr_len), e.payload);
    } else {
      std::size_t w = pending.size() <= 3 ? pending.size() : 0;
      std::vector<std::uint8_t> v;
      v.reserve(pending_size);
      v.push_back(agg_header(false, false, w, n_bit()));
      for (std::size_t i = 0; i < pending.size(); ++i) {
        const Element& e = *pending[i];
        if (w == 0 || i + 1 < pending.size()) {
          std::uint8_t len[8];
          v.insert(v.end(), len, len + write_leb128(e.size(), len));
        }
        v.insert(v.end(), e.hdr.begin(), e.hdr.begin() + e.hdr_len);
        v.insert(v.end(), e.payload.begin(), e.payload.end());
      }
      out.emplace_back(Bytes(std::move(v)));
    }
    pending.clear();
    pending_size = 1;
  };

  for (const Element& e : elements) {
    if (1 + e.size() <= max_payload) {
      // The last element of a packet with W = 1..3 needs no length field.
      std::size_t with_len = leb128_size(e.size()) + e.size();
      std::size_t size = pending_size + (pending.size() + 1 <= 3 ? e.size() : with_len);
      if (!pending.empty() && size > max_payload) flush();
      pending.push_back(&e);
      pending_size += with_len;
      continue;
    }
    flush();
    // One fragment per packet (W = 1, no length field): the first carries the
    // rewritten OBU header, every piece comes straight from the frame.
    std::size_t off = 0;
    bool first = true;
    while (off < e.payload.size()) {
      std::size_t room = max_payload - 1 - (first ? e.hdr_len : 0);
      std::size_t len = std::min(room, e.payload.size() - off);
      bool last = off + len == e.payload.size();
      std::uint8_t head[3] = {agg_header(!first, !last, 1, n_bit()), e.hdr[0], e.hdr[1]};
      out.emplace_back(std::span<const std::uint8_t>(head, first ? 1 + e.hdr_len : 1), e.payload.slice(off, len));
      off += len;
      first = false;
    }
  }
  flush();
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
