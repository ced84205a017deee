/*
 * Feeds pictures to an H.264 compression session and passes the encoded frames to the caller's
 * callback. Pictures come from a capture stream, a generated test pattern or a pipe, and a timer
 * can send the last captured one again; all of them go through encode_pixel_buffer(), which
 * settles time stamps and key frame requests. Shared state is guarded by lock_, while calls into
 * the session are made outside it. The timers and the pipe thread hold only weak references, so
 * they don't keep the context alive. stop() takes all resources out under the lock and then winds
 * them down in a fixed order.
 */
#include "media/sck/vt_encoder_context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/thread_group.h"
#include "media/sck/capture_setup.h"
#include "media/sck/stderr_line.h"
#include "media/sck/vt_output.h"
#include "platform/thread_name.h"

namespace tavro::media::sck {

using platform::MediaTime;
using platform::PixelBuffer;
using platform::PixelBufferLock;
using namespace platform::compression;
namespace dispatch = platform::dispatch;
namespace screen_capture = platform::screen_capture;

namespace {

// A timescale below 1 can't serve as a divisor, so such a time is replaced like a missing one.
bool usable(const MediaTime& t) { return t.is_valid() && !t.is_indefinite() && t.timescale >= 1; }

}  // namespace

// The counter starts at 0, so poll() doesn't report it until stop() writes to it. Nobody reads it
// back, so it stays signalled from then on. A failed eventfd() leaves -1, which
// start_pipe_reader() checks.
VtEncoderContext::WakeFd::WakeFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

VtEncoderContext::WakeFd::~WakeFd() {
  if (fd >= 0) ::close(fd);
}

// Sizes are made even because 4:2:0 chroma is halved in both directions. fps_ is at least 1 since
// it is used as a divisor and as a timescale. The session is made separately, in create_session(),
// because that can fail.
VtEncoderContext::VtEncoderContext(int32_t width, int32_t height, int32_t fps, int32_t gop,
                                   TavroEncodedFrameCallback callback, void* user_data)
    : width_(even_at_least_2(width)),
      height_(even_at_least_2(height)),
      fps_(fps < 1 ? 1 : fps),
      gop_(gop < 1 ? 1 : gop),
      cb_(callback),
      user_data_(user_data),
      queue_(dispatch::SerialQueue::make("tavro.vt.encode", dispatch::Qos::UserInteractive)) {}

// Covers an owner that never called stop(); after an explicit stop() this call returns at once.
VtEncoderContext::~VtEncoderContext() { stop(); }

// The context has to be owned by a shared_ptr, since the start functions rely on weak_from_this().
// Returns null when no encoder could be made.
std::shared_ptr<VtEncoderContext> VtEncoderContext::make(int32_t width, int32_t height, int32_t fps, int32_t kbps,
                                                         int32_t gop, TavroEncodedFrameCallback callback,
                                                         void* user_data) {
  std::shared_ptr<VtEncoderContext> ctx(new VtEncoderContext(width, height, fps, gop, callback, user_data));
  if (!ctx->create_session(kbps)) return nullptr;
  return ctx;
}

bool VtEncoderContext::create_session(int32_t kbps) {
  EncoderSpecification spec;
  spec.enable_hardware_accelerated_video_encoder = true;
  spec.enable_low_latency_rate_control = true;
  std::shared_ptr<Session> s;
  Status status = create_session_for(&spec, &s);
  // Success without a session counts as a failure too.
  if (status != kNoErr || !s) {
    // Any encoder will do rather than none.
    s.reset();
    status = create_session_for(nullptr, &s);
    if (status != kNoErr || !s) {
      write_stderr_line(kVtencPrefix, "VTCompressionSessionCreate failed (" + std::to_string(status) + ")");
      return false;
    }
  }

  // Main profile is preferred, with CABAC, which the Baseline profiles don't have; that is why the
  // entropy mode is set only on this branch. If Main is refused, Constrained Baseline is tried,
  // then Baseline.
  if (s->set_property(Property::kProfileLevel, ProfileLevel::kH264MainAutoLevel) == kNoErr) {
    s->set_property(Property::kH264EntropyMode, EntropyMode::kCABAC);
  } else if (s->set_property(Property::kProfileLevel, ProfileLevel::kH264ConstrainedBaselineAutoLevel) != kNoErr) {
    s->set_property(Property::kProfileLevel, ProfileLevel::kH264BaselineAutoLevel);
  }
  // The results from here on are ignored: an encoder that doesn't know one of these properties is
  // used without it.
  s->set_property(Property::kRealTime, true);
  // Without reordering, frames leave the encoder in the order they went in, so none is held back
  // for a later one.
  s->set_property(Property::kAllowFrameReordering, false);
  s->set_property(Property::kMaxFrameDelayCount, int64_t{0});
  s->set_property(Property::kBaseLayerFrameRateFraction, 0.5);
  s->set_property(Property::kMaxKeyFrameInterval, int64_t{gop_});
  // The same key frame limit as above, in seconds: gop 60 at 30 fps is 2.0.
  s->set_property(Property::kMaxKeyFrameIntervalDuration, static_cast<double>(gop_) / static_cast<double>(fps_));
  s->set_property(Property::kExpectedFrameRate, int64_t{fps_});
  s->set_property(Property::kColorPrimaries, ColorStandard::kITU_R_709_2);
  s->set_property(Property::kTransferFunction, ColorStandard::kITU_R_709_2);
  s->set_property(Property::kYCbCrMatrix, ColorStandard::kITU_R_709_2);
  {
    // The session has to be stored before set_bitrate() is called, which looks it up in session_
    // and otherwise returns false.
    std::lock_guard lk(lock_);
    session_ = s;
  }
  set_bitrate(kbps < 100 ? 100 : kbps);
  s->prepare_to_encode_frames();
  return true;
}

// The session gets a plain `this` for its output callback and doesn't keep the context alive. It
// must therefore be invalidated before the context goes, which stop() does, at the latest from the
// destructor.
Status VtEncoderContext::create_session_for(const EncoderSpecification* spec, std::shared_ptr<Session>* out) {
  return platform::compression::create_session(width_, height_, Codec::kH264, spec, &vt_compression_output_callback,
                                               this, out);
}

// Values under 100 kbps are raised to 100. Returns false without a session or after stop();
// otherwise the result tells only whether the average rate was accepted, not the limit set after
// it.
bool VtEncoderContext::set_bitrate(int32_t kbps) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(lock_);
    if (stopped_ || !session_) return false;
    // The copy keeps the session object alive if stop() takes session_ away while the properties
    // are being set.
    s = session_;
  }
  const int64_t bps = static_cast<int64_t>(kbps < 100 ? 100 : kbps) * 1000;
  const Status status = s->set_property(Property::kAverageBitRate, bps);
  // The hard limit is one and a half times the average, in bytes over one second: 2000 kbps is
  // 2,000,000 bits, or 250,000 bytes, and gives 375,000.
  const auto byte_limit = static_cast<int64_t>(static_cast<double>(bps) / 8.0 * 1.5);
  s->set_property(Property::kDataRateLimits, std::vector<double>{static_cast<double>(byte_limit), 1.0});
  return status == kNoErr;
}

