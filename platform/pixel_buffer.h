// Pixel buffers.
//
// A PixelBuffer holds one picture in a planar or bi-planar pixel format, with
// rows that may be padded (bytes_per_row >= the plane's width in bytes).
// Plane addresses are only handed out while the base address is locked, as
// with surface-backed buffers whose memory may move when unlocked:
//
//   buf->lock_base_address(PixelBuffer::kReadOnly);
//   const uint8_t* y = buf->base_address_of_plane(0);   // nullptr unless locked
//   ...
//   buf->unlock_base_address(PixelBuffer::kReadOnly);
//
// Buffers are shared (std::shared_ptr); whoever keeps a picture keeps a reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavro::platform {

// Four-character codes as the capture and encoder interfaces name them.
enum class PixelFormat : uint32_t {
  kNV12VideoRange = 0x34323076,  // '420v': Y plane + interleaved CbCr plane, 16..235
  kNV12FullRange = 0x34323066,   // '420f': same layout, 0..255
  kBGRA = 0x42475241,            // 'BGRA': one plane, 4 bytes per pixel
};

// Status codes of buffer creation.
inline constexpr int kPixelBufferSuccess = 0;
inline constexpr int kPixelBufferInvalidArgument = -6661;
inline constexpr int kPixelBufferInvalidPixelFormat = -6680;

class PixelBuffer {
 public:
  enum LockFlags : uint32_t { kReadWrite = 0, kReadOnly = 1 };

  // Rows are padded to a multiple of row_alignment bytes. On failure returns
  // nullptr and stores the reason in *status when given.
  static std::shared_ptr<PixelBuffer> create(int width, int height, PixelFormat format,
                                             int* status = nullptr, std::size_t row_alignment = 64);
  // A buffer with the given bytes per row for each plane (at least the plane's
  // width in bytes), for callers that need particular strides.
  static std::shared_ptr<PixelBuffer> create_with_strides(int width, int height, PixelFormat format,
                                                          std::vector<std::size_t> bytes_per_row);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat pixel_format() const { return format_; }
  std::size_t plane_count() const { return planes_.size(); }
  int width_of_plane(std::size_t plane) const;
  int height_of_plane(std::size_t plane) const;
  std::size_t bytes_per_row_of_plane(std::size_t plane) const;

  void lock_base_address(uint32_t flags);
  void unlock_base_address(uint32_t flags);
  // nullptr when the plane does not exist or the base address is not locked.
  uint8_t* base_address_of_plane(std::size_t plane);
  const uint8_t* base_address_of_plane(std::size_t plane) const;

 private:
  struct Plane {
    int width = 0;   // in samples (CbCr pairs for an NV12 chroma plane)
    int height = 0;
    std::size_t bytes_per_row = 0;
    std::size_t offset = 0;
  };
  PixelBuffer(int width, int height, PixelFormat format) : width_(width), height_(height), format_(format) {}
  static bool layout(int width, int height, PixelFormat format, std::vector<Plane>& planes,
                     std::vector<std::size_t> strides, std::size_t alignment);
  // The memory of the planes laid out.
  void allocate();

  int width_;
  int height_;
  PixelFormat format_;
  std::vector<Plane> planes_;
  std::unique_ptr<uint8_t[]> memory_;
  std::atomic<int> lock_count_{0};
};

// Scoped read-only (or read-write) lock of a buffer's base address.
class PixelBufferLock {
 public:
  PixelBufferLock(PixelBuffer& buffer, uint32_t flags) : buffer_(buffer), flags_(flags) {
    buffer_.lock_base_address(flags_);
  }
  ~PixelBufferLock() { buffer_.unlock_base_address(flags_); }
  PixelBufferLock(const PixelBufferLock&) = delete;
  PixelBufferLock& operator=(const PixelBufferLock&) = delete;

 private:
  PixelBuffer& buffer_;
  uint32_t flags_;
};

}  // namespace tavro::platform
