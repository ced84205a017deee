/*
 * Drives run_writer with a clock moved by hand and a sink that records each frame with its time,
 * so deadlines are checked to the millisecond without sleeping. The writer runs as a coroutine on
 * an io_context that has no thread of its own. Each send or advance in the fixture polls that
 * context until nothing is ready, so a test can read the frames straight afterwards.
 */
#include "signal/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/wait.h"

namespace tavro::signal {
namespace {

using core::protocol::ClientMsg;
using namespace std::chrono_literals;

// Time moves only when the test says so.
struct FakeClock {
  using time_point = std::chrono::steady_clock::time_point;

  // A select source over the fake clock. Its deadlines share the clock's one wait list, so
  // advance() wakes them all and each compares its own `at` with the new time.
  struct Due {
    using select_value = std::monostate;
    Due(FakeClock* c, time_point t) : clock(c), at(t) {}
    FakeClock* clock;
    time_point at;
    bool select_ready() const { return clock->t >= at; }
    std::optional<std::monostate> select_try() {
      if (select_ready()) return std::monostate{};
      return std::nullopt;
    }
    base::WaitList* select_waitlist() { return &clock->waiters; }
  };

  time_point now() const { return t; }
  Due deadline(time_point at) { return Due(this, at); }
  // The time must change before the waiters are woken, because a woken deadline tests it.
  void advance(std::chrono::nanoseconds d) {
    t += d;
    waiters.notify_all();
  }

  time_point t = time_point{} + 1000h;
  base::WaitList waiters;
};

// With `fail` set a send records nothing and returns false, which is how the writer learns of a
// failed write. `clock` must be set before the first send, and start() does that.
struct FakeSink {
  asio::awaitable<bool> send_text(std::string text) {
    if (fail) co_return false;
    frames.push_back({clock->now(), std::move(text)});
    co_return true;
  }
  asio::awaitable<void> close() {
    closed = true;
    co_return;
  }

  struct Frame {
    FakeClock::time_point at;
    std::string text;
  };
  FakeClock* clock = nullptr;
  std::vector<Frame> frames;
  bool fail = false;
  bool closed = false;
};

// Release and os are fixed, so of the origin fields only the session can differ between two of
// these.
ClientMsg routine(std::string event, std::string session = "s") {
  return ClientMsg::Obs{std::move(session), std::move(event), std::nullopt, std::nullopt, "0.8.0", "macos"};
}

class WriterTest : public ::testing::Test {
 protected:
  // The closing settle() runs the writer up to its first wait, so its keep-alive period counts
  // from start_time.
  void start(bool batching = true) {
    sink.clock = &clock;
    auto [tx_, rx_] = base::bounded<ClientMsg>(64);
    tx = std::move(tx_);
    telemetry::ObsBatch batch;
    batch.enabled = batching;
    start_time = clock.now();
    asio::co_spawn(ioc, run_writer(sink, std::move(rx_), std::move(batch), clock, kKeepalive),
                   [this](std::exception_ptr) { ended = true; });
    settle();
  }
  // poll() runs what is ready and never waits. Once out of work it leaves the io_context stopped,
  // and without restart() the next poll would run nothing.
  void settle() {
    ioc.restart();
    ioc.poll();
  }
  void send(ClientMsg m) {
    ASSERT_EQ(tx.try_push(std::move(m)), base::PushStatus::Ok);
    settle();
  }
  void advance(std::chrono::nanoseconds d) {
    clock.advance(d);
    settle();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& f : sink.frames) out.push_back(f.text);
    return out;
  }

  asio::io_context ioc;
  FakeClock clock;
  FakeSink sink;
  base::Sender<ClientMsg> tx;
  FakeClock::time_point start_time;
  bool ended = false;
};

// Pings fall at 15 s and 30 s. The jump to 70 s finds the 45 s tick 25 s late: one ping goes out
// and the next is due at 85 s, so 84 s is still quiet.
TEST_F(WriterTest, KeepAliveEvery15Seconds) {
  start();
  advance(14999ms);
  EXPECT_TRUE(sink.frames.empty());
  advance(1ms);
  ASSERT_EQ(texts(), std::vector<std::string>{"ping"});
  EXPECT_EQ(sink.frames[0].at, start_time + 15s);
  advance(15s);
  EXPECT_EQ(sink.frames.size(), 2u);
  // A tick taken late is taken once; the next comes a full period later.
  advance(40s);
  ASSERT_EQ(sink.frames.size(), 3u);
  advance(14s);
  EXPECT_EQ(sink.frames.size(), 3u);
  advance(1s);
  EXPECT_EQ(sink.frames.size(), 4u);
}

// The first row sets the deadline and later rows do not move it: rows from 0, 50 and 100 ms leave
// together at 250 ms.
TEST_F(WriterTest, RoutineObservationsShareOneFrameAfter250ms) {
  start();
  send(routine("a"));
  advance(50ms);
  send(routine("b"));
  advance(50ms);
  send(routine("c"));
  advance(149ms);
  EXPECT_TRUE(sink.frames.empty());
  advance(1ms);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].at, start_time + 250ms);
  EXPECT_EQ(sink.frames[0].text,
            R"({"t":"obs_batch","session":"s","release":"0.8.0","os":"macos","rows":[{"event":"a"},{"event":"b"},)"
            R"({"event":"c"}]})");
}

