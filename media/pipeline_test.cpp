// The video pipeline end to end over the real capture library, which lies
// next to this test's executable: a display of a private Xvfb, the test
// source and raw frames from a pipe, each delivering paced H.264 frames that
// decode to what was shown.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "media/pace.h"
#include "media/preview.h"
#include "media/probe.h"
#include "media/testing/pipeline_support.h"
#include "media/video.h"
#include "platform/linux/h264_decoder.h"

namespace tavro::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::linux_backend::H264Decoder;
using platform::linux_backend::I420Picture;
using platform::linux_backend::psnr;
using testing::collect;
using testing::expect_paced;
using testing::jpeg_size;

// Runs a coroutine on a fresh runtime and returns its result.
template <class T>
T on_runtime(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

Result<video::VideoPipeline> spawn(const video::VideoConfig& config) {
  return on_runtime(video::VideoPipeline::spawn(probe::probe(), config));
}

// Shuts down and checks that it was quick and that the frame stream ends.
void shut_down(video::VideoPipeline p) {
  auto rx = p.take_frames();
  const auto t0 = Clock::now();
  on_runtime([](video::VideoPipeline p) -> boost::asio::awaitable<int> {
    co_await video::VideoPipeline::shutdown(std::move(p));
    co_return 0;
  }(std::move(p)));
  EXPECT_LT(Clock::now() - t0, 2s) << "shutdown is bounded";
  const auto end = Clock::now() + 3s;
  while (Clock::now() < end) {
    auto f = rx.pop_blocking_for(100ms);
    if (!f && f.error() == base::PopError::Closed) return;
  }
  ADD_FAILURE() << "the frame stream did not end";
}

TEST(Probe, NamesTheHardwareEncoderWithTheLibraryNextToTheExecutable) {
  const auto p = probe::probe();
  EXPECT_EQ(p.encoder, probe::EncoderKind::VideoToolbox);
  EXPECT_EQ(p.notes, (std::vector<std::string>{"gpu=Apple (native vt+svtav1 probe)", "h264 via VideoToolbox"}));
}

class WithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    unsetenv("DISPLAY");
  }
  void TearDown() override {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }
  std::optional<std::string> saved_;
};

TEST_F(WithoutDisplay, TestSourceIsPacedAndDecodes) {
  const auto started = Clock::now();
  auto p = spawn({targets::CaptureTarget::test_src(), 320, 240, 30, 1000, 30, false});
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->codec(), VideoCodec::H264);
  EXPECT_EQ(p->capture(), probe::CaptureBackend::TestSrc);
  EXPECT_FALSE(p->zero_copy());
  EXPECT_EQ(p->target(), targets::CaptureTarget::test_src());
  EXPECT_EQ(p->encode_args(),
            "sck_vtenc width=320 height=240 fps=30 bitrate=1000 gop=30 kind=2 realtime=true allow-frame-reordering=false");
  const auto got = collect(p->frames(), 3s);
  expect_paced(got, 30, started, "test source 320x240@30", 0.5);
  H264Decoder dec;
  for (const auto& a : got) {
    auto pic = dec.decode(a.frame.data.data(), a.frame.data.size());
    ASSERT_TRUE(pic);
    // The library's time of the first pattern frame is 0, which means none.
    const std::uint64_t n = (a.frame.pts.value_or(0) * 30 + 500'000'000) / 1'000'000'000;
    EXPECT_NEAR(pic->y[120 * 320 + 160], 64 + static_cast<int>(5 * n % 128), 2) << "the grey of frame " << n;
  }
  EXPECT_NE(p->progress().label().find(" zc=0 drop=0 dup=0"), std::string::npos) << p->progress().label();
  shut_down(std::move(*p));
}

TEST_F(WithoutDisplay, EveryFrameFromAPipeIsDeliveredPacedAndInOrder) {
  constexpr int kW = 320, kH = 240, kFrames = 90;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto [sync_tx, sync_rx] = base::bounded<EncodedFrame>(24);
  auto [out_tx, out_rx] = base::bounded<EncodedFrame>(video::kFrameChannel);
  const auto started = Clock::now();
  pace::Pacer pacer(30, std::move(sync_rx), std::move(out_tx));
  const auto* api = vtenc::load_sck();
  ASSERT_NE(api, nullptr);
  auto vt = vtenc::VtPipeline::start(*api, {kW, kH, 30, 3000, 300, 3, static_cast<std::uint64_t>(fds[0])},
                                     std::move(sync_tx));
  ASSERT_TRUE(vt);
  std::vector<std::vector<std::uint8_t>> sent;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<std::uint8_t> f(kW * kH * 3 / 2, 128);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) f[y * kW + x] = static_cast<std::uint8_t>(40 + (((x + 3 * i) / 16 + y / 16) % 2) * 150);
    }
    sent.push_back(std::move(f));
  }
  std::thread writer([&] {
    for (const auto& f : sent) {
      if (write(fds[1], f.data(), f.size()) != static_cast<ssize_t>(f.size())) return;
    }
  });
  // Three seconds of frames; a loaded machine may take longer to hand them over.
  const auto got = collect(out_rx, 20s, kFrames);
  writer.join();
  (*vt)->shutdown();
  close(fds[1]);
  close(fds[0]);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames)) << "every frame written is delivered";
  expect_paced(got, 30, started, "pipe 320x240@30");
  H264Decoder dec;
  for (int i = 0; i < kFrames; ++i) {
    const auto want = static_cast<std::uint64_t>(i) * 1'000'000'000 / 30;
    EXPECT_EQ(got[i].frame.pts, i == 0 ? std::nullopt : std::optional(want)) << i;
    auto pic = dec.decode(got[i].frame.data.data(), got[i].frame.data.size());
    ASSERT_TRUE(pic) << i;
    EXPECT_GT(psnr(pic->y.data(), sent[i].data(), kW * kH), 30.0) << i;
  }
}

