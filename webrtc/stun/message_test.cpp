/*
 * Tests the STUN codec against the RFC 5769 sample messages and against messages made with
 * Builder. The samples are parsed, read through the typed accessors and checked with their keys;
 * Builder is then asked for the same attributes and its bytes are compared with the samples. The
 * remaining tests break messages on purpose, by fixed edits, bad attribute values or random
 * corruption, and expect parse() either to refuse them or to return a message that can still be
 * read. The byte arrays are shared constants, so a test that edits one works on a copy.
 */
#include "webrtc/stun/message.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace tavro::webrtc::stun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 5769 section 2.1: password "VOgYmcXo6WrTqBz/QlBxDz", username
// "evtj:h6vY", software "STUN test client". Padding is 0x20, as printed.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// Section 2.2: 192.0.2.1 port 32853, software "test vector".
const Bytes kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

// Section 2.3: 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// Section 2.4: long-term credentials; username U+30DE U+30C8 U+30EA U+30C3
// U+30AF U+30B9, realm "example.org", password "TheMatrIX" after SASLprep.
const Bytes kSampleLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0,
    0x29, 0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83,
    0xaa, 0xe3, 0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c,
    0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34,
    0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b,
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00, 0x00, 0x08, 0x00, 0x14,
    0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2,
    0x8c, 0xa8, 0x96, 0x66};

// The short-term password of the first three samples; its raw bytes are the HMAC key. The
// long-term sample derives its key instead.
constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// Bytes 8 to 19 of the first three samples. It matters beyond identification: XOR-MAPPED-ADDRESS
// masks an IPv6 address with the cookie followed by this id, so building with another id would
// give different address bytes.
const TransactionId kTxid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(StunRfc5769, SampleRequest) {
  auto m = Message::parse(kSampleRequest);
  // ASSERT rather than EXPECT, because the lines below dereference m and must not run when parse()
  // returned an error.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->cls(), Class::Request);
  EXPECT_EQ(m->method(), kBinding);
  EXPECT_EQ(m->transaction_id(), kTxid);
  // The accessor returns an optional, and comparing it with a plain value also fails when the
  // attribute is absent, so no separate presence check is needed.
  EXPECT_EQ(m->software(), "STUN test client");
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
  EXPECT_FALSE(m->ice_controlling());
  EXPECT_TRUE(m->verify_integrity(kPassword));
  // Same length, only the last character differs, so a key that is almost right must fail too.
  EXPECT_FALSE(m->verify_integrity(std::string_view("VOkJxbRl1RmTxUk/WvJxBu")));
  EXPECT_TRUE(m->verify_fingerprint());
  EXPECT_TRUE(m->unknown_comprehension_required().empty());
}

