// AV1 decoding for tests and benchmarks (dav1d): temporal units in, I420
// pictures out, one picture per unit (no frame delay).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavro::media::svtav1 {

struct DecodedPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> i420;  // planes back to back, no padding
  bool key = false;
};

class Av1TestDecoder {
 public:
  Av1TestDecoder();
  ~Av1TestDecoder();
  Av1TestDecoder(const Av1TestDecoder&) = delete;
  Av1TestDecoder& operator=(const Av1TestDecoder&) = delete;

  // The picture of one temporal unit, or the decoder's complaint.
  std::optional<DecodedPicture> decode(std::span<const std::uint8_t> tu, std::string* error = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Peak signal-to-noise ratio of the luma planes of two same-size pictures, dB.
double luma_psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::uint32_t width,
                 std::uint32_t height);

}  // namespace tavro::media::svtav1
