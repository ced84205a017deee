/*
 * Converts 8-bit pictures between RGB and BT.709 YCbCr, fits them into a destination of another
 * size, and hashes their pixels. Both picture converters place the source with fit_rect, sample it
 * by nearest neighbour and paint the borders black; the NV12 one takes a shorter path when the
 * sizes already match. NV12 keeps one Cb/Cr pair for a 2x2 block of luma, which is why fit_rect
 * works in even numbers and the NV12 loops step by two. No state is kept between calls.
 */
#include "platform/convert.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavro::platform::convert {

namespace {

// BT.709 in 8-bit fixed point (x256), scaled for the chosen range.
struct Coefficients {
  // The luma weights sum to 220 for video range and 256 for full range, so white gives ((220 * 255
  // + 128) >> 8) + 16 = 235, or 255. Each chroma row sums to zero, so grey lands exactly on 128. A
  // changed weight has to keep these sums.
  int yr, yg, yb, y_off;
  int ur, ug, ub;
  int vr, vg, vb;
};
constexpr Coefficients kVideo{47, 157, 16, 16, -26, -86, 112, 112, -102, -10};
constexpr Coefficients kFull{54, 183, 19, 0, -29, -99, 128, 128, -116, -12};

// Full-range chroma needs this: pure blue gives ((128 * 255 + 128) >> 8) + 128 = 256, one too many
// for a byte.
constexpr uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Stays within 16 to 235 or 0 to 255 for 8-bit input, so the loops below cast the result without
// clamping. Adding 128 before the shift rounds to nearest.
constexpr int luma(const Coefficients& k, int r, int g, int b) {
  return ((k.yr * r + k.yg * g + k.yb * b + 128) >> 8) + k.y_off;
}

}  // namespace

Yuv rgb_to_yuv709(uint8_t r, uint8_t g, uint8_t b, bool full_range) {
  const Coefficients& k = full_range ? kFull : kVideo;
  return Yuv{clamp8(luma(k, r, g, b)), clamp8(((k.ur * r + k.ug * g + k.ub * b + 128) >> 8) + 128),
             clamp8(((k.vr * r + k.vg * g + k.vb * b + 128) >> 8) + 128)};
}

void yuv709_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, uint8_t* r, uint8_t* g, uint8_t* b, bool full_range) {
  // Video range has 219 steps of luma above 16 and 224 of chroma around 128; both are stretched to
  // 255, so y = 235 becomes 255.
  const double yy = full_range ? y : (y - 16) * 255.0 / 219.0;
  const double scale = full_range ? 1.0 : 255.0 / 224.0;
  const double u = (cb - 128) * scale, v = (cr - 128) * scale;
  *r = clamp8(static_cast<int>(yy + 1.5748 * v + 0.5));
  *g = clamp8(static_cast<int>(yy - 0.1873 * u - 0.4681 * v + 0.5));
  *b = clamp8(static_cast<int>(yy + 1.8556 * u + 0.5));
}

// Centres the picture at its own aspect ratio: 1920x1080 into 1280x1024 gives width 1280, height
// 1280 * 1080 / 1920 = 720 and a top offset of (1024 - 720) / 2 = 152. A non-positive size returns
// the whole destination, which avoids dividing by zero.
Rect fit_rect(int sw, int sh, int dw, int dh) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return Rect{0, 0, dw, dh};
  int w = dw, h = dh;
  // Cross-multiplying compares the aspect ratios without division, in 64 bits so that large sizes
  // do not overflow.
  if (static_cast<long long>(sw) * dh > static_cast<long long>(sh) * dw) {
    h = static_cast<int>(static_cast<long long>(dw) * sh / sw);
  } else {
    w = static_cast<int>(static_cast<long long>(dh) * sw / sh);
  }
  // Rounds down to even but keeps at least 2, so a very thin picture does not vanish; the min
  // below brings that back to 1 for a destination one pixel wide or high.
  w = std::max(2, w & ~1);
  h = std::max(2, h & ~1);
  w = std::min(w, dw);
  h = std::min(h, dh);
  return Rect{((dw - w) / 2) & ~1, ((dh - h) / 2) & ~1, w, h};
}

