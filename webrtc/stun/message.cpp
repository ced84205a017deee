/*
 * Reads and writes STUN messages as one contiguous byte buffer. Message::parse() checks the
 * header, then walk() steps through the attributes while each is validated and recorded as an
 * offset and length; the datagram is copied last, and the getters decode from that copy on demand.
 * The peek functions answer from the raw bytes without building a Message. Builder works the other
 * way, appending attributes and keeping the header's length field current after each. Order
 * matters when building: ordinary attributes first, then message_integrity(), then fingerprint(),
 * because each of the last two covers the bytes before it.
 */
#include "webrtc/stun/message.h"

#include <algorithm>
#include <cstring>

#include "webrtc/wire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tavro::webrtc::stun {
namespace {

// Both limits count bytes. Validation in parse() refuses longer values, while username(),
// software() and error_code() in Builder cut their text down to them.
constexpr std::size_t kMaxUsername = 513;
constexpr std::size_t kMaxText = 763;  // REALM, NONCE, SOFTWARE, reason phrase
// XORed into the CRC by both fingerprint() and verify_fingerprint(); the two must use the same
// value or no message would verify.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

using wire::be16;
using wire::be32;
using wire::be64;

// Grows first and takes the address afterwards, since resize() may move the storage.
void append16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  wire::put16(&b[b.size() - 2], v);
}
void append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  wire::put32(&b[b.size() - 4], v);
}
std::array<std::uint8_t, 4> bytes32(std::uint32_t v) {
  std::array<std::uint8_t, 4> b;
  wire::put32(b.data(), v);
  return b;
}
std::array<std::uint8_t, 8> bytes64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  wire::put64(b.data(), v);
  return b;
}

// Interleaves the two class bits with the twelve method bits: method bits 0-3 stay, 4-6 move up
// one, 7-11 move up two, leaving bits 4 and 8 for the class. Method 1 with class value 2 gives
// 0x0001 | 0x0100 = 0x0101. The result stays within 14 bits, so the first two bits on the wire are
// zero as is_stun() and parse() demand.
std::uint16_t message_type(Class c, std::uint16_t method) {
  auto cb = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((method & 0x0F80) << 2 | (method & 0x0070) << 1 | (method & 0x000F) |
                                    (cb & 2) << 7 | (cb & 1) << 4);
}

// Lists the types that unknown_comprehension_required() must not report. A newly supported type
// below 0x8000 has to be added here too, or messages carrying it would still be reported as not
// understood.
bool known_comprehension_required(std::uint16_t t) {
  switch (t) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kXorMappedAddress:
    case attr::kPriority:
    case attr::kUseCandidate:
      return true;
    default:
      return false;
  }
}

base::Error bad(std::string_view why) { return base::Error(fmt::format("malformed stun message: {}", why)); }

// Validates an address attribute's value: reserved byte, family, length.
bool valid_address(std::span<const std::uint8_t> v) {
  // Makes v[1], the family, readable. The exact sizes below are four leading bytes plus the
  // address: 4 + 4 for IPv4, 4 + 16 for IPv6.
  if (v.size() < 4) return false;
  if (v[1] == 0x01) return v.size() == 8;
  if (v[1] == 0x02) return v.size() == 20;
  return false;
}

// Undoes what Builder::add_address() writes. In the XORed form the port is masked with the
// cookie's upper half, an IPv4 address with the whole cookie, and an IPv6 address with the cookie
// followed by the transaction id. With the cookie's upper half 0x2112, a port field of 0x329A
// decodes to 0x1388, which is 5000.
std::optional<base::SocketAddr> decode_address(std::span<const std::uint8_t> v, bool xored,
                                               const TransactionId& txid) {
  if (!valid_address(v)) return std::nullopt;
  std::uint16_t port = be16(&v[2]);
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (v[1] == 0x01) {
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), &v[4], 4);
    if (xored) {
      wire::put32(a.data(), be32(a.data()) ^ kMagicCookie);
    }
    return base::SocketAddr(base::IpAddr::v4(a), port);
  }
  std::array<std::uint8_t, 16> a;
  std::memcpy(a.data(), &v[4], 16);
  if (xored) {
    // The first four bytes are the magic cookie in wire order; the transaction id fills the other
    // twelve.
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(&mask[4], txid.data(), 12);
    for (int i = 0; i < 16; ++i) a[i] ^= mask[i];
  }
  return base::SocketAddr(base::IpAddr::v6(a), port);
}

