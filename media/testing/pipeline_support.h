// What the video pipeline tests share: the frames a pipeline delivers with
// their arrival times, the check that they are paced, the size of a preview
// JPEG, and a private X server showing the test pattern.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/queue.h"
#include "media/media.h"
#include "platform/convert.h"
#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"

namespace tavro::media::testing {

using Clock = std::chrono::steady_clock;

struct Arrived {
  Clock::time_point at;
  EncodedFrame frame;
};

// Everything the receiver delivers for `span` after its first frame (which
// may take up to 10 s to come).
inline std::vector<Arrived> collect(base::Receiver<EncodedFrame>& rx, Clock::duration span) {
  using namespace std::chrono_literals;
  std::vector<Arrived> got;
  auto first = rx.pop_blocking_for(10s);
  if (!first) return got;
  got.push_back({Clock::now(), std::move(*first)});
  const auto end = got[0].at + span;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    auto f = rx.pop_blocking_for(end - now);
    if (f) got.push_back({Clock::now(), std::move(*f)});
    if (!f && f.error() == base::PopError::Closed) break;
  }
  return got;
}

// Paced output: the first is a key frame, the durations add up to the time
// that passed, and the rate is never above fps (within 5 %) nor below
// `low` x fps. A producer that is always ahead (the test source, a pipe full
// of frames) must give fps within 5 %; a screen capture or a software encoder
// on a loaded machine may fall behind and is held to less.
inline void expect_paced(const std::vector<Arrived>& got, std::uint32_t fps, const char* what, double low = 0.95) {
  ASSERT_GE(got.size(), 2u) << what;
  EXPECT_TRUE(got[0].frame.keyframe) << what;
  const double seconds = std::chrono::duration<double>(got.back().at - got.front().at).count();
  const double rate = static_cast<double>(got.size() - 1) / seconds;
  std::chrono::nanoseconds total{0};
  for (std::size_t i = 1; i < got.size(); ++i) total += got[i].frame.duration;
  std::printf("%s: %zu frames in %.2f s = %.2f fps; durations %.2f s\n", what, got.size(), seconds, rate,
              std::chrono::duration<double>(total).count());
  EXPECT_LE(rate, fps * 1.05) << what;
  EXPECT_GE(rate, fps * low) << what;
  // The pacer counts time in ticks: a pacer thread kept off the processor
  // for several ticks (a busy machine) loses some, so a producer held to less
  // than fps may also fall behind by the same share in its durations; never
  // ahead of the time.
  const double durations = std::chrono::duration<double>(total).count();
  EXPECT_LE(durations, seconds + 0.1) << what;
  EXPECT_GE(durations, seconds - std::max(0.1, seconds * (0.95 - low))) << what;
  for (const auto& a : got) EXPECT_FALSE(a.frame.spare_flag);
}

// Width and height from a JPEG's frame header; 0 x 0 when there is none.
inline std::pair<int, int> jpeg_size(const std::optional<std::vector<std::uint8_t>>& jpeg) {
  std::pair<int, int> wh{0, 0};
  if (!jpeg || jpeg->size() < 4) return wh;
  // The frame header: FF C0, length, precision, height, width.
  for (std::size_t i = 2; i + 8 < jpeg->size(); ++i) {
    if ((*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC0) {
      wh = {(*jpeg)[i + 7] << 8 | (*jpeg)[i + 8], (*jpeg)[i + 5] << 8 | (*jpeg)[i + 6]};
      break;
    }
  }
  return wh;
}

// A private X server of width x height whose whole screen shows the test
// pattern in a window, the pointer parked in the bottom-right corner;
// DISPLAY points at it while it lives.
class PatternScreen {
 public:
  PatternScreen(int width, int height, const char* owner) : w_(width), h_(height) {
    server_ = platform::linux_backend::XvfbServer::start(width, height, &why_);
    if (!server_) return;
    setenv("DISPLAY", server_->display().c_str(), 1);
    painter_ = std::make_unique<platform::linux_backend::X11Painter>();
    if (!painter_->ok()) return;
    pattern_ = platform::linux_backend::make_test_pattern(width, height);
    window_ = painter_->create_window(0, 0, width, height, "pattern", owner, getpid());
    painter_->paint(window_, pattern_, width, height);
    painter_->warp_pointer(width - 1, height - 1);
  }
  ~PatternScreen() {
    painter_.reset();
    server_.reset();
    unsetenv("DISPLAY");
  }
  bool ok() const { return server_ && painter_ && painter_->ok(); }
  const std::string& why() const { return why_; }
  platform::linux_backend::X11Painter& painter() { return *painter_; }
  const std::vector<std::uint8_t>& pattern() const { return pattern_; }

  // Luma of the pattern's first `rows` rows, BT.709 video range.
  std::vector<std::uint8_t> pattern_luma(int rows) const {
    std::vector<std::uint8_t> want(static_cast<std::size_t>(w_) * rows);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::uint8_t* px = &pattern_[i * 4];
      want[i] = platform::convert::rgb_to_yuv709(px[2], px[1], px[0]).y;
    }
    return want;
  }

 private:
  int w_, h_;
  std::string why_;
  std::unique_ptr<platform::linux_backend::XvfbServer> server_;
  std::unique_ptr<platform::linux_backend::X11Painter> painter_;
  std::vector<std::uint8_t> pattern_;
  std::uint32_t window_ = 0;
};

}  // namespace tavro::media::testing
