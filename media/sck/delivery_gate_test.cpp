#include "media/sck/delivery_gate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::media::sck {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryGate, ClosingRefusesNewDeliveriesAndWaitsForTheOneUnderWay) {
  DeliveryGate gate;
  ASSERT_TRUE(gate.begin());
  std::atomic<bool> ended{false};
  std::thread delivery([&] {
    std::this_thread::sleep_for(100ms);
    ended = true;
    gate.end();
  });
  gate.close();
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.begin());
  gate.wait();
  EXPECT_TRUE(ended.load()) << "wait returned while a delivery was under way";
  delivery.join();
}

TEST(DeliveryGate, AWaitFromInsideItsOwnCallbackReturnsButNotFromAnothersGate) {
  DeliveryGate a, b;
  ASSERT_TRUE(a.begin());
  ASSERT_TRUE(b.begin());
  std::atomic<bool> b_ended{false};
  std::thread other([&] {
    std::this_thread::sleep_for(100ms);
    b_ended = true;
    b.end();
  });
  a.call([&] {
    a.close();
    a.wait();  // would never return if it waited for itself
    b.call([] {});
    b.wait();  // the inner call is over: this thread is inside a's callback only
    EXPECT_TRUE(b_ended.load());
  });
  a.end();
  a.wait();
  other.join();
}

}  // namespace
}  // namespace tavro::media::sck
