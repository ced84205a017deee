/*
 * Shrinks NV12 pictures to RGB and keeps the latest in one slot shared by the whole process. Pixel
 * buffers are locked and unpacked, then take the same path as raw planes. Conversion runs without
 * the stash lock; only the finished picture is swapped in under it, and readers copy out under the
 * same lock. The slot remembers which source filled it, so retiring a source clears its own
 * picture and no other.
 */
#include "media/sck/preview_stash.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/media_time.h"

namespace tavro::media::sck {

using platform::PixelBuffer;
using platform::PixelFormat;

namespace {

struct Stash {
  std::mutex lock;
  std::vector<uint8_t> rgb;
  int64_t width = 0;
  int64_t height = 0;
  // Only compared, never followed. A source's destructor retires it, so no address of a destroyed
  // source stays here.
  const PreviewSource* owner = nullptr;
};

// Made on first use, thread-safely, and never destroyed: captures may still
// offer pictures while the process exits.
Stash& stash() {
  static Stash* s = new Stash();
  return *s;
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

std::pair<int64_t, int64_t> preview_size(int64_t sw, int64_t sh) {
  int64_t w, h;
  if (std::max(sw, sh) <= kPreviewMaxSide) {
    w = sw & ~int64_t{1};
    h = sh & ~int64_t{1};
  } else if (sw < sh) {
    h = kPreviewMaxSide;
    w = sw * kPreviewMaxSide / sh;
    // 3x2000 gives 3 * 480 / 2000 = 0, which would be an empty picture, so the short side is at
    // least 2.
    if (w < 3) w = 2;
    w &= ~int64_t{1};
  } else {
    w = kPreviewMaxSide;
    h = sh * kPreviewMaxSide / sw;
    if (h < 3) h = 2;
    h &= ~int64_t{1};
  }
  return {w, h};
}

void stash_preview_planes(const uint8_t* y_base, std::size_t y_stride, const uint8_t* uv_base, std::size_t uv_stride,
                          int64_t sw, int64_t sh, PreviewSource& source) {
  const double now = platform::wall_time_seconds();
  if (now - source.preview_at < 1.0 || sw < 2 || sh < 2) return;
  source.preview_at = now;

  const auto [width, height] = preview_size(sw, sh);
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width * height * 3));
  uint8_t* out = rgb.data();
  for (int64_t i = 0; i < height; ++i) {
    // Nearest neighbour: with 1080 rows shrunk to 270, row 10 reads source row 40.
    const int64_t sy = std::min(sh * i / height, sh - 1);
    const uint8_t* yrow = y_base + sy * static_cast<int64_t>(y_stride);
    const uint8_t* uvrow = uv_base + (sy / 2) * static_cast<int64_t>(uv_stride);
    for (int64_t j = 0; j < width; ++j) {
      const int64_t sx = std::min(sw * j / width, sw - 1);
      // Fixed point with 8 fraction bits; the 128 rounds. Luma 235 gives (298 * 219 + 128) >> 8 =
      // 255.
      const int c = 298 * (yrow[sx] - 16) + 128;
      // Two neighbouring pixels share one CbCr pair: clearing the low bit finds Cb, and Cr is the
      // byte after it.
      const int d = uvrow[sx & ~int64_t{1}] - 128;
      const int e = uvrow[(sx & ~int64_t{1}) + 1] - 128;
      *out++ = clamp8((c + 409 * e) >> 8);
      *out++ = clamp8((c - 100 * d - 208 * e) >> 8);
      *out++ = clamp8((c + 516 * d) >> 8);
    }
  }

  Stash& s = stash();
  std::vector<uint8_t> old;
  {
    std::lock_guard lk(s.lock);
    // Checked under the lock and after the conversion, because the source may have been retired
    // meanwhile; its picture would otherwise reappear after the stop.
    if (source.retired_) return;
    old.swap(s.rgb);
    s.rgb = std::move(rgb);
    s.width = width;
    s.height = height;
    s.owner = &source;
  }
  // The old picture is freed outside the lock.
}

void stash_preview_from_pixel_buffer(PixelBuffer& buffer, PreviewSource& source) {
  // The same limit as in stash_preview_planes, tested early to spare locking a buffer whose
  // picture would be dropped.
  if (platform::wall_time_seconds() - source.preview_at < 1.0) return;
  platform::PixelBufferLock lock(buffer, PixelBuffer::kReadOnly);
  const auto format = buffer.pixel_format();
  if (buffer.width() <= 1 || buffer.height() <= 1) return;
  if (format != PixelFormat::kNV12VideoRange && format != PixelFormat::kNV12FullRange) return;
  const uint8_t* y = buffer.base_address_of_plane(0);
  const uint8_t* uv = buffer.base_address_of_plane(1);
  if (!y || !uv) return;
  stash_preview_planes(y, buffer.bytes_per_row_of_plane(0), uv, buffer.bytes_per_row_of_plane(1), buffer.width(),
                       buffer.height(), source);
}

int32_t copy_preview_rgb(uint8_t* dst, int32_t capacity, uint32_t* width_out, uint32_t* height_out) {
  if (!dst || !width_out || !height_out) return 0;
  Stash& s = stash();
  std::lock_guard lk(s.lock);
  if (s.rgb.empty() || s.width <= 0 || s.height <= 0) return 0;
  const int64_t bytes = s.width * s.height * 3;
  if (capacity < bytes) return 0;
  std::memcpy(dst, s.rgb.data(), static_cast<std::size_t>(bytes));
  *width_out = static_cast<uint32_t>(s.width);
  *height_out = static_cast<uint32_t>(s.height);
  return static_cast<int32_t>(bytes);
}

void retire_preview_source(PreviewSource& source) {
  Stash& s = stash();
  // Declared before the guard, so it is destroyed after the lock is released.
  std::vector<uint8_t> old;
  std::lock_guard lk(s.lock);
  source.retired_ = true;
  if (s.owner == &source) {
    old.swap(s.rgb);
    s.width = 0;
    s.height = 0;
    s.owner = nullptr;
  }
}

PreviewSource::~PreviewSource() { retire_preview_source(*this); }

void clear_preview_stash() {
  Stash& s = stash();
  std::lock_guard lk(s.lock);
  s.rgb.clear();
  s.width = 0;
  s.height = 0;
  s.owner = nullptr;
}

}  // namespace tavro::media::sck
