/*
 * Runs a software AV1 encoder on its own thread, fed by a screen capture or a painted test
 * picture. The capture callback leaves the newest picture in a slot, the encoder thread takes it
 * from there, and packets go through a bounded channel to the pacer, which feeds the channel
 * handed to the caller. Control calls only set values in a shared block that the thread reads on
 * its next turn, and counters come back the same way. The stream ends when the thread drops its
 * sender; stopping joins the thread before the pacer is let go.
 */
#include "media/svtav1/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "media/pace.h"
#include "media/platform_backends.h"
#include "media/preview.h"
#include "media/svtav1/encoder.h"
#include "media/targets.h"
#include "media/vtenc.h"
#include "platform/displays.h"
#include "platform/thread_name.h"

namespace tavro::media::svtav1 {

namespace {

constexpr const char* kTarget = "tavro_media::svtav1::pipeline";
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPacerChannel = 8;
constexpr auto kFirstPictureWait = std::chrono::milliseconds(50);
constexpr auto kStillAfter = std::chrono::seconds(1);
constexpr auto kStillRepeatGap = std::chrono::milliseconds(80);
// The longest one push waits before the stop flag is looked at again.
constexpr auto kSendStep = std::chrono::milliseconds(50);
constexpr auto kWindowCheckEvery = std::chrono::seconds(1);

// A negative duration gives 0 and one beyond 32 bits gives the largest value, so the counters
// never see a wrapped number.
std::uint32_t saturating_us(Clock::duration d) {
  if (d.count() < 0) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : std::uint32_t(us);
}

// Whether two same-length pictures differ: sampled 8-byte words first, the
// whole picture only when no sample differs.
bool differs(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Takes about 512 samples spread over the picture: 640x360 in I420 is 345,600 bytes, so one word
  // every 675. Pictures under 4096 bytes go straight to the full comparison. The caller must have
  // checked that the lengths match, since both reads are bounded by the first one's size.
  if (a.size() > 4095) {
    const std::size_t step = a.size() / 512;
    for (std::size_t at = 0; at + 8 <= a.size(); at += step)
      if (std::memcmp(a.data() + at, b.data() + at, 8) != 0) return true;
  }
  return std::memcmp(a.data(), b.data(), a.size()) != 0;
}

}  // namespace

void LatestFrameSlot::store(std::span<const std::uint8_t> picture) {
  {
    std::lock_guard lock(mu);
    // The first picture is stored whatever it holds. An unchanged one returns before the notify,
    // so a still screen neither raises seq nor wakes the encoder thread.
    if (seq != 0 && picture.size() == data.size() && !differs(picture, data)) return;
    data.assign(picture.begin(), picture.end());
    ++seq;
  }
  cv.notify_one();
}

// Held by both the pipeline object and the encoder thread. The sender needs a lock because the
// destructor may drop it while the thread is copying it.
struct SvtAv1Pipeline::Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> force_keyframe{false};
  std::atomic<std::uint32_t> target_kbps{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> encode_us_total{0};
  std::atomic<std::uint32_t> encode_us_max{0};
  std::atomic<std::uint64_t> skipped{0};
  std::mutex sender_mu;
  std::optional<base::Sender<EncodedFrame>> sender;
  mutable std::mutex error_mu;
  std::string last_error;

  // May be called more than once and from either thread. It drops only the stored sender; a copy
  // the encoder thread is pushing with lives until that push is over.
  void close_sender() {
    std::lock_guard lock(sender_mu);
    sender.reset();
  }
};

namespace {

// Where the encoder thread's pictures come from.
struct PictureSource {
  std::vector<std::uint8_t> buffer;  // W x H x 3 / 2
  // When the current tick is due: the limit of the wait for a new picture, or the time the test
  // source sleeps until.
  Clock::time_point deadline;
  // Capture only:
  std::shared_ptr<LatestFrameSlot> slot;
  // Lets the preview take the library's picture of this capture while it
  // runs; declared first so that it goes after the capture.
  std::unique_ptr<preview::RunningCapture> running;
  vtenc::SckI420Capture capture;
  std::uint64_t last_seq = 0;
  bool taken_any = false;
  std::optional<std::uint64_t> window;  // the captured window's number
  Clock::time_point next_window_check;
  bool is_capture() const { return slot != nullptr; }

  // Whether the captured window has closed. A closed window's capture
  // delivers nothing more, which from here looks like a still screen: the
  // window list tells them apart. It is read only once no new picture has
  // come for a while, and at most once a second.
  bool window_closed(Clock::time_point last_new) {
    if (!window) return false;
    const auto now = Clock::now();
    if (now - last_new < kStillAfter || now < next_window_check) return false;
    next_window_check = now + kWindowCheckEvery;
    return targets::window_closed(*window);
  }
};

struct EncoderThread {
  PictureSource source;
  std::optional<SvtAv1Encoder> encoder;
  std::shared_ptr<SvtAv1Pipeline::Shared> shared;
  // The last target as it was asked for, before the floor of 100, so that a request for 50 counts
  // as a change once and not on every tick.
  std::uint32_t kbps_seen = 0;
  std::uint32_t fps = 1;
  std::uint32_t width = 0, height = 0;

