/*
 * Exercises the hardware encoder pipeline against a fake export table that records the callback
 * and user pointer it is given, so the tests can deliver frames as the encoder would. They cover
 * copying and counting, dropping and waiting on a full channel, and a shutdown that has to end a
 * wait. The exports are plain function pointers, so the fake keeps its state in statics, and every
 * test that uses it resets them before starting a pipeline. The last two tests check the I420
 * callback and the clamping of settings.
 */
#include "media/vtenc.h"

#include <thread>

#include <gtest/gtest.h>

#include "media/video.h"

namespace tavro::media::vtenc {
namespace {

using namespace std::chrono_literals;

// A capture library that remembers what it was given.
struct FakeLibrary {
  // Only its address matters: it serves as the non-null encoder context.
  static inline int context = 0;
  static inline int starts = 0, stops = 0;
  static inline bool fail = false;
  static inline TavroEncodedFrameCallback callback = nullptr;
  static inline void* user = nullptr;
  static inline std::int32_t args[6] = {};
  // Run by stop: the real library's stop returns only once no callback runs.
  static inline std::function<void()> on_stop;

  static void* start(std::int32_t w, std::int32_t h, std::int32_t fps, std::int32_t kbps, std::int32_t gop,
                     std::int32_t kind, std::uint64_t, TavroEncodedFrameCallback cb, void* u) {
    ++starts;
    std::int32_t a[6] = {w, h, fps, kbps, gop, kind};
    std::copy(a, a + 6, args);
    callback = cb;
    user = u;
    // The callback and user pointer are recorded even for a failing start.
    return fail ? nullptr : &context;
  }
  static bool force_idr(void* c) { return c == &context; }
  static bool set_bitrate(void* c, std::int32_t kbps) { return c == &context && kbps >= 100; }
  static void stop(void* c) {
    EXPECT_EQ(c, &context);
    ++stops;
    // The hook is taken out before it runs, so it fires for one stop only and need not be cleared
    // by reset().
    if (on_stop) std::exchange(on_stop, nullptr)();
  }
  static SckVideoApi api() { return {&start, &force_idr, &set_bitrate, &stop, nullptr, nullptr}; }
  static void reset() { starts = stops = 0, fail = false, callback = nullptr, user = nullptr; }
  // Runs the callback on the calling thread, so it blocks for as long as the callback waits for
  // room. The bytes die on return, which means that a test reading them later reads the pipeline's
  // copy.
  static void emit(std::size_t size, bool key, std::uint64_t pts = 0) {
    std::vector<std::uint8_t> au(size, 0x41);
    callback(au.data(), static_cast<std::int32_t>(au.size()), key, pts, user);
  }
};

// A pipeline keeps a pointer to this table rather than a copy, so it has to outlive all the
// pipelines started with it.
const SckVideoApi kFake = FakeLibrary::api();

VtPipeline::Settings settings(std::uint32_t kind) { return {640, 480, 30, 2000, 60, kind, 0}; }

TEST(VtPipeline, CallbackCopiesCountsAndHandsOverUntilShutdown) {
  FakeLibrary::reset();
  auto [tx, rx] = base::bounded<EncodedFrame>(24);
  auto p = VtPipeline::start(kFake, settings(0), std::move(tx));
  ASSERT_TRUE(p);
  auto& vt = **p;
  EXPECT_EQ(vt.label(),
            "sck_vtenc width=640 height=480 fps=30 bitrate=2000 gop=60 kind=0 realtime=true allow-frame-reordering=false");
  // Before the first frame, progress() returns a default value, which carries this label.
  EXPECT_EQ(vt.progress().label(), "encoder reported no progress");
  FakeLibrary::emit(100, true, 5);
  FakeLibrary::emit(50, false, 0);
  // Null data, zero length and a null user pointer each return before counting, which is why the
  // totals below stay at 2.
  on_vt_frame(nullptr, 10, false, 0, FakeLibrary::user);  // ignored
  on_vt_frame(reinterpret_cast<const std::uint8_t*>("x"), 0, false, 0, FakeLibrary::user);
  on_vt_frame(reinterpret_cast<const std::uint8_t*>("x"), 1, false, 0, nullptr);
  auto a = rx.try_pop();
  auto b = rx.try_pop();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pts, 5u);
  EXPECT_TRUE(a->keyframe);
  EXPECT_EQ(a->data.size(), 100u);
  // One second divided by 30, cut to whole nanoseconds.
  EXPECT_EQ(a->duration, 33'333'333ns);
  EXPECT_EQ(b->pts, std::nullopt) << "a library time of 0 is no time";
  EXPECT_FALSE(b->keyframe || b->spare_flag || b->non_reference);
  const auto progress = vt.progress();
  EXPECT_EQ(progress.frames, 2u);
  EXPECT_EQ(progress.frames_in, 2u);
  EXPECT_NE(progress.label().find(" zc=1 drop=0 dup=0"), std::string::npos) << progress.label();
  EXPECT_TRUE(vt.force_idr());
  EXPECT_TRUE(vt.set_bitrate(900));

