// The nine C functions over synthetic back ends.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "media/sck/capture_library.h"
#include "media/sck/preview_stash.h"
#include "media/sck/sck_test_support.h"
#include "media/sck/tavro_sck.h"

namespace tavro::media::sck {
namespace {

using namespace testing;
using platform::MediaTime;

// F_GETFD fails on a number that is not open and changes nothing on one that is. It tells only
// that the number is in use: a later pipe() may get the same number again, so check before opening
// anything new.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The library keeps its raw capture, its start limit and the preview stash for the whole process,
// so they outlive a test. The fixture resets them around each test, while the synthetic back ends
// are made anew.
class CaptureLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_preview_stash(); }
  // Runs after a failed ASSERT too, so a raw capture left running by a broken test is let go. With
  // none running, tavro_sck_stop finds two null pointers and does nothing.
  void TearDown() override {
    tavro_sck_stop();
    // Without this the 150 ms limit of one test would carry over to the starts of the next.
    set_capture_start_limit(kDefaultCaptureStartLimit);
    clear_preview_stash();
  }
  SyntheticPlatform platform;
};

TEST_F(CaptureLibraryTest, NullArgumentsAreRefusedQuietly) {
  StderrCapture err;
  // Kind 2 needs no capture target, so the null callback is the one thing to refuse here. The
  // check comes before the context is made.
  EXPECT_EQ(tavro_vt_start(64, 64, 30, 1000, 30, 2, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(tavro_sck_i420_start(64, 64, 30, 0, 5, nullptr, nullptr), nullptr);
  EXPECT_FALSE(tavro_vt_force_idr(nullptr));
  EXPECT_FALSE(tavro_vt_set_bitrate(nullptr, 1000));
  tavro_vt_stop(nullptr);
  tavro_sck_i420_stop(nullptr);
  uint32_t w, h;
  uint8_t buf[16];
  EXPECT_EQ(tavro_sck_preview_rgb(buf, sizeof buf, &w, &h), 0) << "no preview before any capture";
  err.restore();
  EXPECT_EQ(err.text(), "");
}

TEST_F(CaptureLibraryTest, TestPatternStartsAtOnceWithAKeyFrame) {
  Units units;
  void* ctx = tavro_vt_start(64, 48, 30, 1000, 30, 2, 0, &Units::callback, &units);
  ASSERT_NE(ctx, nullptr);
  // Kind 2 takes the test pattern branch of tavro_vt_start, which never reaches start_vt_capture.
  EXPECT_EQ(platform.capture->started().size(), 0u) << "no capture for the test pattern";
  ASSERT_TRUE(units.wait(3));
  auto first = units.at(0);
  EXPECT_TRUE(first.keyframe);
  // The stand-in session's SPS is Baseline with constraint byte 0x80: declared Constrained.
  const std::vector<uint8_t> head = {0, 0, 0, 1, 0x67, 66, 0xC0};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), first.bytes.begin()));
  EXPECT_FALSE(units.at(1).keyframe);
  // One thirtieth of a second is 33,333,333.3 ns, cut to whole nanoseconds.
  EXPECT_EQ(units.at(1).pts, 33'333'333u) << "frame 1 of 30 per second";
  EXPECT_TRUE(tavro_vt_force_idr(ctx));
  const std::size_t n = units.size();
  // The request is for the next picture handed to the encoder: those it
  // already holds (at most three waiting and one being encoded) come out
  // first as they were, the request's key frame right after them.
  const auto key = units.wait_keyframe(n);
  ASSERT_TRUE(key) << "no key frame after the request";
  // Three waiting and one being encoded may come first, at n to n + 3, which puts the key frame at
  // n + 4 at the latest.
  EXPECT_LE(*key - n, 4u) << "the key frame follows the pictures the encoder held";
  tavro_vt_stop(ctx);
}

TEST_F(CaptureLibraryTest, PipeAtEndOfFileDeliversNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With the only write end closed and nothing written, the reader meets the end of the file at
  // its first read.
  close(fds[1]);
  Units units;
  // For kind 3 the low 32 bits of the target are the descriptor. An ended pipe is still a
  // successful start: the caller sees no units, not a null handle.
  void* ctx = tavro_vt_start(64, 48, 30, 1000, 30, 3, static_cast<uint64_t>(fds[0]), &Units::callback, &units);
  ASSERT_NE(ctx, nullptr);
  // That nothing arrives cannot be waited for, so the test allows a fixed time in which a wrong
  // unit would show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(units.size(), 0u);
  tavro_vt_stop(ctx);
  // Checked after the stop, so that it covers the end of the reader as well as its run.
  EXPECT_TRUE(fd_open(fds[0])) << "the library never closes the pipe";
  close(fds[0]);
}

