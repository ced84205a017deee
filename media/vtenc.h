// The capture library's hardware H.264 path: the run-time binding of the
// library's encoding exports, the pipeline that receives its access units,
// and the handle of one I420 capture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/queue.h"
#include "media/encode.h"
#include "media/media.h"
#include "media/preview.h"
#include "media/probe.h"
#include "media/sck/tavro_sck.h"

namespace tavro::media::vtenc {

// The encoding binding: the four tavro_vt_* exports (required) and the two
// I420 capture exports (either may be absent).
struct SckVideoApi {
  TavroVtStartFn start = nullptr;
  TavroVtForceIdrFn force_idr = nullptr;
  TavroVtSetBitrateFn set_bitrate = nullptr;
  TavroVtStopFn stop = nullptr;
  TavroSckI420StartFn i420_start = nullptr;
  TavroSckI420StopFn i420_stop = nullptr;
};

// The process-wide binding, made on the first call: the library found through
// TAVRO_SCK_LIB, next to the executable or in the executable folder's parent.
// nullptr when it is missing or lacks an encoding export; the answer never
// changes afterwards and the library is never unloaded.
const SckVideoApi* load_sck();

// The synchronous channel between the encoder side and the frame pacer.
using FrameSender = base::Sender<EncodedFrame>;
using FrameReceiver = base::Receiver<EncodedFrame>;

// The sending end shared by a pipeline and its callback; empty once closed.
// The lock is held only to test, clone or clear the sender, never while
// sending.
struct SenderSlot {
  std::mutex lock;
  std::optional<FrameSender> sender;
  std::atomic<bool> closed{false};

  std::optional<FrameSender> clone();
  void close();
};

// Second references of the pipeline's shared state, handed to the library as
// the user pointer of on_vt_frame.
struct VtCounters {
  std::atomic<std::uint64_t> frames{0};  // access units received from the library
  std::atomic<std::uint64_t> bytes{0};   // their total size
};

struct VtCallbackContext {
  std::shared_ptr<SenderSlot> sender;
  std::shared_ptr<VtCounters> counters;
  std::chrono::nanoseconds frame_duration{0};
  // How long a key frame may wait for room in a full channel before it is
  // dropped, so that a stalled consumer cannot hold the encoder's output
  // thread (and with it the library's stop) for ever.
  std::chrono::milliseconds keyframe_wait{500};
  // Frames fed faster than real time that must all arrive (kind 3): every
  // one waits for room until the pipeline shuts down, which holds the
  // library's reader back in turn. A live source's late delta is dropped.
  bool every_frame = false;
};

// The encoded-frame callback given to tavro_vt_start.
extern "C" void on_vt_frame(const std::uint8_t* data, std::int32_t length, bool keyframe, std::uint64_t pts_ns,
                            void* user);

// One running hardware encoder of the capture library.
class VtPipeline {
 public:
  // Clamped settings and the library's capture kind and target (kPipe, raw
  // NV12 frames from a descriptor, is for tests and benchmarks).
  static constexpr std::uint32_t kPipe = 3;
  struct Settings {
    std::uint32_t width, height, fps, kbps, gop, kind;
    std::uint64_t target;
  };

  // Starts the library's encoder with clamped settings; frames go into
  // `sender`. Nullopt when the library's start fails.
  static std::optional<std::unique_ptr<VtPipeline>> start(const SckVideoApi& api, const Settings& clamped,
                                                          FrameSender sender);
  ~VtPipeline();
  VtPipeline(const VtPipeline&) = delete;
  VtPipeline& operator=(const VtPipeline&) = delete;

  // Closes the channel to the pacer, stops the library's encoder and frees
  // the callback context. Also done on destruction; a second call does nothing.
  void shutdown();

  // The library's encoder context for force_idr and set_bitrate; nullptr
  // after shutdown.
  void* context() const { return context_; }
  // Asks the running encoder for a key frame; false when refused or stopped.
  bool force_idr() const;
  // Changes the running encoder's bit rate; false when refused or stopped.
  bool set_bitrate(std::uint32_t kbps) const;

  encode::Progress progress() const;

  const std::string& label() const { return label_; }
  std::uint32_t fps() const { return fps_; }
  bool zero_copy() const { return zero_copy_; }
  probe::VideoCodec codec() const { return probe::VideoCodec::H264; }
  probe::CaptureBackend capture() const { return capture_; }
  probe::EncoderKind encoder() const { return probe::EncoderKind::VideoToolbox; }

 private:
  VtPipeline() = default;

  const SckVideoApi* api_ = nullptr;
  std::string label_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<SenderSlot> sender_;
  std::shared_ptr<VtCounters> counters_;
  void* context_ = nullptr;
  std::unique_ptr<VtCallbackContext> callback_;
  std::unique_ptr<preview::RunningCapture> running_;
  std::uint32_t fps_ = 1;
  bool zero_copy_ = false;
  probe::CaptureBackend capture_ = probe::CaptureBackend::TestSrc;
};

// Called with each I420 picture (valid only during the call) and its
// presentation time in nanoseconds, on the library's I420 queue.
using I420Callback = std::function<void(std::span<const std::uint8_t>, std::uint64_t)>;

// The I420 callback given to tavro_sck_i420_start; `user` is the
// I420Callback object of an SckI420Capture.
extern "C" void on_i420_frame(const std::uint8_t* data, std::int32_t length, std::uint64_t pts_ns, void* user);

// One I420 capture in the library: its context and the callback object the
// library holds as user pointer. Stopped on destruction.
class SckI420Capture {
 public:
  SckI420Capture() = default;
  // Takes over a started capture and the callback object it was given.
  SckI420Capture(void* context, std::unique_ptr<I420Callback> callback)
      : context_(context), callback_(std::move(callback)) {}
  SckI420Capture(SckI420Capture&& o) noexcept { *this = std::move(o); }
  SckI420Capture& operator=(SckI420Capture&& o) noexcept;
  ~SckI420Capture() { stop(); }

  // tavro_sck_i420_stop (when bound), then the callback object is freed. A
  // second call does nothing.
  void stop();

  void* context() const { return context_; }

 private:
  void* context_ = nullptr;
  std::unique_ptr<I420Callback> callback_;
};

}  // namespace tavro::media::vtenc
