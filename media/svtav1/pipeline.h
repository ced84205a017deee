// The software AV1 branch of the video pipeline: a display or window
// captured as I420 pictures through the capture library (or the synthetic
// test picture), encoded on the thread "tavro-svtav1-enc" and handed through
// the frame pacer to the engine's channel of 24. The channel ends after an
// encode error, and once a captured window has closed.
//
//   auto [pipeline, frames] = *SvtAv1Pipeline::spawn(config);
//   pipeline->request_keyframe();
//   pipeline->set_target_kbps(1500);
//   pipeline.reset();   // stops the thread and waits for it
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "media/encode.h"
#include "media/media.h"
#include "media/pace.h"
#include "media/probe.h"
#include "media/video.h"

namespace tavro::media::svtav1 {

// The fixed encoder settings, for status displays.
inline constexpr std::array<std::string_view, 6> SVT_AV1_SETTINGS = {
    "rtc=1", "preset=13", "rc=2(cbr)", "pred-struct=1(low-delay)", "lookahead=0", "irefresh-type=2(idr)"};

// The newest captured picture: the capture callback overwrites it and wakes
// the encoder thread, which never works on an old one.
class LatestFrameSlot {
 public:
  // Stores the picture when it differs from the stored one (sampled words
  // first, then the whole picture) and wakes one waiting thread.
  void store(std::span<const std::uint8_t> picture);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> data;
  std::uint64_t seq = 0;  // stores that changed the picture
};

class SvtAv1Pipeline {
 public:
  struct Shared;

  static Result<std::pair<std::unique_ptr<SvtAv1Pipeline>, base::Receiver<EncodedFrame>>> spawn(
      const video::VideoConfig& config);
  // Stops the thread and waits for it.
  ~SvtAv1Pipeline();
  SvtAv1Pipeline(const SvtAv1Pipeline&) = delete;
  SvtAv1Pipeline& operator=(const SvtAv1Pipeline&) = delete;

  encode::Progress progress() const;
  // The last encode error's text, or why the capture ended; empty until
  // one happens.
  std::string stderr_tail() const;

  // Both take effect at the thread's next tick.
  void request_keyframe();
  void set_target_kbps(std::uint32_t kbps);

  const std::string& label() const { return label_; }
  std::uint32_t fps() const { return fps_; }
  bool zero_copy() const { return false; }
  probe::VideoCodec codec() const { return probe::VideoCodec::Av1; }
  probe::CaptureBackend capture() const { return capture_; }
  probe::EncoderKind encoder() const { return probe::EncoderKind::SvtAv1; }

 private:
  SvtAv1Pipeline() = default;

  std::string label_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<Shared> shared_;
  pace::Pacer pacer_;
  std::jthread thread_;
  std::uint32_t fps_ = 1;
  probe::CaptureBackend capture_ = probe::CaptureBackend::TestSrc;
};

}  // namespace tavro::media::svtav1