// Only sets a flag, which the next encoded picture uses up; several requests before that picture
// yield one key frame. On a still screen the repeat timer sees the flag and sends the last picture
// again.
void VtEncoderContext::request_key_frame() {
  std::lock_guard lk(lock_);
  force_key_frame_ = true;
}

void VtEncoderContext::encode_pixel_buffer(const std::shared_ptr<PixelBuffer>& buffer, MediaTime pts,
                                           MediaTime duration, Feed feed) {
  std::shared_ptr<Session> s;
  bool force;
  {
    std::lock_guard lk(lock_);
    if (stopped_ || !session_) return;
    s = session_;
    // Read and cleared under one lock, so two feeders can't both answer the same request.
    force = std::exchange(force_key_frame_, false);
    const int64_t index = frame_index_++;
    last_encode_at_ = platform::media_time_now_seconds();
    // Without a usable time the picture is placed by its number: index 45 at 30 fps becomes 1.5 s.
    if (!usable(pts)) pts = MediaTime::make(index, fps_);
    // Time stamps must keep rising, yet repeats carry the host clock and a captured picture may
    // come with an earlier time. Such a picture is put just after the previous one: at 30 fps the
    // step is 1/1000 s, at 300 fps 1/1200 s, well below a frame's length.
    if (usable(last_pts_) && platform::compare(pts, last_pts_) <= 0) {
      const int32_t step = std::max(4 * fps_, 1000);
      pts = platform::add(last_pts_, MediaTime::make(1, step));
    }
    last_pts_ = pts;
  }
  if (!usable(duration)) duration = MediaTime::make(1, fps_);
  FrameOptions options;
  options.force_key_frame = force;
  // Only the pipe reader passes kEveryFrame, so only its own thread asks to wait for room, not the
  // capture's or the timers' queue.
  options.wait_for_room = feed == Feed::kEveryFrame;
  uint32_t flags = 0;
  // Called without lock_, so a wait in here doesn't block stop() or the other feeders from taking
  // it.
  s->encode_frame(buffer, pts, duration, options, nullptr, &flags);
}

