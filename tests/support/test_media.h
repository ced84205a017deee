// Real encoded media for tests: H.264 from OpenH264 (a moving test picture)
// and Opus (a tone), and decoders to check what comes out the other end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

struct ISVCEncoder;
struct ISVCDecoder;
struct OpusEncoder;
struct OpusDecoder;

namespace tavro::testing {

class H264TestEncoder {
 public:
  static base::Result<std::unique_ptr<H264TestEncoder>> create(int width, int height, int fps, int bitrate);
  ~H264TestEncoder();

  // The next frame as one Annex-B access unit (parameter sets before every
  // keyframe); a keyframe when asked for or when the encoder decides.
  base::Result<base::Bytes> encode_next(bool keyframe = false);
  bool last_was_keyframe() const { return last_key_; }
  int frames() const { return index_; }
  // The I420 picture (planes tightly packed) behind the last encoded frame.
  const std::vector<std::uint8_t>& last_picture() const { return picture_; }

 private:
  H264TestEncoder(int w, int h) : width_(w), height_(h) {}
  ISVCEncoder* enc_ = nullptr;
  int width_, height_;
  int index_ = 0;
  bool last_key_ = false;
  std::vector<std::uint8_t> picture_;
};

class H264TestDecoder {
 public:
  static base::Result<std::unique_ptr<H264TestDecoder>> create();
  ~H264TestDecoder();
  // Decodes one access unit; true when it gave a picture. Fails when the
  // decoder reports an error.
  base::Result<bool> decode(std::span<const std::uint8_t> access_unit);
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  ISVCDecoder* dec_ = nullptr;
  int width_ = 0, height_ = 0;
};

class OpusTestEncoder {
 public:
  static base::Result<std::unique_ptr<OpusTestEncoder>> create();
  ~OpusTestEncoder();
  // 20 ms of a 440 Hz tone, 48 kHz stereo.
  base::Result<base::Bytes> encode_next();

 private:
  OpusEncoder* enc_ = nullptr;
  std::uint64_t sample_ = 0;
};

class OpusTestDecoder {
 public:
  static base::Result<std::unique_ptr<OpusTestDecoder>> create();
  ~OpusTestDecoder();
  // Frames per channel decoded.
  base::Result<int> decode(std::span<const std::uint8_t> packet);

 private:
  OpusDecoder* dec_ = nullptr;
  std::vector<float> pcm_ = std::vector<float>(5760 * 2);
};

}  // namespace tavro::testing
