/*
 * Turns H.264 access units into tightly packed I420 pictures and offers two helpers for judging
 * encoder output: a PSNR measure and an Annex-B splitter. The decoder handle is created once and
 * reused, so pictures that depend on earlier ones must be passed to decode in stream order. The
 * two helpers are free functions that keep no state.
 */
#include "platform/linux/h264_decoder.h"

#include <wels/codec_api.h>

#include <cmath>
#include <cstring>
#include <string>

namespace tavro::platform::linux_backend {

H264Decoder::H264Decoder() {
  if (WelsCreateDecoder(&dec_) != 0) {
    dec_ = nullptr;
    return;
  }
  int quiet = WELS_LOG_QUIET;
  dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (dec_->Initialize(&p) != 0) {
    // After a failed set-up the pointer goes back to null, which is what ok(), decode() and the
    // destructor test.
    WelsDestroyDecoder(dec_);
    dec_ = nullptr;
  }
}

H264Decoder::~H264Decoder() {
  if (dec_) {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
}

std::optional<I420Picture> H264Decoder::decode(const uint8_t* data, std::size_t size) {
  if (!dec_) return std::nullopt;
  uint8_t* planes[3] = {};
  SBufferInfo info{};
  dec_->DecodeFrameNoDelay(data, static_cast<int>(size), planes, &info);
  if (info.iBufferStatus != 1) {
    // A Main-profile stream may be held back for reordering: ask for it.
    info = SBufferInfo{};
    dec_->FlushFrame(planes, &info);
  }
  if (info.iBufferStatus != 1) return std::nullopt;
  // The planes belong to the decoder and their rows may be padded to a stride, so they are copied
  // row by row into owned buffers. Both chroma planes share iStride[1].
  const auto& sys = info.UsrData.sSystemBuffer;
  I420Picture pic;
  pic.width = sys.iWidth;
  pic.height = sys.iHeight;
  pic.y.resize(static_cast<std::size_t>(pic.width) * pic.height);
  pic.u.resize(static_cast<std::size_t>(pic.width / 2) * (pic.height / 2));
  pic.v.resize(pic.u.size());
  for (int r = 0; r < pic.height; ++r) std::memcpy(&pic.y[static_cast<std::size_t>(r) * pic.width], planes[0] + r * sys.iStride[0], pic.width);
  for (int r = 0; r < pic.height / 2; ++r) {
    std::memcpy(&pic.u[static_cast<std::size_t>(r) * (pic.width / 2)], planes[1] + r * sys.iStride[1], pic.width / 2);
    std::memcpy(&pic.v[static_cast<std::size_t>(r) * (pic.width / 2)], planes[2] + r * sys.iStride[1], pic.width / 2);
  }
  return pic;
}

double psnr(const uint8_t* a, const uint8_t* b, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  // Identical planes would divide by zero below. As an example of the normal case, a mean squared
  // error of 1 gives 10 * log10(65025), about 48.1 dB.
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

std::vector<std::vector<uint8_t>> split_annex_b(const uint8_t* data, std::size_t size) {
  std::vector<std::vector<uint8_t>> out;
  std::size_t i = 0, start = std::string::npos;
  auto flush = [&](std::size_t end) {
    if (start != std::string::npos && end > start) out.emplace_back(data + start, data + end);
  };
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      std::size_t end = i;
      // A zero just before 00 00 01 is taken as part of a four-byte start code. For 00 00 00 01 67
      // 00 00 01 68 the units are 67 and 68; bytes before the first start code are discarded,
      // because start is not set yet.
      if (end > 0 && data[end - 1] == 0) --end;
      flush(end);
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  flush(size);
  return out;
}

}  // namespace tavro::platform::linux_backend