namespace {

// The common case, a picture of the destination's size: straight loops with
// constant coefficients, which the compiler can vectorise.
template <bool kFullRange>
void bgrx_to_nv12_same_size(const uint8_t* src, std::size_t src_stride, int w, int h, uint8_t* y_plane,
                            std::size_t y_stride, uint8_t* uv_plane, std::size_t uv_stride) {
  constexpr Coefficients k = kFullRange ? kFull : kVideo;
  for (int y = 0; y < h; y += 2) {
    const uint8_t* s0 = src + static_cast<std::size_t>(y) * src_stride;
    const uint8_t* s1 = y + 1 < h ? s0 + src_stride : s0;
    uint8_t* y0 = y_plane + static_cast<std::size_t>(y) * y_stride;
    // An odd last row writes its luma twice into the same row.
    uint8_t* y1 = y + 1 < h ? y0 + y_stride : y0;
    uint8_t* uv = uv_plane + static_cast<std::size_t>(y / 2) * uv_stride;
    int x = 0;
    for (; x + 1 < w; x += 2) {
      const uint8_t* a = s0 + 4 * x;
      const uint8_t* b = s1 + 4 * x;
      const int b0 = a[0], g0 = a[1], r0 = a[2], b1 = a[4], g1 = a[5], r1 = a[6];
      const int b2 = b[0], g2 = b[1], r2 = b[2], b3 = b[4], g3 = b[5], r3 = b[6];
      y0[x] = static_cast<uint8_t>(luma(k, r0, g0, b0));
      y0[x + 1] = static_cast<uint8_t>(luma(k, r1, g1, b1));
      y1[x] = static_cast<uint8_t>(luma(k, r2, g2, b2));
      y1[x + 1] = static_cast<uint8_t>(luma(k, r3, g3, b3));
      // Four pixels are summed, not averaged, so the shift grows from 8 to 10 and the rounding
      // term from 128 to 512.
      const int rs = r0 + r1 + r2 + r3, gs = g0 + g1 + g2 + g3, bs = b0 + b1 + b2 + b3;
      uv[x] = clamp8(((k.ur * rs + k.ug * gs + k.ub * bs + 512) >> 10) + 128);
      uv[x + 1] = clamp8(((k.vr * rs + k.vg * gs + k.vb * bs + 512) >> 10) + 128);
    }
    // Counting the column twice keeps the sum at four pixels. A full chroma pair is still written:
    // width 5 writes uv[4] and uv[5], so the chroma row needs 6 bytes.
    if (x < w) {  // odd width: the last column alone
      const uint8_t* a = s0 + 4 * x;
      const uint8_t* b = s1 + 4 * x;
      y0[x] = static_cast<uint8_t>(luma(k, a[2], a[1], a[0]));
      y1[x] = static_cast<uint8_t>(luma(k, b[2], b[1], b[0]));
      const int rs = 2 * (a[2] + b[2]), gs = 2 * (a[1] + b[1]), bs = 2 * (a[0] + b[0]);
      uv[x] = clamp8(((k.ur * rs + k.ug * gs + k.ub * bs + 512) >> 10) + 128);
      uv[x + 1] = clamp8(((k.vr * rs + k.vg * gs + k.vb * bs + 512) >> 10) + 128);
    }
  }
}

}  // namespace

