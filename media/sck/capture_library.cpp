// The nine C functions of the library.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "media/sck/capture_library.h"
#include "media/sck/capture_setup.h"
#include "media/sck/preview_stash.h"
#include "media/sck/stderr_line.h"
#include "media/sck/tap.h"
#include "media/sck/tavro_sck.h"
#include "media/sck/vt_encoder_context.h"

#define TAVRO_SCK_EXPORT extern "C" __attribute__((visibility("default")))

namespace tavro::media::sck {

namespace dispatch = platform::dispatch;
using namespace platform::screen_capture;

namespace {

std::atomic<int64_t> g_start_limit_ms{kDefaultCaptureStartLimit.count()};

std::chrono::milliseconds start_limit() { return std::chrono::milliseconds(g_start_limit_ms.load()); }

std::string timed_out_text() {
  return "capture did not start within " + std::to_string(start_limit().count()) + " ms";
}

// Stops a stream that nobody will keep, in the background.
void discard_stream(std::shared_ptr<Stream> stream) {
  if (!stream) return;
  dispatch::async_background([stream] { stream->stop_capture([stream](std::optional<Error>) {}); });
}

// The result cell of one blocking start. `finished` and `abandoned` decide,
// under the lock, whether the start sequence or the waiting caller owns what
// the sequence made: a sequence that ends after its caller gave up cleans up
// after itself.
template <class Result>
struct StartCell {
  std::mutex m;
  bool finished = false;
  bool abandoned = false;
  Result result{};
  dispatch::Semaphore done;

  // False when the caller is gone (the result is then the sequence's to
  // undo). A failure's line goes out before the caller is woken.
  bool finish(Result r, std::string_view failure_prefix = {}, std::string_view failure = {}) {
    {
      std::lock_guard lk(m);
      if (abandoned) return false;
      if (!failure_prefix.empty()) write_stderr_line(failure_prefix, failure);
      result = std::move(r);
      finished = true;
    }
    done.signal();
    return true;
  }
  // Waits up to the start limit; nullopt when it passed (the cell is then abandoned).
  std::optional<Result> wait() {
    if (!done.wait_for(start_limit())) {
      std::lock_guard lk(m);
      if (!finished) {
        abandoned = true;
        return std::nullopt;
      }
    }
    std::lock_guard lk(m);
    return std::move(result);
  }
};

struct VtHandle {
  std::shared_ptr<VtEncoderContext> ctx;
};

// --- tavro_vt_start: capture into the encoder --------------------------------

bool start_vt_capture(const std::shared_ptr<VtEncoderContext>& ctx, int32_t width, int32_t height, int32_t fps,
                      int32_t kind, uint64_t target) {
  auto cell = std::make_shared<StartCell<bool>>();
  auto fail = [cell](const Error& e) {
    cell->finish(false, kVtencSckPrefix, e.localized_description());
  };
  dispatch::async_background([=] {
    make_sc_content_filter(kind, target, [=](std::optional<ContentFilter> filter, std::optional<Error> error) {
      if (!filter) return fail(*error);
      auto stream = Stream::make(*filter, make_sc_stream_configuration(width, height, fps), ctx);
      if (auto refused = stream->add_stream_output(ctx, OutputType::kScreen, ctx->queue())) return fail(*refused);
      stream->start_capture([=](std::optional<Error> e) {
        if (e) return fail(*e);
        std::lock_guard lk(cell->m);
        if (cell->abandoned || !ctx->adopt_stream(stream)) {
          discard_stream(stream);
          return;
        }
        ctx->start_repeat_timer();
        cell->result = true;
        cell->finished = true;
        cell->done.signal();
      });
    });
  });
  auto ok = cell->wait();
  if (!ok) write_stderr_line(kVtencSckPrefix, timed_out_text());
  return ok.value_or(false);
}

// --- tavro_sck_i420_start ----------------------------------------------------

std::shared_ptr<I420CaptureContext> start_i420(int32_t width, int32_t height, int32_t fps, int32_t kind,
                                               uint64_t target, TavroI420Callback callback, void* user) {
  auto cell = std::make_shared<StartCell<std::shared_ptr<I420CaptureContext>>>();
  auto fail = [cell](const Error& e) {
    cell->finish(nullptr, kI420Prefix, e.localized_description());
  };
  dispatch::async_background([=] {
    make_sc_content_filter(kind, target, [=](std::optional<ContentFilter> filter, std::optional<Error> error) {
      if (!filter) return fail(*error);
      auto tap = std::make_shared<Tap>(width, height, std::nullopt, callback, user);
      auto stream = Stream::make(*filter, make_sc_stream_configuration(width, height, fps), tap);
      auto queue = dispatch::SerialQueue::make("tavro.sck.i420");
      if (auto refused = stream->add_stream_output(tap, OutputType::kScreen, queue)) return fail(*refused);
      stream->start_capture([=](std::optional<Error> e) {
        if (e) return fail(*e);
        auto ctx = std::make_shared<I420CaptureContext>(I420CaptureContext{stream, tap});
        if (!cell->finish(ctx)) {
          // Started after the caller gave up: nobody will ever stop it.
          tap->set_stopped();
          retire_preview_source(tap->preview());
          discard_stream(stream);
        }
      });
    });
  });
  auto ctx = cell->wait();
  if (!ctx) {
    write_stderr_line(kI420Prefix, timed_out_text());
    return nullptr;
  }
  return *ctx;
}

// --- tavro_sck_start: the library-wide raw NV12 capture ------------------------

// Touched only by tavro_sck_start and tavro_sck_stop, which the caller calls
// from one thread at a time.
std::shared_ptr<Stream> g_stream;
std::shared_ptr<Tap> g_tap;

struct RawStart {
  std::shared_ptr<Stream> stream;
  std::shared_ptr<Tap> tap;
};

using RawCell = StartCell<std::optional<RawStart>>;

int32_t start_raw(int32_t width, int32_t height, int32_t fps, int32_t fd, int32_t kind, uint64_t target) {
  auto cell = std::make_shared<RawCell>();
  auto fail = [cell](const Error& e) {
    cell->finish(std::nullopt, kVideoPrefix, e.localized_description());
  };
  dispatch::async_background([=] {
    make_sc_content_filter(kind, target, [=](std::optional<ContentFilter> filter, std::optional<Error> error) {
      if (!filter) return fail(*error);
      std::shared_ptr<Tap> tap;
      {
        std::lock_guard lk(cell->m);
        // A caller that gave up before the tap keeps its descriptor.
        if (cell->abandoned) return;
        tap = std::make_shared<Tap>(width, height, fd >= 0 ? std::optional<int>(fd) : std::nullopt, nullptr, nullptr);
      }
      auto stream = Stream::make(*filter, make_sc_stream_configuration(width, height, fps), tap);
      auto queue = dispatch::SerialQueue::make("tavro.sck.video");
      if (auto refused = stream->add_stream_output(tap, OutputType::kScreen, queue)) return fail(*refused);
      stream->start_capture([=](std::optional<Error> e) {
        if (e) return fail(*e);
        if (!cell->finish(RawStart{stream, tap})) {
          tap->set_stopped();
          retire_preview_source(tap->preview());
          discard_stream(stream);
        }
      });
    });
  });
  auto started = cell->wait();
  if (!started) {
    // As with any failed start: a tap that was made took the descriptor and
    // closes it when it goes; without one the descriptor stays the
    // caller's, and the abandoned sequence no longer makes a tap.
    write_stderr_line(kVideoPrefix, timed_out_text());
    return 1;
  }
  if (!*started) return 1;
  g_stream = std::move((*started)->stream);
  g_tap = std::move((*started)->tap);
  return 0;
}

}  // namespace

void set_capture_start_limit(std::chrono::milliseconds limit) { g_start_limit_ms = limit.count(); }

}  // namespace tavro::media::sck