// Strict check: the lead byte gives the number n of continuation bytes, and the code point is
// rebuilt so that its value can be judged as well as its form. Empty input is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so a sequence cut off by the end of the
    // input is refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. For example C0 AF has
    // valid bit patterns but yields 0x2F, which fits in one byte, so n == 1 with cp < 0x80 fails.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Checks the attributes this codec reads; others pass untouched.
std::optional<std::string_view> validate_attribute(std::uint16_t type, std::span<const std::uint8_t> v) {
  // The getters rely on these length checks: priority(), ice_controlling(), ice_controlled() and
  // error_code() read fixed positions without testing the size again. Loosening a case here means
  // adding a check there.
  switch (type) {
    case attr::kMappedAddress:
    case attr::kXorMappedAddress:
    case attr::kAlternateServer:
      if (!valid_address(v)) return "bad address attribute";
      return std::nullopt;
    case attr::kUsername:
      if (v.size() > kMaxUsername) return "USERNAME too long";
      if (!valid_utf8(v)) return "USERNAME is not UTF-8";
      return std::nullopt;
    case attr::kRealm:
    case attr::kNonce:
    case attr::kSoftware:
      if (v.size() > kMaxText) return "text attribute too long";
      return std::nullopt;
    case attr::kMessageIntegrity:
      if (v.size() != 20) return "MESSAGE-INTEGRITY must be 20 bytes";
      return std::nullopt;
    case attr::kFingerprint:
      if (v.size() != 4) return "FINGERPRINT must be 4 bytes";
      return std::nullopt;
    case attr::kPriority:
      if (v.size() != 4) return "PRIORITY must be 4 bytes";
      return std::nullopt;
    case attr::kUseCandidate:
      if (!v.empty()) return "USE-CANDIDATE must be empty";
      return std::nullopt;
    case attr::kIceControlled:
    case attr::kIceControlling:
      if (v.size() != 8) return "ICE-CONTROLLED/ICE-CONTROLLING must be 8 bytes";
      return std::nullopt;
    case attr::kErrorCode: {
      if (v.size() < 4 || v.size() > 4 + kMaxText) return "bad ERROR-CODE length";
      // The code is split into a hundreds digit, in the low three bits of the third byte, and a
      // remainder of 0-99 in the fourth, so the accepted range is 300 to 699.
      int cls = v[2] & 0x07;
      int num = v[3];
      if (cls < 3 || cls > 6 || num > 99) return "bad ERROR-CODE value";
      return std::nullopt;
    }
    case attr::kUnknownAttributes:
      if (v.size() % 2 != 0) return "bad UNKNOWN-ATTRIBUTES length";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Framing walk shared by parse() and peek_username(). Calls fn(type,
// value_offset, length) for each attribute; stops when fn returns false.
// Returns an error text when the frames are broken.
template <class Fn>
std::optional<std::string_view> walk(std::span<const std::uint8_t> b, Fn&& fn) {
  // Needs a buffer of at least kHeaderSize bytes; the callers check that first. From then on off
  // never passes b.size(), so the unsigned subtractions below cannot wrap.
  std::size_t off = kHeaderSize;
  std::size_t count = 0;
  while (off < b.size()) {
    if (b.size() - off < 4) return "truncated attribute header";
    std::uint16_t type = be16(&b[off]);
    std::uint16_t len = be16(&b[off + 2]);
    // The length field excludes padding, but the next attribute starts on a multiple of four: a
    // length of 5 occupies 8 bytes, a length of 8 stays 8. Widening first keeps 65535 from
    // wrapping to 0 when rounded up.
    std::size_t padded = (std::size_t{len} + 3) & ~std::size_t{3};
    if (b.size() - off - 4 < padded) return "attribute runs past the end";
    if (++count > kMaxAttributes) return "too many attributes";
    // Stopping early is not an error, and the frames after that point stay unchecked.
    if (!fn(type, off + 4, len)) return std::nullopt;
    off += 4 + padded;
  }
  return std::nullopt;
}

void hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data, std::uint8_t out[20]) {
  unsigned int len = 20;
  // An empty span may have a null data(), so HMAC is given a real address with length 0 instead.
  static const std::uint8_t empty = 0;
  HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out,
       &len);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// CRC-32 (ISO-HDLC) as FINGERPRINT uses it, before the XOR.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // Built once, on the first call; the initialisation of a function-local static is thread-safe.
  // Each entry is the effect of eight single-bit steps, lowest bit first, so the loop below can
  // consume a whole byte at a time.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts from all ones and inverts at the end, as this CRC variant requires. The ASCII digits
  // 123456789 give 0xCBF43926, a handy check after any change.
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace

// Cheap test for telling STUN from other traffic on the same socket; the attributes are not looked
// at. RTP and RTCP packets start with version bits 10 and so fail the second check. The length
// field must account for the datagram exactly, so trailing bytes are refused too.
bool is_stun(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return false;
  if (b[0] & 0xC0) return false;
  std::size_t len = be16(&b[2]);
  if (len % 4 != 0 || len + kHeaderSize != b.size()) return false;
  return be32(&b[4]) == kMagicCookie;
}

std::optional<Class> peek_class(std::span<const std::uint8_t> b) {
  if (!is_stun(b)) return std::nullopt;
  std::uint16_t t = be16(&b[0]);
  // Reverses the class part of message_type(): 0x0101 >> 7 leaves bit 1 set and 0x0101 >> 4 leaves
  // bit 0 clear, giving 2.
  return static_cast<Class>(((t >> 7) & 2) | ((t >> 4) & 1));
}

std::optional<TransactionId> peek_transaction_id(std::span<const std::uint8_t> b) {
  if (!is_stun(b)) return std::nullopt;
  TransactionId id;
  std::memcpy(id.data(), &b[8], 12);
  return id;
}

// The returned view points into b and lives no longer than the caller's buffer. The first USERNAME
// decides, and an overlong one yields nothing; an empty one yields an empty view, not nullopt.
// UTF-8 is left unchecked here, so parse() may still refuse the message.
std::optional<std::string_view> peek_username(std::span<const std::uint8_t> b) {
  if (!is_stun(b)) return std::nullopt;
  std::optional<std::string_view> found;
  auto err = walk(b, [&](std::uint16_t type, std::size_t off, std::uint16_t len) {
    // A USERNAME after MESSAGE-INTEGRITY is not covered by it, and parse() ignores it as well.
    if (type == attr::kMessageIntegrity) return false;
    if (type == attr::kUsername) {
      if (len <= kMaxUsername) found = std::string_view(reinterpret_cast<const char*>(&b[off]), len);
      return false;
    }
    return true;
  });
  if (err) return std::nullopt;
  return found;
}

// Repeats the header checks of is_stun() one by one so that each failure gets its own error text.
base::Result<Message> Message::parse(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return std::unexpected(bad("shorter than the header"));
  if (b[0] & 0xC0) return std::unexpected(bad("first two bits are not zero"));
  std::size_t len = be16(&b[2]);
  if (len % 4 != 0) return std::unexpected(bad("length is not a multiple of 4"));
  if (len + kHeaderSize != b.size()) return std::unexpected(bad("length does not match the datagram"));
  if (be32(&b[4]) != kMagicCookie) return std::unexpected(bad("no magic cookie"));

  Message m;
  std::uint16_t t = be16(&b[0]);
  m.cls_ = static_cast<Class>(((t >> 7) & 2) | ((t >> 4) & 1));
  // Closes the gaps left by the class bits, the inverse of message_type(): 0x0101 gives method 1.
  m.method_ = static_cast<std::uint16_t>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
  std::memcpy(m.txid_.data(), &b[8], 12);

  // The callback can only tell walk() to stop, so a bad value is reported through this variable,
  // while err carries broken framing. Both must be checked afterwards.
  std::optional<std::string_view> problem;
  bool after_fp = false;
  auto err = walk(b, [&](std::uint16_t type, std::size_t off, std::uint16_t alen) {
    if (after_fp) {
      problem = "attribute after FINGERPRINT";
      return false;
    }
    std::span<const std::uint8_t> v(&b[off], alen);
    // Handled ahead of the MESSAGE-INTEGRITY test below, because FINGERPRINT is the one attribute
    // still read after it.
    if (type == attr::kFingerprint) {
      if (auto p = validate_attribute(type, v)) {
        problem = p;
        return false;
      }
      // Offsets of the attribute header, not the value. Zero can mean "absent" because attributes
      // start after the message header.
      m.fp_offset_ = off - 4;
      after_fp = true;
      m.attrs_.push_back({type, static_cast<std::uint16_t>(off), alen});
      return true;
    }
    // Such attributes are neither validated nor recorded, a second MESSAGE-INTEGRITY included, so
    // the getters cannot return data the MAC does not cover. They must still be well framed and
    // count towards the limit.
    if (m.mi_offset_ != 0) return true;  // ignored after MESSAGE-INTEGRITY
    if (auto p = validate_attribute(type, v)) {
      problem = p;
      return false;
    }
    if (type == attr::kMessageIntegrity) m.mi_offset_ = off - 4;
    m.attrs_.push_back({type, static_cast<std::uint16_t>(off), alen});
    return true;
  });
  if (err) return std::unexpected(bad(*err));
  if (problem) return std::unexpected(bad(*problem));
  // The recorded attributes are offsets, so they apply equally to this copy and do not depend on
  // the caller's buffer.
  m.bytes_.assign(b.begin(), b.end());
  return m;
}

// The first of several equal types wins. The span points into bytes_, so it must not outlive this
// Message. An attribute of length zero gives an empty span rather than nullopt, which
// use_candidate() depends on.
std::optional<std::span<const std::uint8_t>> Message::find(std::uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.type == type) return std::span<const std::uint8_t>(bytes_.data() + a.offset, a.length);
  return std::nullopt;
}

namespace {
std::optional<std::string_view> text(const std::optional<std::span<const std::uint8_t>>& v) {
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}
}  // namespace

std::optional<std::string_view> Message::username() const { return text(find(attr::kUsername)); }
std::optional<std::string_view> Message::software() const { return text(find(attr::kSoftware)); }
std::optional<std::string_view> Message::realm() const { return text(find(attr::kRealm)); }
std::optional<std::string_view> Message::nonce() const { return text(find(attr::kNonce)); }

std::optional<base::SocketAddr> Message::xor_mapped_address() const {
  auto v = find(attr::kXorMappedAddress);
  if (!v) return std::nullopt;
  return decode_address(*v, true, txid_);
}

std::optional<base::SocketAddr> Message::mapped_address() const {
  auto v = find(attr::kMappedAddress);
  if (!v) return std::nullopt;
  return decode_address(*v, false, txid_);
}

std::optional<std::uint32_t> Message::priority() const {
  auto v = find(attr::kPriority);
  if (!v) return std::nullopt;
  return be32(v->data());
}

bool Message::use_candidate() const { return find(attr::kUseCandidate).has_value(); }

std::optional<std::uint64_t> Message::ice_controlling() const {
  auto v = find(attr::kIceControlling);
  if (!v) return std::nullopt;
  return be64(v->data());
}

std::optional<std::uint64_t> Message::ice_controlled() const {
  auto v = find(attr::kIceControlled);
  if (!v) return std::nullopt;
  return be64(v->data());
}

std::optional<ErrorCode> Message::error_code() const {
  auto v = find(attr::kErrorCode);
  if (!v) return std::nullopt;
  ErrorCode e;
  // Bytes 4 and 38 give 438. The reason text is whatever follows the first four bytes and may be
  // empty.
  e.code = ((*v)[2] & 0x07) * 100 + (*v)[3];
  e.reason.assign(reinterpret_cast<const char*>(v->data() + 4), v->size() - 4);
  return e;
}

std::vector<std::uint16_t> Message::unknown_attributes() const {
  std::vector<std::uint16_t> out;
  if (auto v = find(attr::kUnknownAttributes))
    for (std::size_t i = 0; i + 1 < v->size(); i += 2) out.push_back(be16(v->data() + i));
  return out;
}

// Types below 0x8000 are those a receiver must understand to process the message. Each is listed
// once, in order of first appearance, in the form Builder::unknown_attributes() takes.
std::vector<std::uint16_t> Message::unknown_comprehension_required() const {
  std::vector<std::uint16_t> out;
  for (const auto& a : attrs_)
    if (a.type < 0x8000 && !known_comprehension_required(a.type) &&
        std::find(out.begin(), out.end(), a.type) == out.end())
      out.push_back(a.type);
  return out;
}

// Recomputes the MAC over everything before MESSAGE-INTEGRITY; false if the message has none.
bool Message::verify_integrity(std::span<const std::uint8_t> key) const {
  if (mi_offset_ == 0) return false;
  std::vector<std::uint8_t> copy(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(mi_offset_));
  // The sender computed the MAC with a length field ending at this attribute: 4 header bytes plus
  // 20 of MAC. With the attribute at offset 60 the field becomes 60 + 24 - 20 = 64, even if a
  // FINGERPRINT made the received value 72. The change is made in a copy so that bytes_ stays as
  // received.
  wire::put16(&copy[2], static_cast<std::uint16_t>(mi_offset_ + 24 - kHeaderSize));
  std::uint8_t mac[20];
  hmac_sha1(key, copy, mac);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, which memcmp does not promise.
  return CRYPTO_memcmp(mac, bytes_.data() + mi_offset_ + 4, 20) == 0;
}

bool Message::verify_integrity(std::string_view key) const { return verify_integrity(as_bytes(key)); }

// Recomputes the CRC over all bytes before FINGERPRINT, counting its 4 + 4 bytes in the length. No
// key is involved, so this detects corruption or a non-STUN packet but says nothing about the
// sender.
bool Message::verify_fingerprint() const {
  if (fp_offset_ == 0) return false;
  std::vector<std::uint8_t> copy(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(fp_offset_));
  wire::put16(&copy[2], static_cast<std::uint16_t>(fp_offset_ + 8 - kHeaderSize));
  std::uint32_t want = crc32(copy) ^ kFingerprintXor;
  return be32(bytes_.data() + fp_offset_ + 4) == want;
}

// Writes the complete header with a length of 0, which is already right for a message without
// attributes. The id is also kept in txid_, since IPv6 addresses are masked with it.
Builder::Builder(Class cls, std::uint16_t method, const TransactionId& id) : txid_(id) {
  buf_.reserve(128);
  append16(buf_, message_type(cls, method));
  append16(buf_, 0);
  append32(buf_, kMagicCookie);
  buf_.insert(buf_.end(), id.begin(), id.end());
}

void Builder::set_length() { wire::put16(&buf_[2], static_cast<std::uint16_t>(buf_.size() - kHeaderSize)); }

// The length field records the size before padding: a 5-byte value is stored with length 5 and
// three zero bytes after it. Padding by the size of the whole buffer works because the header is
// itself a multiple of four. Values beyond what a 16-bit length can hold are cut.
void Builder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  if (value.size() > 0xFFFF) value = value.first(0xFFFF);
  append16(buf_, type);
  append16(buf_, static_cast<std::uint16_t>(value.size()));
  buf_.insert(buf_.end(), value.begin(), value.end());
  while (buf_.size() % 4) buf_.push_back(0);
  set_length();
}