void bgrx_to_nv12(const uint8_t* src, std::size_t src_stride, int sw, int sh, uint8_t* y_plane,
                  std::size_t y_stride, uint8_t* uv_plane, std::size_t uv_stride, int dw, int dh, bool full_range) {
  const Coefficients& k = full_range ? kFull : kVideo;
  if (sw == dw && sh == dh) {
    if (full_range) {
      bgrx_to_nv12_same_size<true>(src, src_stride, sw, sh, y_plane, y_stride, uv_plane, uv_stride);
    } else {
      bgrx_to_nv12_same_size<false>(src, src_stride, sw, sh, y_plane, y_stride, uv_plane, uv_stride);
    }
    return;
  }
  const uint8_t black_y = full_range ? 0 : 16;
  const Rect r = fit_rect(sw, sh, dw, dh);
  // True when only borders are added, as for 640x480 into 800x480.
  const bool same = r.width == sw && r.height == sh;

  // Source column of every destination column inside the picture.
  std::vector<int> col(static_cast<std::size_t>(r.width));
  // Nearest neighbour, rounding down: 1920 columns shown in 1280 map x = 2 to 2 * 1920 / 1280 = 3.
  for (int x = 0; x < r.width; ++x) col[x] = same ? x : std::min(sw - 1, static_cast<int>(static_cast<long long>(x) * sw / r.width));
  auto src_row = [&](int y) {
    const int sy = same ? y : std::min(sh - 1, static_cast<int>(static_cast<long long>(y) * sh / r.height));
    return src + static_cast<std::size_t>(sy) * src_stride;
  };

  const int cdw = (dw + 1) / 2;
  for (int y = 0; y < dh; y += 2) {
    uint8_t* y0 = y_plane + static_cast<std::size_t>(y) * y_stride;
    uint8_t* y1 = y + 1 < dh ? y0 + y_stride : nullptr;
    uint8_t* uv = uv_plane + static_cast<std::size_t>(y / 2) * uv_stride;
    // r.y is even, and r.height is too unless the destination is one row high, so testing the
    // upper row decides for the pair.
    const bool inside_rows = y >= r.y && y < r.y + r.height;
    if (!inside_rows) {
      std::memset(y0, black_y, dw);
      if (y1) std::memset(y1, black_y, dw);
      for (int c = 0; c < cdw; ++c) uv[2 * c] = uv[2 * c + 1] = 128;
      continue;
    }
    const uint8_t* s0 = src_row(y - r.y);
    const uint8_t* s1 = (y + 1 - r.y < r.height) ? src_row(y + 1 - r.y) : s0;
    std::memset(y0, black_y, r.x);
    if (y1) std::memset(y1, black_y, r.x);
    for (int c = 0; c < r.x / 2; ++c) uv[2 * c] = uv[2 * c + 1] = 128;
    for (int x = 0; x < r.width; x += 2) {
      const uint8_t* p00 = s0 + static_cast<std::size_t>(col[x]) * 4;
      const uint8_t* p01 = s0 + static_cast<std::size_t>(col[x + 1 < r.width ? x + 1 : x]) * 4;
      const uint8_t* p10 = s1 + static_cast<std::size_t>(col[x]) * 4;
      const uint8_t* p11 = s1 + static_cast<std::size_t>(col[x + 1 < r.width ? x + 1 : x]) * 4;
      const int dx = r.x + x;
      y0[dx] = static_cast<uint8_t>(luma(k, p00[2], p00[1], p00[0]));
      if (dx + 1 < dw) y0[dx + 1] = static_cast<uint8_t>(luma(k, p01[2], p01[1], p01[0]));
      if (y1) {
        y1[dx] = static_cast<uint8_t>(luma(k, p10[2], p10[1], p10[0]));
        if (dx + 1 < dw) y1[dx + 1] = static_cast<uint8_t>(luma(k, p11[2], p11[1], p11[0]));
      }
      const int rs = p00[2] + p01[2] + p10[2] + p11[2];
      const int gs = p00[1] + p01[1] + p10[1] + p11[1];
      const int bs = p00[0] + p01[0] + p10[0] + p11[0];
      uint8_t* c = uv + dx;  // dx is even, so this is the pair of chroma column dx / 2
      c[0] = clamp8(((k.ur * rs + k.ug * gs + k.ub * bs + 512) >> 10) + 128);
      c[1] = clamp8(((k.vr * rs + k.vg * gs + k.vb * bs + 512) >> 10) + 128);
    }
    const int right = r.x + r.width;
    if (right < dw) {
      std::memset(y0 + right, black_y, dw - right);
      if (y1) std::memset(y1 + right, black_y, dw - right);
      // When there is a right border, right is even, so right / 2 is the first pair the picture
      // did not write.
      for (int c = right / 2; c < cdw; ++c) uv[2 * c] = uv[2 * c + 1] = 128;
    }
  }
}

