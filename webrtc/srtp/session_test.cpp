#include "webrtc/srtp/session.h"
#include "webrtc/srtp/test_keys.h"

#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

namespace tavro::webrtc::srtp {
namespace {

using ::testing::HasSubstr;

using tavro::webrtc::srtp::testing::material;

// A pair of sessions as the two ends of one DTLS-SRTP association see it.
struct Pair {
  Session a, b;
  static Pair make(Profile p) {
    auto ka = material(p, 1), kb = material(p, 50);
    auto a = Session::create(p, ka, kb);
    auto b = Session::create(p, kb, ka);
    EXPECT_TRUE(a.has_value()) << a.error().chain();
    EXPECT_TRUE(b.has_value()) << b.error().chain();
    return Pair{std::move(*a), std::move(*b)};
  }
};

std::vector<std::uint8_t> rtp_packet(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload) {
  std::vector<std::uint8_t> p = {0x80, 102, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 0, 0, 0x10, 0x00,
                                 static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                 static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i * 7));
  return p;
}

std::vector<std::uint8_t> rtcp_receiver_report(std::uint32_t ssrc) {
  return {0x80, 201, 0, 1, static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
}

class SrtpProfiles : public ::testing::TestWithParam<Profile> {};

TEST_P(SrtpProfiles, RtpAndRtcpRoundTripBothWays) {
  auto pair = Pair::make(GetParam());
  std::vector<std::uint8_t> buf(1500);
  for (int dir = 0; dir < 2; ++dir) {
    Session& tx = dir ? pair.b : pair.a;
    Session& rx = dir ? pair.a : pair.b;
    for (std::uint16_t seq = 100; seq < 110; ++seq) {
      auto plain = rtp_packet(seq, 0x1234 + dir, 900);
      std::copy(plain.begin(), plain.end(), buf.begin());
      auto n = tx.protect_rtp(buf, plain.size());
      ASSERT_TRUE(n.has_value()) << n.error().chain();
      EXPECT_GT(*n, plain.size());
      EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), buf.begin() + 12));  // payload is encrypted
      auto m = rx.unprotect_rtp(buf, *n);
      ASSERT_TRUE(m.has_value()) << m.error().chain();
      ASSERT_EQ(*m, plain.size());
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    }
    auto rr = rtcp_receiver_report(0x99);
    std::copy(rr.begin(), rr.end(), buf.begin());
    auto n = tx.protect_rtcp(buf, rr.size());
    ASSERT_TRUE(n.has_value()) << n.error().chain();
    auto m = rx.unprotect_rtcp(buf, *n);
    ASSERT_TRUE(m.has_value()) << m.error().chain();
    ASSERT_EQ(*m, rr.size());
    EXPECT_TRUE(std::equal(rr.begin(), rr.end(), buf.begin()));
  }
}

TEST_P(SrtpProfiles, TamperedReplayedAndForeignPacketsAreRefused) {
  auto pair = Pair::make(GetParam());
  std::vector<std::uint8_t> buf(1500);
  auto plain = rtp_packet(7, 42, 200);
  std::copy(plain.begin(), plain.end(), buf.begin());
  auto n = pair.a.protect_rtp(buf, plain.size());
  ASSERT_TRUE(n);
  std::vector<std::uint8_t> wire(buf.begin(), buf.begin() + *n);

  auto tampered = wire;
  tampered[20] ^= 1;
  auto r = pair.b.unprotect_rtp(tampered, tampered.size());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("authentication failed"));

  auto good = wire;
  ASSERT_TRUE(pair.b.unprotect_rtp(good, good.size()));
  auto replay = wire;
  r = pair.b.unprotect_rtp(replay, replay.size());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("replay"));

  // Our own packet cannot be read back with our inbound keys.
  auto own = wire;
  EXPECT_FALSE(pair.a.unprotect_rtp(own, own.size()));

  auto shortp = wire;
  EXPECT_FALSE(pair.b.unprotect_rtp(shortp, 5));
}

INSTANTIATE_TEST_SUITE_P(All, SrtpProfiles,
                         ::testing::Values(Profile::Aes128CmHmacSha1_80, Profile::Aes128CmHmacSha1_32,
                                           Profile::AeadAes128Gcm, Profile::AeadAes256Gcm));

TEST(SrtpSession, RetransmissionOfTheSamePacketMayBeProtectedAgain) {
  // A NACK responder resends what it sent; the receiver takes the first copy
  // that arrives.
  auto pair = Pair::make(Profile::AeadAes128Gcm);
  std::vector<std::uint8_t> buf(1500);
  auto plain = rtp_packet(500, 1, 100);
  std::copy(plain.begin(), plain.end(), buf.begin());
  ASSERT_TRUE(pair.a.protect_rtp(buf, plain.size()));  // lost on the way
  std::copy(plain.begin(), plain.end(), buf.begin());
  auto n = pair.a.protect_rtp(buf, plain.size());
  ASSERT_TRUE(n.has_value()) << n.error().chain();
  EXPECT_TRUE(pair.b.unprotect_rtp(buf, *n));
}