void VtEncoderContext::stream_did_output_sample_buffer(screen_capture::Stream&,
                                                       const std::shared_ptr<platform::SampleBuffer>& sample,
                                                       screen_capture::OutputType type) {
  if (type != screen_capture::OutputType::kScreen || !sample || !sample->image_buffer()) return;
  const auto& image = sample->image_buffer();
  bool stopped;
  {
    // The picture is kept for the repeat timer, which also uses it to answer a key frame request
    // while the screen is still.
    std::lock_guard lk(lock_);
    last_pixel_buffer_ = image;
    stopped = stopped_;
  }
  encode_pixel_buffer(image, sample->presentation_time_stamp(), sample->duration());
  // A stopped context offers nothing more: the stash was cleared of it.
  if (!stopped) stash_preview_from_pixel_buffer(*image, preview_);
}

// Ends the repeats but leaves the session, the stream and the gate to stop(), which the caller
// still has to call.
void VtEncoderContext::stream_did_stop_with_error(screen_capture::Stream&, const screen_capture::Error& error) {
  write_stderr_line(kVtencSckPrefix, error.localized_description());
  // The captured window closed, or the display went: re-sending its last
  // picture would pass a dead capture off as a still screen. Nothing more is
  // encoded, and the caller sees its frames stop.
  std::shared_ptr<dispatch::TimerSource> repeat_timer;
  {
    std::lock_guard lk(lock_);
    // Moved out under the lock and cancelled after it, so cancel() never runs with lock_ held.
    repeat_timer = std::move(repeat_timer_);
    last_pixel_buffer_.reset();
  }
  if (repeat_timer) repeat_timer->cancel();
}

// Looks every 50 ms whether the last picture has to be sent again: when nothing was encoded for
// 0.25 s, or at once when a key frame is wanted. A still screen thus yields at most about four
// frames a second.
void VtEncoderContext::start_repeat_timer() {
  auto t = dispatch::TimerSource::make(queue_);
  // The context owns the timer and the timer its handler; a strong reference here would be a cycle
  // that keeps both alive.
  std::weak_ptr<VtEncoderContext> weak = weak_from_this();
  t->set_timer(dispatch::Clock::now() + std::chrono::milliseconds(50), std::chrono::milliseconds(50),
               std::chrono::milliseconds(5));
  t->set_event_handler([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<PixelBuffer> last;
    bool pending_key;
    double last_at, now;
    {
      std::lock_guard lk(self->lock_);
      if (self->stopped_) return;
      last = self->last_pixel_buffer_;
      pending_key = self->force_key_frame_;
      last_at = self->last_encode_at_;
      now = platform::media_time_now_seconds();
    }
    // Before the first captured picture, and after the stream has ended, there is nothing to
    // repeat, not even for a key frame request.
    if (last && (now - last_at >= 0.25 || pending_key)) {
      self->encode_pixel_buffer(last, platform::host_time_now(), MediaTime::make(1, self->fps_));
    }
  });
  {
    // Checked and stored in one step: stop() cancels only the timers it finds, so one stored after
    // it would keep running.
    std::lock_guard lk(lock_);
    if (stopped_) return;  // t goes, and with it the timer
    repeat_timer_ = t;
  }
  t->resume();
}

