// Test and benchmark help: decodes Annex-B H.264 access units with the
// OpenH264 decoder into I420 pictures, and measures how close two pictures are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ISVCDecoder;

namespace tavro::platform::linux_backend {

struct I420Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  bool ok() const { return dec_ != nullptr; }
  // One access unit in; the picture it completes, if any.
  std::optional<I420Picture> decode(const uint8_t* data, std::size_t size);

 private:
  ISVCDecoder* dec_ = nullptr;
};

// PSNR in dB of two equal-sized 8-bit planes (99 for identical ones).
double psnr(const uint8_t* a, const uint8_t* b, std::size_t n);

// Splits an Annex-B byte stream into NAL units (without start codes).
std::vector<std::vector<uint8_t>> split_annex_b(const uint8_t* data, std::size_t size);

}  // namespace tavro::platform::linux_backend
