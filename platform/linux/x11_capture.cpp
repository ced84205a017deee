/*
 * Turns an X screen into a stream of pictures, and lists the displays and windows that can be
 * captured. A capture runs on one thread with its own X connection: it resolves the target,
 * reports the outcome of the start, then at a tick locates the rectangle, grabs it, compares its
 * fingerprint with the last one and, on a change, scales and converts the pixels for the sink.
 * Failures before the start is reported go to the completion handler, later ones to the sink.
 * Callers name windows by number; the X id stays inside.
 */
#include "platform/linux/x11_capture.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/thread_group.h"
#include "platform/convert.h"
#include "platform/dispatch.h"
#include "platform/linux/x11.h"
#include "platform/thread_name.h"

namespace tavro::platform::linux_backend {

using namespace screen_capture;

namespace {

// The captured window, while it is the window that had the number: the id of
// a closed window may soon name another one.
std::optional<WindowGeometry> window_still_there(XConnection& x, xcb_window_t window, uint32_t number) {
  // The order matters: the number is read after the geometry. A number stays with its window and
  // is never reused, so a match here proves that the rectangle just read belonged to that window.
  // Nothing is assigned, so a newcomer under the same id cannot match.
  auto geo = window_geometry(x, window);
  if (!geo || window_numbers(x.raw(), {window}, false).front() != number) return std::nullopt;
  return geo;
}

class X11FrameSource : public FrameSource {
 public:
  X11FrameSource(ContentFilter filter, StreamConfiguration config)
      : filter_(std::move(filter)), config_(config) {}
  ~X11FrameSource() override { halt(); }

  void start(std::shared_ptr<FrameSink> sink, CompletionHandler done) override {
    std::lock_guard lk(m_);
    // A thread that has run to its end is still joinable until halt() takes it, so a second start
    // is refused even after the capture has failed.
    if (thread_.joinable()) {
      dispatch::async_background([done] { done(make_error(kErrorAlreadyRunning, "the capture was already started")); });
      return;
    }
    thread_ = std::thread([this, sink = std::move(sink), done = std::move(done)]() mutable {
      run(std::move(sink), std::move(done));
    });
  }

  void stop(CompletionHandler done) override {
    halt();
    if (done) done(std::nullopt);
  }

 private:
  void halt() {
    {
      std::lock_guard lk(m_);
      // Nothing clears this flag again, so a source serves for one capture only.
      stopping_ = true;
    }
    cv_.notify_all();
    std::thread t;
    {
      std::lock_guard lk(m_);
      // The thread is taken out under the lock but joined outside it, because the grab loop needs
      // the same mutex in sleep_until() to see the flag. A second halt() finds an empty thread and
      // has nothing to wait for.
      t = std::move(thread_);
    }
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        // Released from its own frame delivery: it ends when that returns.
        base::process_threads().adopt(std::move(t));
      } else {
        t.join();
      }
    }
  }

  bool sleep_until(std::chrono::steady_clock::time_point t) {
    std::unique_lock lk(m_);
    // wait_until returns the predicate's value, so true means the time came without a stop. The
    // flag is tested before any waiting, so a stop is noticed even when t has already passed.
    return !cv_.wait_until(lk, t, [&] { return stopping_; });
  }

