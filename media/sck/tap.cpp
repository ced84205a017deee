/*
 * Turns captured NV12 pictures into what the caller asked for: I420 handed to a callback, or raw
 * NV12 written to a descriptor. Each screen sample takes one of these two paths, where it is
 * copied or scaled by nearest neighbour to the asked size rounded down to even, and also offered
 * to the preview stash. The gate and the write lock make stopping final: the gate is closed first,
 * then the stream is stopped, then a running callback is waited for.
 */
#include "media/sck/tap.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "media/sck/capture_setup.h"
#include "media/sck/stderr_line.h"
#include "platform/convert.h"

namespace tavro::media::sck {

using platform::MediaTime;
using platform::PixelBuffer;
using platform::PixelFormat;
using namespace platform::screen_capture;

namespace {

// A pipe may accept only part of a plane, so the rest is written in further rounds. An interrupted
// write is repeated; any other error gives up and returns false.
bool write_all(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool nv12(PixelFormat f) { return f == PixelFormat::kNV12VideoRange || f == PixelFormat::kNV12FullRange; }

}  // namespace

// A time of 3/2 s becomes 1,500,000,000. Zero and negative times yield 0, the same value as "not
// known".
uint64_t presentation_time_ns(const MediaTime& pts) {
  if (!pts.is_numeric() || pts.timescale < 1) return 0;
  const double seconds = pts.seconds();
  // Written as a negation so that NaN is rejected too; converting NaN or a negative number to
  // uint64_t would be undefined.
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>(seconds * 1'000'000'000.0);
}

// A missing or negative descriptor is stored as -1, which write_nv12() and the destructor take as
// "no output".
Tap::Tap(int64_t width, int64_t height, std::optional<int> fd, TavroI420Callback callback, void* user_data)
    : width_(width), height_(height), out_(fd && *fd >= 0 ? *fd : -1), i420_cb_(callback), user_data_(user_data) {}

Tap::~Tap() {
  if (out_ >= 0) ::close(out_);
}

void Tap::stream_did_output_sample_buffer(Stream&, const std::shared_ptr<platform::SampleBuffer>& sample,
                                          OutputType type) {
  if (type != OutputType::kScreen || !sample || !sample->image_buffer()) return;
  const uint64_t pts = presentation_time_ns(sample->presentation_time_stamp());
  // The callback takes precedence: a tap that has both never writes to its descriptor, though it
  // still closes it.
  if (i420_cb_) {
    deliver_i420(*sample->image_buffer(), pts);
  } else {
    write_nv12(*sample->image_buffer());
  }
}

// Only reports the error. The gate stays open and the tap's resources are kept until the owner
// stops and releases it.
void Tap::stream_did_stop_with_error(Stream&, const Error& error) {
  write_stderr_line(kVideoPrefix, error.localized_description());
}

bool Tap::stopped() { return gate_.closed(); }

void Tap::deliver_i420(PixelBuffer& buffer, uint64_t pts_ns) {
  if (!i420_cb_) return;
  // Keeps the plane addresses valid until the function returns, for the preview as well as the
  // conversion.
  platform::PixelBufferLock base(buffer, PixelBuffer::kReadOnly);
  const int w = buffer.width(), h = buffer.height();
  const uint8_t* y = buffer.base_address_of_plane(0);
  const uint8_t* uv = buffer.base_address_of_plane(1);
  if (w <= 0 || h <= 0 || !nv12(buffer.pixel_format()) || !y || !uv) return;
  const std::size_t ys = buffer.bytes_per_row_of_plane(0), uvs = buffer.bytes_per_row_of_plane(1);

  // A stopped capture offers nothing more: the stash was cleared of it.
  if (!stopped()) stash_preview_planes(y, ys, uv, uvs, w, h, preview_);

  if (width_ <= 1 || height_ <= 1) return;
  // I420 halves chroma in both directions, so an odd last column or row is dropped. Asked for 641
  // x 481, W x H is 640 x 480 and each chroma plane 320 x 240, which makes 307,200 + 2 * 76,800 =
  // 460,800 bytes.
  const int64_t W = width_ & ~int64_t{1}, H = height_ & ~int64_t{1};
  const int64_t cw = width_ / 2, ch = height_ / 2;
  const int64_t length = W * H + 2 * cw * ch;
  // The callback takes the length as int32_t; a larger picture is not delivered.
  if (length > std::numeric_limits<int32_t>::max()) return;
  // Every byte is written below: no clearing.
  i420_.resize(static_cast<std::size_t>(length));
  uint8_t* oy = i420_.data();
  uint8_t* ocb = oy + W * H;
  uint8_t* ocr = ocb + cw * ch;

  if (w == W && h == H) {
    // Without row padding the luma plane is one block and a single copy does; otherwise the
    // padding has to be skipped row by row.
    if (ys == static_cast<std::size_t>(w)) {
      std::memcpy(oy, y, static_cast<std::size_t>(W * H));
    } else {
      for (int64_t r = 0; r < H; ++r) std::memcpy(oy + r * W, y + r * static_cast<int64_t>(ys), static_cast<std::size_t>(w));
    }
    platform::convert::split_cbcr(uv, uvs, static_cast<int>(cw), static_cast<int>(ch), ocb, static_cast<std::size_t>(cw),
                                  ocr, static_cast<std::size_t>(cw));
  } else {
    // Output row i takes source row h * i / H, rounded down: from 480 rows to 240 that picks 0, 2,
    // up to 478, and from 240 to 480 each row is used twice. Columns work the same way.
    for (int64_t i = 0; i < H; ++i) {
      const uint8_t* s = y + std::min(h * i / H, int64_t{h} - 1) * static_cast<int64_t>(ys);
      uint8_t* d = oy + i * W;
      for (int64_t k = 0; k < W; ++k) d[k] = s[std::min(w * k / W, int64_t{w} - 1)];
    }
    const int64_t hw = w / 2, hh = h / 2;
    for (int64_t j = 0; j < ch; ++j) {
      const uint8_t* s = uv + std::min(hh * j / ch, hh - 1) * static_cast<int64_t>(uvs);
      uint8_t* cb = ocb + j * cw;
      uint8_t* cr = ocr + j * cw;
      for (int64_t k = 0; k < cw; ++k) {
        // Chroma is picked by pair, not by byte, so Cb and Cr of a sample come from the same
        // source position.
        const int64_t u = std::min(hw * k / cw, hw - 1);
        cb[k] = s[2 * u];
        cr[k] = s[2 * u + 1];
      }
    }
  }

  // Asked only after the conversion, so a stop that came in the meantime still holds the callback
  // back. Between begin() and end() the delivery counts as running, and wait_for_deliveries()
  // waits for it.
  if (!gate_.begin()) return;
  gate_.call([&] { i420_cb_(i420_.data(), static_cast<int32_t>(length), pts_ns, user_data_); });
  gate_.end();
}

void Tap::write_nv12(PixelBuffer& buffer) {
  if (out_ < 0) return;
  platform::PixelBufferLock base(buffer, PixelBuffer::kReadOnly);
  const int w = buffer.width(), h = buffer.height();
  const uint8_t* y = buffer.base_address_of_plane(0);
  const uint8_t* uv = buffer.base_address_of_plane(1);
  if (w <= 0 || h <= 0 || !nv12(buffer.pixel_format()) || !y || !uv) return;
  if (width_ <= 1 || height_ <= 1) return;
  const std::size_t ys = buffer.bytes_per_row_of_plane(0), uvs = buffer.bytes_per_row_of_plane(1);
  const int64_t W = width_ & ~int64_t{1}, H = height_ & ~int64_t{1};
  const int64_t ch = height_ / 2;
  // The interleaved chroma plane has W bytes a row but half the rows: 640 x 480 gives 307,200 and
  // 153,600 bytes.
  const auto y_bytes = static_cast<std::size_t>(W * H), uv_bytes = static_cast<std::size_t>(W * ch);

  // A picture of the asked size in tight rows is written as it is; any other
  // is first copied (or scaled) into tight planes of that size.
  const uint8_t* oy = y;
  const uint8_t* ouv = uv;
  if (w != W || h != H || ys != static_cast<std::size_t>(w) || uvs != static_cast<std::size_t>(w)) {
    // Every byte is written below: no clearing.
    y_copy_.resize(y_bytes);
    uv_copy_.resize(uv_bytes);
    uint8_t* dy = y_copy_.data();
    uint8_t* duv = uv_copy_.data();
    if (w == W && h == H) {
      for (int64_t r = 0; r < H; ++r) std::memcpy(dy + r * W, y + r * static_cast<int64_t>(ys), static_cast<std::size_t>(w));
      for (int64_t r = 0; r < ch; ++r) std::memcpy(duv + r * W, uv + r * static_cast<int64_t>(uvs), static_cast<std::size_t>(w));
    } else {
      for (int64_t i = 0; i < H; ++i) {
        const uint8_t* s = y + std::min(h * i / H, int64_t{h} - 1) * static_cast<int64_t>(ys);
        for (int64_t k = 0; k < W; ++k) dy[i * W + k] = s[std::min(w * k / W, int64_t{w} - 1)];
      }
      const int64_t hw = w / 2, hh = h / 2, pairs = width_ / 2;
      for (int64_t i = 0; i < ch; ++i) {
        const uint8_t* s = uv + std::min(hh * i / ch, hh - 1) * static_cast<int64_t>(uvs);
        for (int64_t j = 0; j < pairs; ++j) {
          const int64_t v = std::min(hw * j / pairs, hw - 1);
          duv[i * W + 2 * j] = s[2 * v];
          duv[i * W + 2 * j + 1] = s[2 * v + 1];
        }
      }
    }
    oy = dy;
    ouv = duv;
  }

  if (!stopped()) stash_preview_planes(oy, static_cast<std::size_t>(W), ouv, static_cast<std::size_t>(W), W, H, preview_);

  // Held over both planes, so set_stopped() can't fall between luma and chroma of one picture. The
  // gate is checked under the lock because the stop may have come during the copying above.
  std::lock_guard lk(write_lock_);
  if (gate_.closed()) return;
  // A failed write loses this frame only; the next one is written again.
  if (write_all(out_, oy, y_bytes)) write_all(out_, ouv, uv_bytes);
}

// Taking the write lock first waits for a write in progress; a writer that gets the lock
// afterwards finds the gate closed.
void Tap::set_stopped() {
  std::lock_guard lk(write_lock_);
  gate_.close();
}

void Tap::wait_for_deliveries() { gate_.wait(); }

// The order matters: with the gate closed first, pictures that arrive while the stream is stopping
// are dropped. The wait for the stream is limited, so a callback may outlast it and is waited for
// separately. The preview is retired last, because pictures accepted earlier may still have added
// to it.
void I420CaptureContext::stop() {
  tap->set_stopped();
  stop_stream_and_wait(stream);
  tap->wait_for_deliveries();
  retire_preview_source(tap->preview());
}

}  // namespace tavro::media::sck