TEST_F(CaptureLibraryTest, DisplayCaptureIsEncodedAndPreviewed) {
  Units units;
  void* ctx = tavro_vt_start(320, 240, 30, 1000, 30, 0, 12345, &Units::callback, &units);
  ASSERT_NE(ctx, nullptr);
  auto started = platform.capture->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].filter.display().display_id, 5u) << "no display 12345: the first one";
  EXPECT_EQ(started[0].config.width, 320);
  auto pic = nv12(320, 240, [](int, int) { return uint8_t{235}; });
  platform.capture->push_frame(pic, MediaTime::from_nanoseconds(2'000'000'000));
  ASSERT_TRUE(units.wait(1));
  EXPECT_EQ(units.at(0).pts, 2'000'000'000u);
  EXPECT_TRUE(units.at(0).keyframe);
  // Polled because a delivered unit does not prove that the preview is stored yet. The call
  // returns the bytes written: 320 * 240 * 3 = 230,400, which fits the buffer of 691,200.
  ASSERT_TRUE(eventually([] {
    uint8_t buf[480 * 480 * 3];
    uint32_t w, h;
    return tavro_sck_preview_rgb(buf, sizeof buf, &w, &h) == 320 * 240 * 3;
  }));
  EXPECT_TRUE(tavro_vt_set_bitrate(ctx, 50));
  tavro_vt_stop(ctx);
  // Not polled: tavro_vt_stop is expected to return only once the capture has ended, unlike
  // tavro_sck_stop, which leaves that to the background.
  EXPECT_EQ(platform.capture->running(), 0);
  uint8_t buf[480 * 480 * 3];
  uint32_t w = 0, h = 0;
  EXPECT_EQ(tavro_sck_preview_rgb(buf, sizeof buf, &w, &h), 0) << "mended: no stale preview of a stopped capture";
}

TEST_F(CaptureLibraryTest, FailedStartsSayWhyOnStderr) {
  // The second target is 4294967296 + 77. Its low 32 bits name window 77, which exists in the
  // synthetic content, so a lookup that cut the number to 32 bits would capture that window
  // instead of failing.
  struct Case {
    int32_t kind;
    uint64_t target;
    const char* line;
  } cases[] = {
      {1, 42, "vtenc-sck: window 42 not found\n"},
      {1, uint64_t{1} << 32 | 77, "vtenc-sck: window 4294967373 not found\n"},
  };
  for (const auto& c : cases) {
    StderrCapture err;
    Units units;
    EXPECT_EQ(tavro_vt_start(64, 64, 30, 1000, 30, c.kind, c.target, &Units::callback, &units), nullptr);
    err.restore();
    EXPECT_EQ(err.text(), c.line);
  }
  // tavro_vt_start makes the encoder context before it looks for the window, so a failed capture
  // has to stop that context again. Record 0 belongs to the first of the two failed starts.
  EXPECT_EQ(platform.compression->record(0).invalidated, true) << "the context was stopped";

  // Empty content is no error in itself. Kind 0 then finds an empty display list, which gives the
  // "no display found" lines.
  platform.capture->set_content({});
  StderrCapture err;
  Pictures pics;
  EXPECT_EQ(tavro_sck_i420_start(64, 64, 30, 0, 0, &Pictures::callback, &pics), nullptr);
  EXPECT_EQ(tavro_sck_start(64, 64, 30, -1, 0, 0), 1);
  // Now the content query itself fails, and its description must reach stderr unchanged behind the
  // prefix of the start function.
  platform.capture->set_content_error(platform::screen_capture::Error{"x", 3, "The user declined"});
  Units units;
  EXPECT_EQ(tavro_vt_start(64, 64, 30, 1000, 30, 0, 0, &Units::callback, &units), nullptr);
  err.restore();
  // The order is fixed because StartCell::finish writes the line before it wakes the caller, so
  // each line is out before the next start begins.
  EXPECT_EQ(err.text(), "sck-i420: no display found\nsck-video: no display found\nvtenc-sck: The user declined\n");
}

// Mended: a capture that ended on its own (its window closed) used to have
// its last picture re-sent for ever, a frozen picture that looked like a
// still screen to the caller. It says why on stderr and falls silent, so the
// caller sees the capture stall.
TEST_F(CaptureLibraryTest, ACaptureThatEndsSaysSoAndFallsSilent) {
  StderrCapture err;
  Units units;
  void* ctx = tavro_vt_start(320, 240, 30, 1000, 30, 1, 77, &Units::callback, &units);
  ASSERT_NE(ctx, nullptr);
  platform.capture->push_frame(nv12(320, 240, [](int, int) { return uint8_t{200}; }), MediaTime::from_nanoseconds(1));
  // One frame was pushed, so the second and third units can only be repeats of it. This proves the
  // repeating works before the test expects it to stop.
  ASSERT_TRUE(units.wait(3)) << "a still screen is re-sent";

  platform.capture->fail_running(platform::screen_capture::Error{"x", 6, "window 77 was closed"});
  // The whole line is looked for, newline included, so a half-written one does not end the wait.
  ASSERT_TRUE(eventually([&] { return err.text().find("vtenc-sck: window 77 was closed\n") != std::string::npos; }));
  // A picture already on its way to the encoder may still come out.
  std::this_thread::sleep_for(300ms);
  const std::size_t settled = units.size();
  // A full second without a new unit, long enough for a repeat at 30 frames per second to raise
  // the count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(units.size(), settled) << "nothing is re-sent once the capture has ended";
  // True means only that the handle was not null. It does not promise a key frame, as the
  // unchanged count below shows.
  EXPECT_TRUE(tavro_vt_force_idr(ctx));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(units.size(), settled) << "not even for a key frame";
  tavro_vt_stop(ctx);
  err.restore();
  // An exact match: neither the key frame request nor the stop may add a second line.
  EXPECT_EQ(err.text(), "vtenc-sck: window 77 was closed\n");
}

// Mended: the blocking starts used to wait for the capture without any limit.
TEST_F(CaptureLibraryTest, BlockingStartsGiveUpAfterTheirLimitAndCleanUpLateStarts) {
  // Must come before the starts, since each reads the limit when it begins to wait.
  set_capture_start_limit(150ms);
  platform.capture->set_hold(true);
  StderrCapture err;
  Units units;
  Pictures pics;
  // The three starts block one after another, about 450 ms in all. The bound of 2 s leaves room
  // for a slow machine yet stays far below the default limit of 10 s.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tavro_vt_start(64, 64, 30, 1000, 30, 0, 5, &Units::callback, &units), nullptr);
  EXPECT_EQ(tavro_sck_i420_start(64, 64, 30, 0, 5, &Pictures::callback, &pics), nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(tavro_sck_start(64, 64, 30, fds[1], 0, 5), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  err.restore();
  EXPECT_EQ(err.text(),
            "vtenc-sck: capture did not start within 150 ms\nsck-i420: capture did not start within 150 ms\n"
            "sck-video: capture did not start within 150 ms\n");
  // The start gave up before any tap took the descriptor: it is still the
  // caller's, who closes it (once: the library must not close it too).
  EXPECT_TRUE(fd_open(fds[1])) << "a start that timed out before its tap closed the caller's descriptor";

  // The held sequences end later: whatever they start is stopped again,
  // and the raw capture's makes no tap of the descriptor it gave back.
  platform.capture->release_held();
  // Before the held sequences have run, no capture is running either, so the poll below would
  // succeed at once and prove nothing. The pause lets the late starts happen first.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(eventually([&] { return platform.capture->running() == 0; }));
  // A late stream that was still attached would deliver this frame to units or pics.
  platform.capture->push_frame(nv12(64, 64, [](int, int) { return uint8_t{1}; }), MediaTime::from_nanoseconds(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(units.size(), 0u);
  EXPECT_EQ(pics.size(), 0u);
  EXPECT_TRUE(fd_open(fds[1]));
  // A result of 0 shows that the descriptor was still open here, so the library had not closed it.
  EXPECT_EQ(close(fds[1]), 0);
  close(fds[0]);
}

TEST_F(CaptureLibraryTest, I420PicturesHaveTheAskedEvenSize) {
  Pictures pics;
  // Odd sizes are rounded down to even ones, 1279 to 1278 and 721 to 720. Kind 2 means the test
  // pattern only to tavro_vt_start; the content filter treats whatever is not a window as a
  // display.
  void* ctx = tavro_sck_i420_start(1279, 721, 30, 2, 9, &Pictures::callback, &pics);
  ASSERT_NE(ctx, nullptr);
  auto started = platform.capture->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].filter.display().display_id, 9u) << "kind 2 captures a display here";
  EXPECT_EQ(started[0].config.width, 1278);
  EXPECT_EQ(started[0].config.height, 720);
  auto pic = nv12(1278, 720, [](int x, int y) { return static_cast<uint8_t>((x + 3 * y) & 0xFF); },
                  [](int x, int y) { return std::pair<uint8_t, uint8_t>{static_cast<uint8_t>(x), static_cast<uint8_t>(y)}; });
  // 3/2 of a second, delivered as 1,500,000,000 ns.
  platform.capture->push_frame(pic, MediaTime::make(3, 2));
  ASSERT_TRUE(pics.wait(1));
  const auto got = pics.got[0];
  // 1278 * 720 = 920,160 bytes of luma and twice 639 * 360 = 230,040 of chroma.
  ASSERT_EQ(got.bytes.size(), 1'380'240u);
  EXPECT_EQ(got.pts, 1'500'000'000u);
  const uint8_t* y = got.bytes.data();
  const uint8_t* cb = y + 1278 * 720;
  const uint8_t* cr = cb + 639 * 360;
  // Row 5, column 7 holds 7 + 3 * 5 = 22. The unequal weights of x and y make swapped axes or a
  // wrong row length show.
  EXPECT_EQ(y[5 * 1278 + 7], (7 + 15) & 0xFF);
  EXPECT_EQ(cb[100 * 639 + 33], 33);
  EXPECT_EQ(cr[100 * 639 + 33], 100);
  tavro_sck_i420_stop(ctx);
}

TEST_F(CaptureLibraryTest, I420ScalesByNearestNeighbour) {
  Pictures pics;
  void* ctx = tavro_sck_i420_start(1280, 720, 30, 0, 5, &Pictures::callback, &pics);
  ASSERT_NE(ctx, nullptr);
  // Luma is 1, 51, 101 or 151 by the parity of column and row, so an averaging scaler would give
  // 76 where picking one pixel gives 1.
  auto pic = nv12(2560, 1440, [](int x, int y) { return static_cast<uint8_t>((x % 2) * 100 + (y % 2) * 50 + 1); },
                  [](int x, int y) { return std::pair<uint8_t, uint8_t>{static_cast<uint8_t>(x % 2 ? 200 : 20), static_cast<uint8_t>(y % 2 ? 210 : 30)}; });
  platform.capture->push_frame(pic, MediaTime::invalid());
  ASSERT_TRUE(pics.wait(1));
  const auto& b = pics.got[0].bytes;
  ASSERT_EQ(b.size(), 1280u * 720 * 3 / 2);
  // An invalid time is delivered as 0.
  EXPECT_EQ(pics.got[0].pts, 0u);
  // Every second row and column: only even source rows and columns survive.
  EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 1280 * 720, [](uint8_t v) { return v == 1; }));
  EXPECT_TRUE(std::all_of(b.begin() + 1280 * 720, b.begin() + 1280 * 720 + 640 * 360, [](uint8_t v) { return v == 20; }));
  EXPECT_TRUE(std::all_of(b.begin() + 1280 * 720 + 640 * 360, b.end(), [](uint8_t v) { return v == 30; }));
  tavro_sck_i420_stop(ctx);
}

TEST_F(CaptureLibraryTest, ATinyTapDeliversNothingButStillPreviews) {
  Pictures pics;
  // The stream is configured with a width of 2, the least allowed, but the tap is given the asked
  // width of 1 and has no picture to deliver. The preview follows the captured 64 x 64 frame, not
  // the asked size.
  void* ctx = tavro_sck_i420_start(1, 64, 30, 0, 5, &Pictures::callback, &pics);
  ASSERT_NE(ctx, nullptr);
  platform.capture->push_frame(nv12(64, 64, [](int, int) { return uint8_t{235}; }), MediaTime::invalid());
  uint8_t buf[480 * 480 * 3];
  uint32_t w = 0, h = 0;
  EXPECT_TRUE(eventually([&] { return tavro_sck_preview_rgb(buf, sizeof buf, &w, &h) == 64 * 64 * 3; }));
  EXPECT_EQ(pics.size(), 0u);
  tavro_sck_i420_stop(ctx);
}

// Mended: a callback already past the stopped check used to run on after the stop returned.
TEST_F(CaptureLibraryTest, I420StopWaitsForTheCallbackInProgressAndDropsQueuedFrames) {
  Pictures pics;
  std::atomic<bool> inside{false}, finished{false};
  pics.during = [&] {
    // Only the first callback sleeps. A later one would return at once and be counted, so a frame
    // delivered after the stop shows in pics.size().
    if (inside.exchange(true)) return;
    std::this_thread::sleep_for(200ms);
    finished = true;
  };
  void* ctx = tavro_sck_i420_start(64, 64, 30, 0, 5, &Pictures::callback, &pics);
  ASSERT_NE(ctx, nullptr);
  auto pic = nv12(64, 64, [](int, int) { return uint8_t{50}; });
  // The first frame keeps the serial queue busy while the other three wait behind it.
  for (int i = 0; i < 4; ++i) platform.capture->push_frame(pic, MediaTime::from_nanoseconds(i + 1));
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  tavro_sck_i420_stop(ctx);
  // Not polled: the callback must have ended by the time the stop returns.
  EXPECT_TRUE(finished.load());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pics.size(), 1u) << "the frames queued behind it are not delivered";
}

TEST_F(CaptureLibraryTest, RawCaptureWritesNv12ToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // This start returns 0 for success and 1 for failure, not a handle.
  ASSERT_EQ(tavro_sck_start(8, 4, 30, fds[1], 0, 5), 0);
  platform.capture->push_frame(nv12(8, 4, [](int x, int y) { return static_cast<uint8_t>(10 * y + x); },
                                    [](int x, int) { return std::pair<uint8_t, uint8_t>{static_cast<uint8_t>(100 + x), 200}; }),
                               MediaTime::invalid());
  std::vector<uint8_t> frame(48);
  std::size_t got = 0;
  // A pipe may hand over a frame in pieces. The poll limit turns a missing frame into a failure
  // instead of a hang.
  while (got < frame.size()) {
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 5000), 0);
    got += static_cast<std::size_t>(read(fds[0], frame.data() + got, frame.size() - got));
  }
  EXPECT_EQ(frame[0], 0);
  // Row 3, column 7 holds 10 * 3 + 7 = 37. The 32 luma bytes are followed by 16 of interleaved
  // chroma.
  EXPECT_EQ(frame[8 * 3 + 7], 37);
  EXPECT_EQ(frame[32], 100);
  EXPECT_EQ(frame[33], 200);
  // Second chroma row, byte 6: the first half of pair 3, so 100 + 3.
  EXPECT_EQ(frame[32 + 8 + 6], 103);

  // A second start replaces the first: the old descriptor is closed once the
  // old stream lets go of it.
  int fds2[2];
  ASSERT_EQ(pipe(fds2), 0);
  ASSERT_EQ(tavro_sck_start(8, 4, 30, fds2[1], 0, 5), 0);
  // One and not two, because the second start stops the old stream and waits for it before it
  // starts its own.
  EXPECT_EQ(platform.capture->running(), 1);
  EXPECT_TRUE(eventually([&] { return !fd_open(fds[1]); }));
  tavro_sck_stop();
  EXPECT_TRUE(eventually([&] { return !fd_open(fds2[1]); }));
  EXPECT_TRUE(eventually([&] { return platform.capture->running() == 0; }));
  close(fds[0]);
  close(fds2[0]);
}