  vt.shutdown();
  vt.shutdown();
  EXPECT_EQ(FakeLibrary::stops, 1);
  EXPECT_FALSE(vt.force_idr()) << "nothing to ask once stopped";
  // The sender was moved into the pipeline, so closing its slot ends the channel.
  EXPECT_TRUE(rx.is_closed()) << "the pacer sees the end";
  p->reset();
  EXPECT_EQ(FakeLibrary::stops, 1) << "shutdown then drop stops once";
}

TEST(VtPipeline, TestSourceProgressSaysNoZeroCopy) {
  FakeLibrary::reset();
  auto [tx, rx] = base::bounded<EncodedFrame>(24);
  auto p = VtPipeline::start(kFake, settings(2), std::move(tx));
  ASSERT_TRUE(p);
  FakeLibrary::emit(10, true);
  const std::string label = (*p)->progress().label();
  // Only the tail is compared, so the check doesn't depend on rates measured from the clock.
  EXPECT_EQ(label.substr(label.size() - std::string(" zc=0 drop=0 dup=0").size()), " zc=0 drop=0 dup=0") << label;
  EXPECT_EQ((*p)->capture(), probe::CaptureBackend::TestSrc);
}

TEST(VtPipeline, FailedStartLeavesNothingRunning) {
  FakeLibrary::reset();
  FakeLibrary::fail = true;
  auto [tx, rx] = base::bounded<EncodedFrame>(24);
  EXPECT_FALSE(VtPipeline::start(kFake, settings(0), std::move(tx)));
  // A failed start returned no context, so there is nothing to stop.
  EXPECT_EQ(FakeLibrary::stops, 0);
  // The sender handed to start() is dropped on failure too; otherwise a receiver would wait for
  // frames that can't come.
  EXPECT_TRUE(rx.is_closed());
}

class FullChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeLibrary::reset();
    auto [tx, rx] = base::bounded<EncodedFrame>(24);
    rx_ = std::move(rx);
    p_ = std::move(*VtPipeline::start(kFake, settings(0), std::move(tx)));
    // Kind 0 drops deltas instead of waiting, and 24 of them fill the channel exactly, so the
    // set-up can't block.
    for (int i = 0; i < 24; ++i) FakeLibrary::emit(10, false);
    ASSERT_EQ(rx_.size(), 24u);
  }
  base::Receiver<EncodedFrame> rx_;
  // Declared after the receiver and so destroyed before it: the pipeline stops while its channel
  // still has a receiving end.
  std::unique_ptr<VtPipeline> p_;
};

TEST_F(FullChannel, NonKeyFramesAreDroppedButCounted) {
  FakeLibrary::emit(10, false);
  EXPECT_EQ(rx_.size(), 24u);
  EXPECT_EQ(p_->progress().frames, 25u);
}

TEST_F(FullChannel, AKeyFrameWaitsForRoom) {
  std::thread library([] { FakeLibrary::emit(77, true); });
  // The order of this pop and the key frame's first push doesn't matter: either way 23 deltas and
  // the key frame remain.
  auto first = rx_.pop_blocking();  // makes room
  library.join();
  ASSERT_EQ(rx_.size(), 24u);
  // Removes the 23 older deltas, leaving the key frame, which kept its place at the end.
  for (int i = 0; i < 23; ++i) rx_.try_pop();
  auto key = rx_.try_pop();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->keyframe);
  EXPECT_EQ(key->data.size(), 77u);
}

TEST_F(FullChannel, AKeyFrameNeverHoldsTheEncoderBeyondItsBoundOrAShutdown) {
  static_cast<VtCallbackContext*>(FakeLibrary::user)->keyframe_wait = 50ms;
  const auto t0 = std::chrono::steady_clock::now();
  // Sent from the test's own thread, so the callback's wait can be timed directly.
  FakeLibrary::emit(10, true);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(rx_.size(), 24u) << "the consumer never made room: the key frame was dropped";

  // An hour is far beyond the test's patience, so only the closed slot can end this wait in time.
  static_cast<VtCallbackContext*>(FakeLibrary::user)->keyframe_wait = 1h;
  std::thread library([] { FakeLibrary::emit(10, true); });
  // Joining inside stop imitates a library that waits for its callback. If shutdown() called stop
  // before closing the slot, this join would last the whole hour.
  FakeLibrary::on_stop = [&] { library.join(); };
  p_->shutdown();  // the library's stop waits for its callback: this must not hang
  EXPECT_EQ(FakeLibrary::stops, 1);
}

