/*
 * Converts I420 pictures to B, G, R, A bytes one row at a time, through either a scalar or an AVX2
 * row function. convert_rows finds the plane rows for each output row, and i420_to_bgra settles on
 * one row function at its first call. The formula exists twice, in TAVRO_PIXEL and in eight, so a
 * change to its constants, order of operations or rounding has to be made in both or their bytes
 * will differ.
 */
#include "rtc/viewer/media/convert.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace tavro::rtc::viewer::media {

namespace {

// Luma spans 219 steps (16 to 235), so kY is about 255 / 219. The chroma factors likewise include
// the stretch from 224 steps to 255.
constexpr float kY = 1.1643835f;
constexpr float kRv = 1.5960267f;
constexpr float kGu = -0.39176223f;
constexpr float kGv = -0.81296754f;
constexpr float kBu = 2.017232f;

// Clamping comes first because converting an out-of-range float to an integer is undefined. The
// cast then truncates: Y = 81 with V = 240 gives red 75.68 + 178.75 = 254.44, stored as 254.
inline std::uint8_t to_byte(float c) { return static_cast<std::uint8_t>(static_cast<int>(std::clamp(c, 0.0f, 255.0f))); }

// One pixel; the FMA builds differ only in whether fmaf is an instruction.
#define TAVRO_PIXEL(FMA)                                      \
  const float y1 = (static_cast<float>(yy) - 16.0f) * kY;     \
  const float uf = static_cast<float>(uu) - 128.0f;           \
  const float vf = static_cast<float>(vv) - 128.0f;           \
  const float r = FMA(vf, kRv, y1);                           \
  const float g = FMA(vf, kGv, FMA(uf, kGu, y1));             \
  const float b = FMA(uf, kBu, y1);                           \
  px[0] = to_byte(b);                                         \
  px[1] = to_byte(g);                                         \
  px[2] = to_byte(r);                                         \
  px[3] = 255;

// Handles pixels x0 up to but not including x1; both are columns of the whole row, so chroma and
// output offsets need no adjustment.
inline void scalar_run(const std::uint8_t* yrow, const std::uint8_t* urow, const std::uint8_t* vrow, std::uint32_t x0,
                       std::uint32_t x1, std::uint8_t* out_row) {
  for (std::uint32_t x = x0; x < x1; ++x) {
    const std::uint8_t yy = yrow[x], uu = urow[x / 2], vv = vrow[x / 2];
    std::uint8_t* px = out_row + std::size_t{x} * 4;
    TAVRO_PIXEL(std::fmaf)
  }
}

// The target attribute enables these instructions per function, without raising the requirement
// for the whole file. Callers need the same target for the forced inlining to work.
#define TAVRO_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

// Vector counterpart of to_byte: clamp, then truncate. Each 32-bit lane ends up in 0 to 255, so
// the lanes can be shifted and combined without masking.
TAVRO_AVX2 __m256i to_bytes(__m256 c) {
  const __m256 lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.0f);
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(c, lo), hi));
}

// Eight pixels: eight luma samples and the chroma sample of each, already
// doubled up.
TAVRO_AVX2 void eight(__m128i y8, __m128i u8, __m128i v8, std::uint8_t* out) {
  const __m256 c16 = _mm256_set1_ps(16.0f), c128 = _mm256_set1_ps(128.0f);
  const __m256 yf = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(y8));
  const __m256 uf = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(u8)), c128);
  const __m256 vf = _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(v8)), c128);
  const __m256 y1 = _mm256_mul_ps(_mm256_sub_ps(yf, c16), _mm256_set1_ps(kY));
  const __m256 r = _mm256_fmadd_ps(vf, _mm256_set1_ps(kRv), y1);
  const __m256 g = _mm256_fmadd_ps(vf, _mm256_set1_ps(kGv), _mm256_fmadd_ps(uf, _mm256_set1_ps(kGu), y1));
  const __m256 b = _mm256_fmadd_ps(uf, _mm256_set1_ps(kBu), y1);
  // Lanes are stored little-endian, so the low byte comes first in memory: B = 1, G = 2, R = 3
  // makes 0xFF030201, written as 1, 2, 3, 255.
  __m256i px = _mm256_or_si256(to_bytes(b), _mm256_slli_epi32(to_bytes(g), 8));
  px = _mm256_or_si256(px, _mm256_slli_epi32(to_bytes(r), 16));
  px = _mm256_or_si256(px, _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), px);
}

__attribute__((target("avx2,fma"))) void avx2_row(const std::uint8_t* yrow, const std::uint8_t* urow,
                                                  const std::uint8_t* vrow, std::uint32_t width,
                                                  std::uint8_t* out_row) {
  std::uint32_t x = 0;
  // Each turn reads exactly 16 luma and 8 chroma bytes and writes 64, so nothing beyond the row is
  // touched. A width of 33 takes two turns and leaves one pixel for the tail.
  for (; x + 16 <= width; x += 16) {
    const __m128i y16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yrow + x));
    const __m128i u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(urow + x / 2));
    const __m128i v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vrow + x / 2));
    // Each chroma sample serves two neighbouring pixels.
    const __m128i u16 = _mm_unpacklo_epi8(u8, u8), v16 = _mm_unpacklo_epi8(v8, v8);
    eight(y16, u16, v16, out_row + std::size_t{x} * 4);
    // eight widens only the low eight bytes of each input, so the upper half is shifted down
    // first.
    eight(_mm_srli_si128(y16, 8), _mm_srli_si128(u16, 8), _mm_srli_si128(v16, 8), out_row + std::size_t{x + 8} * 4);
  }
  // The tail uses the scalar formula with the same fused rounding, so the seam between the two
  // loops doesn't show in the bytes.
  for (; x < width; ++x) {
    const std::uint8_t yy = yrow[x], uu = urow[x / 2], vv = vrow[x / 2];
    std::uint8_t* px = out_row + std::size_t{x} * 4;
    TAVRO_PIXEL(__builtin_fmaf)
  }
}

using RowFn = void (*)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*);

void scalar_row(const std::uint8_t* yrow, const std::uint8_t* urow, const std::uint8_t* vrow, std::uint32_t width,
                std::uint8_t* out_row) {
  scalar_run(yrow, urow, vrow, 0, width, out_row);
}

void convert_rows(const I420View& in, std::uint8_t* out, RowFn row) {
  for (std::uint32_t y = 0; y < in.height; ++y) {
    // Output rows 0 and 1 both use chroma row 0. A height of 5 reaches chroma row 2, so odd sizes
    // need chroma planes rounded up. Input strides may include padding, while output rows are
    // packed; the size_t keeps the offset from wrapping at 32 bits.
    row(in.y + y * in.stride_y, in.u + (y / 2) * in.stride_u, in.v + (y / 2) * in.stride_v, in.width,
        out + std::size_t{y} * in.width * 4);
  }
}

}  // namespace

namespace detail {

bool avx2_fma_available() {
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok;
}
void i420_to_bgra_scalar(const I420View& in, std::uint8_t* out) { convert_rows(in, out, scalar_row); }
void i420_to_bgra_avx2(const I420View& in, std::uint8_t* out) { convert_rows(in, out, avx2_row); }

}  // namespace detail

void i420_to_bgra(const I420View& in, std::uint8_t* out) {
  // Initialised once, even with concurrent first calls; later pictures reuse the choice.
  static const RowFn row = detail::avx2_fma_available() ? avx2_row : scalar_row;
  convert_rows(in, out, row);
}

}  // namespace tavro::rtc::viewer::media
