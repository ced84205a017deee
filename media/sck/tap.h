// The frame tap: receives the captured NV12 pictures of an I420 capture
// (converted to I420 at the asked size and handed to the caller's callback)
// or of the library-wide raw capture (written as NV12 to a descriptor).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/sck/delivery_gate.h"
#include "media/sck/preview_stash.h"
#include "media/sck/tavro_sck.h"
#include "platform/screen_capture.h"

namespace tavro::media::sck {

class Tap : public platform::screen_capture::StreamOutput, public platform::screen_capture::StreamDelegate {
 public:
  // A descriptor of 0 or more becomes the tap's output, closed when the tap
  // is released.
  Tap(int64_t width, int64_t height, std::optional<int> fd, TavroI420Callback callback, void* user_data);
  ~Tap() override;
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  void stream_did_output_sample_buffer(platform::screen_capture::Stream& stream,
                                       const std::shared_ptr<platform::SampleBuffer>& sample,
                                       platform::screen_capture::OutputType type) override;
  void stream_did_stop_with_error(platform::screen_capture::Stream& stream,
                                  const platform::screen_capture::Error& error) override;

  void deliver_i420(platform::PixelBuffer& buffer, uint64_t pts_ns);
  void write_nv12(platform::PixelBuffer& buffer);

  // From now on nothing is delivered or written. A write in progress is
  // waited for; a callback in progress may still be running.
  void set_stopped();
  // Waits for a callback in progress (unless called from inside it).
  void wait_for_deliveries();
  bool stopped();

  PreviewSource& preview() { return preview_; }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }

 private:
  const int64_t width_;
  const int64_t height_;
  int out_ = -1;
  const TavroI420Callback i420_cb_;
  void* const user_data_;
  DeliveryGate gate_;
  // Held by each write to out_ and by set_stopped(): no write runs once that returns.
  std::mutex write_lock_;
  PreviewSource preview_;
  // Kept from frame to frame; touched only on the tap's serial queue.
  std::vector<uint8_t> i420_, y_copy_, uv_copy_;
};

// The handle of one I420 capture.
struct I420CaptureContext {
  std::shared_ptr<platform::screen_capture::Stream> stream;
  std::shared_ptr<Tap> tap;

  // The tap stops delivering, the stream is stopped (waiting at most 2 s),
  // and a delivery still running is waited for.
  void stop();
};

// Time stamp of a sample in nanoseconds; 0 when it has none.
uint64_t presentation_time_ns(const platform::MediaTime& pts);

}  // namespace tavro::media::sck
