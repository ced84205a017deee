/*
 * Checks the content filter and the stream configuration with no real screen. The filter tests put
 * up a SyntheticPlatform, ask through filter_for, which turns the asynchronous handler into a
 * plain return value, and compare ids, error codes and messages with literal values. Error cases
 * first change what the synthetic platform reports. The configuration test calls a plain function
 * and creates no platform.
 */
#include "media/sck/capture_setup.h"

#include <gtest/gtest.h>

#include "media/sck/sck_test_support.h"
#include "platform/dispatch.h"

namespace tavro::media::sck {
namespace {

using namespace testing;
using platform::screen_capture::ContentFilter;
using platform::screen_capture::Error;

struct Outcome {
  std::optional<ContentFilter> filter;
  std::optional<Error> error;
};

// The handler fills out before it signals, so once the wait succeeds the result is complete,
// although it was written on another thread.
Outcome filter_for(int32_t kind, uint64_t target) {
  platform::dispatch::Semaphore done;
  Outcome out;
  make_sc_content_filter(kind, target, [&](std::optional<ContentFilter> f, std::optional<Error> e) {
    out = Outcome{std::move(f), std::move(e)};
    done.signal();
  });
  EXPECT_TRUE(done.wait_for(5s));
  return out;
}

TEST(ContentFilter, ChoosesTheDisplayOrWindowAsked) {
  SyntheticPlatform p;
  // The cases rely on the synthetic content listing display 5 first, and also display 9 and window
  // 77.
  struct Case {
    int32_t kind;
    uint64_t target;
    ContentFilter::Kind want;
    uint32_t id;
  } cases[] = {
      {0, 9, ContentFilter::Kind::kDisplay, 9},
      {0, (uint64_t{3} << 32) | 9, ContentFilter::Kind::kDisplay, 9},  // low 32 bits only
      {0, 0, ContentFilter::Kind::kDisplay, 5},                         // no such display: the first one
      {2, 9, ContentFilter::Kind::kDisplay, 9},                         // kinds 2 and 3 capture a display here
      {3, 1234, ContentFilter::Kind::kDisplay, 5},
      {-1, 9, ContentFilter::Kind::kDisplay, 9},
      {1, 77, ContentFilter::Kind::kWindow, 77},
  };
  for (const auto& c : cases) {
    Outcome o = filter_for(c.kind, c.target);
    ASSERT_TRUE(o.filter) << c.kind << "/" << c.target;
    EXPECT_EQ(o.filter->kind(), c.want);
    // The id sits in a different part of the filter for each kind, so the wanted kind picks which
    // part to read.
    EXPECT_EQ(c.want == ContentFilter::Kind::kWindow ? o.filter->window().window_id : o.filter->display().display_id,
              c.id);
    if (c.want == ContentFilter::Kind::kDisplay) {
      EXPECT_TRUE(o.filter->excluded_applications().empty());
      EXPECT_TRUE(o.filter->excepted_windows().empty());
    }
  }
}

TEST(ContentFilter, MissingWindowsAndDisplaysAreErrors) {
  SyntheticPlatform p;
  Outcome o = filter_for(1, 42);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->domain, "tavro.sck");
  EXPECT_EQ(o.error->code, 1);
  EXPECT_EQ(o.error->localized_description(), "window 42 not found");

  // A number beyond 32 bits whose low bits name a real window names none.
  o = filter_for(1, (uint64_t{1} << 32) | 77);
  ASSERT_TRUE(o.error);
  // 4294967296 + 77 = 4294967373: the message carries all 64 bits, which shows the target was not
  // cut down to window 77.
  EXPECT_EQ(o.error->localized_description(), "window 4294967373 not found");

  // With empty content there is no first display to fall back on, so display 5 fails too.
  p.capture->set_content({});
  o = filter_for(0, 5);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, 2);
  EXPECT_EQ(o.error->localized_description(), "no display found");

  p.capture->set_content_error(Error{"elsewhere", 17, "capture is not permitted"});
  o = filter_for(0, 5);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->localized_description(), "capture is not permitted") << "passed on unchanged";
  EXPECT_EQ(o.error->code, 17);
}

TEST(StreamConfiguration, EvenSizesAndTheFrameInterval) {
  // The interval is 1 / timescale seconds, so rates of 0 and -5 become 1 frame a second. Odd sizes
  // round down, 1279 to 1278, and 0 and 1 rise to 2.
  struct Case {
    int32_t w, h, fps;
    int want_w, want_h, want_ts;
  } cases[] = {
      {1279, 721, 30, 1278, 720, 30}, {1, 2, 0, 2, 2, 1}, {3, 0, -5, 2, 2, 1}, {1920, 1080, 60, 1920, 1080, 60},
  };
  for (const auto& c : cases) {
    auto cfg = make_sc_stream_configuration(c.w, c.h, c.fps);
    EXPECT_EQ(cfg.width, c.want_w);
    EXPECT_EQ(cfg.height, c.want_h);
    EXPECT_EQ(cfg.minimum_frame_interval.value, 1);
    EXPECT_EQ(cfg.minimum_frame_interval.timescale, c.want_ts);
    EXPECT_EQ(cfg.pixel_format, platform::PixelFormat::kNV12VideoRange);
    EXPECT_TRUE(cfg.shows_cursor);
    EXPECT_EQ(cfg.queue_depth, 5);
    EXPECT_FALSE(cfg.captures_audio);
  }
}

}  // namespace
}  // namespace tavro::media::sck
