/*
 * Reads and writes RTP packets. Packet::parse has Header::parse decode the header and report where
 * it ends, then strips the padding and keeps the rest as a slice of the datagram. Writing goes the
 * other way: the size is computed first, the buffer checked once, then header, payload and padding
 * are laid down in order. The extension profile in the header decides how elements are sized,
 * read, written and admitted, so these steps must agree on it.
 */
#include "webrtc/rtp/packet.h"

#include <algorithm>
#include <cstring>

#include "webrtc/wire.h"

namespace tavro::webrtc::rtp {

using namespace wire;

namespace {

Error err(std::string_view what) { return Error(fmt::format("rtp: {}", what)); }

// The one-byte form packs the id and the length minus one into four bits each, so it cannot
// express an empty payload.
bool one_byte_fits(const Extension& e) { return e.id >= 1 && e.id <= 14 && !e.payload.empty() && e.payload.size() <= 16; }
bool two_byte_fits(const Extension& e) { return e.id >= 1 && e.payload.size() <= 255; }

// Size of the extension block without its own 4-byte header. marshal_size and marshal_to both use
// it, so the space reserved matches what is written.
std::size_t extension_body_size(const Header& h) {
  std::size_t n = 0;
  if (h.extension_profile == kOneByteProfile) {
    for (const auto& e : h.extensions) n += 1 + e.payload.size();
  } else if ((h.extension_profile & 0xFFF0) == kTwoByteProfile) {
    for (const auto& e : h.extensions) n += 2 + e.payload.size();
  } else {
    for (const auto& e : h.extensions) n += e.payload.size();
  }
  // The wire counts the block in 32-bit words, so it is rounded up: elements with 1 and 2 payload
  // bytes in the one-byte form take 2 + 3 = 5 bytes, giving 8.
  return (n + 3) / 4 * 4;
}

}  // namespace

// Each read past the fixed header follows a check that the bytes are there. pos moves over each
// section in turn.
Result<std::pair<Header, std::size_t>> Header::parse(std::span<const std::uint8_t> d) {
  if (d.size() < kHeaderSize) return std::unexpected(err("packet shorter than the fixed header"));
  if ((d[0] >> 6) != 2) return std::unexpected(err("version is not 2"));
  Header h;
  h.padding = d[0] & 0x20;
  h.extension = d[0] & 0x10;
  std::size_t cc = d[0] & 0x0F;
  h.marker = d[1] & 0x80;
  h.payload_type = d[1] & 0x7F;
  h.sequence_number = be16(&d[2]);
  h.timestamp = be32(&d[4]);
  h.ssrc = be32(&d[8]);
  std::size_t pos = kHeaderSize;
  if (d.size() < pos + cc * 4) return std::unexpected(err("CSRC list runs past the packet"));
  h.csrc.reserve(cc);
  for (std::size_t i = 0; i < cc; ++i, pos += 4) h.csrc.push_back(be32(&d[pos]));
  if (h.extension) {
    if (d.size() < pos + 4) return std::unexpected(err("extension header runs past the packet"));
    h.extension_profile = be16(&d[pos]);
    // The length field counts words and excludes the 4 bytes holding the profile and the length
    // itself: 2 means 8 bytes.
    std::size_t len = std::size_t(be16(&d[pos + 2])) * 4;
    pos += 4;
    if (d.size() < pos + len) return std::unexpected(err("extension runs past the packet"));
    auto block = d.subspan(pos, len);
    pos += len;
    if (h.extension_profile == kOneByteProfile) {
      for (std::size_t i = 0; i < block.size();) {
        std::uint8_t id = block[i] >> 4;
        if (id == 0) {  // padding byte
          ++i;
          continue;
        }
        if (id == 15) break;  // reserved: stop reading the block
        // The low four bits hold the length minus one: 0x21 is id 2 with 2 bytes.
        std::size_t n = (block[i] & 0x0F) + 1;
        ++i;
        if (i + n > block.size()) return std::unexpected(err("extension element runs past its block"));
        h.extensions.push_back({id, {block.begin() + i, block.begin() + i + n}});
        i += n;
      }
    } else if ((h.extension_profile & 0xFFF0) == kTwoByteProfile) {
      for (std::size_t i = 0; i < block.size();) {
        std::uint8_t id = block[i];
        if (id == 0) {
          ++i;
          continue;
        }
        // A padding byte stands alone, but an element needs both its id and length bytes before
        // the length can be read.
        if (i + 2 > block.size()) return std::unexpected(err("extension element runs past its block"));
        std::size_t n = block[i + 1];
        i += 2;
        if (i + n > block.size()) return std::unexpected(err("extension element runs past its block"));
        h.extensions.push_back({id, {block.begin() + i, block.begin() + i + n}});
        i += n;
      }
    } else {
      // The layout of another profile is unknown here, so the whole block, even an empty one, is
      // kept as a single element that marshal_to can write back unchanged.
      h.extensions.push_back({0, {block.begin(), block.end()}});
    }
  }
  return std::pair{std::move(h), pos};
}

std::size_t Header::marshal_size() const {
  std::size_t n = kHeaderSize + csrc.size() * 4;
  if (extension) n += 4 + extension_body_size(*this);
  return n;
}

// After the size check the writes need no further bounds tests. A failure at an extension element
// leaves out partly written.
Result<std::size_t> Header::marshal_to(std::span<std::uint8_t> out) const {
  // The count has four bits; 16 would spill into the extension flag, 0x10.
  if (csrc.size() > 15) return std::unexpected(err("more than 15 CSRCs"));
  std::size_t size = marshal_size();
  if (out.size() < size) return std::unexpected(err("buffer too small for the header"));
  std::uint8_t* p = out.data();
  p[0] = std::uint8_t(0x80 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | csrc.size());
  p[1] = std::uint8_t((marker ? 0x80 : 0) | (payload_type & 0x7F));
  put16(p + 2, sequence_number);
  put32(p + 4, timestamp);
  put32(p + 8, ssrc);
  std::size_t pos = kHeaderSize;
  for (auto c : csrc) {
    put32(p + pos, c);
    pos += 4;
  }
  if (extension) {
    std::size_t body = extension_body_size(*this);
    if (body / 4 > 0xFFFF) return std::unexpected(err("extension block too long"));
    put16(p + pos, extension_profile);
    put16(p + pos + 2, std::uint16_t(body / 4));
    pos += 4;
    std::size_t start = pos;
    if (extension_profile == kOneByteProfile) {
      for (const auto& e : extensions) {
        // The fields are public, so an element may not have come through set_extension and is
        // checked again before its id and length are packed.
        if (!one_byte_fits(e)) return std::unexpected(err("extension does not fit the one-byte form"));
        p[pos++] = std::uint8_t((e.id << 4) | (e.payload.size() - 1));
        std::memcpy(p + pos, e.payload.data(), e.payload.size());
        pos += e.payload.size();
      }
    } else if ((extension_profile & 0xFFF0) == kTwoByteProfile) {
      for (const auto& e : extensions) {
        if (!two_byte_fits(e)) return std::unexpected(err("extension does not fit the two-byte form"));
        p[pos++] = e.id;
        p[pos++] = std::uint8_t(e.payload.size());
        if (!e.payload.empty()) std::memcpy(p + pos, e.payload.data(), e.payload.size());
        pos += e.payload.size();
      }
    } else {
      for (const auto& e : extensions) {
        if (!e.payload.empty()) std::memcpy(p + pos, e.payload.data(), e.payload.size());
        pos += e.payload.size();
      }
    }
    // Zeros fill the last word. In the one-byte and two-byte forms parse skips them as padding.
    std::fill(p + pos, p + start + body, std::uint8_t(0));
    pos = start + body;
  }
  return pos;
}

// The span points into this header's own storage, so changing or removing the element can
// invalidate it. An empty payload gives an empty span, not nullopt.
std::optional<std::span<const std::uint8_t>> Header::get_extension(std::uint8_t id) const {
  if (!extension) return std::nullopt;
  for (const auto& e : extensions)
    if (e.id == id) return std::span<const std::uint8_t>(e.payload);
  return std::nullopt;
}

// Copies the payload before changing anything, so it may be a span from get_extension on this
// header. A refused element leaves the header as it was; a one-byte header is not converted to
// make room for a larger element.
Result<void> Header::set_extension(std::uint8_t id, std::span<const std::uint8_t> payload) {
  Extension e{id, {payload.begin(), payload.end()}};
  // With no elements left, an earlier profile binds nothing and is chosen afresh.
  if (!extension || extensions.empty()) {
    if (one_byte_fits(e)) {
      extension_profile = kOneByteProfile;
    } else if (two_byte_fits(e)) {
      extension_profile = kTwoByteProfile;
    } else {
      return std::unexpected(err("extension id 0 is reserved"));
    }
    extension = true;
  } else if (extension_profile == kOneByteProfile) {
    if (!one_byte_fits(e)) return std::unexpected(err("extension does not fit the one-byte form"));
  } else if ((extension_profile & 0xFFF0) == kTwoByteProfile) {
    if (!two_byte_fits(e)) return std::unexpected(err("extension does not fit the two-byte form"));
  } else {
    return std::unexpected(err("header carries an extension of another profile"));
  }
  for (auto& x : extensions) {
    if (x.id == id) {
      x.payload = std::move(e.payload);
      return {};
    }
  }
  extensions.push_back(std::move(e));
  return {};
}

// Clearing the flag with the last element also drops the 4-byte extension header from the output.
void Header::remove_extension(std::uint8_t id) {
  std::erase_if(extensions, [id](const Extension& e) { return e.id == id; });
  if (extensions.empty()) extension = false;
}

// The head is copied into the object, so the caller's buffer need not outlive the call. It must
// not exceed kMaxHead bytes.
Payload::Payload(std::span<const std::uint8_t> head, Bytes body) : body_(std::move(body)) {
  assert(head.size() <= kMaxHead);
  std::memcpy(head_.data(), head.data(), head.size());
  head_len_ = std::uint8_t(head.size());
}

void Payload::copy_to(std::uint8_t* dst) const {
  if (head_len_) std::memcpy(dst, head_.data(), head_len_);
  if (!body_.empty()) std::memcpy(dst + head_len_, body_.data(), body_.size());
}

Bytes Payload::contiguous() const {
  if (head_len_ == 0) return body_;
  std::vector<std::uint8_t> v(size());
  copy_to(v.data());
  return Bytes(std::move(v));
}

// Compares the bytes as written, wherever head ends and body begins: head {1} with body {2} equals
// a lone body {1, 2}.
bool operator==(const Payload& a, const Payload& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

Result<Packet> Packet::parse(const Bytes& datagram) {
  auto hdr = Header::parse(datagram.span());
  if (!hdr) return std::unexpected(hdr.error());
  auto [h, pos] = std::move(*hdr);
  std::size_t end = datagram.size();
  std::uint8_t pad = 0;
  if (h.padding) {
    if (end == pos) return std::unexpected(err("padding bit set on a packet without payload"));
    pad = datagram[end - 1];
    // The last byte counts itself, so 0 is invalid. With 6 bytes after the header and a count of
    // 3, 3 bytes of payload remain; a count of 6 leaves an empty payload.
    if (pad == 0 || pad > end - pos) return std::unexpected(err("invalid padding length"));
    end -= pad;
  }
  Packet p;
  p.header = std::move(h);
  p.payload = Payload(datagram.slice(pos, end - pos));
  p.padding_size = pad;
  return p;
}

Result<std::size_t> Packet::marshal_to(std::span<std::uint8_t> out) const {
  std::size_t total = marshal_size();
  if (out.size() < total) return std::unexpected(err("buffer too small for the packet"));
  Result<std::size_t> n;
  // padding_size decides the flag. The header is copied only when its flag disagrees, which spares
  // its vectors a copy otherwise.
  if (header.padding != (padding_size > 0)) {
    Header h = header;
    h.padding = padding_size > 0;
    n = h.marshal_to(out);
  } else {
    n = header.marshal_to(out);
  }
  if (!n) return n;
  std::uint8_t* p = out.data() + *n;
  payload.copy_to(p);
  p += payload.size();
  if (padding_size) {
    std::memset(p, 0, padding_size - 1);
    p[padding_size - 1] = padding_size;
  }
  return total;
}

// An empty vector means failure; a written packet has at least 12 bytes.
std::vector<std::uint8_t> Packet::marshal() const {
  std::vector<std::uint8_t> v(marshal_size());
  auto n = marshal_to(v);
  if (!n) return {};
  return v;
}

}  // namespace tavro::webrtc::rtp
