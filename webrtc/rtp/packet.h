// RTP packets (RFC 3550) with one-byte and two-byte header extensions
// (RFC 8285).
//
// A parsed packet's payload is a slice of the received datagram: parsing never
// copies the payload. An outgoing packet's payload is a short head of
// payload-format bytes (an FU-A indicator and header, an AV1 aggregation
// header) followed by a slice of the encoded frame, so that packetising a
// frame copies nothing and the one copy of the payload happens when the packet
// is written into the transport's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "webrtc/clock.h"

namespace tavro::webrtc::rtp {

using base::Bytes;
using base::Error;
using base::Result;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint16_t kOneByteProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteProfile = 0x1000;  // 0x100X, the low 4 bits are app bits

struct Extension {
  std::uint8_t id = 0;  // 0 holds the whole block of an extension of another profile
  std::vector<std::uint8_t> payload;
  bool operator==(const Extension&) const = default;
};

struct Header {
  bool padding = false;  // as read; Packet::marshal_to sets it from Packet::padding_size
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrc;
  bool extension = false;
  std::uint16_t extension_profile = 0;
  std::vector<Extension> extensions;

  // Reads the fixed header, CSRCs and extension block; returns the header and
  // its length in bytes.
  static Result<std::pair<Header, std::size_t>> parse(std::span<const std::uint8_t> data);

  std::size_t marshal_size() const;
  // Writes the header; fails when `out` is too small or an extension does
  // not fit its profile.
  Result<std::size_t> marshal_to(std::span<std::uint8_t> out) const;

  std::optional<std::span<const std::uint8_t>> get_extension(std::uint8_t id) const;
  // Adds or replaces an extension element. The first one chooses the profile:
  // one-byte when the id is 1..14 and the payload 1..16 bytes, else two-byte.
  Result<void> set_extension(std::uint8_t id, std::span<const std::uint8_t> payload);
  void remove_extension(std::uint8_t id);

  bool operator==(const Header&) const = default;
};

// Payload of an outgoing or received packet: head bytes, then body.
class Payload {
 public:
  static constexpr std::size_t kMaxHead = 16;

  Payload() = default;
  explicit Payload(Bytes body) : body_(std::move(body)) {}
  Payload(std::span<const std::uint8_t> head, Bytes body);

  std::size_t size() const { return head_len_ + body_.size(); }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> head() const { return {head_.data(), head_len_}; }
  const Bytes& body() const { return body_; }
  std::uint8_t operator[](std::size_t i) const { return i < head_len_ ? head_[i] : body_[i - head_len_]; }

  void copy_to(std::uint8_t* dst) const;
  // The payload as one contiguous buffer: the body itself when there is no
  // head, else a copy.
  Bytes contiguous() const;

  friend bool operator==(const Payload& a, const Payload& b);

 private:
  std::array<std::uint8_t, kMaxHead> head_{};
  std::uint8_t head_len_ = 0;
  Bytes body_;
};

struct Packet {
  Header header;
  Payload payload;
  std::uint8_t padding_size = 0;  // bytes of RTP padding, the count byte included

  // Parses one RTP packet; the payload is a slice of `datagram`.
  static Result<Packet> parse(const Bytes& datagram);

  std::size_t marshal_size() const { return header.marshal_size() + payload.size() + padding_size; }
  Result<std::size_t> marshal_to(std::span<std::uint8_t> out) const;
  std::vector<std::uint8_t> marshal() const;

  bool operator==(const Packet&) const = default;
};

// The payload type from the second byte: RTCP packet types 192..223 share the
// first bytes with RTP (RFC 5761).
inline bool is_rtcp(std::span<const std::uint8_t> d) {
  return d.size() >= 2 && d[1] >= 192 && d[1] <= 223;
}

// Sequence-number arithmetic modulo 2^16.
inline bool seq_newer(std::uint16_t a, std::uint16_t b) { return a != b && std::uint16_t(a - b) < 0x8000; }
inline std::int32_t seq_diff(std::uint16_t a, std::uint16_t b) { return std::int16_t(std::uint16_t(a - b)); }

// Widens 16-bit sequence numbers to 64 bits across wrap-arounds. The first
// value is taken as is; every later one is placed next to the previous.
class SeqUnwrapper {
 public:
  std::int64_t unwrap(std::uint16_t seq) {
    if (!last_) {
      last_ = seq;
      return seq;
    }
    *last_ += seq_diff(seq, std::uint16_t(*last_));
    return *last_;
  }

 private:
  std::optional<std::int64_t> last_;
};

}  // namespace tavro::webrtc::rtp
