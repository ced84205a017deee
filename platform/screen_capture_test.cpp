/*
 * Drives a Stream against SyntheticCapture as the back end and checks what reaches the caller:
 * frames on the output queue, the queue depth limit, the stop, and reported errors. The fixture
 * installs the back end, make_stream() wires a Recorder in as both output and delegate, and
 * start_and_wait() turns the asynchronous start into a blocking call. Deliveries and errors signal
 * the Recorder's semaphore, which tests wait on before reading its lists under its mutex. To show
 * that nothing more arrives, a test sleeps briefly, since an absence cannot be signalled.
 */
#include "platform/screen_capture.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/synthetic/synthetic_capture.h"

namespace tavro::platform::screen_capture {
namespace {

using namespace std::chrono_literals;
using synthetic::SyntheticCapture;

// Frames and delegate errors signal the same semaphore, so a test must know which of the two it is
// waiting for.
struct Recorder : StreamOutput, StreamDelegate {
  std::mutex m;
  std::vector<MediaTime> seen;
  std::vector<std::string> errors;
  // Goes from true to false and is never set back, so one delivery on a wrong queue is enough to
  // fail the check.
  std::atomic<bool> on_queue{true};
  std::shared_ptr<dispatch::SerialQueue> queue;
  // When set, every delivery waits until it is opened.
  std::shared_future<void> gate;
  dispatch::Semaphore got;

  void stream_did_output_sample_buffer(Stream&, const std::shared_ptr<SampleBuffer>& s, OutputType) override {
    if (queue && !queue->is_current()) on_queue = false;
    // Waits before taking the mutex, so a held delivery does not block a test that wants to read
    // the lists.
    if (gate.valid()) gate.wait();
    {
      std::lock_guard lk(m);
      seen.push_back(s->presentation_time_stamp());
    }
    got.signal();
  }
  void stream_did_stop_with_error(Stream&, const Error& e) override {
    std::lock_guard lk(m);
    errors.push_back(e.localized_description());
    got.signal();
  }
};

// Returns the error the start ended with, or nothing on success. The handler writes both locals
// before it signals, so they may be read once the wait succeeds. It must also run on a thread
// other than the caller's.
std::optional<Error> start_and_wait(const std::shared_ptr<Stream>& s) {
  dispatch::Semaphore done;
  std::optional<Error> result;
  std::thread::id caller = std::this_thread::get_id(), ran;
  s->start_capture([&](std::optional<Error> e) {
    result = e;
    ran = std::this_thread::get_id();
    done.signal();
  });
  EXPECT_TRUE(done.wait_for(5s));
  EXPECT_NE(ran, caller);
  return result;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap = std::make_shared<SyntheticCapture>();
    ShareableContent content;
    // Same id and size as the display in make_stream()'s filter.
    content.displays.push_back(Display{7, 64, 48, {}});
    cap->set_content(content);
    set_backend(cap);
  }
  void TearDown() override { set_backend(nullptr); }

  std::shared_ptr<Stream> make_stream(const std::shared_ptr<Recorder>& rec, int depth) {
    StreamConfiguration cfg;
    cfg.queue_depth = depth;
    auto s = Stream::make(ContentFilter::display(Display{7, 64, 48, {}}, {}, {}), cfg, rec);
    rec->queue = dispatch::SerialQueue::make("tavro.test.out");
    EXPECT_FALSE(s->add_stream_output(rec, OutputType::kScreen, rec->queue));
    return s;
  }