// Whole frames, byte for byte: a picture of the asked size in tight rows, the
// same picture in padded rows, and a larger one scaled down.
TEST_F(CaptureLibraryTest, RawCaptureWritesTightPaddedAndScaledPicturesAlike) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(tavro_sck_start(8, 4, 30, fds[1], 0, 5), 0);
  auto luma = [](int x, int y) { return static_cast<uint8_t>(10 * y + x); };
  auto chroma = [](int x, int y) { return std::pair<uint8_t, uint8_t>{static_cast<uint8_t>(100 + x + 10 * y), static_cast<uint8_t>(200 + x)}; };
  auto padded = nv12(8, 4, luma, chroma);
  auto tight = platform::PixelBuffer::create_with_strides(8, 4, platform::PixelFormat::kNV12VideoRange, {8, 8});
  {
    platform::PixelBufferLock a(*padded, platform::PixelBuffer::kReadOnly), b(*tight, platform::PixelBuffer::kReadWrite);
    // Without real padding the padded picture would only repeat the tight case.
    ASSERT_GT(padded->bytes_per_row_of_plane(0), 8u);
    for (int plane = 0; plane < 2; ++plane) {
      for (int r = 0; r < padded->height_of_plane(plane); ++r) {
        // Eight bytes suit both planes: eight luma samples, or four chroma pairs.
        std::memcpy(tight->base_address_of_plane(plane) + r * 8,
                    padded->base_address_of_plane(plane) + r * padded->bytes_per_row_of_plane(plane), 8);
      }
    }
  }
  // Twice the size: every second row and column survives.
  auto big = nv12(16, 8, [&](int x, int y) { return luma(x / 2, y / 2); }, [&](int x, int y) { return chroma(x / 2, y / 2); });
  std::vector<uint8_t> want(48);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) want[y * 8 + x] = luma(x, y);
  }
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      // Pair x = 3 of row 1, for example, puts 113 at byte 46 and 203 at byte 47.
      want[32 + y * 8 + 2 * x] = chroma(x, y).first;
      want[32 + y * 8 + 2 * x + 1] = chroma(x, y).second;
    }
  }
  for (const auto& pic : {tight, padded, big}) {
    platform.capture->push_frame(pic, MediaTime::invalid());
    // Each frame is read in full before the next is pushed, so a frame of the wrong length would
    // shift the bytes of those after it.
    std::vector<uint8_t> frame(48);
    std::size_t got = 0;
    while (got < frame.size()) {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_GT(poll(&p, 1, 5000), 0);
      got += static_cast<std::size_t>(read(fds[0], frame.data() + got, frame.size() - got));
    }
    EXPECT_EQ(frame, want) << pic->width() << "x" << pic->height() << ", rows of " << pic->bytes_per_row_of_plane(0);
  }
  tavro_sck_stop();
  close(fds[0]);
}

