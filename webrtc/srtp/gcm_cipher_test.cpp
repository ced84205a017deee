/*
 * Tests the one-direction OpenSSL cipher with a sealing and an opening context made from the same
 * key. Data goes through the sealing context first, and its output and tag feed the opening one.
 * Contexts are kept from call to call, so the tests also cover reuse: the key and the direction
 * stay, while the IV, tag and associated data are supplied anew.
 */
#include "webrtc/srtp/gcm_cipher.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::webrtc::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The index moves by two digits and each pair is parsed in base 16, so "cafe" becomes ca and fe. A
// pair such as "zz" makes std::stoi throw, which fails the test.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The published GCM test cases with 96-bit IVs (AES-128 and AES-256, with
// and without associated data), sealed and opened by one pair of contexts
// each, so that every case after the first also shows that a reused context
// starts afresh from its new IV.
TEST(GcmCipher, KnownAnswers) {
  struct Case {
    const char *key, *nonce, *aad, *plain, *cipher, *tag;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  std::unique_ptr<GcmCipher> seal, open;
  // Empty at first, so it differs from the first case's 16-byte key and the contexts are made
  // before their first use.
  Bytes last_key;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.aad);
    auto key = hex(c.key), iv = hex(c.nonce), aad = hex(c.aad), data = hex(c.plain);
    // Compares with the previous case only, so cases that share a key must stay next to each other
    // to share contexts. The fourth case thus runs on the contexts the third one used, now with
    // associated data.
    if (key != last_key) {
      seal = GcmCipher::create(key, GcmCipher::Direction::Seal);
      open = GcmCipher::create(key, GcmCipher::Direction::Open);
      ASSERT_TRUE(seal && open);
      last_key = key;
    }
    std::uint8_t tag[16];
    ASSERT_TRUE(seal->run(iv.data(), aad, data.data(), data.size(), tag));
    EXPECT_EQ(data, hex(c.cipher));
    EXPECT_EQ(Bytes(tag, tag + 16), hex(c.tag));
    ASSERT_TRUE(open->run(iv.data(), aad, data.data(), data.size(), tag));
    EXPECT_EQ(data, hex(c.plain));
  }
}

// An opening context refuses any changed bit of tag, data or associated
// data, and a refusal leaves it usable for the next packet.
TEST(GcmCipher, OpenRefusesTamperingAndGoesOn) {
  std::mt19937 rng(11);
  for (std::size_t key_len : {16, 32}) {
    auto key = random_bytes(rng, key_len);
    auto seal = GcmCipher::create(key, GcmCipher::Direction::Seal);
    auto open = GcmCipher::create(key, GcmCipher::Direction::Open);
    ASSERT_TRUE(seal && open);
    for (std::size_t n : {0, 1, 15, 16, 17, 300, 1200}) {
      SCOPED_TRACE("key " + std::to_string(key_len) + " data " + std::to_string(n));
      // The associated data has a fixed 12 bytes, the length of an RTP header without CSRCs or
      // extension, so the modulo by its size below needs no guard.
      auto iv = random_bytes(rng, 12), aad = random_bytes(rng, 12), plain = random_bytes(rng, n);
      Bytes sealed = plain;
      std::uint8_t tag[16];
      ASSERT_TRUE(seal->run(iv.data(), aad, sealed.data(), n, tag));

      Bytes z = sealed;
      std::uint8_t bad_tag[16];
      std::copy(std::begin(tag), std::end(tag), bad_tag);
      bad_tag[rng() % 16] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      EXPECT_FALSE(open->run(iv.data(), aad, z.data(), n, bad_tag));
      if (n > 0) {
        z = sealed;
        z[rng() % n] ^= 0x80;
        EXPECT_FALSE(open->run(iv.data(), aad, z.data(), n, tag));
      }
      auto bad_aad = aad;
      bad_aad[rng() % aad.size()] ^= 0x01;
      z = sealed;
      EXPECT_FALSE(open->run(iv.data(), bad_aad, z.data(), n, tag));
      auto bad_iv = iv;
      // Data, tag and associated data are intact here, yet opening must fail because the tag
      // depends on the IV too. GcmRtp mixes the low byte of the sequence number into this last IV
      // byte, so the flip resembles a packet opened under a neighbour's number.
      bad_iv[11] ^= 0x01;
      z = sealed;
      EXPECT_FALSE(open->run(bad_iv.data(), aad, z.data(), n, tag));

      // The same context has just refused three times, or four when n is above 0. Each run() sets
      // the IV and the expected tag afresh, so no refusal carries over to this call.
      z = sealed;
      ASSERT_TRUE(open->run(iv.data(), aad, z.data(), n, tag));
      EXPECT_EQ(z, plain);
    }
  }
}

// create() checks the size before it allocates a context, so the direction makes no difference to
// the refusal.
TEST(GcmCipher, RefusesOtherKeySizes) {
  for (std::size_t n : {0, 15, 24, 33}) EXPECT_FALSE(GcmCipher::create(Bytes(n, 1), GcmCipher::Direction::Seal)) << n;
}

}  // namespace
}  // namespace tavro::webrtc::srtp