  void run(std::shared_ptr<FrameSink> sink, CompletionHandler done) {
    set_current_thread_name("tavro.x11.grab");
    std::string why;
    auto x = XConnection::open(&why);
    if (!x) {
      done(make_error(kErrorNoDisplayServer, why));
      return;
    }
    // Where to grab, in root coordinates, for the current frame.
    Monitor monitor;
    xcb_window_t window = XCB_NONE;
    const uint32_t number = filter_.window().window_id;
    if (filter_.kind() == ContentFilter::Kind::kDisplay) {
      auto monitors = list_monitors(*x);
      auto it = std::find_if(monitors.begin(), monitors.end(),
                             [&](const Monitor& m) { return m.id == filter_.display().display_id; });
      if (it == monitors.end()) {
        done(make_error(kErrorContentUnavailable, "display " + std::to_string(filter_.display().display_id) + " not found"));
        return;
      }
      monitor = *it;
    } else {
      const auto found = find_window(*x, number);
      if (!found || !window_still_there(*x, *found, number)) {
        done(make_error(kErrorContentUnavailable, "window " + std::to_string(number) + " not found"));
        return;
      }
      window = *found;
    }
    // The start counts as successful once the target is found, before anything is grabbed.
    done(std::nullopt);

    ScreenGrabber grabber(x);
    const bool full_range = config_.pixel_format == PixelFormat::kNV12FullRange;
    const int out_w = std::max(1, config_.width), out_h = std::max(1, config_.height);
    auto interval = std::chrono::nanoseconds(16'666'667);
    // An absent or non-positive interval keeps the default of about 60 pictures a second. An
    // interval of 1/30 s becomes 33,333,333 ns.
    if (config_.minimum_frame_interval.is_numeric() && config_.minimum_frame_interval.seconds() > 0) {
      interval = std::chrono::nanoseconds(static_cast<int64_t>(config_.minimum_frame_interval.seconds() * 1e9));
    }
    uint64_t last_print = 0;
    bool first = true;
    std::vector<uint8_t> canvas;
    auto next = std::chrono::steady_clock::now();
    while (sleep_until(next)) {
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      // Missed ticks are dropped instead of being made up in a burst. With a 16.7 ms interval and
      // a frame that took 50 ms, next would be 33.3 ms and is moved to 50 ms.
      if (next < now) next = now;

      if (x->failed()) {
        sink->fail(make_error(kErrorCaptureFailed, "the X display connection was lost"));
        return;
      }
      int gx, gy, gw, gh;
      if (filter_.kind() == ContentFilter::Kind::kDisplay) {
        gx = monitor.x;
        gy = monitor.y;
        gw = monitor.width;
        gh = monitor.height;
      } else {
        // The window is looked up anew at each tick, so the capture follows moves and resizes; a
        // monitor keeps the rectangle it had at the start.
        auto geo = window_still_there(*x, window, number);
        if (!geo) {
          sink->fail(make_error(kErrorTargetGone, "window " + std::to_string(number) + " was closed"));
          return;
        }
        if (!geo->viewable) continue;  // minimised or unmapped: nothing on screen to show
        gx = geo->x;
        gy = geo->y;
        gw = geo->width;
        gh = geo->height;
      }
      const auto [vx, vy, vw, vh] = on_screen_part(*x, RootRect{gx, gy, gw, gh});
      if (vw <= 0 || vh <= 0 || gw <= 0 || gh <= 0) continue;

      std::string grab_error;
      if (!grabber.grab(vx, vy, vw, vh, &grab_error)) {
        // The window can close between the lookup above and the grab, so it is checked again to
        // report a closed window as such and not as a failed grab.
        if (filter_.kind() == ContentFilter::Kind::kWindow && !window_still_there(*x, window, number)) {
          sink->fail(make_error(kErrorTargetGone, "window " + std::to_string(number) + " was closed"));
        } else {
          sink->fail(make_error(kErrorCaptureFailed, grab_error));
        }
        return;
      }
      std::optional<CursorImage> cursor;
      if (config_.shows_cursor) cursor = cursor_image(*x);

      uint64_t print = convert::fingerprint(grabber.data(), grabber.stride(), static_cast<std::size_t>(vw) * 4, vh);
      // The rectangle is mixed in so that a move or resize over identical pixels still gives a
      // picture.
      print ^= (static_cast<uint64_t>(gx) << 48) ^ (static_cast<uint64_t>(gy) << 32) ^
               (static_cast<uint64_t>(gw) << 16) ^ static_cast<uint64_t>(gh);
      if (cursor) {
        // The cursor is not in the grabbed pixels yet, so its place and serial are mixed in
        // separately. The masks keep a negative coordinate from setting all the higher bits by
        // sign extension.
        print ^= (static_cast<uint64_t>(cursor->x & 0xFFFF) << 40) ^ (static_cast<uint64_t>(cursor->y & 0xFFFF) << 24) ^
                 (static_cast<uint64_t>(cursor->serial) * 0x9E3779B97F4A7C15ull);
      }
      if (!first && print == last_print) continue;  // nothing changed: no picture
      first = false;
      last_print = print;

      // The picture of the whole rectangle; parts off the screen stay black.
      const uint8_t* src = grabber.data();
      std::size_t src_stride = grabber.stride();
      if (vx != gx || vy != gy || vw != gw || vh != gh) {
        canvas.assign(static_cast<std::size_t>(gw) * gh * 4, 0);
        for (int r = 0; r < vh; ++r) {
          // For a 200 pixel wide window at x = -20, the visible part starts at 0 and is 180 wide:
          // its rows land 20 pixels, or 80 bytes, into the canvas rows.
          std::memcpy(canvas.data() + (static_cast<std::size_t>(vy - gy + r) * gw + (vx - gx)) * 4,
                      grabber.data() + static_cast<std::size_t>(r) * grabber.stride(), static_cast<std::size_t>(vw) * 4);
        }
        src = canvas.data();
        src_stride = static_cast<std::size_t>(gw) * 4;
      }
      // This writes into the grab buffer or the canvas, so it has to come after the fingerprint
      // and the copy.
      if (cursor) draw_cursor(const_cast<uint8_t*>(src), src_stride, gw, gh, gx, gy, *cursor);

      const MediaTime pts = host_time_now();
      auto picture = PixelBuffer::create(out_w, out_h, config_.pixel_format);
      if (!picture) continue;
      {
        PixelBufferLock lock(*picture, PixelBuffer::kReadWrite);
        if (config_.pixel_format == PixelFormat::kBGRA) {
          convert::bgrx_to_bgra(src, src_stride, gw, gh, picture->base_address_of_plane(0),
                                picture->bytes_per_row_of_plane(0), out_w, out_h);
        } else {
          convert::bgrx_to_nv12(src, src_stride, gw, gh, picture->base_address_of_plane(0),
                                picture->bytes_per_row_of_plane(0), picture->base_address_of_plane(1),
                                picture->bytes_per_row_of_plane(1), out_w, out_h, full_range);
        }
      }
      sink->deliver_frame(std::move(picture), pts);
    }
  }

