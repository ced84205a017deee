/*
 * Wraps one dav1d context: a call sends one temporal unit, asks for its picture at once and copies
 * that into a packed buffer the caller owns. The context keeps reference frames between calls, so
 * units must come in stream order, starting at a key frame. The PSNR helper is independent of the
 * decoder and works on the first width x height bytes of such buffers.
 */
#include "media/svtav1/av1_test_decoder.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <dav1d/dav1d.h>

namespace tavro::media::svtav1 {

struct Av1TestDecoder::Impl {
  Dav1dContext* ctx = nullptr;
};

Av1TestDecoder::Av1TestDecoder() : impl_(std::make_unique<Impl>()) {
  Dav1dSettings s;
  dav1d_default_settings(&s);
  s.n_threads = 1;
  // With a longer delay dav1d could hold the first pictures back, and decode() would fail with
  // EAGAIN.
  s.max_frame_delay = 1;
  dav1d_open(&impl_->ctx, &s);
}

Av1TestDecoder::~Av1TestDecoder() {
  if (impl_->ctx) dav1d_close(&impl_->ctx);
}

std::optional<DecodedPicture> Av1TestDecoder::decode(std::span<const std::uint8_t> tu, std::string* error) {
  auto fail = [&](std::string what, int r) -> std::optional<DecodedPicture> {
    if (error) *error = what + " " + std::to_string(r);
    return std::nullopt;
  };
  if (!impl_->ctx) return fail("dav1d_open", -1);
  Dav1dData data{};
  std::uint8_t* buf = dav1d_data_create(&data, tu.size());
  if (!buf) return fail("dav1d_data_create", -1);
  std::memcpy(buf, tu.data(), tu.size());
  int r = dav1d_send_data(impl_->ctx, &data);
  if (r < 0 && r != DAV1D_ERR(EAGAIN)) {
    dav1d_data_unref(&data);
    return fail("dav1d_send_data", r);
  }
  Dav1dPicture pic{};
  r = dav1d_get_picture(impl_->ctx, &pic);
  // dav1d lowers sz as it consumes input; a remainder still belongs to this call and is released
  // before any return.
  if (data.sz) dav1d_data_unref(&data);
  if (r < 0) return fail("dav1d_get_picture", r);
  DecodedPicture out;
  out.width = pic.p.w;
  out.height = pic.p.h;
  out.key = pic.frame_hdr && pic.frame_hdr->frame_type == DAV1D_FRAME_TYPE_KEY;
  const std::uint32_t cw = out.width / 2, ch = out.height / 2;
  out.i420.resize(std::size_t(out.width) * out.height + 2 * std::size_t(cw) * ch);
  std::uint8_t* dst = out.i420.data();
  // The stride can exceed the width, so rows are copied singly to drop the padding.
  for (std::uint32_t y = 0; y < out.height; ++y, dst += out.width)
    std::memcpy(dst, static_cast<std::uint8_t*>(pic.data[0]) + y * pic.stride[0], out.width);
  for (int plane = 1; plane <= 2; ++plane)
    for (std::uint32_t y = 0; y < ch; ++y, dst += cw)
      std::memcpy(dst, static_cast<std::uint8_t*>(pic.data[plane]) + y * pic.stride[1], cw);
  dav1d_picture_unref(&pic);
  return out;
}

double luma_psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint32_t width,
                 std::uint32_t height) {
  const std::size_t n = std::size_t(width) * height;
  if (a.size() < n || b.size() < n) return 0;
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Identical planes would divide by zero below.
  if (se == 0) return 99;
  // If every sample is off by 1, se equals n and the result is 10 * log10(65025), about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

}  // namespace tavro::media::svtav1
