// Shared pieces of the library's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/compression.h"
#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"
#include "platform/synthetic/synthetic_capture.h"
#include "platform/synthetic/synthetic_compression.h"

namespace tavro::media::sck::testing {

using namespace std::chrono_literals;

// Collects what the library writes to standard error while it lives.
class StderrCapture {
 public:
  // If the pipe can't be made, saved_ stays -1: standard error is left alone and restore() has
  // nothing to undo.
  StderrCapture() {
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    // Non-blocking, so that text() returns once the pipe is empty instead of waiting for the next
    // line.
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }
  // Drains the pipe into text_ and returns everything collected so far, so repeated calls see
  // earlier lines again. The pipe holds a limited amount: a test that writes a lot must call this
  // now and then, or the writer blocks.
  std::string text() {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    return text_;
  }
  // May be called early to end the capture; saved_ then goes back to -1, which makes the
  // destructor's call do nothing.
  void restore() {
    if (saved_ < 0) return;
    text();
    // Standard error is put back before the pipe's ends are closed, so descriptor 2 is valid
    // throughout.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    close(fds_[1]);
    text();
    close(fds_[0]);
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// An NV12 buffer whose luma is f(x, y) and chroma pairs (cb(x/2, y/2), cr(...)).
inline std::shared_ptr<platform::PixelBuffer> nv12(
    int w, int h, const std::function<uint8_t(int, int)>& luma,
    const std::function<std::pair<uint8_t, uint8_t>(int, int)>& chroma = [](int, int) {
      return std::pair<uint8_t, uint8_t>{128, 128};
    },
    platform::PixelFormat format = platform::PixelFormat::kNV12VideoRange) {
  auto pb = platform::PixelBuffer::create(w, h, format);
  platform::PixelBufferLock lock(*pb, platform::PixelBuffer::kReadWrite);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) pb->base_address_of_plane(0)[y * pb->bytes_per_row_of_plane(0) + x] = luma(x, y);
  }
  // Chroma sizes round up so that odd pictures are covered: 5 x 3 luma samples get 3 x 2 chroma
  // pairs.
  for (int y = 0; y < (h + 1) / 2; ++y) {
    for (int x = 0; x < (w + 1) / 2; ++x) {
      auto [cb, cr] = chroma(x, y);
      pb->base_address_of_plane(1)[y * pb->bytes_per_row_of_plane(1) + 2 * x] = cb;
      pb->base_address_of_plane(1)[y * pb->bytes_per_row_of_plane(1) + 2 * x + 1] = cr;
    }
  }
  return pb;
}

// Waits until pred() holds, polling; false after the limit.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the limit, for a condition that came true during the final sleep.
  return pred();
}

// Installs fresh synthetic back ends for one test.
struct SyntheticPlatform {
  // Offers two displays, 5 (640 x 480) and 9 (320 x 240), and one window, 77. The content is set
  // before the back end is installed, so no lookup can see it empty.
  SyntheticPlatform() {
    capture = std::make_shared<platform::synthetic::SyntheticCapture>();
    compression = std::make_shared<platform::synthetic::SyntheticCompression>();
    platform::screen_capture::ShareableContent content;
    content.displays.push_back(platform::screen_capture::Display{5, 640, 480, {}});
    content.displays.push_back(platform::screen_capture::Display{9, 320, 240, {}});
    platform::screen_capture::Window w;
    w.window_id = 77;
    w.title = "editor";
    content.windows.push_back(w);
    capture->set_content(content);
    platform::screen_capture::set_backend(capture);
    platform::compression::set_backend(compression);
  }
  // Leaves no back end installed, rather than the one that was there before; two of these must
  // therefore not overlap.
  ~SyntheticPlatform() {
    capture->release_held();
    platform::screen_capture::set_backend(nullptr);
    platform::compression::set_backend(nullptr);
  }
  std::shared_ptr<platform::synthetic::SyntheticCapture> capture;
  std::shared_ptr<platform::synthetic::SyntheticCompression> compression;
};

// Records what an encoded-frame callback receives.
struct Units {
  struct Unit {
    std::vector<uint8_t> bytes;
    bool keyframe;
    uint64_t pts;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Unit> got;
  std::function<void()> during;  // run inside the callback

  // Pass this as the callback and the Units object as its user pointer; the object must outlive
  // the capture. The bytes are copied because data is valid only during the call.
  static void callback(const uint8_t* data, int32_t length, bool keyframe, uint64_t pts, void* user) {
    auto* u = static_cast<Units*>(user);
    // Runs before m is taken, so the hook may call size(), wait() or at() without deadlock. It is
    // read without the lock: set it before frames can arrive.
    if (u->during) u->during();
    std::lock_guard lk(u->m);
    u->got.push_back(Unit{std::vector<uint8_t>(data, data + length), keyframe, pts});
    u->cv.notify_all();
  }
  std::size_t size() {
    std::lock_guard lk(m);
    return got.size();
  }
  bool wait(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  // Returns a copy, since a later frame may move the vector's elements; an index not yet reached
  // throws std::out_of_range.
  Unit at(std::size_t i) {
    std::lock_guard lk(m);
    return got.at(i);
  }
  // The index of the first key frame at or after `from`, once it arrived.
  std::optional<std::size_t> wait_keyframe(std::size_t from, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(m);
    std::optional<std::size_t> found;
    // Each wake-up scans again from `from`. With key frames at 0 and 30, from = 1 passes over 0
    // and yields 30; at the limit the result stays empty.
    cv.wait_for(lk, limit, [&] {
      for (std::size_t i = from; i < got.size(); ++i)
        if (got[i].keyframe) return (found = i).has_value();
      return false;
    });
    return found;
  }
};

// Records what an I420 callback receives.
struct Pictures {
  struct Picture {
    std::vector<uint8_t> bytes;
    uint64_t pts;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Picture> got;
  std::function<void()> during;
  // Works like Units::callback: the hook runs first and unlocked, then the picture is copied and
  // waiters are woken.
  static void callback(const uint8_t* data, int32_t length, uint64_t pts, void* user) {
    auto* p = static_cast<Pictures*>(user);
    if (p->during) p->during();
    std::lock_guard lk(p->m);
    p->got.push_back(Picture{std::vector<uint8_t>(data, data + length), pts});
    p->cv.notify_all();
  }
  bool wait(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard lk(m);
    return got.size();
  }
};

}  // namespace tavro::media::sck::testing