// All twelve are queued before the writer is polled, and the twelfth row fills the batch at time
// zero. That flush clears the deadline, so the row sent at 100 ms is due at 350 ms.
TEST_F(WriterTest, TwelveRowsGoAtOnceAndTheThirteenthStartsANewBatch) {
  start();
  for (int k = 0; k < 12; ++k) ASSERT_EQ(tx.try_push(routine("e" + std::to_string(k))), base::PushStatus::Ok);
  settle();
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].at, start_time);
  advance(100ms);
  send(routine("thirteenth"));
  advance(249ms);
  EXPECT_EQ(sink.frames.size(), 1u);
  advance(1ms);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_NE(sink.frames[1].text.find(R"("rows":[{"event":"thirteenth"}])"), std::string::npos);
}

// One frame carries one session, so B's arrival at 100 ms sends A ahead of its deadline. B then
// opens a batch due at 350 ms.
TEST_F(WriterTest, AnotherSessionFlushesTheBatchFirst) {
  start();
  send(routine("a", "A"));
  advance(100ms);
  send(routine("b", "B"));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_NE(sink.frames[0].text.find(R"("session":"A")"), std::string::npos);
  advance(249ms);
  EXPECT_EQ(sink.frames.size(), 1u);
  advance(1ms);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_NE(sink.frames[1].text.find(R"("session":"B")"), std::string::npos);
}

// The critical observation is written at 100 ms while the older "a" stays pending, so frames need
// not follow the order in which observations were sent.
TEST_F(WriterTest, CriticalObservationOvertakesThePendingBatch) {
  start();
  send(routine("a"));
  ClientMsg critical = ClientMsg::Obs{"s", "ice", "ice:nat", "x", "0.8.0", "macos"};
  advance(100ms);
  send(critical);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].text,
            R"({"t":"obs","session":"s","event":"ice","fingerprint":"ice:nat","msg":"x","release":"0.8.0","os":"macos"})");
  advance(150ms);  // the batch kept its deadline
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1].at, start_time + 250ms);
}

TEST_F(WriterTest, ByeSendsThePendingBatchFirst) {
  start();
  send(routine("a"));
  send(ClientMsg::Bye{});
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_TRUE(sink.frames[0].text.starts_with(R"({"t":"obs_batch")"));
  EXPECT_EQ(sink.frames[1].text, R"({"t":"bye"})");
}

// No time passes here, so the routine row is still pending at the end and is absent from the
// frames.
TEST_F(WriterTest, OtherMessagesKeepTheirOrderAndDoNotFlush) {
  start();
  send(routine("a"));
  send(ClientMsg::Offer{core::id::PeerId("g"), "v=0"});
  send(ClientMsg::Kick{core::id::PeerId("g")});
  EXPECT_EQ(texts(), (std::vector<std::string>{R"({"t":"offer","to":"g","sdp":"v=0"})",
                                               R"({"t":"kick","peer_id":"g"})"}));
}

TEST_F(WriterTest, LocalServerGetsEveryObservationAlone) {
  start(/*batching=*/false);
  send(routine("a"));
  send(routine("b"));
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_TRUE(sink.frames[0].text.starts_with(R"({"t":"obs","session":"s","event":"a")"));
}

// With its only sender gone the queue reports its end. The writer leaves its loop, and the last
// flush does not wait for the deadline.
TEST_F(WriterTest, DroppingTheSendersFlushesThenCloses) {
  start();
  send(routine("a"));
  tx.reset();
  settle();
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_TRUE(sink.frames[0].text.starts_with(R"({"t":"obs_batch")"));
  EXPECT_TRUE(sink.closed);
  EXPECT_TRUE(ended);
}

// The sink is closed even though sending failed. The receiver goes away with the coroutine, which
// is why a later push reports Closed.
TEST_F(WriterTest, AWriteFailureEndsTheWriterAndLaterSendsFail) {
  start();
  sink.fail = true;
  send(ClientMsg::Bye{});
  EXPECT_TRUE(ended);
  EXPECT_TRUE(sink.closed);
  EXPECT_EQ(tx.try_push(ClientMsg(ClientMsg::Bye{})), base::PushStatus::Closed);
}

// The byte 0xff cannot occur in UTF-8, so to_json gives nothing for the offer. Only that message
// is lost.
TEST_F(WriterTest, UnwritableMessageIsSkipped) {
  start();
  send(ClientMsg::Offer{core::id::PeerId("g"), "bad \xff"});
  send(ClientMsg::Kick{core::id::PeerId("g")});
  EXPECT_EQ(texts(), std::vector<std::string>{R"({"t":"kick","peer_id":"g"})"});
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace tavro::signal