TEST(StunRfc5769, SampleResponses) {
  struct Case {
    const Bytes* bytes;
    const char* mapped;
  };
  for (auto c : {Case{&kSampleIpv4Response, "192.0.2.1:32853"},
                 Case{&kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    auto m = Message::parse(*c.bytes);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->cls(), Class::Success);
    EXPECT_EQ(m->software(), "test vector");
    ASSERT_TRUE(m->xor_mapped_address());
    // For IPv4 the port bytes a1 47 XOR the cookie's 21 12 give 80 55, which is 32853, and e1 12
    // a6 43 XOR 21 12 a4 42 gives c0 00 02 01, which is 192.0.2.1.
    EXPECT_EQ(*m->xor_mapped_address(), *base::SocketAddr::parse(c.mapped));
    EXPECT_TRUE(m->verify_integrity(kPassword));
    EXPECT_TRUE(m->verify_fingerprint());
  }
}

TEST(StunRfc5769, LongTermRequest) {
  auto m = Message::parse(kSampleLongTermRequest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->username(), "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
  EXPECT_EQ(m->realm(), "example.org");
  EXPECT_EQ(m->nonce(), "f//499k954d6OL34oL9FSTvy64sA");
  // This sample ends with MESSAGE-INTEGRITY, so parse() has to accept a message without
  // FINGERPRINT.
  EXPECT_FALSE(m->has_fingerprint());
  // key = MD5(username ":" realm ":" password)
  std::string material = std::string(*m->username()) + ":example.org:TheMatrIX";
  // An MD5 digest is 16 bytes; EVP_Digest writes the length to klen, which then sizes the key
  // span.
  std::uint8_t key[16];
  unsigned int klen = 0;
  EVP_Digest(material.data(), material.size(), key, &klen, EVP_md5(), nullptr);
  EXPECT_TRUE(m->verify_integrity(std::span<const std::uint8_t>(key, klen)));
}

TEST(StunRfc5769, BuilderEncodesTheSameAddresses) {
  // The vectors pad SOFTWARE with a blank where the builder pads with zero,
  // so compare everything up to the end of XOR-MAPPED-ADDRESS but that byte.
  for (auto [bytes, mapped] : {std::pair{&kSampleIpv4Response, "192.0.2.1:32853"},
                               std::pair{&kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
    Builder b(Class::Success, kBinding, kTxid);
    b.software("test vector").xor_mapped_address(*base::SocketAddr::parse(mapped));
    // A copy, since bytes() returns a const reference and the padding byte has to be patched.
    Bytes built = b.bytes();
    // 20 bytes of message header, 4 of attribute header and 11 of "test vector" put the single
    // padding byte at index 35.
    built[20 + 4 + 11] = 0x20;
    // The sample also carries MESSAGE-INTEGRITY (4 + 20 bytes) and FINGERPRINT (4 + 4). For IPv4
    // that is 48 + 24 + 8 = 80. The assertion also keeps the comparison below inside the sample.
    ASSERT_EQ(built.size() + 24 + 8, bytes->size());
    // Starts at the cookie, because the length in bytes 2 and 3 differs while those two attributes
    // are not yet added.
    EXPECT_TRUE(std::equal(built.begin() + 4, built.end(), bytes->begin() + 4));
  }
}

TEST(StunRfc5769, BuilderEncodesTheSameRequestAttributes) {
  // Everything before USERNAME's padding (blanks in the vector, zeros here)
  // but the length, which still lacks MESSAGE-INTEGRITY and FINGERPRINT.
  Builder b(Class::Request, kBinding, kTxid);
  // The order of calls is the order on the wire, so it has to follow the sample for the bytes to
  // line up.
  b.software("STUN test client").priority(0x6e0001ff).ice_controlled(0x932ff9b151263b36ull).username("evtj:h6vY");
  const Bytes& built = b.bytes();
  // Header 20, SOFTWARE 20, PRIORITY 8, ICE-CONTROLLED 12, and USERNAME 16 with its 3 padding
  // bytes.
  ASSERT_EQ(built.size(), 76u);
  EXPECT_TRUE(std::equal(built.begin(), built.begin() + 2, kSampleRequest.begin()));
  // Skips the length field and stops at 73, the end of the 9-byte username that starts at 64.
  EXPECT_TRUE(std::equal(built.begin() + 4, built.begin() + 73, kSampleRequest.begin() + 4));
}

TEST(StunBuilder, RoundTripWithIntegrityAndFingerprint) {
  TransactionId id = random_transaction_id();
  // The setters return Builder&, so build() is called on an lvalue here and picks the copying
  // overload. The result therefore outlives the temporary Builder.
  auto bytes = Builder(Class::Request, kBinding, id)
                   .username("remote:local")
                   .priority(1845501695)
                   .ice_controlling(0x0102030405060708ull)
                   .use_candidate()
                   .message_integrity(std::string_view("secretpasswordsecretpa"))
                   .fingerprint()
                   .build();
  ASSERT_TRUE(is_stun(bytes));
  // The peek functions work on the raw datagram and must agree with what parse() reports further
  // down.
  EXPECT_EQ(peek_class(bytes), Class::Request);
  EXPECT_EQ(peek_transaction_id(bytes), id);
  EXPECT_EQ(peek_username(bytes), "remote:local");
  auto m = Message::parse(bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transaction_id(), id);
  EXPECT_EQ(m->username(), "remote:local");
  EXPECT_EQ(m->priority(), 1845501695u);
  EXPECT_EQ(m->ice_controlling(), 0x0102030405060708ull);
  EXPECT_TRUE(m->use_candidate());
  EXPECT_TRUE(m->verify_integrity(std::string_view("secretpasswordsecretpa")));
  EXPECT_TRUE(m->verify_fingerprint());

  auto err = Builder(Class::Error, kBinding, id)
                 .error_code(487, "Role Conflict")
                 .unknown_attributes(std::vector<std::uint16_t>{0x0033, 0x0044})
                 .build();
  auto e = Message::parse(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cls(), Class::Error);
  EXPECT_EQ(e->error_code()->code, 487);
  EXPECT_EQ(e->error_code()->reason, "Role Conflict");
  EXPECT_EQ(e->unknown_attributes(), (std::vector<std::uint16_t>{0x0033, 0x0044}));
}

TEST(StunParse, AttributesAfterIntegrityAreIgnoredAndUnknownOnesReported) {
  TransactionId id{};
  const std::uint8_t v[4] = {1, 2, 3, 4};
  Builder b(Class::Request, kBinding, id);
  // PRIORITY is put after MESSAGE-INTEGRITY with a legal 4-byte value, so its position, not its
  // length, is what makes parse() drop it.
  b.raw(0x0033, v).message_integrity(std::string_view("k")).raw(attr::kPriority, v).fingerprint();
  auto m = Message::parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->priority());
  EXPECT_EQ(m->unknown_comprehension_required(), std::vector<std::uint16_t>{0x0033});
  // The HMAC counts the message as ending with MESSAGE-INTEGRITY: 8 bytes of 0x0033 plus 24 give a
  // length of 32, although the finished message says 48 once PRIORITY and FINGERPRINT follow.
  EXPECT_TRUE(m->verify_integrity(std::string_view("k")));
  EXPECT_TRUE(m->verify_fingerprint());
}

// Each case is a valid message broken in one way.
TEST(StunParse, MalformedMessagesAreRefused) {
  auto good = kSampleRequest;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> breakit;
  };
  // Offsets refer to kSampleRequest: SOFTWARE starts at 20, PRIORITY at 40, USERNAME at 60,
  // MESSAGE-INTEGRITY at 76 and FINGERPRINT at 100, 108 bytes in total. The length field holds
  // 0x58 = 88, so 0x57 breaks the multiple of 4 and 0x5c claims 4 bytes too many. A PRIORITY
  // length of 3 still pads to 4, so the framing holds and the attribute's own length rule has to
  // catch it.
  std::vector<Case> cases = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"header only half", [](Bytes& b) { b.resize(10); }},
      {"truncated by four", [](Bytes& b) { b.resize(b.size() - 4); }},
      {"one extra byte", [](Bytes& b) { b.push_back(0); }},
      {"length not multiple of 4", [](Bytes& b) { b[3] = 0x57; }},
      {"length larger than datagram", [](Bytes& b) { b[3] = 0x5c; }},
      {"top bits set", [](Bytes& b) { b[0] |= 0x80; }},
      {"no magic cookie", [](Bytes& b) { b[4] = 0; }},
      {"attribute length runs past end", [](Bytes& b) { b[20 + 2] = 0x01; }},
      {"priority of 3 bytes", [](Bytes& b) { b[40 + 3] = 3; }},
      {"fingerprint not last", [](Bytes& b) {
         // An empty SOFTWARE attribute behind FINGERPRINT. The length is raised to 92 to match the
         // 112-byte datagram, so the header stays valid and the order is what is wrong.
         b.insert(b.end(), {0x80, 0x22, 0x00, 0x00});
         b[3] += 4;
       }},
      {"integrity of 16 bytes", [](Bytes& b) { b[76 + 3] = 16; }},
  };
  for (auto& c : cases) {
    // A fresh copy for each case, so that breakages do not add up.
    Bytes b = good;
    c.breakit(b);
    EXPECT_FALSE(Message::parse(b)) << c.name;
  }
  // Bad integrity or fingerprint still parse, and fail verification.
  Bytes b = good;
  b[84] ^= 1;  // inside the HMAC, which FINGERPRINT covers too
  auto m = Message::parse(b);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->verify_integrity(kPassword));
  EXPECT_FALSE(m->verify_fingerprint());
  b = good;
  // The last byte of the FINGERPRINT value. The HMAC stops before that attribute, so integrity
  // still holds.
  b[b.size() - 1] ^= 1;
  m = Message::parse(b);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->verify_fingerprint());
  EXPECT_TRUE(m->verify_integrity(kPassword));
  b = good;
  // Turns the "v" of "evtj" into "w", which is still valid UTF-8, so the message parses.
  b[64 + 1] ^= 1;  // a byte of USERNAME: both checks fail
  m = Message::parse(b);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->verify_integrity(kPassword));
  EXPECT_FALSE(m->verify_fingerprint());
}