  std::shared_ptr<SyntheticCapture> cap;
};

TEST_F(StreamTest, DeliversOnTheOutputQueueAndStops) {
  auto rec = std::make_shared<Recorder>();
  auto s = make_stream(rec, 5);
  EXPECT_TRUE(s->add_stream_output(rec, OutputType::kAudio, rec->queue)) << "no audio without captures_audio";
  ASSERT_FALSE(start_and_wait(s));
  auto pic = PixelBuffer::create(64, 48, PixelFormat::kNV12VideoRange);
  cap->push_frame(pic, MediaTime::from_nanoseconds(1'500'000'000));
  ASSERT_TRUE(rec->got.wait_for(5s));
  {
    // Scoped so that the mutex is free again before the later deliveries and the second lock
    // below; std::mutex cannot be locked twice by one thread.
    std::lock_guard lk(rec->m);
    ASSERT_EQ(rec->seen.size(), 1u);
    EXPECT_EQ(rec->seen[0].value, 1'500'000'000);
  }
  EXPECT_TRUE(rec->on_queue.load());

  dispatch::Semaphore stopped;
  s->stop_capture([&](std::optional<Error> e) {
    EXPECT_FALSE(e);
    stopped.signal();
  });
  ASSERT_TRUE(stopped.wait_for(5s));
  cap->push_frame(pic, MediaTime::from_nanoseconds(2));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(rec->m);
  EXPECT_EQ(rec->seen.size(), 1u) << "nothing after the stop";
  EXPECT_EQ(cap->running(), 0);
}

TEST_F(StreamTest, PicturesBeyondTheQueueDepthAreDropped) {
  auto rec = std::make_shared<Recorder>();
  std::promise<void> open;
  // Set before the start, so that the very first delivery already finds the gate closed.
  rec->gate = open.get_future().share();
  auto s = make_stream(rec, 2);
  ASSERT_FALSE(start_and_wait(s));
  auto pic = PixelBuffer::create(64, 48, PixelFormat::kNV12VideoRange);
  // All six arrive while the first delivery is held, however slow the
  // machine: only the queue's depth of them may get through.
  for (int i = 0; i < 6; ++i) cap->push_frame(pic, MediaTime::from_nanoseconds(i));
  open.set_value();
  // Depth 2 and six frames: two signals are consumed here and four frames must be gone. The sleep
  // gives a wrongly kept third one time to show up in the count.
  ASSERT_TRUE(rec->got.wait_for(5s));
  ASSERT_TRUE(rec->got.wait_for(5s));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(rec->m);
  EXPECT_EQ(rec->seen.size(), 2u);
}

TEST_F(StreamTest, AFailedCaptureTellsTheDelegateOnceAndDeliversNothingMore) {
  auto rec = std::make_shared<Recorder>();
  auto s = make_stream(rec, 5);
  ASSERT_FALSE(start_and_wait(s));
  cap->fail_running(Error{kErrorDomain, kErrorTargetGone, "window 9 was closed"});
  ASSERT_TRUE(rec->got.wait_for(5s));
  // The back end does not drop a failed capture from its running list by itself, so keeping this
  // second error from the delegate is up to the stream.
  cap->fail_running(Error{kErrorDomain, kErrorTargetGone, "again"});
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(rec->m);
  ASSERT_EQ(rec->errors.size(), 1u);
  EXPECT_EQ(rec->errors[0], "window 9 was closed");
}

TEST_F(StreamTest, StartErrorsAndDoubleStartsAreReported) {
  auto rec = std::make_shared<Recorder>();
  cap->set_start_error(Error{kErrorDomain, kErrorContentUnavailable, "refused"});
  auto s = make_stream(rec, 5);
  auto e = start_and_wait(s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->localized_description(), "refused");
  // Even though the first start was refused, a second one on the same stream is expected to report
  // that it is already running.
  auto again = start_and_wait(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, kErrorAlreadyRunning);
}

TEST(ShareableContent, WithoutABackEndTheRequestFails) {
  set_backend(nullptr);
  dispatch::Semaphore done;
  std::optional<Error> err;
  get_shareable_content(false, true, [&](auto content, auto e) {
    EXPECT_FALSE(content);
    err = e;
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(5s));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, kErrorNoDisplayServer);
}

}  // namespace
}  // namespace tavro::platform::screen_capture
