// The preview stash: one small RGB picture of what the library is capturing,
// refreshed at most once a second per capture, for callers that want a
// preview without a capture of their own.
//
// Each capture owns a PreviewSource. When a capture stops it retires its
// source: a picture of it still in the stash is cleared, and nothing of it is
// stashed afterwards, so a later preview never shows a source that is no
// longer being captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/pixel_buffer.h"

namespace tavro::media::sck {

inline constexpr int kPreviewMaxSide = 480;

class PreviewSource {
 public:
  PreviewSource() = default;
  ~PreviewSource();
  PreviewSource(const PreviewSource&) = delete;
  PreviewSource& operator=(const PreviewSource&) = delete;

  // Wall-clock seconds of this source's last preview; 0 at creation. Read
  // and written only on the source's own queue.
  double preview_at = 0;

 private:
  friend void stash_preview_planes(const uint8_t*, std::size_t, const uint8_t*, std::size_t, int64_t, int64_t,
                                   PreviewSource&);
  friend void retire_preview_source(PreviewSource&);
  bool retired_ = false;  // guarded by the stash lock
};

// Offers one NV12 picture (luma plane, interleaved CbCr plane).
void stash_preview_planes(const uint8_t* y_base, std::size_t y_stride, const uint8_t* uv_base,
                          std::size_t uv_stride, int64_t sw, int64_t sh, PreviewSource& source);
// The same for a pixel buffer ('420v' or '420f').
void stash_preview_from_pixel_buffer(platform::PixelBuffer& buffer, PreviewSource& source);

// The copy-out behind tavro_sck_preview_rgb.
int32_t copy_preview_rgb(uint8_t* dst, int32_t capacity, uint32_t* width_out, uint32_t* height_out);

void retire_preview_source(PreviewSource& source);

// The size of the preview of a sw x sh picture.
std::pair<int64_t, int64_t> preview_size(int64_t sw, int64_t sh);

// Empties the stash (tests).
void clear_preview_stash();

}  // namespace tavro::media::sck