TEST(SrtpSession, ReorderedPacketsWithinTheWindowAreAccepted) {
  auto pair = Pair::make(Profile::Aes128CmHmacSha1_80);
  std::vector<std::vector<std::uint8_t>> wire;
  std::vector<std::uint8_t> buf(1500);
  for (std::uint16_t seq = 0; seq < 600; ++seq) {
    auto plain = rtp_packet(seq, 9, 10);
    std::copy(plain.begin(), plain.end(), buf.begin());
    auto n = pair.a.protect_rtp(buf, plain.size());
    ASSERT_TRUE(n);
    wire.emplace_back(buf.begin(), buf.begin() + *n);
  }
  // Newest first: 600 packets back is inside the 1024-packet window.
  for (auto it = wire.rbegin(); it != wire.rend(); ++it) {
    ASSERT_TRUE(pair.b.unprotect_rtp(*it, it->size()));
  }
}

// libsrtp itself, keyed as a session keys one direction: the reference the
// AES-GCM path is held to. Only after a Session was made (it initialises
// the library).
srtp_t libsrtp_context(Profile p, const KeyingMaterial& km, bool outbound) {
  std::vector<unsigned char> master(km.key.begin(), km.key.end());
  master.insert(master.end(), km.salt.begin(), km.salt.end());
  srtp_policy_t policy{};
  const auto lp = p == Profile::AeadAes128Gcm ? srtp_profile_aead_aes_128_gcm : srtp_profile_aead_aes_256_gcm;
  if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, lp) != srtp_err_status_ok ||
      srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, lp) != srtp_err_status_ok)
    return nullptr;
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = master.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = outbound ? 1 : 0;
  srtp_t ctx = nullptr;
  return srtp_create(&ctx, &policy) == srtp_err_status_ok ? ctx : nullptr;
}

// The AES-GCM protection of outbound RTP is our own: it must give libsrtp's
// bytes exactly, across a sequence-number wrap, resends from before it,
// several SSRCs, CSRCs and header extensions.
TEST(SrtpSession, GcmProtectionIsByteForByteLibsrtps) {
  for (Profile p : {Profile::AeadAes128Gcm, Profile::AeadAes256Gcm}) {
    auto km = material(p, 7);
    auto ours = Session::create(p, km, material(p, 9));
    ASSERT_TRUE(ours) << ours.error().chain();  // libsrtp is initialised from here on
    srtp_t ref = libsrtp_context(p, km, true);
    ASSERT_NE(ref, nullptr);

    struct Sent {
      std::uint16_t seq;
      std::uint32_t ssrc;
      int shape;  // 0 plain, 1 two CSRCs, 2 a header extension, 3 no payload
    };
    std::vector<Sent> script;
    for (std::uint32_t i = 0; i < 20; ++i) script.push_back({static_cast<std::uint16_t>(65525 + i), 0xA, static_cast<int>(i % 4)});
    script.push_back({65530, 0xA, 0});  // a resend from before the wrap
    script.push_back({9, 0xA, 1});
    for (std::uint16_t i = 0; i < 5; ++i) script.push_back({static_cast<std::uint16_t>(30000 + i), 0xB, 2});
    for (std::uint16_t seq : {20000, 40000, 60000}) script.push_back({seq, 0xA, 0});
    script.push_back({2, 0xA, 3});  // far below the highest: a second wrap
    for (const auto& sent : script) {
      auto plain = rtp_packet(sent.seq, sent.ssrc, sent.shape == 3 ? 0 : 300);
      if (sent.shape == 1) {
        plain[0] |= 2;
        plain.insert(plain.begin() + 12, {1, 2, 3, 4, 5, 6, 7, 8});
      } else if (sent.shape == 2) {
        plain[0] |= 0x10;
        plain.insert(plain.begin() + 12, {0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0});
      }
      std::vector<std::uint8_t> a(plain.size() + Session::kMaxTrailer), b(a.size());
      std::copy(plain.begin(), plain.end(), a.begin());
      std::copy(plain.begin(), plain.end(), b.begin());
      auto n = ours->protect_rtp(a, plain.size());
      ASSERT_TRUE(n) << n.error().chain();
      int m = static_cast<int>(plain.size());
      ASSERT_EQ(srtp_protect(ref, b.data(), &m), srtp_err_status_ok) << "seq " << sent.seq;
      ASSERT_EQ(*n, static_cast<std::size_t>(m)) << "seq " << sent.seq;
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + m, b.begin())) << profile_name(p) << " seq " << sent.seq;
    }
    srtp_dealloc(ref);
  }
}

