// The handle and emit: what the window sees when it reads slowly, not at
// all, or goes away, and how the handle ends the engine thread.
#include "rtc/engine/engine.h"

#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/thread_group.h"
#include "media/blocking.h"
#include "rtc/engine/test_support.h"

namespace tavro::rtc::engine {
namespace {

using namespace std::chrono_literals;

std::size_t warnings_between(std::uint64_t from, std::uint64_t to) {
  std::size_t n = 0;
  for (std::uint64_t t = from + 1; t <= to; ++t) n += t % 128 == 1;
  return n;
}

TEST(Emit, OfferedEventsAreDroppedAndCountedWhenTheWindowLags) {
  base::log::Capture logs;
  auto [tx, rx] = base::bounded<EngineEvent>(kEventCapacity);
  const std::uint64_t before = dropped_events();
  for (int i = 0; i < 700; ++i) emit(tx, EngineEvent::Log{"x"});
  EXPECT_EQ(rx.size(), kEventCapacity);
  EXPECT_EQ(dropped_events() - before, 188u);
  EXPECT_EQ(logs.count("ev full, dropped log telemetry (total="), warnings_between(before, before + 188));
  EXPECT_GE(logs.count("ev full, dropped log telemetry (total="), 1u);

  // A blocking event waits for room instead of being dropped.
  std::thread stopper([&tx = tx] { emit(tx, EngineEvent::Stopped{7}); });
  ASSERT_TRUE(rx.try_pop());
  stopper.join();
  EXPECT_EQ(dropped_events() - before, 188u);
  std::optional<EngineEvent> last;
  while (auto e = rx.try_pop()) last = std::move(*e);
  ASSERT_TRUE(last && last->is<EngineEvent::Stopped>());
  EXPECT_EQ(last->get_if<EngineEvent::Stopped>()->generation, 7u);
}

TEST(Emit, WindowGoneCountsWithoutWarning) {
  base::log::Capture logs;
  auto [tx, rx] = base::bounded<EngineEvent>(kEventCapacity);
  rx.reset();
  const std::uint64_t before = dropped_events();
  emit(tx, EngineEvent::Viewers{1});
  emit(tx, EngineEvent::Error{"gone"});  // returns at once, not counted
  emit(tx, EngineEvent::Stats{1, 1});
  EXPECT_EQ(dropped_events() - before, 2u);
  EXPECT_EQ(logs.count("ev full"), 0u);
}

TEST(Emit, BlockingAndLabels) {
  const struct {
    EngineEvent e;
    bool blocking;
    std::string_view label;
  } cases[] = {
      {EngineEvent::Started{}, true, ""},
      {EngineEvent::Published{}, true, ""},
      {EngineEvent::Error{}, true, ""},
      {EngineEvent::Stopped{}, true, ""},
      {EngineEvent::PeerJoined{}, false, "peer_joined"},
      {EngineEvent::PeerIsolated{}, false, "peer_isolated"},
      {EngineEvent::ViewerUnreachable{}, false, "viewer_unreachable"},
      {EngineEvent::Connection{}, false, "connection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.blocking(), c.blocking) << c.label;
    EXPECT_EQ(c.e.label(), c.label);
  }
}

TEST(EngineHandle, ReleaseWhileIdleEndsTheThreadAtOnce) {
  auto engine = std::make_unique<Engine>(Engine::start());
  auto probe_log = engine->events().pop_blocking_for(5s);
  ASSERT_TRUE(probe_log);
  ASSERT_TRUE(probe_log->get_if<EngineEvent::Log>());
  EXPECT_TRUE(probe_log->get_if<EngineEvent::Log>()->text.starts_with("media probe encoder="));
  // Only the release is timed: the start and the probe take what a busy
  // machine gives them.
  const auto t0 = std::chrono::steady_clock::now();
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

// open_transport that takes far longer than the release may wait.
struct SlowOps : LiveOps {
  explicit SlowOps(std::shared_ptr<std::atomic<bool>> busy) : busy(std::move(busy)) {}
  std::shared_ptr<std::atomic<bool>> busy;
  asio::awaitable<base::Result<void>> open_transport(Session&, EngineCtx&, media::VideoCodec, bool) override {
    *busy = true;
    asio::steady_timer t(co_await asio::this_coro::executor, 8s);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::unexpected(base::Error("slow"));
  }
};

TEST(EngineHandle, ReleaseOfABusyEngineReturnsAfterItsBound) {
  RunOptions o;
  auto busy = std::make_shared<std::atomic<bool>>(false);
  o.make_ops = [busy] { return std::make_unique<SlowOps>(busy); };
  auto engine = std::make_unique<Engine>(Engine::start(std::move(o)));
  EngineCommand::Start start;
  start.name = "h";
  start.signal_base = "ws://127.0.0.1:9";
  ASSERT_TRUE(engine->send(start));
  while (!*busy) std::this_thread::sleep_for(1ms);
  // Fill the command queue too: the Shutdown send itself must not hang.
  for (std::size_t i = 0; i < kCommandCapacity; ++i) engine->commands().try_push(EngineCommand::Stop{});
  const auto t0 = std::chrono::steady_clock::now();
  engine.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3500ms) << "one bound for the Shutdown send and the wait together";
}

// A pipeline start still building its encoder, as the software encoder does
// for seconds on a busy machine, long after the hang-up stopped waiting for
// the live's tasks.
struct BlockedStartOps : testing::FakeOps {
  struct Start {
    std::atomic<bool> blocking{false};
    std::atomic<bool> returned{false};
  };
  BlockedStartOps(std::shared_ptr<testing::OpsRecord> rec, std::shared_ptr<Start> start)
      : FakeOps(std::move(rec)), start(std::move(start)) {}
  std::shared_ptr<Start> start;

  static asio::awaitable<void> build(std::shared_ptr<Start> st) {
    auto blocked = media::run_blocking([st] {
      st->blocking = true;
      std::this_thread::sleep_for(3s);
      st->returned = true;
      return 0;
    });
    (void)co_await std::move(blocked);
  }
  asio::awaitable<void> start_pipeline(Session&, EngineCtx& ctx) override {
    ctx.spawn(build(start));
    co_return;
  }
};

TEST(EngineHandle, ReleaseDuringABlockedPipelineStartLeavesNoThreadOrRuntimeBehind) {
  auto start = std::make_shared<BlockedStartOps::Start>();
  RunOptions o;
  o.make_ops = [start] { return std::make_unique<BlockedStartOps>(std::make_shared<testing::OpsRecord>(), start); };
  auto engine = std::make_unique<Engine>(Engine::start(std::move(o)));
  EngineCommand::Start cmd;
  cmd.name = "h";
  cmd.signal_base = "ws://127.0.0.1:9";
  cmd.testsrc = true;
  ASSERT_TRUE(engine->send(cmd));
  for (auto until = std::chrono::steady_clock::now() + 10s; !start->blocking;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pipeline start never began";
    std::this_thread::sleep_for(1ms);
  }
  const auto t0 = std::chrono::steady_clock::now();
  engine.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "the release keeps its bound";
  // The engine thread waits for the start, and the release, which gave up
  // on it, hands it to an owner that joins it once it has ended.
  EXPECT_GE(base::process_threads().size(), 1u) << "the engine thread did not wait for the start";
  // The start returns on its own and hands its result to the runtime it
  // came from, which must still be there (the address sanitizer watches).
  for (auto until = std::chrono::steady_clock::now() + 10s; !start->returned;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pipeline start never returned";
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(base::process_threads().wait_until(std::chrono::steady_clock::now() + 10s));
}

}  // namespace
}  // namespace tavro::rtc::engine
