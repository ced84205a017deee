// One SVT-AV1 encoder for live, low-latency screen video.
//
// Created for a fixed size, frame rate, bit rate and key-frame interval; it
// takes one planar I420 picture at a time and returns the temporal units the
// library has produced, key frames carrying the sequence header.
//
//   auto enc = SvtAv1Encoder::create(1280, 720, 30, 2500, 60);
//   auto packets = enc->encode_i420_pipelined(picture, false, 0);
//   enc->request_rate(1500);   // carried by the next picture
//
// Version-1 libraries have no rate-change event and ignore a forced key
// picture in low-delay CBR, and hand out each picture's output only after the
// next one is sent. There a rate change or a forced key frame switches to a
// new library instance, built in the background while the active one goes
// on (the switch comes a build's time after the request; the old instance is
// released in the background too), and output is polled instead of waited
// for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "media/media.h"
#include "media/svtav1/ffi.h"
#include "media/svtav1/library_log.h"

namespace tavro::media::svtav1 {

struct Av1Packet {
  base::Bytes data;  // one temporal unit
  bool keyframe = false;
  bool non_ref = false;  // the library marked the picture as not used for reference
};

// The library's empty-queue code.
inline constexpr std::int32_t kEmptyQueue = static_cast<std::int32_t>(0x80002033u);

// Parameters after clamping: 64 or less becomes 64, then even; fps, gop at
// least 1; kbps at least 100.
struct EncoderParams {
  std::uint32_t width, height, fps, kbps, gop;
  static EncoderParams clamped(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps,
                               std::uint32_t gop);
};

// The named settings handed to the library, in order; `required` ones must
// be accepted.
struct NamedParameter {
  std::string name, value;
  bool required;
};
std::vector<NamedParameter> encoder_parameters(const EncoderParams& p, const SvtAv1Api& api, int processors);

class SvtAv1Encoder {
 public:
  // Over the process-wide binding.
  static Result<SvtAv1Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps,
                                      std::uint32_t gop);
  // Over a given binding, which must outlive the encoder.
  static Result<SvtAv1Encoder> create_with(const SvtAv1Api& api, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t fps, std::uint32_t kbps, std::uint32_t gop);
  SvtAv1Encoder(SvtAv1Encoder&&) noexcept;
  SvtAv1Encoder& operator=(SvtAv1Encoder&&) noexcept;
  // Ends the stream and releases the library's instance(s).
  ~SvtAv1Encoder();

  // `picture` must hold at least width x height x 3 / 2 bytes (luma, then
  // Cb, then Cr); it is read during the call only.
  Result<std::vector<Av1Packet>> encode_i420_pipelined(std::span<const std::uint8_t> picture, bool force_keyframe,
                                                       std::uint32_t max_in_flight);

  // The next picture carries the new target to the library.
  void request_rate(std::uint32_t kbps) {
    kbps_ = kbps;
    pending_rate_ = kbps;
  }

  // Waits for the standby instance being built in the background (version-1
  // libraries), so that the switch it was built for comes with the next
  // picture. For tests and benchmarks.
  void wait_standby();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t kbps() const { return kbps_; }
  std::optional<std::uint32_t> pending_rate() const { return pending_rate_; }
  std::uint64_t frames_sent() const { return frames_sent_; }
  const std::vector<std::uint8_t>& seq_header() const;

  struct Instance;
  struct Standby;

 private:
  SvtAv1Encoder() = default;
  Result<std::vector<Av1Packet>> encode_v1(std::span<const std::uint8_t> picture, bool force_keyframe);
  void release_all();

  // First, so that it goes last: the library logs until its instances are gone.
  LibraryLogHold log_hold_;
  const SvtAv1Api* api_ = nullptr;
  EncoderParams params_{};
  std::unique_ptr<Instance> active_;
  std::unique_ptr<Standby> standby_;  // version-1 libraries only
  std::optional<std::uint32_t> pending_rate_;
  std::uint64_t frames_sent_ = 0;
  std::uint32_t width_ = 0, height_ = 0, kbps_ = 0;
  bool force_owed_ = false;
};

// The moving synthetic picture: a luma ramp in eight bands that moves 4
// pixels left per frame, chroma varying with column, row and frame. Nothing
// is written when `buf` is too short.
void fill_test_pattern_i420(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height,
                            std::uint64_t frame_index);

}  // namespace tavro::media::svtav1
