#include "media/pace.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace tavro::media::pace {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds P(33'333'333);  // one period at 30 fps
const Clock::time_point T0 = Clock::time_point(1000s);

// A producer on a scripted clock: frames arrive at given times, the channel
// may close at a given time, and a delivery may hold the pacer (the engine
// not reading) for a while.
class ScriptedSource : public Source {
 public:
  struct Arrival {
    nanoseconds at;
    int id;
  };
  // In time order. A braced list is made into a vector before it is
  // assigned: g++ 12 warns of a null copy target (-Wnonnull) when the list
  // is assigned straight.
  std::vector<Arrival> arrivals;
  std::optional<nanoseconds> close_at;
  std::map<int, nanoseconds> delivery_blocks;  // frame id -> how long its delivery blocks

  struct Delivered {
    int id;
    nanoseconds at;
    nanoseconds duration;
  };
  std::vector<Delivered> delivered;

  Clock::time_point now() override { return T0 + t_; }
  Got receive_until(Clock::time_point deadline, EncodedFrame& out) override {
    const nanoseconds d = deadline - T0;
    if (next_ < arrivals.size() && arrivals[next_].at <= std::max(d, t_)) {
      t_ = std::max(t_, arrivals[next_].at);
      out = EncodedFrame{};
      out.pts = static_cast<std::uint64_t>(arrivals[next_].id);
      out.spare_flag = true;
      ++next_;
      return Got::Frame;
    }
    if (next_ == arrivals.size() && close_at && *close_at <= std::max(d, t_)) {
      t_ = std::max(t_, *close_at);
      return Got::Closed;
    }
    if (d > t_) t_ = d;
    if (t_ > 10s) return Got::Closed;  // a script that forgot to close
    return Got::Timeout;
  }
  bool deliver(EncodedFrame&& f) {
    EXPECT_FALSE(f.spare_flag);
    const int id = static_cast<int>(*f.pts);
    delivered.push_back({id, t_, f.duration});
    if (auto it = delivery_blocks.find(id); it != delivery_blocks.end()) t_ += it->second;
    return true;
  }
  void run(std::uint32_t fps = 30) {
    run_pacer(fps, *this, [this](EncodedFrame&& f) { return deliver(std::move(f)); });
  }

 private:
  nanoseconds t_{0};
  std::size_t next_ = 0;
};

struct Want {
  int id;
  nanoseconds at;
  nanoseconds duration;
};

void expect_delivered(const ScriptedSource& s, const std::vector<Want>& want, const char* name) {
  ASSERT_EQ(s.delivered.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.delivered[i].id, want[i].id) << name << " #" << i;
    EXPECT_EQ(s.delivered[i].at.count(), want[i].at.count()) << name << " #" << i << " (id " << want[i].id << ")";
    EXPECT_EQ(s.delivered[i].duration.count(), want[i].duration.count()) << name << " #" << i;
  }
}

TEST(Pacer, ReleasesOnTicksEarlyWithinSlackLateAndAfterGaps) {
  const nanoseconds ms(1'000'000);
  struct Case {
    const char* name;
    std::vector<ScriptedSource::Arrival> arrivals;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"first frame at once, whatever the tick", {{P / 3, 0}}, {{0, P / 3, P}}},
      {"steady: 20 ms early waits for its tick, 5 ms early goes at once and moves the tick on",
       {{0ns, 0}, {P / 2, 1}, {2 * P - 20 * ms, 2}, {3 * P - 5 * ms, 3}, {4 * P - 20 * ms, 4}},
       {{0, 0ns, P}, {1, P, P}, {2, 2 * P, P}, {3, 3 * P - 5 * ms, P}, {4, 4 * P, P}}},
      {"a burst after a tick that released: one per tick",
       {{0ns, 0}, {P / 2, 1}, {P + ms, 2}, {P + ms, 3}, {P + ms, 4}, {P + ms, 5}, {P + ms, 6}},
       {{0, 0ns, P}, {1, P, P}, {2, 2 * P, P}, {3, 3 * P, P}, {4, 4 * P, P}, {5, 5 * P, P}, {6, 6 * P, P}}},
      {"a burst after a starved tick: the first at once, then one per tick",
       {{0ns, 0}, {P + ms, 1}, {P + ms, 2}, {P + ms, 3}, {P + ms, 4}, {P + ms, 5}},
       {{0, 0ns, P}, {1, P + ms, P}, {2, 2 * P, P}, {3, 3 * P, P}, {4, 4 * P, P}, {5, 5 * P, P}}},
      {"late after three empty ticks: released on arrival covering three periods",
       {{0ns, 0}, {3 * P + ms, 1}, {3 * P + 2 * ms, 2}},
       {{0, 0ns, P}, {1, 3 * P + ms, 3 * P}, {2, 4 * P, P}}},
  };
  for (const auto& c : cases) {
    ScriptedSource s;
    s.arrivals = c.arrivals;
    s.close_at = c.arrivals.back().at + 20 * P;
    s.run();
    expect_delivered(s, c.want, c.name);
  }
}