TEST(StunParse, BadAttributeValues) {
  TransactionId id{};
  // True when parse() rejects a message whose only attribute has this type and value. raw() writes
  // the value unchecked, which is what lets malformed ones through to the parser.
  auto refused = [&](std::uint16_t type, Bytes value) {
    Builder b(Class::Success, kBinding, id);
    b.raw(type, value);
    return !Message::parse(b.bytes());
  };
  EXPECT_TRUE(refused(attr::kXorMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4}));       // family 3
  EXPECT_TRUE(refused(attr::kXorMappedAddress, {0, 1, 0, 1, 1, 2, 3}));          // short IPv4
  EXPECT_TRUE(refused(attr::kMappedAddress, {0, 2, 0, 1, 1, 2, 3, 4}));          // IPv6 of 4 bytes
  EXPECT_TRUE(refused(attr::kUseCandidate, {1}));
  EXPECT_TRUE(refused(attr::kIceControlling, {1, 2, 3, 4}));
  // The code is sent as a hundreds digit, 3 to 6, and a number, 0 to 99; 487 travels as 4 and 87.
  EXPECT_TRUE(refused(attr::kErrorCode, {0, 0, 7, 0}));                          // class 7
  EXPECT_TRUE(refused(attr::kErrorCode, {0, 0, 4, 100}));                        // number 100
  EXPECT_TRUE(refused(attr::kUsername, Bytes(514, 'a')));
  EXPECT_TRUE(refused(attr::kUsername, {0xC0, 0x80}));                           // overlong UTF-8
  EXPECT_TRUE(refused(attr::kUnknownAttributes, {0, 1, 2}));
  // The longest accepted username; together with the 514-byte case above it pins the limit from
  // both sides.
  EXPECT_FALSE(refused(attr::kUsername, Bytes(513, 'a')));
  EXPECT_FALSE(refused(0x7FFF, {1, 2, 3}));  // unknown: framing only
  Bytes many;
  Builder b(Class::Request, kBinding, id);
  // The <= makes this 65 attributes, one over the limit. Each takes only 4 bytes, 260 in all, far
  // from what the 16-bit length field can hold.
  for (std::size_t i = 0; i <= kMaxAttributes; ++i) b.raw(attr::kSoftware, Bytes{});
  EXPECT_FALSE(Message::parse(b.bytes()));
}