  void run();
  // Releases the capture (the library stops calling back) before the encoder.
  void release() {
    source.capture.stop();
    source.running.reset();
    encoder.reset();
  }
};

void EncoderThread::run() {
  platform::set_current_thread_name("tavro-svtav1-enc");
  const auto interval = std::chrono::nanoseconds(1'000'000'000ull / fps);
  const auto resync = 4 * interval;
  std::uint64_t k = 0;
  Clock::time_point last_encode = Clock::now(), last_new = last_encode;
  SvtAv1Pipeline::Shared& sh = *shared;

  // Each turn takes or repeats a picture, applies requests, encodes, pushes the packets and moves
  // the deadline. Every way out of the loop leads to the close and release below it.
  while (!sh.stop.load()) {
    // 1. A picture.
    bool fresh = false;
    if (!source.is_capture()) {
      fill_test_pattern_i420(source.buffer, width, height, k);
      fresh = true;
    } else {
      LatestFrameSlot& slot = *source.slot;
      const auto now = Clock::now();
      auto remaining = source.deadline > now ? source.deadline - now : Clock::duration::zero();
      std::unique_lock lock(slot.mu);
      // Nothing can be encoded before the first picture. The wait is short so that a stop is still
      // noticed when the capture delivers none.
      if (slot.seq == 0 && !source.taken_any) slot.cv.wait_for(lock, kFirstPictureWait);
      // Needs the slot's lock held. The copy into our own buffer lets the callback overwrite the
      // slot during the encode, and keeps a picture to repeat when nothing new comes.
      auto take = [&] {
        if (slot.seq != source.last_seq && slot.data.size() >= source.buffer.size()) {
          std::memcpy(source.buffer.data(), slot.data.data(), source.buffer.size());
          source.last_seq = slot.seq;
          source.taken_any = true;
          return true;
        }
        return false;
      };
      fresh = take();
      // With nothing new, waits for the rest of the tick. A picture that arrives meanwhile is
      // encoded at once; otherwise the old one is repeated.
      if (!fresh && slot.seq == source.last_seq && remaining > Clock::duration::zero()) {
        slot.cv.wait_for(lock, remaining);
        fresh = take();
      }
      lock.unlock();
      if (!fresh && source.window_closed(last_new)) {
        // Ends like a failed encode: the engine sees the frame stream end
        // and starts the capture anew, or falls back.
        const std::string text = fmt::format("capture ended: window {} was closed", *source.window);
        TLOG_INFO(kTarget, "svtav1 {}", text);
        // Set before the channel is closed, so that a reader who sees the stream end can already
        // ask for the reason.
        std::lock_guard error_lock(sh.error_mu);
        sh.last_error = text;
        break;
      }
      if (!source.taken_any) continue;
    }
    if (fresh) last_new = Clock::now();

    // 2-4. Requests, and the repeat rule of a still screen.
    const bool force = sh.force_keyframe.exchange(false);
    // The key frame flag was cleared as it was read, so several requests within one tick give one
    // key frame. A changed rate or a forced key frame also gets past the still-screen skip below.
    const std::uint32_t t = sh.target_kbps.load();
    if (t != kbps_seen) {
      kbps_seen = t;
      const std::uint32_t v = std::max(t, 100u);
      if (v != encoder->kbps()) encoder->request_rate(v);
    } else if (!fresh && !force) {
      const auto now = Clock::now();
      // After a second without a new picture, repeats are thinned out. At 30 fps the ticks 33 and
      // 67 ms after an encode are skipped and the one at 100 ms is encoded, so about ten a second
      // remain.
      if (now - last_new >= kStillAfter && now - last_encode < kStillRepeatGap) {
        sh.skipped.fetch_add(1);
        // Without a new deadline the next turn would find no time left to wait, and the loop would
        // spin until the gap had passed.
        source.deadline = now + interval;
        continue;
      }
    }

    // 5. Encode.
    const std::uint64_t num = (k + 1) > std::numeric_limits<std::uint64_t>::max() / 1'000'000'000ull
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : (k + 1) * 1'000'000'000ull;
    // Worked out from the picture count and not by adding intervals, so rounding does not build
    // up: at 30 fps the third stamp is 100,000,000 ns, where three intervals give 99,999,999.
    // Skipped ticks do not raise k, so they leave no gap in the stamps.
    const std::uint64_t stamp = num / fps;
    const auto started = Clock::now();
    last_encode = started;
    auto packets = encoder->encode_i420_pipelined(source.buffer, force, 0);
    const std::uint32_t took = saturating_us(Clock::now() - started);
    sh.encode_us_total.fetch_add(took);
    std::uint32_t prev = sh.encode_us_max.load();
    // Raises the maximum without a lock. A failed exchange reloads prev, and the loop ends once
    // the stored value is at least as large.
    while (took > prev && !sh.encode_us_max.compare_exchange_weak(prev, took)) {
    }

    // 6. A failure ends the pipeline.
    if (!packets) {
      const std::string text = packets.error().to_string();
      TLOG_WARN(kTarget, "svtav1 encode error: {}", text);
      std::lock_guard lock(sh.error_mu);
      sh.last_error = text;
      break;
    }

    // 7. Hand the packets on.
    ++k;
    bool pacer_gone = false;
    for (auto& p : *packets) {
      sh.frames.fetch_add(1);
      sh.bytes.fetch_add(p.data.size());
      std::optional<base::Sender<EncodedFrame>> tx;
      {
        std::lock_guard lock(sh.sender_mu);
        // Copies the sender so that the wait below runs without the lock; otherwise a full channel
        // would hold up close_sender in the destructor.
        tx = sh.sender;
      }
      if (!tx) {
        pacer_gone = true;
        break;
      }
      EncodedFrame f;
      f.pts = stamp;
      f.duration = interval;
      f.data = std::move(p.data);
      f.keyframe = p.keyframe;
      f.non_reference = p.non_ref;
      // Waits for room in steps, so that a stop is seen even while the
      // pacer is held up by an engine that no longer reads.
      base::PushStatus st;
      while ((st = tx->push_blocking_for(f, kSendStep)) == base::PushStatus::Full && !sh.stop.load()) {
      }
      // Reached with Full when a stop ended the wait, or with another status when the push cannot
      // succeed. Either way the frame is dropped and the thread ends.
      if (st != base::PushStatus::Ok) {
        sh.close_sender();
        pacer_gone = true;
        break;
      }
    }
    if (pacer_gone) break;

    // 8. Pacing.
    source.deadline += interval;
    const auto now = Clock::now();
    // Only the test source sleeps here, as a capture already waits on its slot.
    if (!source.is_capture() && now < source.deadline) std::this_thread::sleep_until(source.deadline);
    // Small delays are caught up by shorter ticks. Past four intervals, about 133 ms at 30 fps,
    // the schedule restarts from now, so a long stall is not followed by a burst.
    if (now > source.deadline + resync) source.deadline = now;
  }
  // 9. Let the pacer finish, then stop capture and encoder.
  sh.close_sender();
  release();
}

}  // namespace

// Builds everything that can fail before the thread starts, so an early return releases what
// exists so far through its owners. From here on the clamped values count, not those in config.
Result<std::pair<std::unique_ptr<SvtAv1Pipeline>, base::Receiver<EncodedFrame>>> SvtAv1Pipeline::spawn(
    const video::VideoConfig& config) {
  auto fail = [](std::string text) { return std::unexpected(Error::message(std::move(text))); };
  if (!load_library()) return fail("SVT-AV1 library (libSvtAv1Enc) is not available");
  const EncoderParams p = EncoderParams::clamped(config.width, config.height, config.fps, config.kbps, config.gop);
  auto enc = SvtAv1Encoder::create(p.width, p.height, p.fps, p.kbps, p.gop);
  if (!enc) return std::unexpected(enc.error());

  auto state = std::make_unique<EncoderThread>();
  state->width = p.width;
  state->height = p.height;
  state->fps = p.fps;
  state->kbps_seen = p.kbps;
  state->source.buffer.assign(std::size_t(p.width) * p.height * 3 / 2, 0);
  state->source.deadline = Clock::now();

  if (!config.target.is_test_src()) {
    auto slot = std::make_shared<LatestFrameSlot>();
    ensure_display_backend();
    ::tavro::platform::displays::request_screen_capture_access();
    const vtenc::SckVideoApi* api = vtenc::load_sck();
    if (!api) return fail("libtavro_sck.dylib not available");
    if (!api->i420_start) return fail("tavro_sck_i420_start missing");
    // The callback owns a share of the slot, so the slot stays valid however late a picture is
    // delivered.
    auto callback = std::make_unique<vtenc::I420Callback>(
        [slot](std::span<const std::uint8_t> picture, std::uint64_t) { slot->store(picture); });
    void* ctx = api->i420_start(p.width, p.height, p.fps, config.target.tag(), config.target.library_target(),
                                vtenc::on_i420_frame, callback.get());
    if (!ctx) return fail("ScreenCaptureKit I420 capture failed to start");
    state->source.slot = std::move(slot);
    state->source.running =
        std::make_unique<preview::RunningCapture>(config.target.tag(), config.target.library_target());
    // The library was given the callback's raw address. Moving the unique_ptr keeps that address,
    // and the capture object now owns the callback together with its context.
    state->source.capture = vtenc::SckI420Capture(ctx, std::move(callback));
    if (config.target.is_window()) state->source.window = config.target.number;
  }
  state->encoder = std::move(*enc);

  // Two bounded queues in a row: encoder to pacer, then pacer to caller. When the caller stops
  // reading, both fill up and the encoder thread is held in its push.
  auto [sync_tx, sync_rx] = base::bounded<EncodedFrame>(kPacerChannel);
  auto [out_tx, out_rx] = base::bounded<EncodedFrame>(video::kFrameChannel);
  pace::Pacer pacer(p.fps, std::move(sync_rx), std::move(out_tx));

  auto shared = std::make_shared<Shared>();
  shared->target_kbps = p.kbps;
  shared->sender = std::move(sync_tx);
  state->shared = shared;

  std::unique_ptr<SvtAv1Pipeline> pipeline(new SvtAv1Pipeline());
  pipeline->capture_ =
      config.target.is_test_src() ? probe::CaptureBackend::TestSrc : probe::CaptureBackend::AvFoundation;
  try {
    // The thread owns the capture and the encoder from here on; the pipeline reaches them only
    // through the shared block.
    pipeline->thread_ = std::jthread([s = std::move(state)]() mutable { s->run(); });
  } catch (const std::system_error& e) {
    // The thread's state (capture and encoder) went with the thread object;
    // the pacer goes with this scope.
    shared->close_sender();
    return fail(fmt::format("svtav1 thread spawn: {}", e.code().message()));
  }
  pipeline->label_ =
      fmt::format("svtav1_ffi width={} height={} fps={} bitrate={} gop={} rtc=1 preset=13 rc=cbr pred-struct=low-delay",
                  p.width, p.height, p.fps, p.kbps, p.gop);
  pipeline->fps_ = p.fps;
  pipeline->pacer_ = std::move(pacer);
  pipeline->shared_ = std::move(shared);
  pipeline->started_ = Clock::now();
  return std::pair{std::move(pipeline), std::move(out_rx)};
}

SvtAv1Pipeline::~SvtAv1Pipeline() {
  // Null when the thread failed to start, since spawn sets it only afterwards. The stop flag must
  // be set before the join, or a thread waiting on a full channel would go on waiting.
  if (shared_) {
    shared_->stop = true;
    shared_->close_sender();
  }
  if (thread_.joinable()) thread_.join();
  // The encoder thread closed its channel on the way out: the pacer ends now.
  pacer_ = {};
}

void SvtAv1Pipeline::request_keyframe() { shared_->force_keyframe = true; }

// Stores the value as given; the encoder thread applies the floor of 100.
void SvtAv1Pipeline::set_target_kbps(std::uint32_t kbps) { shared_->target_kbps = kbps; }

std::string SvtAv1Pipeline::stderr_tail() const {
  std::lock_guard lock(shared_->error_mu);
  return shared_->last_error;
}

encode::Progress SvtAv1Pipeline::progress() const {
  encode::Progress pr;
  const std::uint64_t n = shared_->frames.load();
  // Also keeps the divisions by n below from dividing by zero.
  if (n == 0) return pr;
  pr.frames_in = pr.frames = n;
  const float elapsed = std::max(std::chrono::duration<float>(Clock::now() - started_).count(), 0.001f);
  const float cfg_fps = float(fps_);
  pr.fps = float(n) / elapsed;
  pr.speed = pr.fps / cfg_fps;
  // Takes the longest of the time passed, the playing time of the frames and a quarter second, so
  // that a burst at the start does not inflate the rate: 10 frames at 30 fps within 0.1 s are
  // spread over 0.33 s.
  const double span = std::max({double(elapsed), double(n) / cfg_fps, 0.25});
  pr.kbps = std::uint32_t(std::lround(double(shared_->bytes.load()) * 8 / 1000 / span));
  pr.enc_us = std::uint32_t(std::min<std::uint64_t>(shared_->encode_us_total.load() / n,
                                                    std::numeric_limits<std::uint32_t>::max()));
  pr.max_us = shared_->encode_us_max.load();
  pr.cap_us = 0;
  const std::uint64_t scaled = std::min<std::uint64_t>(std::uint64_t(pr.enc_us) * 100,
                                                       std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t budget = std::max<std::uint64_t>(1'000'000 / fps_, 1);
  // Average encode time as a percentage of one frame's time, capped at 999: 10,000 us at 30 fps is
  // 1,000,000 / 33,333, so 30.
  pr.load = std::uint32_t(std::min<std::uint64_t>(scaled / budget, 999));
  pr.skip = shared_->skipped.load();
  return pr;
}

}  // namespace tavro::media::svtav1
