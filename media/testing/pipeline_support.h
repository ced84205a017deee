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
// may take up to 10 s to come), or its first `most` frames when they come
// sooner.
inline std::vector<Arrived> collect(base::Receiver<EncodedFrame>& rx, Clock::duration span,
                                    std::size_t most = static_cast<std::size_t>(-1)) {
  using namespace std::chrono_literals;
  std::vector<Arrived> got;
  auto first = rx.pop_blocking_for(10s);
  if (!first) return got;
  got.push_back({Clock::now(), std::move(*first)});
  const auto end = got[0].at + span;
  for (auto now = Clock::now(); now < end && got.size() < most; now = Clock::now()) {
    auto f = rx.pop_blocking_for(end - now);
    if (f) got.push_back({Clock::now(), std::move(*f)});
    if (!f && f.error() == base::PopError::Closed) break;
  }
  return got;
}

// Paced output, judged on the frames' own timeline (each frame's duration
// is the time from the frame before it to this one) rather than on when
// this thread, which a busy machine keeps off the processor now and then,
// got round to taking them:
// - the first is a key frame; capture times, where frames carry them, only
//   go forward;
// - no frame spans less than three quarters of a period: the pacer
//   releases one frame a tick, bringing a tick forward by at most a quarter
//   of a period while it drains frames that waited (a busy machine makes
//   them wait, so the pipe's frames can come a little faster than fps for
//   a while);
// - no frame arrives before its time on that timeline, counted from
//   `started`, a moment before the pipeline could deliver anything (a late
//   reader only makes frames later): a pacer that does not pace fails here
//   however loaded the machine;
// - the durations follow the clock: a pacer held off the processor for
//   several ticks loses a little of the time, never much of it, and never
//   claims time that did not pass;
// - the timeline covers at least `low` x fps frames a second: a producer
//   that is always ahead (a pipe full of frames) gives fps; a producer on a
//   timer of its own (the test source, whose late ticks merge), a screen
//   capture or a software encoder may fall behind on a loaded machine and
//   is held to less (the benchmarks hold the exact rates);
// - and, on the wall clock, at least a quarter of fps: the pipeline does not
//   stall.
inline void expect_paced(const std::vector<Arrived>& got, std::uint32_t fps, Clock::time_point started,
                         const char* what, double low = 0.95) {
  using std::chrono::duration;
  using std::chrono::nanoseconds;
  ASSERT_GE(got.size(), 2u) << what;
  EXPECT_TRUE(got[0].frame.keyframe) << what;
  const nanoseconds period(1'000'000'000ll / fps);
  const double n = static_cast<double>(got.size() - 1);
  nanoseconds timeline{0};
  const nanoseconds shortest = period - period / 4;
  std::size_t early = 0, short_frames = 0, backwards = 0;
  nanoseconds most_early{0};
  for (std::size_t i = 1; i < got.size(); ++i) {
    const auto& f = got[i].frame;
    if (f.duration < shortest) ++short_frames;
    timeline += f.duration;
    const auto ahead = timeline - 2 * period - (got[i].at - started);
    if (ahead > nanoseconds::zero()) {
      ++early;
      most_early = std::max(most_early, std::chrono::duration_cast<nanoseconds>(ahead));
    }
    if (f.pts && got[i - 1].frame.pts && *f.pts <= *got[i - 1].frame.pts) ++backwards;
    EXPECT_FALSE(f.spare_flag) << what << " #" << i;
  }
  EXPECT_FALSE(got[0].frame.spare_flag) << what;
  const double media = duration<double>(timeline).count();
  const double wall = duration<double>(got.back().at - got.front().at).count();
  std::printf("%s: %zu frames; their durations %.2f s = %.2f fps; taken in %.2f s = %.2f fps\n", what, got.size(),
              media, n / media, wall, n / wall);
  EXPECT_EQ(backwards, 0u) << what << ": capture times go backwards";
  EXPECT_EQ(short_frames, 0u) << what << ": frames of less than three quarters of a period";
  EXPECT_EQ(early, 0u) << what << ": frames before their time on the timeline, the earliest by "
                       << duration<double>(most_early).count() << " s";
  EXPECT_GE(media, wall * 0.75 - 0.1) << what << ": the durations lose the time";
  EXPECT_GE(n / media, fps * low) << what;
  EXPECT_GE(n / wall, fps / 4.0) << what << ": stalled";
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