// The value is not checked against its type, so parse() may refuse what is added here.
Builder& Builder::raw(std::uint16_t type, std::span<const std::uint8_t> value) {
  add(type, value);
  return *this;
}

Builder& Builder::username(std::string_view v) {
  add(attr::kUsername, as_bytes(v.substr(0, kMaxUsername)));
  return *this;
}

Builder& Builder::software(std::string_view v) {
  add(attr::kSoftware, as_bytes(v.substr(0, kMaxText)));
  return *this;
}

Builder& Builder::priority(std::uint32_t v) {
  add(attr::kPriority, bytes32(v));
  return *this;
}

Builder& Builder::use_candidate() {
  add(attr::kUseCandidate, {});
  return *this;
}

Builder& Builder::ice_controlling(std::uint64_t tb) {
  add(attr::kIceControlling, bytes64(tb));
  return *this;
}

Builder& Builder::ice_controlled(std::uint64_t tb) {
  add(attr::kIceControlled, bytes64(tb));
  return *this;
}

// Mirror image of decode_address(); the masks must match there, as XORing twice with the same mask
// restores the value.
void Builder::add_address(std::uint16_t type, const base::SocketAddr& a, bool xored) {
  // Reserved byte, family, port, then 4 or 16 address bytes.
  std::array<std::uint8_t, 20> b{};
  b[1] = a.is_v4() ? 0x01 : 0x02;
  std::uint16_t port = a.port();
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  wire::put16(&b[2], port);
  if (a.is_v4()) {
    auto ip = a.ip().v4_bytes();
    std::uint32_t x = be32(ip.data());
    if (xored) x ^= kMagicCookie;
    wire::put32(&b[4], x);
    // Only the first 8 of the 20 bytes are used; the family tells the reader which size to expect.
    add(type, std::span(b).first(8));
    return;
  }
  auto ip = a.ip().v6_bytes();
  if (xored) {
    std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::memcpy(&mask[4], txid_.data(), 12);
    for (int i = 0; i < 16; ++i) ip[i] ^= mask[i];
  }
  std::memcpy(&b[4], ip.data(), 16);
  add(type, b);
}