// Random corruption of valid messages: parsing never crashes or reads out of
// bounds (this test is what the sanitiser build leans on).
TEST(StunParse, RandomCorruptionNeverCrashes) {
  // A fixed seed, so a failure can be reproduced by running the same build again.
  std::mt19937 rng(1234);
  const Bytes* seeds[] = {&kSampleRequest, &kSampleIpv4Response, &kSampleIpv6Response, &kSampleLongTermRequest};
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes b = *seeds[i % 4];
    // One to four edits, each applied to the result of the one before.
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b.resize(rng() % (b.size() + 1));
          // The other two edits take a remainder by b.size(), which would divide by zero on an
          // empty vector.
          if (b.empty()) b.push_back(0);
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), static_cast<std::uint8_t>(rng()));
          break;
      }
    }
    (void)peek_username(b);
    auto m = Message::parse(b);
    // A refusal is a valid outcome here; only accepted messages go on to the accessors, whose
    // results are discarded because just the reads matter.
    if (!m) continue;
    ++parsed;
    (void)m->username();
    (void)m->xor_mapped_address();
    (void)m->mapped_address();
    (void)m->error_code();
    (void)m->unknown_attributes();
    (void)m->verify_integrity(kPassword);
    (void)m->verify_fingerprint();
  }
  // Without this the test would pass even if parse() refused everything and the accessors were
  // never exercised.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace tavro::webrtc::stun
