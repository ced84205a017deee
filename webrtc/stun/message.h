// STUN messages (RFC 8489, RFC 5389): parsing, building, short-term
// integrity (HMAC-SHA1) and FINGERPRINT.
//
// Everything read from the wire is bounds-checked at parse time: the header
// rules, every attribute's frame and padding, and the length and layout of
// each attribute this codec understands. A message that passes parse() can
// be read with the typed accessors without further checks.
//
//   auto m = stun::Message::parse(bytes);
//   if (m && m->cls() == stun::Class::Request && m->verify_integrity(key)) ...
//
//   auto out = stun::Builder(stun::Class::Success, stun::kBinding, m->transaction_id())
//                  .xor_mapped_address(from)
//                  .message_integrity(key)
//                  .fingerprint()
//                  .build();
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace tavro::webrtc::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kBinding = 0x0001;
// More attributes than any real message carries; a longer list is refused
// rather than walked.
inline constexpr std::size_t kMaxAttributes = 64;

using TransactionId = std::array<std::uint8_t, 12>;

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kAlternateServer = 0x8023;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace attr

// Error codes used by ICE.
inline constexpr int kUnknownAttribute = 420;
inline constexpr int kRoleConflict = 487;

// Cheap test for demultiplexing (RFC 7983 first byte, RFC 5389 header):
// first two bits zero, a length that matches the datagram and is a multiple
// of 4, and the magic cookie. Does not look at attributes.
bool is_stun(std::span<const std::uint8_t> bytes);

// The class of a datagram that passes is_stun(); nullopt otherwise.
std::optional<Class> peek_class(std::span<const std::uint8_t> bytes);

// The transaction id of a datagram that passes is_stun().
std::optional<TransactionId> peek_transaction_id(std::span<const std::uint8_t> bytes);

// The USERNAME value of a STUN datagram, found by walking the attribute
// frames with bounds checks but without validating the whole message (the
// mux routes on it before the agent authenticates it). nullopt when absent
// or when the frames are broken before it.
std::optional<std::string_view> peek_username(std::span<const std::uint8_t> bytes);

struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
};

class Message {
 public:
  struct Attribute {
    std::uint16_t type;
    std::uint16_t offset;  // of the value, from the start of the message
    std::uint16_t length;  // of the value, without padding
  };

  // Refuses (with an error saying why) anything that breaks the header or
  // framing rules, more than kMaxAttributes attributes, a known attribute
  // with a bad length or layout, or a FINGERPRINT that is not last.
  // Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are ignored,
  // as RFC 5389 section 15.4 requires.
  static base::Result<Message> parse(std::span<const std::uint8_t> bytes);

  Class cls() const { return cls_; }
  std::uint16_t method() const { return method_; }
  const TransactionId& transaction_id() const { return txid_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const std::vector<Attribute>& attributes() const { return attrs_; }

  // The value of the first attribute of that type.
  std::optional<std::span<const std::uint8_t>> find(std::uint16_t type) const;

  std::optional<std::string_view> username() const;
  std::optional<std::string_view> software() const;
  std::optional<std::string_view> realm() const;
  std::optional<std::string_view> nonce() const;
  std::optional<base::SocketAddr> xor_mapped_address() const;
  std::optional<base::SocketAddr> mapped_address() const;
  std::optional<std::uint32_t> priority() const;
  bool use_candidate() const;
  std::optional<std::uint64_t> ice_controlling() const;
  std::optional<std::uint64_t> ice_controlled() const;
  std::optional<ErrorCode> error_code() const;
  std::vector<std::uint16_t> unknown_attributes() const;
  // Comprehension-required attribute types (below 0x8000) this codec does
  // not understand; a request carrying any deserves a 420 answer.
  std::vector<std::uint16_t> unknown_comprehension_required() const;

  bool has_fingerprint() const { return fp_offset_ != 0; }
  // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY with the length
  // field adjusted (RFC 5389 section 15.4). False when absent.
  bool verify_integrity(std::span<const std::uint8_t> key) const;
  bool verify_integrity(std::string_view key) const;
  bool verify_fingerprint() const;

 private:
  Message() = default;

  std::vector<std::uint8_t> bytes_;
  Class cls_ = Class::Request;
  std::uint16_t method_ = 0;
  TransactionId txid_{};
  std::vector<Attribute> attrs_;
  std::size_t mi_offset_ = 0;  // of the MESSAGE-INTEGRITY header; 0 = none
  std::size_t fp_offset_ = 0;  // of the FINGERPRINT header; 0 = none
};

class Builder {
 public:
  Builder(Class cls, std::uint16_t method, const TransactionId& id);

  Builder& username(std::string_view v);
  Builder& software(std::string_view v);
  Builder& priority(std::uint32_t v);
  Builder& use_candidate();
  Builder& ice_controlling(std::uint64_t tie_breaker);
  Builder& ice_controlled(std::uint64_t tie_breaker);
  Builder& xor_mapped_address(const base::SocketAddr& a);
  Builder& mapped_address(const base::SocketAddr& a);
  // Reason texts longer than RFC 8489's 763 bytes are cut.
  Builder& error_code(int code, std::string_view reason);
  Builder& unknown_attributes(std::span<const std::uint16_t> types);
  // Any attribute, as given (at most 65535 bytes; longer values are cut).
  Builder& raw(std::uint16_t type, std::span<const std::uint8_t> value);
  // Appends MESSAGE-INTEGRITY over everything added so far.
  Builder& message_integrity(std::span<const std::uint8_t> key);
  Builder& message_integrity(std::string_view key);
  // Appends FINGERPRINT; add it last.
  Builder& fingerprint();

  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> build() && { return std::move(buf_); }
  std::vector<std::uint8_t> build() const& { return buf_; }

 private:
  void add(std::uint16_t type, std::span<const std::uint8_t> value);
  void add_address(std::uint16_t type, const base::SocketAddr& a, bool xored);
  void set_length();

  std::vector<std::uint8_t> buf_;
  TransactionId txid_;
};

// A fresh random transaction id (OpenSSL's generator).
TransactionId random_transaction_id();

}  // namespace tavro::webrtc::stun