Builder& Builder::xor_mapped_address(const base::SocketAddr& a) {
  add_address(attr::kXorMappedAddress, a, true);
  return *this;
}

Builder& Builder::mapped_address(const base::SocketAddr& a) {
  add_address(attr::kMappedAddress, a, false);
  return *this;
}

Builder& Builder::error_code(int code, std::string_view reason) {
  // Outside this range the hundreds digit would be one that parse() refuses, so 500 is sent
  // instead. A valid 487 is stored as bytes 4 and 87.
  if (code < 300 || code > 699) code = 500;
  std::vector<std::uint8_t> b{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  reason = reason.substr(0, kMaxText);
  b.insert(b.end(), reason.begin(), reason.end());
  add(attr::kErrorCode, b);
  return *this;
}

// Three types make a 6-byte value, which add() pads to 8 while the length stays 6, so the reader
// does not see a fourth type.
Builder& Builder::unknown_attributes(std::span<const std::uint16_t> types) {
  std::vector<std::uint8_t> b;
  for (auto t : types) append16(b, t);
  add(attr::kUnknownAttributes, b);
  return *this;
}

// Call after all attributes except FINGERPRINT: the MAC covers only what is already in the buffer,
// and parse() ignores other attributes that follow.
Builder& Builder::message_integrity(std::span<const std::uint8_t> key) {
  // The length field must already count the MESSAGE-INTEGRITY attribute.
  wire::put16(&buf_[2], static_cast<std::uint16_t>(buf_.size() + 24 - kHeaderSize));
  std::uint8_t mac[20];
  // Computed before the attribute's own header is appended, since verify_integrity() hashes only
  // the bytes ahead of it.
  hmac_sha1(key, buf_, mac);
  append16(buf_, attr::kMessageIntegrity);
  append16(buf_, 20);
  buf_.insert(buf_.end(), mac, mac + 20);
  set_length();
  return *this;
}

Builder& Builder::message_integrity(std::string_view key) { return message_integrity(as_bytes(key)); }

// Must be the last call, because parse() refuses any attribute after FINGERPRINT. The length is
// raised by this attribute's 8 bytes first, as the CRC covers the header as well.
Builder& Builder::fingerprint() {
  wire::put16(&buf_[2], static_cast<std::uint16_t>(buf_.size() + 8 - kHeaderSize));
  std::uint32_t fp = crc32(buf_) ^ kFingerprintXor;
  append16(buf_, attr::kFingerprint);
  append16(buf_, 4);
  append32(buf_, fp);
  set_length();
  return *this;
}

TransactionId random_transaction_id() {
  TransactionId id;
  // RAND_bytes signals success only with 1; both 0 and -1 are failures, hence the comparison with
  // 1 rather than a truth test.
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The generator never fails once seeded; keep ids unique regardless.
    static std::uint64_t counter = 0;
    std::uint64_t c = ++counter;
    std::memcpy(id.data(), &c, sizeof c);
  }
  return id;
}

}  // namespace tavro::webrtc::stun
