#include "webrtc/srtp/aes_gcm.h"

#include <algorithm>
#include <cstring>

// GCC 12's AVX-512 headers seed some intrinsics with an undefined register
// and then warn about it wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tavro::webrtc::srtp {
namespace {

class OpenSslGcm final : public AesGcm {
 public:
  ~OpenSslGcm() override {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_);
  }

  bool init(std::span<const std::uint8_t> key) {
    ctx_ = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* gcm = key.size() == 32 ? EVP_aes_256_gcm() : EVP_aes_128_gcm();
    return ctx_ && EVP_CipherInit_ex(ctx_, gcm, nullptr, key.data(), nullptr, 1) == 1;
  }

  bool seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t len,
            std::uint8_t* tag) override {
    return run(true, nonce, aad, data, len, tag);
  }

  bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t len,
            const std::uint8_t* tag) override {
    std::uint8_t t[kTag];
    std::memcpy(t, tag, kTag);
    return run(false, nonce, aad, data, len, t);
  }

 private:
  bool run(bool enc, const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data,
           std::size_t len, std::uint8_t* tag) {
    int n = 0;
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, enc ? 1 : 0) != 1) return false;
    if (!enc && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1) return false;
    if (!aad.empty() && EVP_CipherUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
      return false;
    if (len > 0 && EVP_CipherUpdate(ctx_, data, &n, data, static_cast<int>(len)) != 1) return false;
    if (EVP_CipherFinal_ex(ctx_, data + len, &n) != 1) return false;
    return !enc || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, tag) == 1;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// ---- The vector code ------------------------------------------------------
//
// GHASH works on byte-reversed blocks, so that a block's first bit (the
// coefficient of x^0) is the top bit of a 128-bit integer and carry-less
// multiplication lines up with the field's multiplication. The product of
// two such values comes out multiplied by x once more; the hash key is
// stored pre-divided by x (times x^127 + x^6 + x + 1, the inverse of x) so no
// shift is needed afterwards. Reduction folds the low 128 bits of the
// 256-bit product in two carry-less multiplications by
// x^127 + x^126 + x^121 (0xC2 << 56 in the reversed form), the image of
// x^128 = x^7 + x^2 + x + 1.
//
// Up to 16 blocks are hashed with one reduction, each multiplied by the
// power of the key it needs (H^16 for the first, H for the last); the
// counter blocks are encrypted 16 at a time, four to a register.

#define TAVRO_VAES __attribute__((target("aes,pclmul,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))

TAVRO_VAES inline __m128i reflect128(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

TAVRO_VAES inline __m512i reflect512(__m512i x) {
  return _mm512_shuffle_epi8(
      x, _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}

TAVRO_VAES inline __m128i reduce(__m128i lo, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ULL));
  const __m128i t = _mm_clmulepi64_si128(lo, poly, 0x00);
  const __m128i mid = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), t);
  const __m128i t2 = _mm_clmulepi64_si128(mid, poly, 0x00);
  return _mm_xor_si128(_mm_xor_si128(hi, _mm_shuffle_epi32(mid, 0x4E)), t2);
}

TAVRO_VAES inline __m128i gfmul(__m128i a, __m128i b) {
  const __m128i l = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i h = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i m = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  return reduce(_mm_xor_si128(l, _mm_slli_si128(m, 8)), _mm_xor_si128(h, _mm_srli_si128(m, 8)));
}

TAVRO_VAES inline __m128i fold_lanes(__m512i v) {
  const __m256i a = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
}

inline __mmask64 byte_mask(std::size_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

// Hashes `n` ≤ 256 bytes (a partial last block padded with zeros) into y.
// pow[j] holds H^(16-j), pre-divided by x.
TAVRO_VAES inline __m128i ghash_chunk(__m128i y, const std::uint8_t* p, std::size_t n, const __m128i* pow) {
  const std::size_t blocks = (n + 15) / 16;
  const __m128i* k = pow + (16 - blocks);
  __m512i lo = _mm512_setzero_si512(), mid = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
  for (std::size_t off = 0; off < n; off += 64) {
    const std::size_t left = n - off;
    __m512i x = reflect512(_mm512_maskz_loadu_epi8(byte_mask(left), p + off));
    if (off == 0) x = _mm512_xor_si512(x, _mm512_inserti32x4(_mm512_setzero_si512(), y, 0));
    const std::size_t lanes = std::min<std::size_t>(4, (left + 15) / 16);
    const __m512i h = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << (2 * lanes)) - 1), k + off / 16);
    lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(x, h, 0x00));
    hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(x, h, 0x11));
    mid = _mm512_ternarylogic_epi64(mid, _mm512_clmulepi64_epi128(x, h, 0x01), _mm512_clmulepi64_epi128(x, h, 0x10),
                                    0x96);
  }
  const __m128i l = fold_lanes(lo), m = fold_lanes(mid), h = fold_lanes(hi);
  return reduce(_mm_xor_si128(l, _mm_slli_si128(m, 8)), _mm_xor_si128(h, _mm_srli_si128(m, 8)));
}

