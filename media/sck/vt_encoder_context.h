// One H.264 compression session set up for low delay, with its feeder: a
// capture stream (the context is its output), a test-pattern timer, or a
// thread reading raw NV12 frames from a descriptor. Every picture goes through
// encode_pixel_buffer, which keeps presentation times increasing and applies
// pending key-frame requests; a repeat timer re-sends the last captured
// picture while the screen is still, and stops once the capture has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "media/sck/delivery_gate.h"
#include "media/sck/preview_stash.h"
#include "media/sck/tavro_sck.h"
#include "platform/compression.h"
#include "platform/dispatch.h"
#include "platform/media_time.h"
#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"

namespace tavro::media::sck {

class VtEncoderContext : public platform::screen_capture::StreamOutput,
                         public platform::screen_capture::StreamDelegate,
                         public std::enable_shared_from_this<VtEncoderContext> {
 public:
  // nullptr when no compression session can be made (a line on stderr says why).
  static std::shared_ptr<VtEncoderContext> make(int32_t width, int32_t height, int32_t fps, int32_t kbps, int32_t gop,
                                                TavroEncodedFrameCallback callback, void* user_data);
  ~VtEncoderContext() override;

  bool set_bitrate(int32_t kbps);
  void request_key_frame();
  // A real-time feeder (capture, repeat timer) lets the session drop frames
  // it cannot keep up with; the pipe feeder must lose none and is held back.
  enum class Feed { kRealTime, kEveryFrame };
  void encode_pixel_buffer(const std::shared_ptr<platform::PixelBuffer>& buffer, platform::MediaTime pts,
                           platform::MediaTime duration, Feed feed = Feed::kRealTime);

  void stream_did_output_sample_buffer(platform::screen_capture::Stream& stream,
                                       const std::shared_ptr<platform::SampleBuffer>& sample,
                                       platform::screen_capture::OutputType type) override;
  void stream_did_stop_with_error(platform::screen_capture::Stream& stream,
                                  const platform::screen_capture::Error& error) override;

  void start_repeat_timer();
  void start_test_pattern();
  // Encodes every whole frame read from `fd`, which stays the caller's;
  // false when no reader could be started (a line on stderr says why).
  bool start_pipe_reader(int fd);
  // Keeps the capture stream once it runs; false (and the stream is not
  // kept) when the context was stopped meanwhile.
  bool adopt_stream(std::shared_ptr<platform::screen_capture::Stream> stream);
  // Ends everything; safe to call more than once. Returns once no callback
  // of this context runs any more (unless called from inside one).
  void stop();

  static std::shared_ptr<platform::PixelBuffer> make_nv12_pixel_buffer(int32_t width, int32_t height);

  const std::shared_ptr<platform::dispatch::SerialQueue>& queue() const { return queue_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t fps() const { return fps_; }
  int32_t gop() const { return gop_; }

  // The output path (see vt_output.h): whether a frame may still be handed
  // to the caller, counting it as in progress until end_delivery.
  bool begin_delivery();
  void end_delivery();
  void deliver(const uint8_t* data, int32_t length, bool keyframe, uint64_t pts_ns);

 private:
  VtEncoderContext(int32_t width, int32_t height, int32_t fps, int32_t gop, TavroEncodedFrameCallback callback,
                   void* user_data);
  bool create_session(int32_t kbps);
  platform::compression::Status create_session_for(const platform::compression::EncoderSpecification* spec,
                                                   std::shared_ptr<platform::compression::Session>* out);

  const int32_t width_;
  const int32_t height_;
  const int32_t fps_;
  const int32_t gop_;
  const TavroEncodedFrameCallback cb_;
  void* const user_data_;

  DeliveryGate gate_;  // closed together with stopped_, under lock_
  std::mutex lock_;
  // Guarded by lock_.
  std::shared_ptr<platform::compression::Session> session_;
  bool force_key_frame_ = true;
  bool stopped_ = false;
  int64_t frame_index_ = 0;
  platform::MediaTime last_pts_ = platform::MediaTime::invalid();
  double last_encode_at_ = 0;
  std::shared_ptr<platform::PixelBuffer> last_pixel_buffer_;

  PreviewSource preview_;  // touched only on queue_
  std::shared_ptr<platform::screen_capture::Stream> stream_;
  std::shared_ptr<platform::dispatch::TimerSource> timer_;
  std::shared_ptr<platform::dispatch::TimerSource> repeat_timer_;
  std::shared_ptr<platform::dispatch::SerialQueue> queue_;
  // Raised by stop() to end the pipe reader's wait; shared with the reader,
  // which may outlive this context by a step.
  struct WakeFd {
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    int fd;
  };
  std::shared_ptr<WakeFd> pipe_wake_;  // guarded by lock_
  std::thread pipe_reader_;            // guarded by lock_; joined by stop()
};

}  // namespace tavro::media::sck
