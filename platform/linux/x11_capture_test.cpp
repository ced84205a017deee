/*
 * Runs the X11 capture back end against a private virtual X server of 640 by 480 pixels, with a
 * painter client that opens, fills and closes windows. The fixture shares one server across its
 * tests and points DISPLAY at it, since that is where the back end connects. Tests list the
 * content, start a stream on an entry of it and wait on a semaphore for frames or errors collected
 * from other threads. The last test stands outside the fixture because it needs a display that
 * does not exist.
 */
#include "platform/linux/x11_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/convert.h"
#include "platform/linux/x11.h"
#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"

namespace tavro::platform::linux_backend {
namespace {

using namespace screen_capture;
using namespace std::chrono_literals;

// Collects what a stream reports. Frames and errors raise the same semaphore, so a wake-up does
// not tell which one came: a caller waiting for an error has to check failed() as well. The entry
// is stored before the signal, so whoever wakes finds it.
struct Frames : StreamOutput, StreamDelegate {
  std::mutex m;
  std::vector<std::shared_ptr<SampleBuffer>> got;
  std::vector<std::string> errors;
  dispatch::Semaphore signal;
  void stream_did_output_sample_buffer(Stream&, const std::shared_ptr<SampleBuffer>& s, OutputType) override {
    {
      std::lock_guard lk(m);
      got.push_back(s);
    }
    signal.signal();
  }
  void stream_did_stop_with_error(Stream&, const Error& e) override {
    {
      std::lock_guard lk(m);
      errors.push_back(e.localized_description());
    }
    signal.signal();
  }
  std::size_t count() {
    std::lock_guard lk(m);
    return got.size();
  }
  bool failed() {
    std::lock_guard lk(m);
    return !errors.empty();
  }
};

class X11CaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // The suite owns the server through a plain static pointer, which TearDownTestSuite deletes.
    server_ = XvfbServer::start(640, 480, &why).release();
    if (server_) setenv("DISPLAY", server_->display().c_str(), 1);
    else std::fprintf(stderr, "no Xvfb: %s\n", why.c_str());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    unsetenv("DISPLAY");
  }
  void SetUp() override {
    // Without a server the tests fail here; they are not skipped.
    ASSERT_NE(server_, nullptr);
    set_backend(std::make_shared<X11CaptureBackend>());
  }
  void TearDown() override { set_backend(nullptr); }

  static ShareableContent content() {
    dispatch::Semaphore done;
    std::optional<ShareableContent> c;
    get_shareable_content(false, true, [&](auto content, auto err) {
      EXPECT_FALSE(err);
      c = std::move(content);
      done.signal();
    });
    EXPECT_TRUE(done.wait_for(5s));
    // On an error the result is an empty content, so that the callers' own size and lookup checks
    // fail instead of an empty optional being read.
    return c.value_or(ShareableContent{});
  }

  std::shared_ptr<Stream> start(const ContentFilter& f, int w, int h, const std::shared_ptr<Frames>& out,
                                std::optional<Error>* err = nullptr) {
    StreamConfiguration cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.minimum_frame_interval = MediaTime::make(1, 60);
    cfg.pixel_format = PixelFormat::kNV12VideoRange;
    cfg.queue_depth = 5;
    auto s = Stream::make(f, cfg, out);
    EXPECT_FALSE(s->add_stream_output(out, OutputType::kScreen, dispatch::SerialQueue::make("tavro.test.cap")));
    dispatch::Semaphore done;
    std::optional<Error> e;
    s->start_capture([&](std::optional<Error> r) {
      e = r;
      done.signal();
    });
    EXPECT_TRUE(done.wait_for(5s));
    // A caller that passes err expects the start may fail and judges the error itself; for the
    // others an error fails the test.
    if (err) *err = e;
    else EXPECT_FALSE(e) << e->description;
    return s;
  }

  static void stop(const std::shared_ptr<Stream>& s) {
    dispatch::Semaphore done;
    s->stop_capture([&](std::optional<Error>) { done.signal(); });
    EXPECT_TRUE(done.wait_for(5s));
  }

  static XvfbServer* server_;
};
XvfbServer* X11CaptureTest::server_ = nullptr;

