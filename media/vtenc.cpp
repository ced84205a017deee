/*
 * Links the capture library's C exports and callbacks to C++ channels, and owns the contexts the
 * library hands back. The exports are bound once and shared by the process. Starting a pipeline
 * builds the sender slot, counters and callback context before the library's start call, so a
 * frame arriving during that call finds them ready. Each access unit is copied, counted and pushed
 * on the thread that delivers it. Shutdown closes the slot first, which releases a callback
 * waiting for room, then stops the library, and only then frees what the callback uses.
 */
#include "media/vtenc.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "media/sck_library.h"

namespace tavro::media::vtenc {

namespace {

constexpr std::string_view kLog = "tavro_media::vtenc";

// The four encoding exports are all or nothing, so a caller tests one pointer and may then use any
// of them. The I420 pair can stay null and has to be tested before each use.
const SckVideoApi* bind_sck() {
  const auto path = find_sck_library(/*search_parent=*/true);
  if (!path) return nullptr;
  void* h = open_sck_library(*path, kLog, "dlopen sck for vtenc");
  if (!h) return nullptr;
  SckVideoApi api;
  api.start = reinterpret_cast<TavroVtStartFn>(dlsym(h, "tavro_vt_start"));
  api.force_idr = reinterpret_cast<TavroVtForceIdrFn>(dlsym(h, "tavro_vt_force_idr"));
  api.set_bitrate = reinterpret_cast<TavroVtSetBitrateFn>(dlsym(h, "tavro_vt_set_bitrate"));
  api.stop = reinterpret_cast<TavroVtStopFn>(dlsym(h, "tavro_vt_stop"));
  api.i420_start = reinterpret_cast<TavroSckI420StartFn>(dlsym(h, "tavro_sck_i420_start"));
  api.i420_stop = reinterpret_cast<TavroSckI420StopFn>(dlsym(h, "tavro_sck_i420_stop"));
  if (!api.start || !api.force_idr || !api.set_bitrate || !api.stop) {
    TLOG_WARN(kLog, "dlsym tavro_vt_* symbols missing");
    return nullptr;  // the library stays loaded
  }
  return new SckVideoApi(api);
}

// Waits for room in slices, so that a pipeline shutdown ends the wait at
// once instead of at the end of the bound (none: until the shutdown).
base::PushStatus wait_for_room(FrameSender& sender, EncodedFrame& frame, const SenderSlot& slot,
                               std::optional<std::chrono::milliseconds> limit) {
  using base::PushStatus;
  const auto end = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
  for (;;) {
    auto slice = std::chrono::steady_clock::duration(std::chrono::milliseconds(20));
    // A limit of 50 ms gives waits of about 20, 20 and 10 ms, and the closed flag is read before
    // each of them.
    if (end) slice = std::min(slice, *end - std::chrono::steady_clock::now());
    // Shutdown and an expired limit both answer Full: the frame is dropped, and the caller doesn't
    // take it for a lost receiver.
    if (slice <= std::chrono::steady_clock::duration::zero() || slot.closed.load()) return PushStatus::Full;
    const auto st = sender.push_blocking_for(frame, slice);
    if (st != PushStatus::Full) return st;
  }
}

}  // namespace

const SckVideoApi* load_sck() {
  // A function-local static is initialized once even with concurrent first callers. A null answer
  // is kept too, so a library installed later is found only by a new process.
  static const SckVideoApi* const api = bind_sck();
  return api;
}

std::optional<FrameSender> SenderSlot::clone() {
  // The callback sends through its own copy, without the lock. If it held the lock while waiting
  // for room, close() could not get in to end that wait.
  std::lock_guard lk(lock);
  return sender;
}

void SenderSlot::close() {
  // Declared outside the locked scope so that the sender is destroyed after the lock is released.
  std::optional<FrameSender> dropped;
  {
    std::lock_guard lk(lock);
    closed = true;
    dropped.swap(sender);
  }
}

extern "C" void on_vt_frame(const std::uint8_t* data, std::int32_t length, bool keyframe, std::uint64_t pts_ns,
                            void* user) {
  if (!data || length < 1 || !user) return;
  auto* ctx = static_cast<VtCallbackContext*>(user);
  std::vector<std::uint8_t> copy(data, data + length);
  // Counted before the channel is tried, so progress reflects what the encoder produced, including
  // frames dropped later.
  ctx->counters->frames.fetch_add(1, std::memory_order_relaxed);
  ctx->counters->bytes.fetch_add(static_cast<std::uint64_t>(length), std::memory_order_relaxed);
  auto sender = ctx->sender->clone();
  if (!sender) return;
  EncodedFrame frame;
  frame.pts = pts_ns != 0 ? std::optional<std::uint64_t>(pts_ns) : std::nullopt;
  frame.duration = ctx->frame_duration;
  frame.data = base::Bytes(std::move(copy));
  frame.keyframe = keyframe;
  // A refused push has to leave `frame` intact, because the same object is offered again below.
  base::PushStatus st = sender->try_push(frame);
  if (st == base::PushStatus::Full && ctx->every_frame) {
    st = wait_for_room(*sender, frame, *ctx->sender, std::nullopt);
  } else if (st == base::PushStatus::Full && keyframe) {
    // Deltas that follow a lost key frame can't be decoded properly, so a key frame gets a bounded
    // wait while a live delta is dropped at once.
    st = wait_for_room(*sender, frame, *ctx->sender, ctx->keyframe_wait);
  }
  // With the receiver gone, emptying the slot lets later callbacks return right after counting.
  if (st == base::PushStatus::Closed) ctx->sender->close();
}

std::optional<std::unique_ptr<VtPipeline>> VtPipeline::start(const SckVideoApi& api, const Settings& s,
                                                             FrameSender sender) {
  std::unique_ptr<VtPipeline> p(new VtPipeline());
  p->api_ = &api;
  p->sender_ = std::make_shared<SenderSlot>();
  p->sender_->sender = std::move(sender);
  p->counters_ = std::make_shared<VtCounters>();
  p->callback_ = std::make_unique<VtCallbackContext>();
  p->callback_->sender = p->sender_;
  p->callback_->counters = p->counters_;
  p->callback_->frame_duration = frame_duration(s.fps);
  p->callback_->every_frame = s.kind == kPipe;
  p->fps_ = s.fps;
  // Only kinds 0 and 1 count as zero-copy; any other kind, kPipe included, is reported as the test
  // source.
  p->zero_copy_ = s.kind == 0 || s.kind == 1;
  p->capture_ = p->zero_copy_ ? probe::CaptureBackend::AvFoundation : probe::CaptureBackend::TestSrc;
  p->running_ = std::make_unique<preview::RunningCapture>(s.kind, s.target);
  p->context_ = api.start(static_cast<std::int32_t>(s.width), static_cast<std::int32_t>(s.height),
                          static_cast<std::int32_t>(s.fps), static_cast<std::int32_t>(s.kbps),
                          static_cast<std::int32_t>(s.gop), static_cast<std::int32_t>(s.kind), s.target, &on_vt_frame,
                          p->callback_.get());
  // The context is still null here, so the destructor of `p` cleans up without calling the
  // library's stop.
  if (!p->context_) {
    p->sender_->close();
    return std::nullopt;
  }
  p->label_ = fmt::format(
      "sck_vtenc width={} height={} fps={} bitrate={} gop={} kind={} realtime=true allow-frame-reordering=false",
      s.width, s.height, s.fps, s.kbps, s.gop, s.kind);
  // Taken after the start call, so the library's start-up time doesn't lower the measured rate.
  p->started_ = std::chrono::steady_clock::now();
  return p;
}

VtPipeline::~VtPipeline() { shutdown(); }

void VtPipeline::shutdown() {
  if (sender_) sender_->close();
  // Clearing context_ makes a repeated shutdown harmless and lets force_idr and set_bitrate answer
  // false afterwards.
  if (void* ctx = std::exchange(context_, nullptr)) api_->stop(ctx);
  callback_.reset();
  running_.reset();
}

bool VtPipeline::force_idr() const { return context_ && api_->force_idr(context_); }

bool VtPipeline::set_bitrate(std::uint32_t kbps) const {
  // The export takes a signed value; without the cap a rate above INT32_MAX would turn negative.
  return context_ && api_->set_bitrate(context_, static_cast<std::int32_t>(std::min<std::uint32_t>(kbps, INT32_MAX)));
}

encode::Progress VtPipeline::progress() const {
  encode::Progress p;
  const std::uint64_t n = counters_ ? counters_->frames.load() : 0;
  if (n == 0) return p;
  const std::chrono::duration<float> since = std::chrono::steady_clock::now() - started_;
  const float elapsed = std::max(since.count(), 0.001f);
  const float configured = static_cast<float>(std::max<std::uint32_t>(fps_, 1));
  p.frames_in = p.frames = n;
  p.fps = static_cast<float>(n) / elapsed;
  p.speed = p.fps / configured;
  // Frames may arrive faster than real time, so the longer of clock time and media time is used.
  // With 60 frames of a 30 fps stream in 1 s, the span is 2 s, and 500,000 bytes give 2000 kbps.
  // The 0.25 s floor keeps a first large frame from showing an absurd rate.
  const float span = std::max({elapsed, static_cast<float>(n) / configured, 0.25f});
  p.kbps = static_cast<std::uint32_t>(std::lround(static_cast<double>(counters_->bytes.load()) * 8 / 1000 / span));
  p.zero_copy = zero_copy_;
  return p;
}

extern "C" void on_i420_frame(const std::uint8_t* data, std::int32_t length, std::uint64_t pts_ns, void* user) {
  if (!data || length < 1 || !user) return;
  auto* cb = static_cast<I420Callback*>(user);
  // Calling an empty std::function would throw, here into the library's C code.
  if (*cb) (*cb)(std::span<const std::uint8_t>(data, static_cast<std::size_t>(length)), pts_ns);
}

SckI420Capture& SckI420Capture::operator=(SckI420Capture&& o) noexcept {
  if (this != &o) {
    // The capture already held is stopped before its callback object is replaced. Moving the
    // unique_ptr keeps the incoming object's address, which the library still holds as its user
    // pointer.
    stop();
    context_ = std::exchange(o.context_, nullptr);
    callback_ = std::move(o.callback_);
  }
  return *this;
}

void SckI420Capture::stop() {
  if (void* ctx = std::exchange(context_, nullptr)) {
    const auto* api = load_sck();
    if (api && api->i420_stop) api->i420_stop(ctx);
  }
  // Freed last, because the library may use this object until the stop has returned.
  callback_.reset();
}

}  // namespace tavro::media::vtenc
