// The video pipeline the engine starts for every live: one capture source
// turned into a paced stream of encoded frames on a bounded channel of 24.
// Two variants: the capture library's hardware H.264 encoder, and the
// software AV1 pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/queue.h"
#include "media/encode.h"
#include "media/media.h"
#include "media/pace.h"
#include "media/probe.h"
#include "media/targets.h"
#include "media/vtenc.h"
namespace tavro::media::svtav1 {
class SvtAv1Pipeline;
}

namespace tavro::media::video {

// The request with which the engine starts a pipeline.
struct VideoConfig {
  targets::CaptureTarget target;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t gop = 0;
  // The user asked for the software AV1 encoder.
  bool force_av1 = false;
  bool operator==(const VideoConfig&) const = default;
};

// The hardware encoder's settings for a request: sizes of 2 or less become
// 2, larger ones even; fps at least 1, kbps at least 100, gop at least 1.
vtenc::VtPipeline::Settings hardware_settings(const VideoConfig& config);

// Capacity of the engine's frame channel.
inline constexpr std::size_t kFrameChannel = 24;

class VideoPipeline {
 public:
  enum class Kind { Vt, Svt };

  // Starts a pipeline: the software AV1 one when asked for or when the probe
  // chose it, else the hardware one, falling back to AV1 when the hardware
  // one cannot start and the AV1 library is there. Blocks while the capture
  // starts: never call it on an async worker thread.
  static Result<VideoPipeline> spawn_sync(const probe::MediaProbe& probe, const VideoConfig& config);
  // spawn_sync on a blocking thread, awaited. Must be awaited inside the
  // async runtime.
  static boost::asio::awaitable<Result<VideoPipeline>> spawn(probe::MediaProbe probe, VideoConfig config);

  VideoPipeline(VideoPipeline&&) noexcept;
  VideoPipeline& operator=(VideoPipeline&&) noexcept;
  ~VideoPipeline();

  // Stops capture and encoder and releases the pipeline (the AV1 thread is
  // joined on a blocking thread).
  static boost::asio::awaitable<void> shutdown(VideoPipeline pipeline);

  Kind kind() const;
  // The paced frames (capacity 24). The engine moves it into its fan-out
  // task; it reports closed when the pipeline has ended.
  base::Receiver<EncodedFrame>& frames() { return frames_; }
  base::Receiver<EncodedFrame> take_frames() { return std::move(frames_); }

  encode::Progress progress() const;
  probe::VideoCodec codec() const;
  probe::EncoderKind encoder() const;
  probe::CaptureBackend capture() const;
  // The target the pipeline captures.
  const targets::CaptureTarget& target() const { return target_; }
  // Frames go from the capture straight into the encoder.
  bool zero_copy() const;
  // The encoder's settings, for the "encode_args" observation.
  std::string encode_args() const;

  // The hardware variant (its encoder context drives force_idr and
  // set_bitrate of vtenc::load_sck()); nullptr for AV1.
  vtenc::VtPipeline* vt() const { return vt_.get(); }
  // The software variant; nullptr for the hardware one.
  svtav1::SvtAv1Pipeline* svt() const { return svt_.get(); }

 private:
  VideoPipeline() = default;
  static Result<VideoPipeline> spawn_svt(const VideoConfig& config);

  targets::CaptureTarget target_;
  base::Receiver<EncodedFrame> frames_;
  // The hardware path's pacer; released after the encoder, which feeds it.
  pace::Pacer pacer_;
  std::unique_ptr<vtenc::VtPipeline> vt_;
  // Kept by shared_ptr so this header needs no complete type for it.
  std::shared_ptr<svtav1::SvtAv1Pipeline> svt_;
};

}  // namespace tavro::media::video