  ContentFilter filter_;
  StreamConfiguration config_;
  // Guards stopping_ and thread_. The filter and the configuration are set in the constructor and
  // only read afterwards, so the grab thread uses them without it.
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<ShareableContent> read_shareable_content(bool on_screen_windows_only, Error* err) {
  std::string why;
  auto x = XConnection::open(&why);
  if (!x) {
    if (err) *err = make_error(kErrorNoDisplayServer, why);
    return std::nullopt;
  }
  ShareableContent content;
  for (const Monitor& m : list_monitors(*x)) {
    content.displays.push_back(
        Display{m.id, m.width, m.height, Rect{double(m.x), double(m.y), double(m.width), double(m.height)}});
  }
  for (const TopWindow& w : list_windows(*x, on_screen_windows_only)) {
    Window win;
    // The number, not the X id: a capture started from this entry looks its window up by it.
    win.window_id = w.number;
    win.title = w.title;
    win.frame = Rect{double(w.x), double(w.y), double(w.width), double(w.height)};
    win.window_layer = w.layer;
    win.on_screen = w.on_screen;
    if (w.pid != 0 || !w.app_name.empty()) {
      win.owning_application = RunningApplication{w.pid, w.app_name, w.app_name};
      // Applications are told apart by process id and name together, so two windows of one program
      // give one entry, while clients without a pid (0) stay separate if their names differ.
      const bool known = std::any_of(content.applications.begin(), content.applications.end(),
                                     [&](const RunningApplication& a) { return a.process_id == w.pid && a.application_name == w.app_name; });
      if (!known) content.applications.push_back(*win.owning_application);
    }
    content.windows.push_back(std::move(win));
  }
  return content;
}

void X11CaptureBackend::get_shareable_content(bool, bool on_screen_windows_only, ShareableContentHandler handler) {
  // Opening a connection and querying the server can block, so it is done off the caller's thread,
  // and the handler runs there too.
  dispatch::async_background([on_screen_windows_only, handler = std::move(handler)] {
    Error err;
    auto content = read_shareable_content(on_screen_windows_only, &err);
    if (content) {
      handler(std::move(content), std::nullopt);
    } else {
      handler(std::nullopt, err);
    }
  });
}

std::unique_ptr<FrameSource> X11CaptureBackend::make_frame_source(const ContentFilter& filter,
                                                                 const StreamConfiguration& config) {
  // No X call is made here; a missing display or target shows only when the source is started.
  return std::make_unique<X11FrameSource>(filter, config);
}

}  // namespace tavro::platform::linux_backend
