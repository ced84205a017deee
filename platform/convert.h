// Colour conversion of captured screen pictures.
//
// Screens hand out 32-bit BGRX pixels; capture outputs deliver NV12
// (BT.709 matrix, video or full range). The picture is fitted into the
// destination keeping its aspect (centred, black bars where it does not
// fill), scaled by nearest neighbour when the sizes differ.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavro::platform::convert {

struct Yuv {
  uint8_t y, cb, cr;
};

// One pixel, BT.709, video range (16..235 luma, 16..240 chroma) or full range.
Yuv rgb_to_yuv709(uint8_t r, uint8_t g, uint8_t b, bool full_range = false);
// The inverse, clamped to 0..255.
void yuv709_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* r, uint8_t* g, uint8_t* b, bool full_range = false);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where a sw x sh picture lands inside dw x dh when fitted with its aspect
// kept; even position and size so chroma samples line up.
Rect fit_rect(int sw, int sh, int dw, int dh);

// BGRX (4 bytes per pixel, blue first) into an NV12 picture of dw x dh.
void bgrx_to_nv12(const uint8_t* src, std::size_t src_stride, int sw, int sh, uint8_t* y_plane,
                  std::size_t y_stride, uint8_t* uv_plane, std::size_t uv_stride, int dw, int dh,
                  bool full_range = false);

// BGRX into BGRA of dw x dh (alpha set opaque), same fitting.
void bgrx_to_bgra(const uint8_t* src, std::size_t src_stride, int sw, int sh, uint8_t* dst, std::size_t dst_stride,
                  int dw, int dh);

// The interleaved CbCr plane of NV12 split into the separate Cb and Cr
// planes of I420: `pairs` samples of each per row, `rows` rows.
void split_cbcr(const uint8_t* uv, std::size_t uv_stride, int pairs, int rows, uint8_t* cb, std::size_t cb_stride,
                uint8_t* cr, std::size_t cr_stride);

// A fingerprint of a picture's bytes, to tell a changed screen from a still one.
uint64_t fingerprint(const uint8_t* data, std::size_t stride, std::size_t row_bytes, int rows);

}  // namespace tavro::platform::convert