// Unprotecting is ours too under AES-GCM: whatever arrives, in whatever
// order, must be taken or refused exactly as libsrtp would, with the same
// plain bytes: reordering inside the window, duplicates, packets older than
// the window, sequence wraps in both directions, a forged packet, a stream
// that begins high, a second SSRC.
TEST(SrtpSession, GcmUnprotectDecidesAsLibsrtpDoes) {
  for (Profile p : {Profile::AeadAes128Gcm, Profile::AeadAes256Gcm}) {
    auto sender_km = material(p, 3), receiver_km = material(p, 4);
    auto sender = Session::create(p, sender_km, receiver_km);
    auto ours = Session::create(p, receiver_km, sender_km);
    ASSERT_TRUE(sender && ours);
    srtp_t ref = libsrtp_context(p, sender_km, false);
    ASSERT_NE(ref, nullptr);

    // What the sender sends, in its order.
    std::vector<std::vector<std::uint8_t>> wire;
    auto send = [&](std::uint16_t seq, std::uint32_t ssrc) {
      auto plain = rtp_packet(seq, ssrc, 200 + seq % 50);
      std::vector<std::uint8_t> buf(plain.size() + Session::kMaxTrailer);
      std::copy(plain.begin(), plain.end(), buf.begin());
      auto n = sender->protect_rtp(buf, plain.size());
      EXPECT_TRUE(n);
      buf.resize(*n);
      wire.push_back(buf);
      return wire.size() - 1;
    };
    std::vector<std::size_t> order;  // indices into wire, in arrival order
    std::vector<std::size_t> run;
    for (std::uint32_t i = 0; i < 1300; ++i) run.push_back(send(static_cast<std::uint16_t>(64000 + i), 0x51));
    // Arrival: reversed pairs, a duplicate, then everything after the wrap
    // before the last packets from before it, then one older than the window.
    for (std::size_t i = 0; i + 1 < 1200; i += 2) {
      order.push_back(run[i + 1]);
      order.push_back(run[i]);
    }
    order.push_back(run[500]);
    for (std::size_t i = 1250; i < 1300; ++i) order.push_back(run[i]);
    for (std::size_t i = 1200; i < 1250; ++i) order.push_back(run[i]);
    order.push_back(run[100]);
    // A second stream beginning high, and a forged copy of one of its packets.
    const std::size_t high = send(60000, 0x52);
    order.push_back(high);
    wire.push_back(wire[high]);
    wire.back()[20] ^= 1;
    order.push_back(wire.size() - 1);
    const std::size_t next = send(60001, 0x52);
    wire.push_back(wire[next]);
    wire.back()[20] ^= 1;
    order.push_back(wire.size() - 1);  // forged first: must not burn the real one
    order.push_back(next);
    order.push_back(send(3, 0x52));  // far below the highest: a wrap
    // A stream still young (highest below 32768) takes a far-off number as
    // ahead, not as from before a wrap.
    order.push_back(send(100, 0x53));
    order.push_back(send(65000, 0x53));
    order.push_back(send(101, 0x53));

    int taken = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      auto a = wire[order[k]], b = wire[order[k]];
      auto n = ours->unprotect_rtp(a, a.size());
      int m = static_cast<int>(b.size());
      const bool ref_ok = srtp_unprotect(ref, b.data(), &m) == srtp_err_status_ok;
      ASSERT_EQ(n.has_value(), ref_ok) << profile_name(p) << " arrival #" << k;
      if (ref_ok) {
        ++taken;
        ASSERT_EQ(*n, static_cast<std::size_t>(m));
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + m, b.begin())) << "arrival #" << k;
      }
    }
    EXPECT_GT(taken, 1300) << "the script must mostly be taken to mean anything";
    EXPECT_LT(taken, static_cast<int>(order.size()));
    srtp_dealloc(ref);
  }
}

TEST(SrtpSession, BadKeysAndBuffersAreErrors) {
  auto good = material(Profile::AeadAes128Gcm, 1);
  auto bad = good;
  bad.salt.resize(14);  // the AES-CM salt length
  auto s = Session::create(Profile::AeadAes128Gcm, good, bad);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().chain(), HasSubstr("12-byte salt"));

  auto ok = Session::create(Profile::AeadAes128Gcm, good, good);
  ASSERT_TRUE(ok);
  auto plain = rtp_packet(1, 1, 50);
  std::vector<std::uint8_t> tight(plain);  // no room for the tag
  auto r = ok->protect_rtp(tight, plain.size());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("no room"));
  std::vector<std::uint8_t> tiny(100);
  EXPECT_FALSE(ok->protect_rtp(tiny, 4));
}

TEST(SrtpProfile, InfoByIdentifier) {
  EXPECT_EQ(profile_info(0x0001)->key_len, 16u);
  EXPECT_EQ(profile_info(0x0001)->salt_len, 14u);
  EXPECT_EQ(profile_info(0x0008)->key_len, 32u);
  EXPECT_EQ(profile_info(0x0007)->salt_len, 12u);
  EXPECT_FALSE(profile_info(0x0005).has_value());
  EXPECT_EQ(profile_name(Profile::AeadAes128Gcm), "SRTP_AEAD_AES_128_GCM");
}

}  // namespace
}  // namespace tavro::webrtc::srtp