// Encodes plain grey pictures whose brightness changes with every frame, beginning at once.
void VtEncoderContext::start_test_pattern() {
  auto t = dispatch::TimerSource::make(queue_);
  std::weak_ptr<VtEncoderContext> weak = weak_from_this();
  // The interval is rounded down to whole nanoseconds: 33,333,333 at 30 fps. The time stamps come
  // from n / fps_ instead, so this rounding doesn't add up in them.
  t->set_timer(dispatch::Clock::now(), std::chrono::nanoseconds(1'000'000'000 / fps_), std::chrono::milliseconds(1));
  t->set_event_handler([weak, n = int64_t{0}]() mutable {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->lock_);
      if (self->stopped_) return;
    }
    auto pb = make_nv12_pixel_buffer(self->width_, self->height_);
    if (!pb) return;
    {
      PixelBufferLock base(*pb, PixelBuffer::kReadWrite);
      // Runs from 64 to 191 and wraps: n = 25 gives 64 + 125 = 189, n = 26 gives 64 + 130 % 128 =
      // 66.
      const auto luma = static_cast<uint8_t>(64 + (5 * n) % 128);
      for (int32_t r = 0; r < self->height_; ++r) {
        std::memset(pb->base_address_of_plane(0) + r * pb->bytes_per_row_of_plane(0), luma, static_cast<std::size_t>(self->width_));
      }
      // Half the rows but the full width in bytes, since Cb and Cr are interleaved; 128 in both
      // means no colour.
      for (int32_t r = 0; r < self->height_ / 2; ++r) {
        std::memset(pb->base_address_of_plane(1) + r * pb->bytes_per_row_of_plane(1), 128, static_cast<std::size_t>(self->width_));
      }
    }
    self->encode_pixel_buffer(pb, MediaTime::make(n, self->fps_), MediaTime::make(1, self->fps_));
    ++n;
  });
  {
    std::lock_guard lk(lock_);
    if (stopped_) return;
    timer_ = t;
  }
  t->resume();
}

// Reads tightly packed NV12 frames of the context's even size from fd, which stays the caller's
// and is not closed here. Returns false when the context is stopped, a reader already exists, or
// the descriptor or thread can't be made.
bool VtEncoderContext::start_pipe_reader(int fd) {
  std::weak_ptr<VtEncoderContext> weak = weak_from_this();
  const int32_t w = width_, h = height_, fps = fps_;
  // Shared by the context and the thread, so the descriptor stays open until both are done with
  // it.
  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) {
    write_stderr_line(kVtencSckPrefix, std::string("pipe reader: eventfd: ") + std::strerror(errno));
    return false;
  }
  // Held while the thread is created, so stop() finds either no reader or one it can join. The new
  // thread waits for this lock at its first check.
  std::lock_guard lk(lock_);
  if (stopped_ || pipe_reader_.joinable()) return false;
  pipe_wake_ = wake;
  try {
    pipe_reader_ = std::thread([weak, wake, fd, w, h, fps] {
      platform::set_current_thread_name("tavro.vt.pipe");
      const std::size_t y_bytes = static_cast<std::size_t>(w) * h;
      // Luma plus half as much chroma: 640 x 480 takes 307,200 + 153,600 = 460,800 bytes.
      std::vector<uint8_t> frame(y_bytes * 3 / 2);
      for (int64_t i = 0;;) {
        {
          // Only checked between frames: a read that waits holds no reference.
          auto self = weak.lock();
          if (!self) return;
          std::lock_guard lk(self->lock_);
          if (self->stopped_) return;
        }
        // A pipe hands out a frame in pieces, so reading goes on until the buffer is full; a frame
        // is encoded only when complete.
        for (std::size_t got = 0; got < frame.size();) {
          // The pipe is the caller's and may stay open: stop() wakes the wait.
          pollfd fds[2] = {{fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          // Looked at before the data, so a pipe that is always readable can't delay the stop.
          if (fds[1].revents != 0) return;
          const ssize_t n = ::read(fd, frame.data() + got, frame.size() - got);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) return;  // end of file or an error: a partial frame is dropped
          got += static_cast<std::size_t>(n);
        }
        // From here to the end of the round the thread holds a strong reference. If the owner lets
        // go meanwhile, the destructor, and with it stop(), runs on this very thread.
        auto self = weak.lock();
        if (!self) return;
        auto pb = make_nv12_pixel_buffer(w, h);
        if (!pb) continue;
        {
          PixelBufferLock base(*pb, PixelBuffer::kReadWrite);
          uint8_t* py = pb->base_address_of_plane(0);
          uint8_t* puv = pb->base_address_of_plane(1);
          const std::size_t ys = pb->bytes_per_row_of_plane(0), uvs = pb->bytes_per_row_of_plane(1);
          // The frame read has no row padding but the buffer may have some; only equal strides
          // allow a copy in one block.
          if (ys == static_cast<std::size_t>(w)) {
            std::memcpy(py, frame.data(), y_bytes);
          } else {
            for (int32_t r = 0; r < h; ++r) std::memcpy(py + r * ys, frame.data() + static_cast<std::size_t>(r) * w, static_cast<std::size_t>(w));
          }
          if (uvs == static_cast<std::size_t>(w)) {
            std::memcpy(puv, frame.data() + y_bytes, y_bytes / 2);
          } else {
            for (int32_t r = 0; r < h / 2; ++r) {
              std::memcpy(puv + r * uvs, frame.data() + y_bytes + static_cast<std::size_t>(r) * w, static_cast<std::size_t>(w));
            }
          }
        }
        // Times follow the frame count, not the arrival: frame 45 at 30 fps is stamped 1.5 s
        // however fast the pipe delivers.
        self->encode_pixel_buffer(pb, MediaTime::make(i, fps), MediaTime::make(1, fps), Feed::kEveryFrame);
        ++i;
      }
    });
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when no thread can be started, so nobody is using the
    // wake descriptor and it can go.
    pipe_wake_.reset();
    write_stderr_line(kVtencSckPrefix, std::string("pipe reader: ") + e.what());
    return false;
  }
  return true;
}

