/*
 * Computes where each plane of a picture lies in one block of memory, allocates that block and
 * hands out plane addresses from it. Both factories run layout first, which fills the plane table
 * or refuses the request, and then allocate, which sizes the memory from that table. Plane
 * addresses are given out only while the lock count is above zero.
 */
#include "platform/pixel_buffer.h"

namespace tavro::platform {

bool PixelBuffer::layout(int width, int height, PixelFormat format, std::vector<Plane>& planes,
                         std::vector<std::size_t> strides, std::size_t alignment) {
  // Bytes per row for one plane. A stride the caller gave is taken as it is, without alignment,
  // and 0 marks one that is too small. Without a given stride the minimum is rounded up: 1000
  // bytes at alignment 64 become 1024.
  auto row = [&](std::size_t plane, std::size_t min_bytes) -> std::size_t {
    if (plane < strides.size()) return strides[plane] >= min_bytes ? strides[plane] : 0;
    return (min_bytes + alignment - 1) / alignment * alignment;
  };
  const auto w = static_cast<std::size_t>(width);
  switch (format) {
    case PixelFormat::kNV12VideoRange:
    case PixelFormat::kNV12FullRange: {
      // Chroma is halved rounding up, so an odd edge keeps its colour: a width of 5 gives 3 CbCr
      // pairs, 6 bytes at least.
      const int cw = (width + 1) / 2, ch = (height + 1) / 2;
      planes = {Plane{width, height, row(0, w), 0},
                Plane{cw, ch, row(1, static_cast<std::size_t>(cw) * 2), 0}};
      break;
    }
    case PixelFormat::kBGRA:
      planes = {Plane{width, height, row(0, w * 4), 0}};
      break;
    default:
      return false;
  }
  std::size_t offset = 0;
  // Planes follow each other without a gap. For 1920x1080 NV12 at alignment 64, chroma starts at
  // 1920 * 1080 = 2,073,600.
  for (auto& p : planes) {
    if (p.bytes_per_row == 0) return false;
    p.offset = offset;
    offset += p.bytes_per_row * static_cast<std::size_t>(p.height);
  }
  return true;
}

void PixelBuffer::allocate() {
  // The end of the last plane is the size of the whole block. This needs a successful layout,
  // since back() on an empty table is undefined.
  const auto& last = planes_.back();
  // Not cleared, as a fresh surface is not: writers fill what they use.
  memory_.reset(new uint8_t[last.offset + last.bytes_per_row * static_cast<std::size_t>(last.height)]);
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, PixelFormat format, int* status,
                                                 std::size_t row_alignment) {
  auto fail = [&](int code) {
    if (status) *status = code;
    return std::shared_ptr<PixelBuffer>();
  };
  // A zero alignment would divide by zero in layout.
  if (width <= 0 || height <= 0 || row_alignment == 0) return fail(kPixelBufferInvalidArgument);
  std::shared_ptr<PixelBuffer> buf(new PixelBuffer(width, height, format));
  if (!layout(width, height, format, buf->planes_, {}, row_alignment)) {
    return fail(kPixelBufferInvalidPixelFormat);
  }
  buf->allocate();
  if (status) *status = kPixelBufferSuccess;
  return buf;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create_with_strides(int width, int height, PixelFormat format,
                                                              std::vector<std::size_t> bytes_per_row) {
  if (width <= 0 || height <= 0) return nullptr;
  std::shared_ptr<PixelBuffer> buf(new PixelBuffer(width, height, format));
  // Alignment 1 leaves a plane without a given stride tightly packed.
  if (!layout(width, height, format, buf->planes_, std::move(bytes_per_row), 1)) return nullptr;
  buf->allocate();
  return buf;
}

int PixelBuffer::width_of_plane(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].width : 0;
}
int PixelBuffer::height_of_plane(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].height : 0;
}
std::size_t PixelBuffer::bytes_per_row_of_plane(std::size_t plane) const {
  return plane < planes_.size() ? planes_[plane].bytes_per_row : 0;
}

void PixelBuffer::lock_base_address(uint32_t) {
  // Locks are counted, so they nest and each needs its own unlock; the flags have no effect here.
  lock_count_.fetch_add(1);
}
void PixelBuffer::unlock_base_address(uint32_t) {
  lock_count_.fetch_sub(1);
}

uint8_t* PixelBuffer::base_address_of_plane(std::size_t plane) {
  if (plane >= planes_.size() || lock_count_.load() <= 0) return nullptr;
  return memory_.get() + planes_[plane].offset;
}
const uint8_t* PixelBuffer::base_address_of_plane(std::size_t plane) const {
  return const_cast<PixelBuffer*>(this)->base_address_of_plane(plane);
}

}  // namespace tavro::platform