TEST(Pacer, PeriodFollowsTheFrameRate) {
  const std::pair<std::uint32_t, nanoseconds> table[] = {{0, 1s}, {1, 1s}, {30, P}, {60, nanoseconds(16'666'666)}};
  for (auto [fps, period] : table) {
    ScriptedSource s;
    s.arrivals = std::vector<ScriptedSource::Arrival>{{0ns, 0}, {0ns, 1}};
    s.close_at = 10 * period;
    s.run(fps);
    expect_delivered(s, {{0, 0ns, period}, {1, period, period}}, "period");
    // The slack is a quarter period: a frame that far before its tick goes at once.
    ScriptedSource e;
    e.arrivals = std::vector<ScriptedSource::Arrival>{{0ns, 0}, {period / 2, 1}, {2 * period - period / 4, 2}};
    e.close_at = 10 * period;
    e.run(fps);
    ASSERT_EQ(e.delivered.size(), 3u);
    EXPECT_EQ(e.delivered[2].at, 2 * period - period / 4) << fps;
  }
}

TEST(Pacer, CatchesUpEightAfterTheEngineStallsThenReanchors) {
  ScriptedSource s;
  s.arrivals.push_back({0ns, 0});
  for (int i = 1; i <= 21; ++i) s.arrivals.push_back({P / 10, i});
  s.delivery_blocks[1] = 20 * P;  // the engine stops reading while frame 1 is sent
  s.close_at = 60 * P;
  s.run();
  std::vector<Want> want = {{0, 0ns, P}, {1, P, P}};
  for (int i = 2; i <= 9; ++i) want.push_back({i, 21 * P, P});
  for (int i = 10; i <= 21; ++i) want.push_back({i, (22 + i - 10) * P, P});
  expect_delivered(s, want, "catch-up");
}

