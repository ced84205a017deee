// Decoded I420 pictures to the 4-byte B, G, R, A pixels the watch window
// draws: BT.601 limited range, 32-bit float arithmetic with fused
// multiply-adds, each channel clamped to [0, 255] and truncated.
//
// The float and FMA rounding is part of the result (Y = 235 must give 255,
// which double arithmetic misses by a hair), so every path computes exactly
// the same bytes; the fast path is picked once at run time from what the
// processor offers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::rtc::viewer::media {

struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t stride_y = 0, stride_u = 0, stride_v = 0;
  std::uint32_t width = 0, height = 0;
};

// Writes width × height pixels, rows top-down, no padding, into `out`
// (width × height × 4 bytes). Chroma is taken at (x / 2, y / 2), unfiltered.
void i420_to_bgra(const I420View& in, std::uint8_t* out);

namespace detail {
// The plain path, with the library's fmaf where the processor has no FMA.
void i420_to_bgra_scalar(const I420View& in, std::uint8_t* out);
// The AVX2 + FMA path; call only where avx2_fma_available().
void i420_to_bgra_avx2(const I420View& in, std::uint8_t* out);
bool avx2_fma_available();
}  // namespace detail

}  // namespace tavro::rtc::viewer::media
