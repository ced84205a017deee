/*
 * Checks the AES-GCM back ends in two ways: against fixed known answers, and against each other on
 * random input. The fixed cases run through each back end the processor offers, sealing and then
 * opening the same buffer. The comparison gives one key to a vector and an OpenSSL cipher, demands
 * identical output, then has the vector cipher open it intact and refuse it altered. The
 * generator's seed is fixed, so a failure repeats from run to run.
 */
#include "webrtc/srtp/aes_gcm.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::webrtc::srtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte, so "0388" gives 03 and 88. The bound i + 1 < size drops an odd last
// digit instead of reading past the end.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Takes one draw per byte and keeps its low 8 bits. Adding or reordering calls shifts the data of
// the later ones.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Best is listed only when it means the vector code; otherwise OpenSSL would run a second time
// under the name "vector".
std::vector<AesGcm::Backend> backends() {
  std::vector<AesGcm::Backend> b{AesGcm::Backend::OpenSsl};
  if (AesGcm::accelerated()) b.push_back(AesGcm::Backend::Best);
  return b;
}

// The published GCM test cases with 96-bit nonces (AES-128 and AES-256,
// with and without associated data), through every back end.
TEST(AesGcm, KnownAnswers) {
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
  for (auto backend : backends()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " " + c.aad + (backend == AesGcm::Backend::Best ? " vector" : " openssl"));
      auto key = hex(c.key), nonce = hex(c.nonce), aad = hex(c.aad), data = hex(c.plain);
      auto gcm = AesGcm::create(key, backend);
      ASSERT_TRUE(gcm);
      std::uint8_t tag[16];
      // Both calls work in place: data holds the plain text before seal, the cipher text between
      // the calls and the plain text again after open.
      ASSERT_TRUE(gcm->seal(nonce.data(), aad, data.data(), data.size(), tag));
      EXPECT_EQ(data, hex(c.cipher));
      EXPECT_EQ(Bytes(tag, tag + 16), hex(c.tag));
      ASSERT_TRUE(gcm->open(nonce.data(), aad, data.data(), data.size(), tag));
      EXPECT_EQ(data, hex(c.plain));
    }
  }
}

// The vector code against OpenSSL on every length around its block, chunk
// and register edges, including associated data longer than one chunk:
// the same cipher text and tag, each opens the other's, and any changed bit
// of tag, data or associated data is refused.
TEST(AesGcm, VectorCodeMatchesOpenSsl) {
  if (!AesGcm::accelerated()) GTEST_SKIP() << "no vector AES on this processor";
  std::mt19937 rng(11);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {511, 512, 513, 1024, 1180, 1184, 1200, 4099}) lengths.push_back(n);
  const std::size_t aads[] = {0, 1, 12, 15, 16, 17, 28, 64, 255, 256, 257, 600};
  for (std::size_t key_len : {16, 32}) {
    for (int round = 0; round < 2; ++round) {
      auto key = random_bytes(rng, key_len);
      auto ours = AesGcm::create(key, AesGcm::Backend::Best);
      auto ref = AesGcm::create(key, AesGcm::Backend::OpenSsl);
      ASSERT_TRUE(ours && ref);
      for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::size_t n = lengths[i];
        // Steps through the associated-data lengths along with the data lengths, shifted by one in
        // the second round: 16 data bytes meet 16 bytes of associated data first (index 4), then
        // 17 (index 5).
        const std::size_t a = aads[(i + round) % std::size(aads)];
        SCOPED_TRACE("key " + std::to_string(key_len) + " data " + std::to_string(n) + " aad " + std::to_string(a));
        auto nonce = random_bytes(rng, 12), aad = random_bytes(rng, a), plain = random_bytes(rng, n);
        Bytes x = plain, y = plain;
        std::uint8_t tx[16], ty[16];
        ASSERT_TRUE(ours->seal(nonce.data(), aad, x.data(), n, tx));
        ASSERT_TRUE(ref->seal(nonce.data(), aad, y.data(), n, ty));
        // Fatal on a mismatch, because the checks below use x, y, tx and ty interchangeably.
        ASSERT_EQ(x, y);
        ASSERT_EQ(Bytes(tx, tx + 16), Bytes(ty, ty + 16));

        Bytes z = y;
        ASSERT_TRUE(ours->open(nonce.data(), aad, z.data(), n, ty));
        ASSERT_EQ(z, plain);

        std::uint8_t bad_tag[16];
        std::copy(std::begin(tx), std::end(tx), bad_tag);
        // The shift is 0 to 7, so the mask has exactly one bit set and the tag is sure to change;
        // a shift of 5 gives 0x20.
        bad_tag[rng() % 16] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        // z is copied anew before each attempt, since open works in place and may change the data
        // even when it refuses.
        z = x;
        EXPECT_FALSE(ours->open(nonce.data(), aad, z.data(), n, bad_tag));
        // With n at 0 there is no byte to change, and rng() % 0 would be undefined.
        if (n > 0) {
          z = x;
          z[rng() % n] ^= 0x80;
          EXPECT_FALSE(ours->open(nonce.data(), aad, z.data(), n, tx));
        }
        if (a > 0) {
          auto bad_aad = aad;
          bad_aad[rng() % a] ^= 0x01;
          z = x;
          EXPECT_FALSE(ours->open(nonce.data(), bad_aad, z.data(), n, tx));
        }
      }
    }
  }
}

// 24 bytes is a valid AES key length but not accepted here; 15 and 33 lie just beside the accepted
// sizes, and 0 gives an empty key.
TEST(AesGcm, RefusesOtherKeySizes) {
  for (std::size_t n : {0, 15, 24, 33}) EXPECT_FALSE(AesGcm::create(Bytes(n, 1))) << n;
}

}  // namespace
}  // namespace tavro::webrtc::srtp