// A producer at exactly the tick rate keeps whatever backlog a start-up burst
// left: the pacer must work it off, one frame per tick and none lost, with
// durations that still add up to the time that passed.
TEST(Pacer, WorksOffAStandingWaitLeftByABurst) {
  for (std::uint32_t fps : {30u, 60u}) {
    const nanoseconds period(1'000'000'000ll / fps);
    ScriptedSource s;
    const int burst = 4, n = 5 * static_cast<int>(fps);
    for (int i = 0; i < burst; ++i) s.arrivals.push_back({period / 10, i});
    // Then one frame a period, arriving 3/5 of a period after each tick.
    for (int i = burst; i < n; ++i) s.arrivals.push_back({period / 10 + (i - burst + 1) * period + period / 2, i});
    s.close_at = s.arrivals.back().at + 2 * period;
    s.run(fps);
    ASSERT_EQ(s.delivered.size(), static_cast<std::size_t>(n)) << fps << ": the backlog is gone by the close";
    nanoseconds sum{0};
    for (std::size_t i = 0; i < s.delivered.size(); ++i) {
      EXPECT_EQ(s.delivered[i].id, static_cast<int>(i)) << fps;
      EXPECT_GT(s.delivered[i].duration, period / 2) << fps << " #" << i;
      if (i > 0) {
        EXPECT_GE(s.delivered[i].at - s.delivered[i - 1].at, period / 2) << fps << ": two releases within one tick, #" << i;
        sum += s.delivered[i].duration;
      }
    }
    const nanoseconds span = s.delivered.back().at - s.delivered.front().at;
    EXPECT_LE(std::abs((sum - span).count()), period.count()) << fps << ": durations follow the time";
    // After two seconds every frame goes out within a quarter period of its arrival.
    for (std::size_t i = 2 * fps; i < s.delivered.size(); ++i) {
      const nanoseconds waited = s.delivered[i].at - s.arrivals[i].at;
      EXPECT_LE(waited, period / 4) << fps << " #" << i;
    }
  }
}

// A producer that is ahead (frames read from a file) is paced, not hurried.
TEST(Pacer, AProducerAheadIsReleasedOnePerPeriod) {
  ScriptedSource s;
  for (int i = 0; i < 90; ++i) s.arrivals.push_back({nanoseconds(i * 1000), i});
  s.close_at = 100 * P;
  s.run();
  std::vector<Want> want;
  for (int i = 0; i < 90; ++i) want.push_back({i, i == 0 ? 0ns : i * P, P});
  expect_delivered(s, want, "ahead");
}

TEST(Pacer, FramesQueuedWhenTheProducerClosesAreDropped) {
  ScriptedSource s;
  s.arrivals = std::vector<ScriptedSource::Arrival>{{0ns, 0}, {P / 10, 1}, {P / 10, 2}};
  s.close_at = P / 5;
  s.run();
  expect_delivered(s, {{0, 0ns, P}}, "closed");
}

TEST(Pacer, ThreadEndsWhenTheEngineGoesAndDeliversInOrder) {
  auto [in_tx, in_rx] = base::bounded<EncodedFrame>(24);
  auto [out_tx, out_rx] = base::bounded<EncodedFrame>(24);
  std::jthread pacer(pace_thread, 1000, std::move(in_rx), std::move(out_tx));
  for (std::uint64_t i = 0; i < 5; ++i) {
    EncodedFrame f;
    f.pts = i;
    f.spare_flag = true;
    ASSERT_TRUE(in_tx.push_blocking(std::move(f)));
  }
  for (std::uint64_t i = 0; i < 5; ++i) {
    auto f = out_rx.pop_blocking();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts, i);
    EXPECT_FALSE(f->spare_flag);
  }
  out_rx.reset();
  EncodedFrame f;
  EXPECT_TRUE(in_tx.push_blocking(std::move(f)));  // taken by the pacer, which then finds the engine gone
  pacer.join();
  EXPECT_TRUE(in_tx.is_closed()) << "the pacer's end went with it";
}

// Released while the engine reads nothing and the producer is still there,
// the pacer stops at once instead of waiting for room; what it had handed
// over stays readable, then the engine's channel ends.
TEST(Pacer, ReleasedWhileTheEngineDoesNotReadItStopsAtOnce) {
  auto [in_tx, in_rx] = base::bounded<EncodedFrame>(24);
  auto [out_tx, out_rx] = base::bounded<EncodedFrame>(2);
  std::optional<Pacer> pacer;
  pacer.emplace(1000, std::move(in_rx), std::move(out_tx));
  for (std::uint64_t i = 0; i < 5; ++i) {
    EncodedFrame f;
    f.pts = i;
    ASSERT_TRUE(in_tx.push_blocking(std::move(f)));
  }
  for (int i = 0; i < 500 && out_rx.size() < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(out_rx.size(), 2u);
  const auto t0 = std::chrono::steady_clock::now();
  pacer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "a stop does not wait for the engine";
  EXPECT_EQ(out_rx.pop_blocking()->pts, 0u);
  EXPECT_EQ(out_rx.pop_blocking()->pts, 1u);
  EXPECT_FALSE(out_rx.pop_blocking());
  EXPECT_TRUE(in_tx.is_closed()) << "the pacer's end went with it";
}

}  // namespace
}  // namespace tavro::media::pace