template <int Rounds>
TAVRO_VAES inline __m128i encrypt_block(const __m512i* rk, __m128i b) {
  b = _mm_xor_si128(b, _mm512_castsi512_si128(rk[0]));
  for (int r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, _mm512_castsi512_si128(rk[r]));
  return _mm_aesenclast_si128(b, _mm512_castsi512_si128(rk[Rounds]));
}

// XORs the key stream for up to 16 blocks into `n` ≤ 256 bytes; `ctr` holds
// the next four counter blocks, byte-reversed so the 32-bit counter adds.
template <int Rounds>
TAVRO_VAES inline void ctr_chunk(const __m512i* rk, __m512i& ctr, const std::uint8_t* in, std::uint8_t* out,
                                 std::size_t n) {
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  __m512i b[4];
  for (int i = 0; i < 4; ++i) {
    b[i] = _mm512_xor_si512(reflect512(ctr), rk[0]);
    ctr = _mm512_add_epi32(ctr, four);
  }
  for (int r = 1; r < Rounds; ++r)
    for (int i = 0; i < 4; ++i) b[i] = _mm512_aesenc_epi128(b[i], rk[r]);
  for (int i = 0; i < 4; ++i) b[i] = _mm512_aesenclast_epi128(b[i], rk[Rounds]);
  for (std::size_t off = 0, i = 0; off < n; off += 64, ++i) {
    const __mmask64 m = byte_mask(n - off);
    _mm512_mask_storeu_epi8(out + off, m, _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, in + off), b[i]));
  }
}

class VaesGcm final : public AesGcm {
 public:
  ~VaesGcm() override {
    // Key material does not outlive the session.
    OPENSSL_cleanse(rk_, sizeof rk_);
    OPENSSL_cleanse(pow_, sizeof pow_);
  }

  TAVRO_VAES bool init(std::span<const std::uint8_t> key) {
    __m128i rk[15];
    if (key.size() == 16) {
      rounds_ = 10;
      expand128(key.data(), rk);
    } else {
      rounds_ = 14;
      expand256(key.data(), rk);
    }
    for (int r = 0; r <= rounds_; ++r) rk_[r] = _mm512_broadcast_i32x4(rk[r]);
    OPENSSL_cleanse(rk, sizeof rk);

    // The hash key H = E(K, 0), reversed and divided by x.
    const __m128i h = reflect128(rounds_ == 10 ? encrypt_block<10>(rk_, _mm_setzero_si128())
                                               : encrypt_block<14>(rk_, _mm_setzero_si128()));
    auto lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(h));
    auto hi = static_cast<std::uint64_t>(_mm_extract_epi64(h, 1));
    const bool carry = hi >> 63;
    hi = hi << 1 | lo >> 63;
    lo <<= 1;
    if (carry) {
      hi ^= 0xC200000000000000ULL;
      lo ^= 1;
    }
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    pow_[15] = k1;
    for (int j = 14; j >= 0; --j) pow_[j] = gfmul(pow_[j + 1], k1);
    return true;
  }

  bool seal(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t len,
            std::uint8_t* tag) override {
    if (rounds_ == 10) {
      run<10, true>(nonce, aad, data, len, tag);
    } else {
      run<14, true>(nonce, aad, data, len, tag);
    }
    return true;
  }

  bool open(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data, std::size_t len,
            const std::uint8_t* tag) override {
    std::uint8_t want[kTag];
    if (rounds_ == 10) {
      run<10, false>(nonce, aad, data, len, want);
    } else {
      run<14, false>(nonce, aad, data, len, want);
    }
    return CRYPTO_memcmp(want, tag, kTag) == 0;
  }

 private:
  template <int Rounds, bool Seal>
  TAVRO_VAES void run(const std::uint8_t* nonce, std::span<const std::uint8_t> aad, std::uint8_t* data,
                      std::size_t len, std::uint8_t* tag) {
    __m128i y = _mm_setzero_si128();
    for (std::size_t off = 0; off < aad.size(); off += 256)
      y = ghash_chunk(y, aad.data() + off, std::min<std::size_t>(256, aad.size() - off), pow_);

    // J0 = nonce || 00000001; the data starts at counter 2.
    alignas(16) std::uint8_t j0[16] = {};
    std::memcpy(j0, nonce, kNonce);
    j0[15] = 1;
    const __m128i j0v = _mm_load_si128(reinterpret_cast<const __m128i*>(j0));
    __m512i ctr = _mm512_add_epi32(_mm512_broadcast_i32x4(reflect128(j0v)),
                                   _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1));
    for (std::size_t off = 0; off < len; off += 256) {
      const std::size_t n = std::min<std::size_t>(256, len - off);
      if constexpr (Seal) {
        ctr_chunk<Rounds>(rk_, ctr, data + off, data + off, n);
        y = ghash_chunk(y, data + off, n, pow_);
      } else {
        y = ghash_chunk(y, data + off, n, pow_);
        ctr_chunk<Rounds>(rk_, ctr, data + off, data + off, n);
      }
    }

    // The lengths in bits, 64 bits each, big-endian; reversed as a block
    // that is the two counts as little-endian halves, data's below.
    const __m128i lens = _mm_set_epi64x(static_cast<long long>(aad.size() * 8), static_cast<long long>(len * 8));
    y = gfmul(_mm_xor_si128(y, lens), pow_[15]);
    const __m128i t = _mm_xor_si128(reflect128(y), encrypt_block<Rounds>(rk_, j0v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tag), t);
  }

  // The AES key schedules, with the processor's key-generation assist.
  TAVRO_VAES static __m128i spread(__m128i k) {
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
    return _mm_xor_si128(k, _mm_slli_si128(k, 4));
  }

  TAVRO_VAES static void expand128(const std::uint8_t* key, __m128i* rk) {
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
#define TAVRO_ROUND128(i, rcon)                                                                      \
  rk[i] = _mm_xor_si128(spread(rk[i - 1]),                                                            \
                        _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xFF))
    TAVRO_ROUND128(1, 0x01);
    TAVRO_ROUND128(2, 0x02);
    TAVRO_ROUND128(3, 0x04);
    TAVRO_ROUND128(4, 0x08);
    TAVRO_ROUND128(5, 0x10);
    TAVRO_ROUND128(6, 0x20);
    TAVRO_ROUND128(7, 0x40);
    TAVRO_ROUND128(8, 0x80);
    TAVRO_ROUND128(9, 0x1B);
    TAVRO_ROUND128(10, 0x36);