class OnXvfb : public ::testing::Test {
 protected:
  static constexpr int kW = 1280, kH = 720;
  // A small square in the bottom-right corner changes colour all the time,
  // so the display never stands still; the rest shows the test pattern.
  static constexpr int kMotion = 64;

  void SetUp() override {
    ASSERT_TRUE(screen_.ok()) << screen_.why();
    motion_ = std::thread([this] {
      platform::linux_backend::X11Painter p;
      const auto w = p.create_window(kW - kMotion, kH - kMotion, kMotion, kMotion, "motion", "pipeline-test", getpid());
      for (int i = 0; !stop_; ++i) {
        p.fill(w, kMotion, kMotion, static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 11), 90);
        std::this_thread::sleep_for(8ms);
      }
    });
  }
  void TearDown() override {
    stop_ = true;
    if (motion_.joinable()) motion_.join();
  }

  // Luma of the pattern above the motion square.
  double pattern_psnr(const I420Picture& pic) const {
    const auto want = screen_.pattern_luma(kH - kMotion - 16);
    return psnr(pic.y.data(), want.data(), want.size());
  }

  testing::PatternScreen screen_{kW, kH, "pipeline-test"};
  std::atomic<bool> stop_{false};
  std::thread motion_;
};

TEST_F(OnXvfb, DisplayIsPacedAndDecodesToWhatIsShown) {
  const auto started = Clock::now();
  auto p = spawn({targets::CaptureTarget::display(0, 0), kW, kH, 30, 6000, 60, false});
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(p->zero_copy());
  EXPECT_EQ(p->capture(), probe::CaptureBackend::AvFoundation);
  const auto got = collect(p->frames(), 3s);
  expect_paced(got, 30, started, "display 1280x720@30", 0.25);
  H264Decoder dec;
  std::optional<I420Picture> first, last;
  for (const auto& a : got) {
    if (auto pic = dec.decode(a.frame.data.data(), a.frame.data.size())) {
      if (!first) first = pic;
      last = std::move(pic);
    }
  }
  ASSERT_TRUE(first && last);
  ASSERT_EQ(last->width, kW);
  ASSERT_EQ(last->height, kH);
  EXPECT_GT(pattern_psnr(*first), 35.0) << "the key frame";
  EXPECT_GT(pattern_psnr(*last), 35.0) << "after three seconds of frames";
  const auto progress = p->progress();
  EXPECT_NE(progress.label().find(" zc=1"), std::string::npos) << progress.label();
  // Well below real time only when the pipeline stalls; a machine busy with
  // the rest of the suite may slow the capture a good deal (the capture
  // benchmark holds the exact rate).
  EXPECT_GT(progress.speed, 0.25f) << progress.label();
  ASSERT_TRUE(p->vt());
  EXPECT_TRUE(p->vt()->force_idr());
  EXPECT_TRUE(p->vt()->set_bitrate(3000));
  shut_down(std::move(*p));
}

TEST_F(OnXvfb, I420CaptureHandleStopsTheCaptureOnce) {
  const auto* api = vtenc::load_sck();
  ASSERT_TRUE(api && api->i420_start && api->i420_stop);
  std::atomic<int> pictures{0};
  auto callback = std::make_unique<vtenc::I420Callback>([&](std::span<const std::uint8_t> p, std::uint64_t) {
    if (p.size() == 320 * 240 * 3 / 2) ++pictures;
  });
  void* ctx = api->i420_start(320, 240, 30, 0, 0, &vtenc::on_i420_frame, callback.get());
  ASSERT_NE(ctx, nullptr);
  vtenc::SckI420Capture capture(ctx, std::move(callback));
  for (int i = 0; i < 500 && pictures < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(pictures.load(), 3);
  capture.stop();
  const int seen = pictures;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pictures.load(), seen) << "no picture after the stop";
  EXPECT_EQ(capture.context(), nullptr);
  capture.stop();
  vtenc::SckI420Capture moved = std::move(capture);  // a stopped handle moves and goes quietly
}

// The picture of one source never stands in for another: while a window is
// captured, the library's preview (the window letterboxed into the encoded
// size) serves that window only; the display gets its own screenshot.
TEST_F(OnXvfb, PreviewComesFromTheRunningCaptureOnlyForItsOwnSource) {
  const auto id = screen_.painter().create_window(100, 100, 320, 240, "small", "pipeline-test", getpid());
  screen_.painter().fill(id, 320, 240, 200, 40, 40);
  const auto window = screen_.painter().number(id);
  const auto display = targets::primary_capture().target;
  EXPECT_EQ(jpeg_size(preview::preview_jpeg(targets::CaptureTarget::window(window))), std::pair(320, 240))
      << "screenshot";

  auto p = spawn({targets::CaptureTarget::window(window), 640, 480, 30, 2000, 60, false});
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_TRUE(p->frames().pop_blocking_for(10s));
  std::pair<int, int> got;
  for (int i = 0; i < 100 && got != std::pair(480, 360); ++i) {
    got = jpeg_size(preview::preview_jpeg(targets::CaptureTarget::window(window)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, std::pair(480, 360)) << "the library's preview of the running capture";
  EXPECT_EQ(jpeg_size(preview::preview_jpeg(display)), std::pair(480, 270)) << "another source: its own screenshot";
  shut_down(std::move(*p));
  EXPECT_EQ(jpeg_size(preview::preview_jpeg(targets::CaptureTarget::window(window))), std::pair(320, 240));
}

}  // namespace
}  // namespace tavro::media