TEST_F(X11CaptureTest, ListsTheDisplayAndTheWindowsFrontToBack) {
  X11Painter p;
  ASSERT_TRUE(p.ok());
  const uint32_t back = p.create_window(10, 10, 200, 100, "back window", "backapp", getpid());
  // The title holds a two-byte UTF-8 character, to check that it comes through unchanged. The
  // escape ends at the n, which is not a hex digit.
  const uint32_t front = p.create_window(50, 40, 120, 80, "fr\xc3\xb6nt", "frontapp", 4242);
  // Opened last and closed before the listing, so it would be in front if closed windows were
  // still listed.
  const uint32_t gone = p.create_window(0, 0, 50, 50, "gone", "h", 1);
  p.destroy_window(gone);
  ShareableContent c = content();
  ASSERT_EQ(c.displays.size(), 1u);
  EXPECT_EQ(c.displays[0].width, 640);
  EXPECT_EQ(c.displays[0].height, 480);
  EXPECT_NE(c.displays[0].display_id, 0u);
  ASSERT_GE(c.windows.size(), 2u);
  // Windows come front to back, so the later of the two remaining ones is at index 0.
  EXPECT_EQ(c.windows[0].window_id, p.number(front));
  EXPECT_EQ(c.windows[0].title, "fr\xc3\xb6nt");
  ASSERT_TRUE(c.windows[0].owning_application);
  EXPECT_EQ(c.windows[0].owning_application->process_id, 4242);
  EXPECT_EQ(c.windows[0].owning_application->application_name, "frontapp");
  EXPECT_EQ(c.windows[0].frame.x, 50);
  EXPECT_EQ(c.windows[0].frame.width, 120);
  EXPECT_EQ(c.windows[0].window_layer, kLayerPopup) << "override-redirect windows sit above normal ones";
  EXPECT_EQ(c.windows[1].window_id, p.number(back));
  for (const auto& w : c.windows) EXPECT_NE(w.title, "gone");
  p.destroy_window(front);
  p.destroy_window(back);
}

TEST_F(X11CaptureTest, DisplayCaptureDeliversTheScreenAsNv12OnlyWhenItChanges) {
  X11Painter p;
  ASSERT_TRUE(p.ok());
  // Puts the pointer in the bottom right corner, away from the pixels sampled below, the last of
  // which is at x 615, y 444.
  p.warp_pointer(639, 479);
  const uint32_t w = p.create_window(0, 0, 640, 480, "pattern", "t", getpid());
  const auto pattern = make_test_pattern(640, 480);
  p.paint(w, pattern, 640, 480);
  ShareableContent c = content();
  auto out = std::make_shared<Frames>();
  auto s = start(ContentFilter::display(c.displays[0], {}, {}), 640, 480, out);
  ASSERT_TRUE(out->signal.wait_for(5s));
  // About twelve frame intervals at 1/60 s, time enough for an unwanted repeat to arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(out->count(), 1u) << "a still screen gives no new pictures";

  std::shared_ptr<SampleBuffer> first;
  {
    std::lock_guard lk(out->m);
    first = out->got[0];
  }
  auto& pb = *first->image_buffer();
  EXPECT_EQ(pb.width(), 640);
  EXPECT_EQ(pb.pixel_format(), PixelFormat::kNV12VideoRange);
  const double age = host_time_now().seconds() - first->presentation_time_stamp().seconds();
  EXPECT_GT(age, 0.0);
  EXPECT_LT(age, 2.0) << "time stamps are on the host clock";
  {
    PixelBufferLock lock(pb, PixelBuffer::kReadOnly);
    int off = 0;
    for (int y = 0; y < 470; y += 37) {
      for (int x = 0; x < 630; x += 41) {
        const uint8_t* px = &pattern[(y * 640 + x) * 4];
        // The pattern is stored blue first, so red is at px[2] and blue at px[0]. The picture has
        // the size of the screen, so a pixel and its luma sample share the same coordinates; a
        // difference of 1 is left for rounding.
        const auto want = convert::rgb_to_yuv709(px[2], px[1], px[0]);
        if (std::abs(pb.base_address_of_plane(0)[y * pb.bytes_per_row_of_plane(0) + x] - want.y) > 1) ++off;
      }
    }
    EXPECT_EQ(off, 0);
  }

  p.fill(w, 640, 480, 255, 0, 0);
  // The one signal so far was used up by the first wait, so this one can only come from the fill.
  ASSERT_TRUE(out->signal.wait_for(5s)) << "a change gives a new picture";
  stop(s);
  p.destroy_window(w);
}

TEST_F(X11CaptureTest, WindowCaptureScalesTheWindowAndEndsWhenItCloses) {
  X11Painter p;
  ASSERT_TRUE(p.ok());
  const uint32_t w = p.create_window(100, 100, 200, 100, "green", "t", getpid());
  p.fill(w, 200, 100, 0, 255, 0);
  ShareableContent c = content();
  // The painter works with X ids and the listing with window numbers, so the id has to be
  // translated before the search.
  const uint32_t number = p.number(w);
  auto it = std::find_if(c.windows.begin(), c.windows.end(), [&](const Window& x) { return x.window_id == number; });
  ASSERT_NE(it, c.windows.end());
  auto out = std::make_shared<Frames>();
  auto s = start(ContentFilter::desktop_independent_window(*it), 100, 50, out);
  ASSERT_TRUE(out->signal.wait_for(5s));
  {
    std::lock_guard lk(out->m);
    auto& pb = *out->got[0]->image_buffer();
    EXPECT_EQ(pb.width(), 100);
    EXPECT_EQ(pb.height(), 50);
    PixelBufferLock lock(pb, PixelBuffer::kReadOnly);
    // The middle of the 100 by 50 picture. Pure green in video range BT.709 has luma 16 + 219 *
    // 0.7152 = 172.6, so 173.
    EXPECT_NEAR(pb.base_address_of_plane(0)[25 * pb.bytes_per_row_of_plane(0) + 50], 173, 1);
  }
  p.destroy_window(w);
  // Waits up to 5 s in steps of 100 ms. A late frame may raise the signal too, so the loop goes on
  // until an error is recorded.
  for (int i = 0; i < 50 && !out->failed(); ++i) out->signal.wait_for(100ms);
  std::lock_guard lk(out->m);
  ASSERT_EQ(out->errors.size(), 1u);
  EXPECT_EQ(out->errors[0], "window " + std::to_string(number) + " was closed");
}

