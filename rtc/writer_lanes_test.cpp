#include "rtc/writer_lanes.h"

#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tavro::rtc::video_out {
namespace {

namespace asio = boost::asio;

std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> p;
  asio::post(ex, [&] { p.set_value(std::this_thread::get_id()); });
  return p.get_future().get();
}

// Writers are dealt to the lanes in turn, and a lane is one thread: the
// writers of one lane never run at once, and the lanes run apart.
TEST(WriterLanes, DealsWritersInTurnEachLaneOneThread) {
  WriterLanes lanes(3, "test-write");
  ASSERT_EQ(lanes.size(), 3u);
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(thread_of(lanes.next()));
  std::set<std::thread::id> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (int i = 3; i < 9; ++i) EXPECT_EQ(ids[i], ids[i % 3]) << "viewer " << i;
  EXPECT_FALSE(distinct.count(std::this_thread::get_id()));
  EXPECT_EQ(WriterLanes(0, "none").size(), 1u) << "always at least one lane";
}

// Stopping ends the threads: what was still queued never runs and goes
// with the lanes; stopping again (the destructor) is harmless.
TEST(WriterLanes, StopLeavesWhatIsQueuedUnrun) {
  auto runs = std::make_shared<int>(0);
  std::weak_ptr<int> alive = runs;
  {
    WriterLanes lanes(2, "test-write");
    std::promise<void> entered;
    std::promise<void> release;
    auto ex = lanes.next();
    asio::post(ex, [&] {
      entered.set_value();
      release.get_future().wait();
    });
    entered.get_future().wait();
    asio::post(ex, [runs] { ++*runs; });
    std::thread stopper([&] { lanes.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    stopper.join();
    EXPECT_EQ(*runs, 0);
    lanes.stop();
    runs.reset();
    EXPECT_FALSE(alive.expired()) << "still queued on the stopped lane";
  }
  EXPECT_TRUE(alive.expired()) << "destroyed with the lanes";
}

}  // namespace
}  // namespace tavro::rtc::video_out