#undef TAVRO_ROUND128
  }

  TAVRO_VAES static void expand256(const std::uint8_t* key, __m128i* rk) {
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
#define TAVRO_ROUND256(i, rcon)                                                                        \
  rk[i] = _mm_xor_si128(spread(rk[i - 2]),                                                              \
                        _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xFF));          \
  if ((i) + 1 < 15)                                                                                     \
  rk[(i) + 1] =                                                                                        \
      _mm_xor_si128(spread(rk[i - 1]), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i], 0x00), 0xAA))
    TAVRO_ROUND256(2, 0x01);
    TAVRO_ROUND256(4, 0x02);
    TAVRO_ROUND256(6, 0x04);
    TAVRO_ROUND256(8, 0x08);
    TAVRO_ROUND256(10, 0x10);
    TAVRO_ROUND256(12, 0x20);
    TAVRO_ROUND256(14, 0x40);
#undef TAVRO_ROUND256
  }

  int rounds_ = 10;
  __m512i rk_[15];   // each round key in all four lanes
  __m128i pow_[16];  // pow_[j] = H^(16-j), reversed, divided by x
};

// From the processor's own feature bits, and whether the system saves the
// 512-bit registers across switches.
bool detect_vector_code() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool aes = c & (1u << 25), pclmul = c & (1u << 1), osxsave = c & (1u << 27);
  if (!aes || !pclmul || !osxsave) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0xE6u) != 0xE6u) return false;  // SSE, AVX, mask and both halves of the ZMM state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool avx2 = b & (1u << 5), avx512f = b & (1u << 16), avx512bw = b & (1u << 30), avx512vl = b & (1u << 31);
  const bool vaes = c & (1u << 9), vpclmul = c & (1u << 10);
  return avx2 && avx512f && avx512bw && avx512vl && vaes && vpclmul;
}

}  // namespace

bool AesGcm::accelerated() {
  static const bool yes = detect_vector_code();
  return yes;
}

std::unique_ptr<AesGcm> AesGcm::create(std::span<const std::uint8_t> key, Backend backend) {
  if (key.size() != 16 && key.size() != 32) return nullptr;
  if (backend == Backend::Best && accelerated()) {
    auto g = std::make_unique<VaesGcm>();
    if (g->init(key)) return g;
    return nullptr;
  }
  auto g = std::make_unique<OpenSslGcm>();
  if (!g->init(key)) return nullptr;
  return g;
}

}  // namespace tavro::webrtc::srtp
