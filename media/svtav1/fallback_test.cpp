// The video pipeline without the capture library: the software AV1 encoder
// takes over, and shuts down from the async runtime.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "media/svtav1/ffi.h"
#include "media/svtav1/pipeline.h"
#include "media/video.h"
#include "media/vtenc.h"

namespace tavro::media::video {
namespace {

using namespace std::chrono_literals;

TEST(VideoPipelineFallback, SoftwareAv1WhenTheHardwarePathCannotStart) {
  if (!svtav1::load_library()) GTEST_SKIP() << "libSvtAv1Enc is installed by scripts/setup";
  // The variable could point the lookup at a real capture library, so it is cleared before
  // load_sck() is asked.
  unsetenv("TAVRO_SCK_LIB");
  ASSERT_EQ(vtenc::load_sck(), nullptr) << "no capture library may lie beside this test";

  // Lives outside the loop, so the count at the end covers both starts together.
  base::log::Capture logs;
  probe::MediaProbe hw;
  // The probe result claims a hardware encoder in both rounds. The SVT pipeline must therefore
  // come from the failed start when force is false, and from the flag when it is true.
  hw.encoder = probe::EncoderKind::VideoToolbox;
  for (bool force : {false, true}) {
    auto p = VideoPipeline::spawn_sync(hw, {targets::CaptureTarget::test_src(), 320, 240, 30, 800, 60, force});
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->kind(), VideoPipeline::Kind::Svt);
    EXPECT_EQ(p->codec(), probe::VideoCodec::Av1);
    EXPECT_EQ(p->encoder(), probe::EncoderKind::SvtAv1);
    ASSERT_NE(p->svt(), nullptr);
    EXPECT_TRUE(p->encode_args().starts_with("svtav1_ffi width=320 height=240 fps=30 bitrate=800 gop=60"));
    auto first = p->frames().pop_blocking_for(10s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->keyframe);

    // The receiver is taken out first because shutdown consumes the pipeline by move, and the end
    // of the channel is checked after that.
    auto frames = p->take_frames();
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await VideoPipeline::shutdown(std::move(*p));
          done = true;
        },
        boost::asio::detached);
    // Returns once the coroutine has finished and no work is left. The detached token drops an
    // exception, so done is the only sign that shutdown ran to its end.
    io.run();
    EXPECT_TRUE(done);
    // The frame channel ends once the pacer has handed out what it held.
    for (int i = 0; i < 100; ++i)
      if (!frames.pop_blocking_for(5s)) break;
    EXPECT_FALSE(frames.pop_blocking_for(1s));
  }
  EXPECT_EQ(logs.count("falling back to SVT-AV1"), 1u) << "only the unforced start falls back";
}

}  // namespace
}  // namespace tavro::media::video