void bgrx_to_bgra(const uint8_t* src, std::size_t src_stride, int sw, int sh, uint8_t* dst, std::size_t dst_stride,
                  int dw, int dh) {
  const Rect r = fit_rect(sw, sh, dw, dh);
  // Source column of every destination column inside the picture.
  std::vector<int> col(static_cast<std::size_t>(r.width));
  for (int x = 0; x < r.width; ++x) col[x] = std::min(sw - 1, static_cast<int>(static_cast<long long>(x) * sw / r.width));
  auto black = [](uint8_t* d, int from, int to) {
    for (int x = from; x < to; ++x) {
      d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = 0;
      d[4 * x + 3] = 255;
    }
  };
  for (int y = 0; y < dh; ++y) {
    uint8_t* d = dst + static_cast<std::size_t>(y) * dst_stride;
    if (y < r.y || y >= r.y + r.height) {
      black(d, 0, dw);
      continue;
    }
    const int sy = std::min(sh - 1, static_cast<int>(static_cast<long long>(y - r.y) * sh / r.height));
    const uint8_t* s = src + static_cast<std::size_t>(sy) * src_stride;
    black(d, 0, r.x);
    for (int x = 0; x < r.width; ++x) {
      const uint8_t* p = s + 4 * static_cast<std::size_t>(col[x]);
      uint8_t* q = d + 4 * static_cast<std::size_t>(r.x + x);
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      // The source's fourth byte is never read; the output is made opaque.
      q[3] = 255;
    }
    black(d, r.x + r.width, dw);
  }
}

void split_cbcr(const uint8_t* uv, std::size_t uv_stride, int pairs, int rows, uint8_t* cb, std::size_t cb_stride,
                uint8_t* cr, std::size_t cr_stride) {
  for (int r = 0; r < rows; ++r) {
    // Rows never overlap: the compiler may vectorise without checking.
    const uint8_t* __restrict s = uv + static_cast<std::size_t>(r) * uv_stride;
    uint8_t* __restrict b = cb + static_cast<std::size_t>(r) * cb_stride;
    uint8_t* __restrict c = cr + static_cast<std::size_t>(r) * cr_stride;
    for (int k = 0; k < pairs; ++k) {
      b[k] = s[2 * k];
      c[k] = s[2 * k + 1];
    }
  }
}

// Only row_bytes of each row are hashed, so padding up to the stride has no effect. Equal results
// suggest equal pictures but cannot prove it.
uint64_t fingerprint(const uint8_t* data, std::size_t stride, std::size_t row_bytes, int rows) {
  // Four independent lanes, so the loop is not one long dependency chain.
  uint64_t lane[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
  uint64_t tail = 0xFF51AFD7ED558CCDull;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* p = data + static_cast<std::size_t>(y) * stride;
    std::size_t i = 0;
    // Whole 32-byte blocks feed the lanes and the rest of the row the tail: 70 bytes give two
    // blocks and 6 tail bytes.
    for (; i + 32 <= row_bytes; i += 32) {
      for (int l = 0; l < 4; ++l) {
        uint64_t v;
        std::memcpy(&v, p + i + 8 * l, 8);
        lane[l] = (lane[l] ^ v) * 0x100000001B3ull;
        // Multiplication carries changes only towards higher bits; the shift brings them back
        // down.
        lane[l] ^= lane[l] >> 29;
      }
    }
    for (; i < row_bytes; ++i) tail = (tail ^ p[i]) * 0x100000001B3ull;
  }
  // Different multipliers keep equal lanes from cancelling each other out.
  return lane[0] ^ (lane[1] * 3) ^ (lane[2] * 5) ^ (lane[3] * 7) ^ tail;
}

}  // namespace tavro::platform::convert
