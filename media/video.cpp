/*
 * Starts, describes and stops a video pipeline that runs on one of two encoders: the hardware one,
 * reached through the capture library, or SVT-AV1. spawn_sync picks the encoder and falls back to
 * SVT-AV1 when the hardware path cannot start; spawn runs it off the async workers. Afterwards the
 * presence of vt_ tells the two apart, and the accessors branch on it.
 */
#include "media/video.h"

#include <algorithm>

#include "base/log.h"
#include "media/blocking.h"
#include "media/pace.h"
#include "media/platform_backends.h"
#include "media/svtav1/ffi.h"
#include "media/svtav1/pipeline.h"
#include "media/vtenc.h"
#include "platform/displays.h"

namespace tavro::media::video {

namespace {

constexpr std::string_view kLog = "tavro_media::video";

bool av1_available() { return svtav1::load_library() != nullptr; }

}  // namespace

vtenc::VtPipeline::Settings hardware_settings(const VideoConfig& c) {
  // Rounds down to an even number, but never below 2: 1081 gives 1080, and 0 or 1 gives 2.
  const auto even = [](std::uint32_t v) { return v <= 2 ? 2u : v & ~1u; };
  return {even(c.width),
          even(c.height),
          std::max<std::uint32_t>(c.fps, 1),
          std::max<std::uint32_t>(c.kbps, 100),
          std::max<std::uint32_t>(c.gop, 1),
          c.target.tag(),
          c.target.library_target()};
}

VideoPipeline::VideoPipeline(VideoPipeline&&) noexcept = default;
VideoPipeline& VideoPipeline::operator=(VideoPipeline&&) noexcept = default;
VideoPipeline::~VideoPipeline() = default;

Result<VideoPipeline> VideoPipeline::spawn_svt(const VideoConfig& config) {
  auto started = svtav1::SvtAv1Pipeline::spawn(config);
  if (!started) return std::unexpected(started.error());
  VideoPipeline p;
  // Kept because capture() works out the SVT path's backend from it.
  p.target_ = config.target;
  p.frames_ = std::move(started->second);
  p.svt_ = std::move(started->first);
  return p;
}

Result<VideoPipeline> VideoPipeline::spawn_sync(const probe::MediaProbe& probe, const VideoConfig& config) {
  if (config.force_av1 || probe.encoder == probe::EncoderKind::SvtAv1) return spawn_svt(config);

  if (!config.target.is_test_src()) {
    ensure_display_backend();
    // Not waited for: the capture start itself fails without access.
    ::tavro::platform::displays::request_screen_capture_access();
  }
  std::string hw_error;
  if (const vtenc::SckVideoApi* api = vtenc::load_sck()) {
    const auto settings = hardware_settings(config);
    // Encoded frames pass through two bounded queues: from the encoder to the pacer, then from the
    // pacer to the pipeline's reader.
    auto [sync_tx, sync_rx] = base::bounded<EncodedFrame>(24);
    auto [out_tx, out_rx] = base::bounded<EncodedFrame>(kFrameChannel);
    // Made before the encoder starts, so the first frame already has a reader. It takes the fps
    // from settings, where it is at least 1, not from config. If the start fails, the pacer and
    // its queues go at the end of this block, before the fallback begins.
    pace::Pacer pacer(settings.fps, std::move(sync_rx), std::move(out_tx));
    if (auto vt = vtenc::VtPipeline::start(*api, settings, std::move(sync_tx))) {
      VideoPipeline p;
      p.target_ = config.target;
      p.frames_ = std::move(out_rx);
      p.pacer_ = std::move(pacer);
      p.vt_ = std::move(*vt);
      return p;
    }
    hw_error = "VTCompressionSession / ScreenCaptureKit failed to start";
  } else {
    hw_error = "libtavro_sck.dylib (VideoToolbox) not available";
  }
  // Without the AV1 library there is nothing to fall back to, so the caller gets the hardware
  // path's reason.
  if (!av1_available()) return std::unexpected(Error::message(hw_error));
  TLOG_WARN(kLog, "VideoToolbox failed ({}); falling back to SVT-AV1", hw_error);
  return spawn_svt(config);
}

// Both arguments are taken by value and moved into the task, so they do not depend on the caller's
// objects while the coroutine is suspended.
boost::asio::awaitable<Result<VideoPipeline>> VideoPipeline::spawn(probe::MediaProbe probe, VideoConfig config) {
  // The awaitable is made outside the co_await expression: g++ 12 destroys
  // temporaries inside one twice.
  auto task = run_blocking([probe = std::move(probe), config = std::move(config)] { return spawn_sync(probe, config); });
  auto r = co_await std::move(task);
  // Only a failure of the blocking task itself gets this prefix; an error from spawn_sync is
  // inside *r and passes on unchanged.
  if (!r) co_return std::unexpected(Error::message("video pipeline spawn task: " + r.error()));
  co_return std::move(*r);
}

boost::asio::awaitable<void> VideoPipeline::shutdown(VideoPipeline pipeline) {
  if (pipeline.vt_) {
    // The producer must stop before the pacer is dropped, as the pacer ends once its input closes.
    pipeline.vt_->shutdown();
    // Without its producer the pacer ends at once (within a stop step when
    // the engine's channel is full).
    pipeline.pacer_ = {};
  }
  if (pipeline.svt_) {
    // Joining the encoder thread blocks: done off the async workers.
    auto join = run_blocking([svt = std::move(pipeline.svt_)]() mutable {
      // Destroys the pipeline here, on the blocking thread, rather than wherever the lambda
      // happens to be destroyed.
      svt.reset();
      return 0;
    });
    co_await std::move(join);
  }
}

VideoPipeline::Kind VideoPipeline::kind() const { return vt_ ? Kind::Vt : Kind::Svt; }

encode::Progress VideoPipeline::progress() const {
  if (vt_) return vt_->progress();
  // With neither encoder present, as after a move, this gives an empty progress instead of
  // following a null pointer.
  return svt_ ? svt_->progress() : encode::Progress{};
}

probe::VideoCodec VideoPipeline::codec() const { return vt_ ? vt_->codec() : probe::VideoCodec::Av1; }

probe::EncoderKind VideoPipeline::encoder() const { return vt_ ? vt_->encoder() : probe::EncoderKind::SvtAv1; }

probe::CaptureBackend VideoPipeline::capture() const {
  if (vt_) return vt_->capture();
  // The SVT pipeline is not asked: any target other than the test source is reported as
  // AvFoundation.
  return target_.is_test_src() ? probe::CaptureBackend::TestSrc : probe::CaptureBackend::AvFoundation;
}

bool VideoPipeline::zero_copy() const { return vt_ && vt_->zero_copy(); }

std::string VideoPipeline::encode_args() const {
  if (vt_) return vt_->label();
  return svt_ ? svt_->label() : std::string();
}

}  // namespace tavro::media::video
