#include "media/svtav1/pipeline.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "media/preview.h"
#include "media/svtav1/av1_test_decoder.h"
#include "media/svtav1/encoder.h"
#include "media/testing/pipeline_support.h"

namespace tavro::media::svtav1 {
namespace {

using namespace std::chrono_literals;

using testing::collect;
using testing::expect_paced;
using testing::jpeg_size;

class SvtAv1PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!load_library()) GTEST_SKIP() << "libSvtAv1Enc is installed by scripts/setup";
  }
};

TEST(SvtAv1Slot, StoresOnlyChangedPictures) {
  LatestFrameSlot slot;
  std::vector<std::uint8_t> a(8192, 1), b = a;
  slot.store(a);
  slot.store(a);
  EXPECT_EQ(slot.seq, 1u);
  b[8191] = 2;  // between the sampled words: found by the full comparison
  slot.store(b);
  EXPECT_EQ(slot.seq, 2u);
  slot.store(std::vector<std::uint8_t>(100, 3));
  EXPECT_EQ(slot.seq, 3u);
  EXPECT_EQ(slot.data.size(), 100u);
}

TEST_F(SvtAv1PipelineTest, TestSourceGivesDecodablePacedFramesOfThePicture) {
  const std::uint32_t w = 320, h = 240;
  const auto t0 = testing::Clock::now();
  auto started = SvtAv1Pipeline::spawn({targets::CaptureTarget::test_src(), w, h, 30, 1500, 600, true});
  ASSERT_TRUE(started) << started.error().to_string();
  auto& [p, frames] = *started;
  EXPECT_EQ(p->label(),
            "svtav1_ffi width=320 height=240 fps=30 bitrate=1500 gop=600 rtc=1 preset=13 rc=cbr pred-struct=low-delay");
  EXPECT_EQ(p->capture(), probe::CaptureBackend::TestSrc);
  EXPECT_EQ(p->progress().label(), "encoder reported no progress");

  // A software encoder on a machine busy with the rest of the suite may fall
  // behind the test source's rate.
  const auto got = collect(frames, 1500ms);
  expect_paced(got, 30, t0, "AV1 test source 320x240@30", 2.0 / 3);
  Av1TestDecoder dec;
  std::vector<std::uint8_t> want(w * h * 3 / 2);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const EncodedFrame& f = got[i].frame;
    ASSERT_TRUE(f.pts.has_value());
    if (i > 0) {
      EXPECT_GT(*f.pts, *got[i - 1].frame.pts) << i;
      EXPECT_FALSE(f.keyframe) << i;
    }
    std::string err;
    auto pic = dec.decode(f.data, &err);
    ASSERT_TRUE(pic) << i << ": " << err;
    // Every picture painted comes out, in order.
    fill_test_pattern_i420(want, w, h, i);
    EXPECT_GT(luma_psnr(pic->i420, want, w, h), 30.0) << "frame " << i;
  }

  // A key frame asked for arrives. With a version-1 library it comes from
  // the standby instance, which a loaded machine may still be building, so
  // the bound here is generous; the encoder's own test pins "within a few
  // frames" once the standby is there.
  p->request_keyframe();
  bool key = false;
  for (int i = 0; i < 600 && !key; ++i) {
    auto f = frames.pop_blocking_for(10s);
    ASSERT_TRUE(f);
    key = f->keyframe;
  }
  EXPECT_TRUE(key) << "no key frame within 20 s of the request";

  auto pr = p->progress();
  EXPECT_GE(pr.frames, got.size());
  EXPECT_TRUE(pr.load.has_value());
  EXPECT_EQ(pr.skip, 0u) << "the test source changes every tick";
  EXPECT_NE(pr.label().find(" drop=0 dup=0"), std::string::npos) << pr.label();
  EXPECT_TRUE(p->stderr_tail().empty());
}

