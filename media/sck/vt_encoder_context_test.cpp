/*
 * Runs the encoder context against a synthetic platform that records each session's properties and
 * frames, and checks those records. Pictures enter directly through encode_pixel_buffer, or
 * through the test pattern, the pipe reader, or a hand-made capture sample with the repeat timer
 * behind it. Compressed output comes back through Units::callback, whose hook lets the last tests
 * act from inside a delivery. Frames from the timers and the pipe arrive on their own schedule, so
 * those tests wait for a frame count before they read a record. A record is read as a copy, so a
 * later state needs a fresh call.
 */
#include "media/sck/vt_encoder_context.h"

#include <fcntl.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/threads.h"
#include "media/sck/sck_test_support.h"

namespace tavro::media::sck {
namespace {

using namespace testing;
using namespace platform::compression;
using platform::MediaTime;
using Rec = platform::synthetic::SyntheticCompression::Record;

// Goes by key and by stored type: a value held under the key as another type is passed over and
// the result is nullopt. A comparison with the wrong type therefore fails as an ordinary
// expectation instead of throwing.
template <class T>
std::optional<T> property(const Rec& r, Property key) {
  for (const auto& [k, v] : r.properties) {
    if (k == key) {
      if (auto* p = std::get_if<T>(&v)) return *p;
    }
  }
  return std::nullopt;
}

// Keeps the order in which the properties were set, and repeats too, so a comparison with a full
// list catches a swapped, extra or lost property.
std::vector<Property> keys(const Rec& r) {
  std::vector<Property> out;
  for (const auto& [k, v] : r.properties) out.push_back(k);
  return out;
}

// The context gets a plain pointer to units as its user data, so units has to outlive it. The
// tests hold their contexts in locals, which go before the fixture's members do.
class VtEncoderContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<VtEncoderContext> make(int w, int h, int fps, int kbps, int gop) {
    return VtEncoderContext::make(w, h, fps, kbps, gop, &Units::callback, &units);
  }
  SyntheticPlatform platform;
  Units units;
};

// Uses inputs below every minimum to show the clamping along with the setup: 1x1 becomes 2x2, a
// frame rate and key-frame interval of 0 become 1, and 50 kbps becomes 100.
TEST_F(VtEncoderContextTest, SessionIsSetUpForLowDelayInOrder) {
  auto ctx = make(1, 1, 0, 50, 0);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->width(), 2);
  EXPECT_EQ(ctx->height(), 2);
  EXPECT_EQ(ctx->fps(), 1);
  EXPECT_EQ(ctx->gop(), 1);
  const Rec r = platform.compression->record(0);
  EXPECT_EQ(r.width, 2);
  EXPECT_TRUE(r.had_specification);
  EXPECT_TRUE(r.prepared);
  const std::vector<Property> want = {
      Property::kProfileLevel,        Property::kH264EntropyMode,  Property::kRealTime,
      Property::kAllowFrameReordering, Property::kMaxFrameDelayCount, Property::kBaseLayerFrameRateFraction,
      Property::kMaxKeyFrameInterval, Property::kMaxKeyFrameIntervalDuration, Property::kExpectedFrameRate,
      Property::kColorPrimaries,      Property::kTransferFunction, Property::kYCbCrMatrix,
      Property::kAverageBitRate,      Property::kDataRateLimits};
  EXPECT_EQ(keys(r), want);
  EXPECT_EQ(property<ProfileLevel>(r, Property::kProfileLevel), ProfileLevel::kH264MainAutoLevel);
  EXPECT_EQ(property<EntropyMode>(r, Property::kH264EntropyMode), EntropyMode::kCABAC);
  EXPECT_EQ(property<bool>(r, Property::kAllowFrameReordering), false);
  EXPECT_EQ(property<int64_t>(r, Property::kMaxFrameDelayCount), 0);
  EXPECT_EQ(property<double>(r, Property::kBaseLayerFrameRateFraction), 0.5);
  EXPECT_EQ(property<int64_t>(r, Property::kMaxKeyFrameInterval), 1);
  // The interval in seconds is gop / fps, here 1 / 1; the next test's 60 / 30 gives 2.0.
  EXPECT_EQ(property<double>(r, Property::kMaxKeyFrameIntervalDuration), 1.0);
  EXPECT_EQ(property<int64_t>(r, Property::kExpectedFrameRate), 1);
  EXPECT_EQ(property<ColorStandard>(r, Property::kYCbCrMatrix), ColorStandard::kITU_R_709_2);
  EXPECT_EQ(property<int64_t>(r, Property::kAverageBitRate), 100'000);
  // The limit is one and a half times the average rate, in bytes over one second: 100,000 / 8 =
  // 12,500, and 12,500 * 1.5 = 18,750.
  EXPECT_EQ(property<std::vector<double>>(r, Property::kDataRateLimits), (std::vector<double>{18'750, 1}));
}

TEST_F(VtEncoderContextTest, ProfileFallsBackToConstrainedBaselineThenBaseline) {
  platform.compression->refuse_profile(ProfileLevel::kH264MainAutoLevel);
  ASSERT_TRUE(make(64, 64, 30, 1000, 60));
  Rec r = platform.compression->record(0);
  EXPECT_EQ(property<ProfileLevel>(r, Property::kProfileLevel), ProfileLevel::kH264ConstrainedBaselineAutoLevel);
  EXPECT_FALSE(property<EntropyMode>(r, Property::kH264EntropyMode)) << "CABAC only with Main";
  EXPECT_EQ(property<double>(r, Property::kMaxKeyFrameIntervalDuration), 2.0);

  // The first refusal is still in force, so this second session is turned down twice before
  // Baseline is accepted, which is why two refusals are expected below.
  platform.compression->refuse_profile(ProfileLevel::kH264ConstrainedBaselineAutoLevel);
  ASSERT_TRUE(make(64, 64, 30, 1000, 60));
  r = platform.compression->record(1);
  EXPECT_EQ(property<ProfileLevel>(r, Property::kProfileLevel), ProfileLevel::kH264BaselineAutoLevel);
  EXPECT_EQ(r.refused.size(), 2u);
}

TEST_F(VtEncoderContextTest, SessionCreationIsRetriedWithoutSpecificationThenGivenUp) {
  // The first status answers the attempt with an encoder specification, the second the attempt
  // without. A second status of 0 lets the retry succeed, and the record then shows no
  // specification.
  platform.compression->set_create_failures(kCouldNotFindVideoEncoderErr, 0);
  ASSERT_TRUE(make(64, 64, 30, 1000, 60));
  EXPECT_FALSE(platform.compression->record(0).had_specification);

  platform.compression->set_create_failures(kCouldNotFindVideoEncoderErr, kParameterErr);
  StderrCapture err;
  EXPECT_FALSE(make(64, 64, 30, 1000, 60));
  err.restore();
  // The status printed is the retry's, kParameterErr, and not the one the first attempt met.
  EXPECT_EQ(err.text(), "vtenc: VTCompressionSessionCreate failed (-12902)\n");
}

TEST_F(VtEncoderContextTest, BitrateChanges) {
  auto ctx = make(64, 64, 30, 1000, 60);
  // The byte limit follows each change: 2,500,000 / 8 * 1.5 = 468,750. Zero, negative and small
  // rates all end at the floor of 100 kbps and still count as success.
  struct Case {
    int32_t kbps;
    int64_t bps;
    double bytes;
  } cases[] = {{2500, 2'500'000, 468'750}, {0, 100'000, 18'750}, {50, 100'000, 18'750}, {-3, 100'000, 18'750}};
  for (const auto& c : cases) {
    EXPECT_TRUE(ctx->set_bitrate(c.kbps));
    const Rec r = platform.compression->record(0);
    // A change appends its two properties to the record, average rate first and limit second, so
    // the newest pair is at the end. The size check keeps the unsigned subtraction below from
    // wrapping.
    ASSERT_GE(r.properties.size(), 2u);
    EXPECT_EQ(std::get<int64_t>(r.properties[r.properties.size() - 2].second), c.bps);
    EXPECT_EQ(std::get<std::vector<double>>(r.properties.back().second), (std::vector<double>{c.bytes, 1}));
  }
  platform.compression->refuse_property(Property::kAverageBitRate);
  EXPECT_FALSE(ctx->set_bitrate(900)) << "refused by the session";
  ctx->stop();
  EXPECT_FALSE(ctx->set_bitrate(900)) << "stopped";
}

// Three sessions at different rates show how a missing or repeated time is replaced. A time that
// does not advance is moved just past the previous one: by 1 ms at 60 fps, where a quarter frame
// would be about 4.17 ms, and by a quarter frame, about 0.83 ms, at 300 fps.
TEST_F(VtEncoderContextTest, PresentationTimesAlwaysIncrease) {
  auto ctx = make(64, 64, 60, 1000, 60);
  auto pic = VtEncoderContext::make_nv12_pixel_buffer(64, 64);
  const MediaTime t = MediaTime::from_nanoseconds(5'000'000'000);
  ctx->encode_pixel_buffer(pic, t, MediaTime::make(1, 60));
  ctx->encode_pixel_buffer(pic, t, MediaTime::invalid());           // same capture time
  // With no time given, the frame index over the rate is tried first: 2 / 60 is about 0.033 s, far
  // behind 5.001 s, so the result is 5.002 s instead.
  ctx->encode_pixel_buffer(pic, MediaTime::invalid(), MediaTime::indefinite());  // index 2 / 60 is earlier
  auto ctx2 = make(64, 64, 300, 1000, 60);
  ctx2->encode_pixel_buffer(pic, MediaTime::invalid(), MediaTime::invalid());
  // The picture before this one had no time and got 0 / 300, so this explicit 0 / 300 is a
  // duplicate and has to move.
  ctx2->encode_pixel_buffer(pic, MediaTime::make(0, 300), MediaTime::invalid());
  auto ctx3 = make(64, 64, 30, 1000, 60);
  ctx3->encode_pixel_buffer(pic, MediaTime::invalid(), MediaTime::invalid());
  ctx3->encode_pixel_buffer(pic, MediaTime::invalid(), MediaTime::invalid());

  const Rec r = platform.compression->record(0);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(platform::compare(r.frames[0].pts, t), 0);
  EXPECT_EQ(platform::compare(r.frames[1].pts, MediaTime::from_nanoseconds(5'001'000'000)), 0) << "1 ms later";
  EXPECT_EQ(platform::compare(r.frames[2].pts, MediaTime::from_nanoseconds(5'002'000'000)), 0);
  // Frame 1 came with an invalid duration and frame 2 with an indefinite one; both get one frame
  // at the session's rate.
  EXPECT_EQ(platform::compare(r.frames[1].duration, MediaTime::make(1, 60)), 0);
  EXPECT_EQ(platform::compare(r.frames[2].duration, MediaTime::make(1, 60)), 0);
  EXPECT_TRUE(r.frames[0].force_key_frame) << "the first picture is a forced key frame";
  EXPECT_FALSE(r.frames[1].force_key_frame);

  const Rec r2 = platform.compression->record(1);
  EXPECT_EQ(platform::compare(r2.frames[0].pts, MediaTime::make(0, 300)), 0);
  EXPECT_EQ(platform::compare(r2.frames[1].pts, MediaTime::make(1, 1200)), 0) << "a quarter frame at 300 fps";
  const Rec r3 = platform.compression->record(2);
  EXPECT_EQ(platform::compare(r3.frames[1].pts, MediaTime::make(1, 30)), 0) << "frameIndex / fps";
}

TEST_F(VtEncoderContextTest, KeyFrameRequestsApplyToTheNextPictureOnly) {
  auto ctx = make(64, 64, 30, 1000, 60);
  auto pic = VtEncoderContext::make_nv12_pixel_buffer(64, 64);
  for (int i = 0; i < 5; ++i) {
    // Asked for just before picture 3, the request is used up by that picture, so picture 4 is an
    // ordinary one again. Picture 0 is forced without any request.
    if (i == 3) ctx->request_key_frame();
    ctx->encode_pixel_buffer(pic, MediaTime::make(i, 30), MediaTime::make(1, 30));
  }
  const Rec r = platform.compression->record(0);
  std::vector<bool> forced;
  for (const auto& f : r.frames) forced.push_back(f.force_key_frame);
  EXPECT_EQ(forced, (std::vector<bool>{true, false, false, true, false}));
  ctx->stop();
  ctx->stop();
  ctx->encode_pixel_buffer(pic, MediaTime::make(9, 30), MediaTime::make(1, 30));
  EXPECT_EQ(platform.compression->record(0).frames.size(), 5u) << "nothing after stop";
  EXPECT_TRUE(platform.compression->record(0).invalidated);
  EXPECT_EQ(platform.compression->record(0).completes, 1) << "the second stop did nothing";
}

// The grey level is 64 + (5 * n) % 128, so picture 25 has 189 and picture 26, where 130 % 128 = 2,
// drops to 66. Waiting for 28 pictures takes the run past that wrap.
TEST_F(VtEncoderContextTest, TestPatternClimbsInGreySteps) {
  auto ctx = make(64, 32, 30, 1000, 60);
  ctx->start_test_pattern();
  ASSERT_TRUE(platform.compression->wait_frames(0, 28, 3s));
  ctx->stop();
  const Rec r = platform.compression->record(0);
  for (std::size_t n = 0; n < 28; ++n) {
    const int want = 64 + static_cast<int>((5 * n) % 128);
    EXPECT_EQ(r.frames[n].luma_head.at(0), want) << n;
    EXPECT_EQ(platform::compare(r.frames[n].pts, MediaTime::make(static_cast<int64_t>(n), 30)), 0);
  }
  EXPECT_EQ(r.frames[26].luma_head[0], 66) << "194 wraps to 66";
}

TEST_F(VtEncoderContextTest, PipeReaderEncodesWholeFramesOnly) {
  auto ctx = make(4, 2, 30, 1000, 60);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ctx->start_pipe_reader(fds[0]);
  // One 4x2 NV12 picture is 12 bytes: 8 of luma, then 2 pairs of chroma at half size in both
  // directions.
  const uint8_t frame[12] = {10, 11, 12, 13, 14, 15, 16, 17, 128, 128, 128, 128};
  ASSERT_EQ(write(fds[1], frame, 12), 12);
  ASSERT_EQ(write(fds[1], frame, 6), 6);  // half a frame, then the end
  close(fds[1]);
  ASSERT_TRUE(platform.compression->wait_frames(0, 1, 3s));
  // The wait above returns at the first picture, so this pause gives a wrongly encoded half frame
  // time to show up in the record.
  std::this_thread::sleep_for(50ms);
  const Rec r = platform.compression->record(0);
  ASSERT_EQ(r.frames.size(), 1u);
  ASSERT_GE(r.frames[0].luma_head.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(r.frames[0].luma_head.begin(), r.frames[0].luma_head.begin() + 4), (std::vector<uint8_t>{10, 11, 12, 13}));
  EXPECT_EQ(platform::compare(r.frames[0].pts, MediaTime::make(0, 30)), 0);
  ctx->stop();
  // F_GETFD fails with -1 on a closed descriptor, so success here means stop() left it open.
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the pipe stays the caller's";
  close(fds[0]);
}

// The caller's pipe may stay open with nothing to read: stopping ends the
// reader's wait and joins it.
TEST_F(VtEncoderContextTest, StopEndsAPipeReaderWaitingOnAnOpenPipe) {
  auto ctx = make(4, 2, 30, 1000, 60);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(ctx->start_pipe_reader(fds[0]));
  ASSERT_EQ(write(fds[1], "\x01\x02\x03", 3), 3);  // part of a frame, then silence
  // Gives the reader time to take the 3 bytes and go back to waiting for the other 9 of the frame.
  std::this_thread::sleep_for(20ms);
  ctx->stop();
  ctx.reset();
  EXPECT_EQ(base::testing::settled([] { return base::testing::threads_named("tavro.vt.pipe"); }, 0u), 0u)
      << "no reader thread is left";
  // Both ends stay open until the thread check is done, so the end of the pipe cannot be what
  // finished the reader.
  close(fds[0]);
  close(fds[1]);
}

TEST_F(VtEncoderContextTest, RepeatTimerResendsAStillScreenAndServesKeyFrameRequests) {
  auto ctx = make(64, 64, 30, 1000, 60);
  auto pic = VtEncoderContext::make_nv12_pixel_buffer(64, 64);
  ctx->start_repeat_timer();
  // Three ticks of the 50 ms timer with no captured picture to send.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(platform.compression->record(0).frames.size(), 0u) << "nothing captured, nothing repeated";

  // One captured picture, then a still screen.
  platform::SampleBuffer::Init init;
  init.image = pic;
  // Re-sent pictures are stamped from the host clock, so the captured one must be too, or the gap
  // measured below would compare two clocks.
  init.pts = MediaTime::from_nanoseconds(static_cast<int64_t>(platform::host_time_ns()));
  auto sample = std::make_shared<platform::SampleBuffer>(init);
  auto stream = platform::screen_capture::Stream::make({}, {}, nullptr);
  // Run on the context's queue because the capture handler touches preview_, which belongs to that
  // queue.
  ctx->queue()->sync([&] {
    ctx->stream_did_output_sample_buffer(*stream, sample, platform::screen_capture::OutputType::kScreen);
  });
  ASSERT_TRUE(platform.compression->wait_frames(0, 2, 2s));
  const Rec r = platform.compression->record(0);
  EXPECT_GT(platform::compare(r.frames[1].pts, r.frames[0].pts), 0) << "re-sent with the host clock's time";
  EXPECT_EQ(platform::compare(r.frames[1].duration, MediaTime::make(1, 30)), 0);
  // Timed on the frames' own times, from the captured picture's (taken
  // before it was handed over) to the host clock's when the re-send was
  // made, which this thread being kept off the processor cannot shorten:
  // a quarter of a second of still screen, then the next tick of the
  // 50 ms timer, which a busy machine may make late.
  const double gap = r.frames[1].pts.seconds() - r.frames[0].pts.seconds();
  EXPECT_GE(gap, 0.249);
  EXPECT_LT(gap, 1.0);

  // Taken before the request, so the difference below covers the whole wait from asking to
  // encoding.
  const MediaTime asked = platform::host_time_now();
  ctx->request_key_frame();
  ASSERT_TRUE(platform.compression->wait_frames(0, 3, 2s));
  const Rec k = platform.compression->record(0);
  EXPECT_TRUE(k.frames[2].force_key_frame);
  // On the timer's next tick, about 50 ms; a busy machine may delay it.
  EXPECT_LT(k.frames[2].pts.seconds() - asked.seconds(), 1.0) << "a key frame request is served";
  ctx->stop();
}

// Mended: a delivery already past its stopped check used to be able to run
// after stop returned, while the caller freed its user pointer.
TEST_F(VtEncoderContextTest, StopWaitsForADeliveryInProgress) {
  platform.compression->set_output_delay(0ms);
  std::atomic<bool> inside{false}, finished{false};
  units.during = [&] {
    inside = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  };
  auto ctx = make(64, 64, 30, 1000, 60);
  ctx->encode_pixel_buffer(VtEncoderContext::make_nv12_pixel_buffer(64, 64), MediaTime::invalid(), MediaTime::invalid());
  // stop() must find the callback already running; called sooner, it could close the gate first
  // and there would be no delivery to wait for.
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  ctx->stop();
  EXPECT_TRUE(finished.load()) << "stop returned while the callback was still running";
}

TEST_F(VtEncoderContextTest, StopFromInsideTheCallbackDoesNotWaitForItself) {
  std::shared_ptr<VtEncoderContext> ctx = make(64, 64, 30, 1000, 60);
  std::atomic<bool> stopped{false};
  // A shared pointer captured in units.during would keep the context alive until the fixture is
  // torn down, so the hook gets a plain one.
  auto* raw = ctx.get();
  units.during = [&] {
    raw->stop();
    stopped = true;
  };
  ctx->encode_pixel_buffer(VtEncoderContext::make_nv12_pixel_buffer(64, 64), MediaTime::invalid(), MediaTime::invalid());
  // The flag is set only after stop() has returned inside the callback. If stop() waited for the
  // delivery it was called from, neither could finish and the flag would stay false.
  EXPECT_TRUE(eventually([&] { return stopped.load(); }));
}

}  // namespace
}  // namespace tavro::media::sck
