/*
 * Turns a start function's kind and target into a content filter, sets up the stream to go with
 * it, and stops a stream with a bounded wait. The filter comes through a handler, so a caller
 * builds and starts its stream from inside that call. Nothing is kept between calls.
 */
#include "media/sck/capture_setup.h"

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "platform/dispatch.h"

namespace tavro::media::sck {

using namespace platform::screen_capture;

namespace {

Error sck_error(int code, std::string text) { return Error{kSckErrorDomain, code, std::move(text)}; }

}  // namespace

void make_sc_content_filter(int32_t kind, uint64_t target, ContentFilterHandler handler) {
  get_shareable_content(false, true, [kind, target, handler = std::move(handler)](
                                         std::optional<ShareableContent> content, std::optional<Error> error) {
    if (!content) {
      // Callers read the error whenever the filter is missing, so one is made up if the query gave
      // none.
      handler(std::nullopt, error ? std::move(error) : Error{kSckErrorDomain, 0, "no shareable content"});
      return;
    }
    if (kind == kKindWindow) {
      // A number beyond 32 bits names no window.
      if (target <= std::numeric_limits<uint32_t>::max()) {
        for (const Window& w : content->windows) {
          if (w.window_id == target) {
            handler(ContentFilter::desktop_independent_window(w), std::nullopt);
            return;
          }
        }
      }
      handler(std::nullopt, sck_error(kSckErrorWindowNotFound, "window " + std::to_string(target) + " not found"));
      return;
    }
    if (content->displays.empty()) {
      handler(std::nullopt, sck_error(kSckErrorNoDisplay, "no display found"));
      return;
    }
    const auto id = static_cast<uint32_t>(target & 0xFFFFFFFFu);
    // Stays the choice when no id matches: target 12345 with displays 5 and 9 gives 5.
    const Display* chosen = &content->displays.front();
    for (const Display& d : content->displays) {
      if (d.display_id == id) {
        chosen = &d;
        break;
      }
    }
    handler(ContentFilter::display(*chosen, {}, {}), std::nullopt);
  });
}

StreamConfiguration make_sc_stream_configuration(int32_t width, int32_t height, int32_t fps) {
  StreamConfiguration c;
  c.width = even_at_least_2(width);
  c.height = even_at_least_2(height);
  // A rate of 0 or less counts as 1, which keeps the time scale above zero.
  c.minimum_frame_interval = platform::MediaTime::make(1, fps < 1 ? 1 : fps);
  c.pixel_format = platform::PixelFormat::kNV12VideoRange;
  c.shows_cursor = true;
  c.queue_depth = 5;
  c.captures_audio = false;
  return c;
}

void stop_stream_and_wait(const std::shared_ptr<Stream>& stream) {
  // Shared with the completion, which may signal after this function has given up and returned.
  auto done = std::make_shared<platform::dispatch::Semaphore>();
  platform::dispatch::async_background([stream, done] {
    stream->stop_capture([done](std::optional<Error>) { done->signal(); });
  });
  done->wait_for(std::chrono::seconds(2));
}

}  // namespace tavro::media::sck
