#include "media/svtav1/pipeline.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "media/svtav1/av1_test_decoder.h"
#include "media/svtav1/encoder.h"
#include "platform/convert.h"
#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"

namespace tavro::media::svtav1 {
namespace {

using namespace std::chrono_literals;

// Frames as they come, for at most `n` frames or `span`.
std::vector<EncodedFrame> take(base::Receiver<EncodedFrame>& rx, std::size_t n, std::chrono::seconds span = 20s) {
  std::vector<EncodedFrame> out;
  const auto until = std::chrono::steady_clock::now() + span;
  while (out.size() < n && std::chrono::steady_clock::now() < until) {
    auto f = rx.pop_blocking_for(until - std::chrono::steady_clock::now());
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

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
  auto started = SvtAv1Pipeline::spawn({targets::CaptureTarget::test_src(), w, h, 30, 1500, 600, true});
  ASSERT_TRUE(started) << started.error().to_string();
  auto& [p, frames] = *started;
  EXPECT_EQ(p->label(),
            "svtav1_ffi width=320 height=240 fps=30 bitrate=1500 gop=600 rtc=1 preset=13 rc=cbr pred-struct=low-delay");
  EXPECT_EQ(p->capture(), probe::CaptureBackend::TestSrc);
  EXPECT_EQ(p->progress().label(), "encoder reported no progress");

  auto got = take(frames, 45);
  ASSERT_EQ(got.size(), 45u);
  ASSERT_TRUE(got[0].keyframe);
  Av1TestDecoder dec;
  std::vector<std::uint8_t> want(w * h * 3 / 2);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].pts.has_value());
    EXPECT_FALSE(got[i].spare_flag);
    if (i > 0) {
      EXPECT_GT(*got[i].pts, *got[i - 1].pts) << i;
      EXPECT_FALSE(got[i].keyframe) << i;
    }
    std::string err;
    auto pic = dec.decode(got[i].data, &err);
    ASSERT_TRUE(pic) << i << ": " << err;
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
  EXPECT_GE(pr.frames, 45u);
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
  auto rest = take(frames, 1000);
  EXPECT_GE(rest.size(), 24u);
  EXPECT_FALSE(frames.pop_blocking_for(5s));
}

class SvtAv1OnXvfb : public SvtAv1PipelineTest {
 protected:
  static constexpr int kW = 640, kH = 360;
  void SetUp() override {
    SvtAv1PipelineTest::SetUp();
    if (IsSkipped()) return;
    std::string why;
    server_ = platform::linux_backend::XvfbServer::start(kW, kH, &why);
    ASSERT_NE(server_, nullptr) << why;
    setenv("DISPLAY", server_->display().c_str(), 1);
    painter_ = std::make_unique<platform::linux_backend::X11Painter>();
    ASSERT_TRUE(painter_->ok());
    pattern_ = platform::linux_backend::make_test_pattern(kW, kH);
    window_ = painter_->create_window(0, 0, kW, kH, "pattern", "svtav1-test", getpid());
    painter_->paint(window_, pattern_, kW, kH);
    painter_->warp_pointer(kW - 1, kH - 1);
  }
  void TearDown() override {
    painter_.reset();
    server_.reset();
    unsetenv("DISPLAY");
  }
  double pattern_psnr(const DecodedPicture& pic) const {
    std::vector<std::uint8_t> want(std::size_t(kW) * kH);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const std::uint8_t* px = &pattern_[i * 4];
      want[i] = platform::convert::rgb_to_yuv709(px[2], px[1], px[0]).y;
    }
    // The pointer's corner is left out.
    return luma_psnr(pic.i420, want, kW, kH - 32);
  }
  std::unique_ptr<platform::linux_backend::XvfbServer> server_;
  std::unique_ptr<platform::linux_backend::X11Painter> painter_;
  std::vector<std::uint8_t> pattern_;
  std::uint32_t window_ = 0;
};

TEST_F(SvtAv1OnXvfb, DisplayDecodesToWhatIsShownAndAStillScreenSkipsRepeats) {
  auto started = SvtAv1Pipeline::spawn({targets::CaptureTarget::display(0, 0), kW, kH, 30, 3000, 60, false});
  ASSERT_TRUE(started) << started.error().to_string();
  auto& [p, frames] = *started;
  EXPECT_EQ(p->capture(), probe::CaptureBackend::AvFoundation);
  auto got = take(frames, 60);
  ASSERT_GE(got.size(), 30u);
  ASSERT_TRUE(got[0].keyframe);
  Av1TestDecoder dec;
  std::optional<DecodedPicture> first, last;
  for (const auto& f : got) {
    std::string err;
    auto pic = dec.decode(f.data, &err);
    ASSERT_TRUE(pic) << err;
    if (!first) first = pic;
    last = std::move(pic);
  }
  EXPECT_GT(pattern_psnr(*first), 30.0) << "the key frame";
  EXPECT_GT(pattern_psnr(*last), 30.0) << "the last frame";
  // The screen has stood still for more than a second: repeats are skipped.
  EXPECT_GT(p->progress().skip, 0u);
}

}  // namespace
}  // namespace tavro::media::svtav1
