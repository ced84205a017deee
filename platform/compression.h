// Video compression sessions (H.264).
//
// A session takes pictures with their presentation times and hands each
// compressed frame to an output callback on the session's own output thread,
// in input order. The compressed frame arrives as a SampleBuffer: its data is
// the frame's NAL units, each behind a 4-byte big-endian length, its format
// description carries the SPS and PPS, its attachments mark a frame that is
// not a sync sample (NotSync = true), and its presentation time and duration
// are the ones given with the picture.
//
//   std::shared_ptr<Session> s;
//   Status st = create_session(w, h, Codec::kH264, &spec, &on_output, refcon, &s);
//   s->set_property(Property::kAverageBitRate, int64_t{2'500'000});
//   s->prepare_to_encode_frames();
//   s->encode_frame(picture, pts, duration, FrameOptions{.force_key_frame = true}, nullptr, &flags);
//   ...
//   s->complete_frames(MediaTime::invalid());   // everything queued reaches the callback
//   s->invalidate();                            // no callback after this returns
//
// A frame the session had to drop (it fell behind) reaches the callback with
// the kFrameDropped flag and no sample. Properties may be set before the
// first frame; the rate properties also while frames flow.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/sample_buffer.h"

namespace tavro::platform::compression {

using Status = int32_t;
inline constexpr Status kNoErr = 0;
inline constexpr Status kPropertyNotSupportedErr = -12900;
inline constexpr Status kPropertyReadOnlyErr = -12901;
inline constexpr Status kParameterErr = -12902;
inline constexpr Status kInvalidSessionErr = -12903;
inline constexpr Status kAllocationFailedErr = -12904;
inline constexpr Status kCouldNotFindVideoEncoderErr = -12908;
inline constexpr Status kVideoEncoderMalfunctionErr = -12912;

enum class Codec : uint32_t { kH264 = 0x61766331 /* 'avc1' */ };

struct EncoderSpecification {
  bool enable_hardware_accelerated_video_encoder = false;
  bool require_hardware_accelerated_video_encoder = false;
  bool enable_low_latency_rate_control = false;
};

enum InfoFlags : uint32_t {
  kAsynchronous = 1u << 0,
  kFrameDropped = 1u << 1,
};

using OutputCallback = void (*)(void* output_refcon, void* source_frame_refcon, Status status, uint32_t info_flags,
                                const std::shared_ptr<SampleBuffer>& sample);

enum class Property {
  kProfileLevel,                 // ProfileLevel
  kH264EntropyMode,              // EntropyMode
  kRealTime,                     // bool
  kAllowFrameReordering,         // bool
  kMaxFrameDelayCount,           // int64_t, frames
  kBaseLayerFrameRateFraction,   // double
  kMaxKeyFrameInterval,          // int64_t, frames
  kMaxKeyFrameIntervalDuration,  // double, seconds
  kExpectedFrameRate,            // int64_t or double
  kColorPrimaries,               // ColorStandard
  kTransferFunction,             // ColorStandard
  kYCbCrMatrix,                  // ColorStandard
  kAverageBitRate,               // int64_t, bits per second
  kDataRateLimits,               // std::vector<double>: bytes, seconds[, bytes, seconds ...]
};

enum class ProfileLevel {
  kH264BaselineAutoLevel,
  kH264ConstrainedBaselineAutoLevel,
  kH264MainAutoLevel,
  kH264HighAutoLevel,
};

enum class EntropyMode { kCAVLC, kCABAC };

enum class ColorStandard { kITU_R_709_2, kITU_R_601_4, kSMPTE_C };

using PropertyValue = std::variant<bool, int64_t, double, ProfileLevel, EntropyMode, ColorStandard, std::vector<double>>;

struct FrameOptions {
  bool force_key_frame = false;
  // A real-time session drops the oldest waiting frame when it falls behind.
  // A caller that feeds frames faster than real time and must lose none (a
  // file or pipe of frames) sets this: encode_frame then waits for room
  // instead.
  bool wait_for_room = false;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual Status set_property(Property key, const PropertyValue& value) = 0;
  virtual Status prepare_to_encode_frames() = 0;
  virtual Status encode_frame(const std::shared_ptr<PixelBuffer>& picture, MediaTime pts, MediaTime duration,
                              const FrameOptions& options, void* source_frame_refcon, uint32_t* info_flags_out) = 0;
  // Waits until every frame given before the call has reached the callback.
  // The time limit is accepted for the interface's sake: all frames are completed.
  virtual Status complete_frames(MediaTime complete_until) = 0;
  // Drops what is still queued and ends the output thread; once it returns
  // (unless called from the callback itself) the callback is not called again.
  virtual void invalidate() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status create_session(int width, int height, Codec codec, const EncoderSpecification* specification,
                                OutputCallback callback, void* refcon, std::shared_ptr<Session>* out) = 0;
};

void set_backend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> backend();

// kCouldNotFindVideoEncoderErr when no back end is installed.
Status create_session(int width, int height, Codec codec, const EncoderSpecification* specification,
                      OutputCallback callback, void* refcon, std::shared_ptr<Session>* out);

}  // namespace tavro::platform::compression