// X gives the id of a closed window out again, as to a program opened anew.
// The window opened under it is another window: it has a number of its own,
// the capture of the closed one ends, and the old number names no window.
TEST_F(X11CaptureTest, AWindowReopenedUnderTheSameIdIsAnotherWindow) {
  X11Painter p;
  ASSERT_TRUE(p.ok());
  // Returns a copy of the window, so the result outlives the temporary content it is searched in.
  auto titled = [](const ShareableContent& c, const std::string& title) {
    auto it = std::find_if(c.windows.begin(), c.windows.end(), [&](const Window& w) { return w.title == title; });
    return it == c.windows.end() ? std::optional<Window>() : *it;
  };
  const uint32_t id = p.create_window(100, 100, 200, 100, "first", "t", getpid());
  p.fill(id, 200, 100, 0, 255, 0);
  const auto first = titled(content(), "first");
  ASSERT_TRUE(first);
  auto out = std::make_shared<Frames>();
  auto s = start(ContentFilter::desktop_independent_window(*first), 100, 50, out);
  ASSERT_TRUE(out->signal.wait_for(5s));

  p.destroy_window(id);
  // The id is in use again almost at once, so the capture may never find it missing; only the
  // number tells the two windows apart.
  p.reopen_window(id, 100, 100, 200, 100, "second", "t", getpid());
  p.fill(id, 200, 100, 255, 0, 0);
  for (int i = 0; i < 50 && !out->failed(); ++i) out->signal.wait_for(100ms);
  {
    std::lock_guard lk(out->m);
    ASSERT_EQ(out->errors.size(), 1u) << "the capture went on with the window that took the id";
    EXPECT_EQ(out->errors[0], "window " + std::to_string(first->window_id) + " was closed");
  }

  const ShareableContent now = content();
  const auto second = titled(now, "second");
  ASSERT_TRUE(second);
  EXPECT_NE(second->window_id, first->window_id);
  EXPECT_EQ(second->window_id, p.number(id));
  // The old number must be gone from the whole listing, not just from the window that took the id.
  for (const auto& w : now.windows) EXPECT_NE(w.window_id, first->window_id) << w.title;
  std::optional<Error> err;
  // The filter still carries the closed window's number, so the start itself has to fail even
  // though a window exists under the old id.
  start(ContentFilter::desktop_independent_window(*first), 100, 50, std::make_shared<Frames>(), &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->description, "window " + std::to_string(first->window_id) + " not found");

  // A fresh collector keeps the frames and the error of the first capture out of this check.
  auto again = std::make_shared<Frames>();
  auto s2 = start(ContentFilter::desktop_independent_window(*second), 100, 50, again);
  ASSERT_TRUE(again->signal.wait_for(5s));
  {
    std::lock_guard lk(again->m);
    auto& pb = *again->got[0]->image_buffer();
    PixelBufferLock lock(pb, PixelBuffer::kReadOnly);
    // Red has luma 16 + 219 * 0.2126 = 62.6, so 63, far from the 173 of the first window's green:
    // a picture of the old content could not pass.
    EXPECT_NEAR(pb.base_address_of_plane(0)[25 * pb.bytes_per_row_of_plane(0) + 50], 63, 2) << "the red window";
  }
  stop(s2);
  p.destroy_window(id);
}

TEST_F(X11CaptureTest, UnknownTargetsFailToStart) {
  auto out = std::make_shared<Frames>();
  Window ghost;
  // 0x7FFFFF is 8388607 in decimal, the form in which the message gives it.
  ghost.window_id = 0x7FFFFF;
  std::optional<Error> err;
  start(ContentFilter::desktop_independent_window(ghost), 64, 64, out, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->description, "window 8388607 not found");
}

TEST(X11CaptureNoDisplay, ContentRequestFailsWithoutAServer) {
  const char* old = std::getenv("DISPLAY");
  // The value is copied because setenv may invalidate the string getenv returned; afterwards old
  // is only tested for null, to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("DISPLAY", ":9999", 1);
  Error err;
  // Calls the synchronous reader directly, so neither a back end nor a dispatch queue is involved.
  EXPECT_FALSE(read_shareable_content(true, &err));
  EXPECT_EQ(err.code, kErrorNoDisplayServer);
  EXPECT_EQ(err.description, "cannot open X display :9999");
  if (old) setenv("DISPLAY", saved.c_str(), 1);
  else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tavro::platform::linux_backend