using namespace tavro::media::sck;

TAVRO_SCK_EXPORT void* tavro_vt_start(int32_t width, int32_t height, int32_t fps, int32_t kbps, int32_t gop,
                                      int32_t kind, uint64_t target, TavroEncodedFrameCallback callback, void* user) {
  if (!callback) return nullptr;
  ensure_platform();
  auto ctx = VtEncoderContext::make(width, height, fps, kbps, gop, callback, user);
  if (!ctx) return nullptr;
  if (kind == kKindPipe) {
    if (!ctx->start_pipe_reader(static_cast<int>(target & 0xFFFFFFFFu))) {
      ctx->stop();
      return nullptr;
    }
  } else if (kind == kKindTestPattern) {
    ctx->start_test_pattern();
  } else if (!start_vt_capture(ctx, width, height, fps, kind, target)) {
    ctx->stop();
    return nullptr;
  }
  return new VtHandle{std::move(ctx)};
}

TAVRO_SCK_EXPORT bool tavro_vt_force_idr(void* context) {
  if (!context) return false;
  static_cast<VtHandle*>(context)->ctx->request_key_frame();
  return true;
}

TAVRO_SCK_EXPORT bool tavro_vt_set_bitrate(void* context, int32_t kbps) {
  if (!context) return false;
  return static_cast<VtHandle*>(context)->ctx->set_bitrate(kbps);
}

TAVRO_SCK_EXPORT void tavro_vt_stop(void* context) {
  if (!context) return;
  auto* handle = static_cast<VtHandle*>(context);
  handle->ctx->stop();
  delete handle;
}

TAVRO_SCK_EXPORT void* tavro_sck_i420_start(int32_t width, int32_t height, int32_t fps, int32_t kind, uint64_t target,
                                            TavroI420Callback callback, void* user) {
  if (!callback) return nullptr;
  ensure_platform();
  auto ctx = start_i420(width, height, fps, kind, target, callback, user);
  if (!ctx) return nullptr;
  return new std::shared_ptr<I420CaptureContext>(std::move(ctx));
}

TAVRO_SCK_EXPORT void tavro_sck_i420_stop(void* context) {
  if (!context) return;
  auto* handle = static_cast<std::shared_ptr<I420CaptureContext>*>(context);
  (*handle)->stop();
  delete handle;
}

TAVRO_SCK_EXPORT int32_t tavro_sck_preview_rgb(uint8_t* dst, int32_t capacity, uint32_t* width_out,
                                               uint32_t* height_out) {
  return copy_preview_rgb(dst, capacity, width_out, height_out);
}

TAVRO_SCK_EXPORT int32_t tavro_sck_start(int32_t width, int32_t height, int32_t fps, int32_t fd, int32_t kind,
                                         uint64_t target) {
  ensure_platform();
  if (g_stream || g_tap) {
    auto stream = std::move(g_stream);
    auto tap = std::move(g_tap);
    if (tap) {
      tap->set_stopped();
      retire_preview_source(tap->preview());
    }
    if (stream) stop_stream_and_wait(stream);
  }
  return start_raw(width, height, fps, fd, kind, target);
}

TAVRO_SCK_EXPORT void tavro_sck_stop(void) {
  auto stream = std::move(g_stream);
  auto tap = std::move(g_tap);
  if (tap) {
    tap->set_stopped();
    retire_preview_source(tap->preview());
  }
  // Not waited for; the descriptor closes when the stream lets go of the tap.
  if (stream) discard_stream(std::move(stream));
}