TEST_F(CaptureLibraryTest, RawCaptureDescriptorOwnershipOnFailure) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Fails before the tap is made: the descriptor stays the caller's.
  platform.capture->set_content({});
  {
    StderrCapture err;
    EXPECT_EQ(tavro_sck_start(8, 4, 30, fds[1], 0, 5), 1);
  }
  EXPECT_TRUE(fd_open(fds[1]));
  // Fails after: the tap took it and closes it.
  platform::screen_capture::ShareableContent content;
  // With a display to be found, the sequence gets past the filter and makes the tap; the start
  // error then strikes in start_capture.
  content.displays.push_back(platform::screen_capture::Display{5, 64, 64, {}});
  platform.capture->set_content(content);
  platform.capture->set_start_error(platform::screen_capture::Error{"x", 1, "refused"});
  {
    StderrCapture err;
    EXPECT_EQ(tavro_sck_start(8, 4, 30, fds[1], 0, 5), 1);
    err.restore();
    EXPECT_EQ(err.text(), "sck-video: refused\n");
  }
  // Polled because the tap closes the descriptor when its last holder lets go, which may be after
  // the start has returned.
  EXPECT_TRUE(eventually([&] { return !fd_open(fds[1]); }));
  close(fds[0]);
}

TEST_F(CaptureLibraryTest, RawCaptureWithoutDescriptorRunsButWritesNothing) {
  // A negative descriptor becomes no descriptor at all, so this tap has neither a callback nor
  // anywhere to write, and the start still succeeds.
  ASSERT_EQ(tavro_sck_start(8, 4, 30, -1, 0, 5), 0);
  platform.capture->push_frame(nv12(8, 4, [](int, int) { return uint8_t{235}; }), MediaTime::invalid());
  std::this_thread::sleep_for(50ms);
  uint8_t buf[480 * 480 * 3];
  uint32_t w, h;
  EXPECT_EQ(tavro_sck_preview_rgb(buf, sizeof buf, &w, &h), 0) << "no picture, no preview";
}

TEST_F(CaptureLibraryTest, WhileStopRunsBitrateChangesAreRefusedButKeyFrameRequestsAccepted) {
  // Each unit is held up in the session, so the stop (which flushes the
  // session) takes a while.
  platform.compression->set_output_delay(300ms);
  Units units;
  void* ctx = tavro_vt_start(64, 48, 30, 1000, 30, 2, 0, &Units::callback, &units);
  ASSERT_NE(ctx, nullptr);
  // Gives units time to pile up in the session, so that the stop has something to flush.
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> refused{false}, idr{false};
  std::thread other([&] {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (!refused && std::chrono::steady_clock::now() < end) refused = !tavro_vt_set_bitrate(ctx, 2000);
    idr = tavro_vt_force_idr(ctx);
  });
  std::this_thread::sleep_for(20ms);
  tavro_vt_stop(ctx);
  other.join();
  EXPECT_TRUE(refused.load());
  EXPECT_TRUE(idr.load());
}

}  // namespace
}  // namespace tavro::media::sck