// On false the context has not taken the stream, and stopping it remains the caller's task.
bool VtEncoderContext::adopt_stream(std::shared_ptr<screen_capture::Stream> stream) {
  std::lock_guard lk(lock_);
  if (stopped_) return false;
  stream_ = std::move(stream);
  return true;
}

// Everything is moved out under the lock and wound down without it, because the reader and the
// timer handlers need lock_ to notice the stop. The feeders end first, then the session is
// finished, and last the remaining delivery is waited for. A second call returns at once.
void VtEncoderContext::stop() {
  std::shared_ptr<Session> session;
  std::shared_ptr<screen_capture::Stream> stream;
  std::shared_ptr<dispatch::TimerSource> timer, repeat_timer;
  std::shared_ptr<PixelBuffer> last;
  std::thread pipe_reader;
  std::shared_ptr<WakeFd> wake;
  {
    std::lock_guard lk(lock_);
    if (stopped_) return;
    stopped_ = true;
    // Closed before the session is finished, so the frames flushed out further down no longer
    // reach the caller.
    gate_.close();
    session = std::move(session_);
    stream = std::move(stream_);
    timer = std::move(timer_);
    repeat_timer = std::move(repeat_timer_);
    last = std::move(last_pixel_buffer_);
    pipe_reader = std::move(pipe_reader_);
    wake = std::move(pipe_wake_);
  }
  // Has to come before the join: the reader may be waiting without a time limit on a pipe that
  // stays silent.
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(wake->fd, &one, sizeof one);
  }
  // Released on its own reader (it held the last reference while encoding):
  // the thread cannot join itself and returns at its next step.
  if (pipe_reader.joinable()) {
    if (pipe_reader.get_id() == std::this_thread::get_id()) {
      base::process_threads().adopt(std::move(pipe_reader));
    } else {
      pipe_reader.join();
    }
  }
  if (timer) timer->cancel();
  if (repeat_timer) repeat_timer->cancel();
  if (stream) stop_stream_and_wait(stream);
  if (session) {
    // Frames completed here reach the output callback, which drops them.
    session->complete_frames(MediaTime::invalid());
    // Comes after completing the frames, and ends the session's use of the plain context pointer
    // it was given.
    session->invalidate();
  }
  // The caller frees its user pointer once this returns: no delivery may
  // still be running then.
  gate_.wait();
  retire_preview_source(preview_);
}

// The result can be null; the test pattern and the pipe reader then skip that picture.
std::shared_ptr<PixelBuffer> VtEncoderContext::make_nv12_pixel_buffer(int32_t width, int32_t height) {
  return PixelBuffer::create(width, height, platform::PixelFormat::kNV12VideoRange);
}

bool VtEncoderContext::begin_delivery() { return gate_.begin(); }

void VtEncoderContext::end_delivery() { gate_.end(); }

// Going through the gate lets it know which call is the caller's code, so that stop() called from
// inside the callback doesn't wait for itself.
void VtEncoderContext::deliver(const uint8_t* data, int32_t length, bool keyframe, uint64_t pts_ns) {
  gate_.call([&] { cb_(data, length, keyframe, pts_ns, user_data_); });
}

}  // namespace tavro::media::sck