TEST_F(SvtAv1PipelineTest, StoppingNeverWaitsForAReaderThatIsGone) {
  auto started = SvtAv1Pipeline::spawn({targets::CaptureTarget::test_src(), 256, 144, 60, 500, 60, true});
  ASSERT_TRUE(started) << started.error().to_string();
  auto& [p, frames] = *started;
  // Nobody reads: the engine's channel, the pacer and the encoder's channel fill up.
  for (int i = 0; i < 1000 && p->progress().frames < 24 + 8; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(p->progress().frames, 24u + 8u);
  p.reset();
  // The frames already queued still arrive, then the channel ends.
  std::size_t rest = 0;
  while (frames.pop_blocking_for(5s)) ++rest;
  EXPECT_GE(rest, 24u);
  EXPECT_TRUE(frames.is_closed());
}

class SvtAv1OnXvfb : public SvtAv1PipelineTest {
 protected:
  static constexpr int kW = 640, kH = 360;
  void SetUp() override {
    SvtAv1PipelineTest::SetUp();
    if (IsSkipped()) return;
    screen_.emplace(kW, kH, "svtav1-test");
    ASSERT_TRUE(screen_->ok()) << screen_->why();
  }
  void TearDown() override { screen_.reset(); }
  double pattern_psnr(const DecodedPicture& pic) const {
    // The pointer's corner is left out.
    return luma_psnr(pic.i420, screen_->pattern_luma(kH), kW, kH - 32);
  }
  std::optional<testing::PatternScreen> screen_;
};

TEST_F(SvtAv1OnXvfb, DisplayDecodesToWhatIsShownAndAStillScreenSkipsRepeats) {
  const auto t0 = testing::Clock::now();
  auto started = SvtAv1Pipeline::spawn({targets::CaptureTarget::display(0, 0), kW, kH, 30, 3000, 60, false});
  ASSERT_TRUE(started) << started.error().to_string();
  auto& [p, frames] = *started;
  EXPECT_EQ(p->capture(), probe::CaptureBackend::AvFoundation);
  const auto got = collect(frames, 2s);
  expect_paced(got, 30, t0, "AV1 display 640x360@30", 0.5);
  Av1TestDecoder dec;
  std::optional<DecodedPicture> first, last;
  for (const auto& a : got) {
    std::string err;
    auto pic = dec.decode(a.frame.data, &err);
    ASSERT_TRUE(pic) << err;
    if (!first) first = pic;
    last = std::move(pic);
  }
  EXPECT_GT(pattern_psnr(*first), 30.0) << "the key frame";
  EXPECT_GT(pattern_psnr(*last), 30.0) << "the last frame";
  // The screen has stood still for more than a second: repeats are skipped.
  EXPECT_GT(p->progress().skip, 0u);
}

// A captured window that shows nothing new, standing still or minimised,
// keeps being sent under the still-screen rule; once it has closed, the
// pipeline ends instead of sending its last picture for ever, so that the
// engine sees its frame stream end.
TEST_F(SvtAv1OnXvfb, AStillWindowKeepsBeingSentAndAClosedOneEndsTheStream) {
  auto& painter = screen_->painter();
  const auto window = painter.create_window(40, 40, 320, 240, "still", "svtav1-test", getpid());
  painter.fill(window, 320, 240, 30, 160, 220);
  const auto number = painter.number(window);
  auto started = SvtAv1Pipeline::spawn({targets::CaptureTarget::window(number), 320, 240, 30, 1000, 60, false});
  ASSERT_TRUE(started) << started.error().to_string();
  auto& [p, frames] = *started;
  ASSERT_TRUE(frames.pop_blocking_for(10s)) << "no first frame";

  struct Step {
    const char* what;
    std::function<void()> act;
    bool ends;
  };
  for (const Step& step : {
           Step{"a still window", [] {}, false},
           Step{"a minimised window", [&] { painter.unmap_window(window); }, false},
           Step{"a closed window", [&] { painter.destroy_window(window); }, true},
       }) {
    step.act();
    // Long enough for the screen to count as still, and for any look at
    // the window list that stillness leads to.
    const auto act_at = testing::Clock::now();
    const auto until = act_at + (step.ends ? 20s : 4s);
    std::size_t late = 0;
    bool closed = false;
    for (auto now = act_at; now < until && !closed; now = testing::Clock::now()) {
      auto f = frames.pop_blocking_for(until - now);
      if (f) {
        late += testing::Clock::now() - act_at > 2500ms;
      } else {
        closed = f.error() == base::PopError::Closed;
      }
    }
    EXPECT_EQ(closed, step.ends) << step.what;
    if (!step.ends) {
      EXPECT_GE(late, 5u) << step.what << ": repeats stopped";
    }
  }
  EXPECT_GT(p->progress().skip, 0u) << "the still-screen rule skips repeats";
  EXPECT_EQ(p->stderr_tail(), fmt::format("capture ended: window {} was closed", number));
}

// The AV1 path's capture serves the preview as the hardware path's does: the
// library's picture of the running capture, for that capture's source only.
TEST_F(SvtAv1OnXvfb, PreviewComesFromTheRunningCaptureOnlyForItsOwnSource) {
  auto& painter = screen_->painter();
  const auto window = painter.create_window(100, 60, 320, 240, "small", "svtav1-test", getpid());
  painter.fill(window, 320, 240, 200, 40, 40);
  const auto target = targets::CaptureTarget::window(painter.number(window));
  EXPECT_EQ(jpeg_size(preview::preview_jpeg(target)), std::pair(320, 240)) << "screenshot";

  auto started = SvtAv1Pipeline::spawn({target, 640, 480, 30, 2000, 60, false});
  ASSERT_TRUE(started) << started.error().to_string();
  ASSERT_TRUE(started->second.pop_blocking_for(10s));
  std::pair<int, int> got;
  for (int i = 0; i < 100 && got != std::pair(480, 360); ++i) {
    got = jpeg_size(preview::preview_jpeg(target));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, std::pair(480, 360)) << "the library's preview of the running capture";
  EXPECT_EQ(jpeg_size(preview::preview_jpeg(targets::primary_capture().target)), std::pair(480, 270))
      << "another source: its own screenshot";
  started->first.reset();
  EXPECT_EQ(jpeg_size(preview::preview_jpeg(target)), std::pair(320, 240)) << "no capture runs any more";
}

}  // namespace
}  // namespace tavro::media::svtav1