// Frames from a descriptor (tests and benchmarks feed them faster than real
// time) are all delivered: each waits for room however long the consumer
// takes, which holds the library back, and a shutdown still ends the wait.
TEST(VtPipeline, AllOfAPipesFramesWaitForRoomUntilShutdown) {
  FakeLibrary::reset();
  // With room for two, the third frame is the first that has to wait.
  auto [tx, rx] = base::bounded<EncodedFrame>(2);
  auto p = VtPipeline::start(kFake, settings(VtPipeline::kPipe), std::move(tx));
  ASSERT_TRUE(p);
  std::thread library([] {
    // Sizes 10 to 15 identify the frames, so a lost or reordered one shows in the comparison.
    for (std::size_t i = 0; i < 6; ++i) FakeLibrary::emit(10 + i, false);
  });
  // The third frame reached the callback with the channel full; only then
  // does the consumer start.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((*p)->progress().frames < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Frames are counted before they are pushed, so a count of 3 proves that the third callback has
  // begun.
  ASSERT_GE((*p)->progress().frames, 3u);
  std::vector<std::size_t> sizes;
  while (sizes.size() < 6) {
    // The bound turns a lost frame into a failed comparison instead of a hang.
    auto f = rx.pop_blocking_for(10s);
    if (!f) break;
    sizes.push_back(f->data.size());
  }
  library.join();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 11, 12, 13, 14, 15}));

  // The channel is empty again, so these two fill it and the next frame has to wait without a
  // limit.
  FakeLibrary::emit(1, false);
  FakeLibrary::emit(2, false);
  ASSERT_EQ(rx.size(), 2u);
  library = std::thread([] { FakeLibrary::emit(3, false); });
  FakeLibrary::on_stop = [&] { library.join(); };
  (*p)->shutdown();  // the library's stop waits for its callback: this must not hang
  EXPECT_EQ(FakeLibrary::stops, 1);
}

TEST(I420Capture, CallbackIgnoresEmptyCallsAndPassesPictures) {
  std::vector<std::pair<std::size_t, std::uint64_t>> calls;
  I420Callback cb = [&](std::span<const std::uint8_t> p, std::uint64_t pts) { calls.emplace_back(p.size(), pts); };
  const std::uint8_t picture[6] = {};
  // A null user pointer, an empty picture and null data are each turned away before the callback
  // object is called.
  on_i420_frame(picture, 6, 7, nullptr);
  on_i420_frame(picture, 0, 7, &cb);
  on_i420_frame(nullptr, 6, 7, &cb);
  EXPECT_TRUE(calls.empty());
  on_i420_frame(picture, 6, 7, &cb);
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::uint64_t>>{{6, 7}}));
}

TEST(VideoPipeline, SettingsAreClamped) {
  struct Case {
    video::VideoConfig in;
    std::uint32_t w, h, fps, kbps, gop;
  };
  // In the first row every value is below its minimum or odd: width 1 becomes 2, height 3 becomes
  // 2, and fps 0, kbps 50 and gop 0 become 1, 100 and 1. In the second, 1281x721 loses one pixel
  // each way and the rest passes unchanged.
  const Case cases[] = {
      {{targets::CaptureTarget::test_src(), 1, 3, 0, 50, 0}, 2, 2, 1, 100, 1},
      {{targets::CaptureTarget::display(0, 7), 1281, 721, 60, 8000, 120}, 1280, 720, 60, 8000, 120},
  };
  for (const auto& c : cases) {
    const auto s = video::hardware_settings(c.in);
    EXPECT_EQ(std::tie(s.width, s.height, s.fps, s.kbps, s.gop), std::tie(c.w, c.h, c.fps, c.kbps, c.gop));
    EXPECT_EQ(s.kind, c.in.target.tag());
    EXPECT_EQ(s.target, c.in.target.library_target());
  }
  // A rate of 0 is treated as 1, which avoids a division by zero.
  EXPECT_EQ(frame_duration(0), 1s);
  EXPECT_EQ(frame_duration(1), 1s);
  EXPECT_EQ(frame_duration(60), 16'666'666ns);
}

}  // namespace
}  // namespace tavro::media::vtenc
