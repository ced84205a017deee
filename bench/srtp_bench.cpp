// Per-packet cost of SRTP: protecting and unprotecting one RTP packet of a
// video frame (1,200 bytes) through srtp::Session, for each profile, next to
// what the same AES-GCM costs done other ways through OpenSSL: the session's
// way (a context keyed once, only the IV set per packet), the IV set with
// EVP_CipherInit_ex2, and the cipher and key set up again for every packet.
// libsrtp's own AES-GCM (through NSS on this system) is the last line.
//
//   build/bench/srtp_bench [--benchmark_filter=...]
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include "webrtc/srtp/session.h"
#include "webrtc/srtp/test_keys.h"

using namespace tavro::webrtc::srtp;

namespace {

constexpr std::size_t kPayload = 1188;  // with the 12-byte header, 1,200 bytes

using tavro::webrtc::srtp::testing::material;

void write_packet(std::uint8_t* p, std::uint16_t seq) {
  const std::uint8_t head[12] = {0x80, 102, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
                                 0, 0, 0x10, 0, 0x12, 0x34, 0x56, 0x78};
  std::memcpy(p, head, sizeof head);
  for (std::size_t i = 0; i < kPayload; ++i) p[12 + i] = static_cast<std::uint8_t>(i * 7);
}

const Profile kProfiles[] = {Profile::AeadAes128Gcm, Profile::AeadAes256Gcm, Profile::Aes128CmHmacSha1_80};

void BM_Protect(benchmark::State& state) {
  const Profile p = kProfiles[state.range(0)];
  auto s = Session::create(p, material(p, 1), material(p, 2));
  if (!s) return state.SkipWithError("session");
  std::vector<std::uint8_t> buf(12 + kPayload + Session::kMaxTrailer);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    write_packet(buf.data(), seq++);
    auto n = s->protect_rtp(buf, 12 + kPayload);
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(std::string(profile_name(p)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (12 + kPayload)));
}
BENCHMARK(BM_Protect)->DenseRange(0, 2);

// What a viewer does with each packet: the protected packets are made
// beforehand, so the figure is the unprotect alone.
void BM_Unprotect(benchmark::State& state) {
  const Profile p = kProfiles[state.range(0)];
  auto tx = Session::create(p, material(p, 1), material(p, 2));
  auto rx = Session::create(p, material(p, 2), material(p, 1));
  if (!tx || !rx) return state.SkipWithError("session");
  constexpr std::size_t kPackets = 60000;  // under one sequence wrap
  std::vector<std::vector<std::uint8_t>> wire(kPackets);
  for (std::size_t i = 0; i < kPackets; ++i) {
    wire[i].resize(12 + kPayload + Session::kMaxTrailer);
    write_packet(wire[i].data(), static_cast<std::uint16_t>(i));
    auto n = tx->protect_rtp(wire[i], 12 + kPayload);
    if (!n) return state.SkipWithError("protect");
    wire[i].resize(*n);
  }
  std::vector<std::uint8_t> buf;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kPackets) {
      // A fresh receiver: the replay window would refuse the packets again.
      state.PauseTiming();
      rx = Session::create(p, material(p, 2), material(p, 1));
      i = 0;
      state.ResumeTiming();
    }
    buf = wire[i++];
    auto n = rx->unprotect_rtp(buf, buf.size());
    if (!n) return state.SkipWithError("unprotect");
  }
  state.SetLabel(std::string(profile_name(p)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (12 + kPayload)));
}
BENCHMARK(BM_Unprotect)->DenseRange(0, 2);

// AES-128-GCM sealing of the packet body, three ways through OpenSSL:
// 0 the IV alone through EVP_CipherInit_ex (what the session does),
// 1 the IV alone through EVP_CipherInit_ex2, 2 cipher, key and IV anew.
void BM_OpenSslGcmSeal(benchmark::State& state) {
  const int how = static_cast<int>(state.range(0));
  const std::array<std::uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::uint8_t iv[12] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nullptr);
  std::vector<std::uint8_t> buf(12 + kPayload);
  std::uint8_t tag[16];
  std::uint16_t seq = 0;
  for (auto _ : state) {
    write_packet(buf.data(), seq);
    iv[11] = static_cast<std::uint8_t>(seq);
    iv[10] = static_cast<std::uint8_t>(seq++ >> 8);
    int n = 0;
    bool ok = false;
    if (how == 0) {
      ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) == 1;
    } else if (how == 1) {
      ok = EVP_CipherInit_ex2(c, nullptr, nullptr, iv, -1, nullptr) == 1;
    } else {
      ok = EVP_CipherInit_ex2(c, gcm, key.data(), iv, 1, nullptr) == 1;
    }
    ok = ok && EVP_CipherUpdate(c, nullptr, &n, buf.data(), 12) == 1 &&
         EVP_CipherUpdate(c, buf.data() + 12, &n, buf.data() + 12, static_cast<int>(kPayload)) == 1 &&
         EVP_CipherFinal_ex(c, buf.data() + buf.size(), &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    if (!ok) return state.SkipWithError("openssl");
    benchmark::DoNotOptimize(tag);
  }
  static const char* const kHow[] = {"iv by EVP_CipherInit_ex", "iv by EVP_CipherInit_ex2", "cipher and key anew"};
  state.SetLabel(kHow[how]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (12 + kPayload)));
  EVP_CIPHER_free(gcm);
  EVP_CIPHER_CTX_free(c);
}
BENCHMARK(BM_OpenSslGcmSeal)->DenseRange(0, 2);

void BM_LibsrtpGcmProtect(benchmark::State& state) {
  if (!Session::create(Profile::AeadAes128Gcm, material(Profile::AeadAes128Gcm, 1),
                       material(Profile::AeadAes128Gcm, 2))) {
    return state.SkipWithError("session");  // also initialises libsrtp
  }
  auto km = material(Profile::AeadAes128Gcm, 1);
  std::vector<unsigned char> master(km.key.begin(), km.key.end());
  master.insert(master.end(), km.salt.begin(), km.salt.end());
  srtp_policy_t policy{};
  srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, srtp_profile_aead_aes_128_gcm);
  srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, srtp_profile_aead_aes_128_gcm);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = master.data();
  policy.window_size = 1024;
  srtp_t ctx = nullptr;
  if (srtp_create(&ctx, &policy) != srtp_err_status_ok) return state.SkipWithError("libsrtp");
  std::vector<std::uint8_t> buf(12 + kPayload + Session::kMaxTrailer);
  std::uint16_t seq = 0;
  for (auto _ : state) {
    write_packet(buf.data(), seq++);
    int len = static_cast<int>(12 + kPayload);
    if (srtp_protect(ctx, buf.data(), &len) != srtp_err_status_ok) {
      srtp_dealloc(ctx);
      return state.SkipWithError("srtp_protect");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (12 + kPayload)));
  srtp_dealloc(ctx);
}
BENCHMARK(BM_LibsrtpGcmProtect);

}  // namespace

BENCHMARK_MAIN();
