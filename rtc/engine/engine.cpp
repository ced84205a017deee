#include "rtc/engine/engine.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/log.h"
#include "base/thread_group.h"
#include "media/blocking.h"

namespace tavro::rtc::engine {

namespace {

constexpr std::chrono::seconds kReleaseWait{2};

}  // namespace

// How the engine ends, in this order, so that nothing a step ends can still
// reach what an earlier step took down:
// 1. The handle's release sends Shutdown and waits at most 2 s for this
//    thread; a thread still busy then goes to the process's thread group,
//    which joins it once it has ended.
// 2. Shutdown hangs up: the pipelines, the viewers, the signalling and the
//    transport end, and the live's tasks get 1 s to end before what still
//    runs is cancelled.
// 3. Blocking calls in flight (building an encoder can take seconds) are
//    waited for, with new ones refused: they hand their results to the
//    workers, which must still run then.
// 4. The writer lanes: they send through connections the workers serve.
// 5. The workers.
void rtc_thread_main(CommandReceiver commands, EventSender events, RunOptions options) {
  asio::io_context loop;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  asio::thread_pool workers(cores);
  if (!options.writer_lanes) options.writer_lanes = std::make_shared<video_out::WriterLanes>(cores, "tavro-write");
  auto lanes = options.writer_lanes;
  asio::co_spawn(loop, run(std::move(commands), std::move(events), workers.get_executor(), std::move(options)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     TLOG_ERROR("tavro_rtc::engine", "engine loop ended: {}", x.what());
                   }
                 });
  loop.run();
  if (const std::size_t n = media::blocking_calls(workers).close_and_wait())
    TLOG_INFO("tavro_rtc::engine", "shutdown: waited for the blocking calls in flight ({})", n);
  lanes->stop();
  workers.stop();
  workers.join();
}

Engine Engine::start(RunOptions options) {
  auto [cmd_tx, cmd_rx] = base::bounded<EngineCommand>(kCommandCapacity);
  auto [ev_tx, ev_rx] = base::bounded<EngineEvent>(kEventCapacity);
  Engine e;
  e.commands_ = cmd_tx;
  e.shutdown_ = cmd_tx;
  e.events_ = std::move(ev_rx);
  std::promise<void> ended;
  e.ended_ = ended.get_future();
  try {
    e.thread_ = std::make_unique<std::thread>([cmd_rx = std::move(cmd_rx), ev_tx = std::move(ev_tx),
                                               options = std::move(options), ended = std::move(ended)]() mutable {
      pthread_setname_np(pthread_self(), "tavro-rtc");
      rtc_thread_main(std::move(cmd_rx), std::move(ev_tx), std::move(options));
      ended.set_value();
    });
  } catch (const std::system_error&) {
    TLOG_ERROR("tavro_rtc::engine", "spawn rtc thread");
    std::fputs("spawn rtc thread\n", stderr);
    std::abort();
  }
  return e;
}

Engine::~Engine() {
  if (!thread_) return;  // moved from
  // A stuck engine with a full command queue must not hold the window's
  // thread: the send and the wait for the thread share one bound.
  const auto deadline = std::chrono::steady_clock::now() + kReleaseWait;
  EngineCommand shutdown = EngineCommand::Shutdown{};
  while (shutdown_.try_push(shutdown) == base::PushStatus::Full && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  commands_.reset();
  shutdown_.reset();
  // From here on the engine's blocking events fail at once instead of
  // waiting for a window that no longer reads.
  events_.reset();

  if (ended_.wait_until(deadline) == std::future_status::ready) {
    thread_->join();
  } else {
    // Still busy after the bound (a blocking call it waits for, see
    // rtc_thread_main): the window goes on, and the thread is joined once
    // it has ended.
    TLOG_WARN("tavro_rtc::engine", "engine thread still busy {} s after shutdown; joined when it ends",
              kReleaseWait.count());
    base::process_threads().adopt(std::move(*thread_));
  }
  thread_.reset();
}

}  // namespace tavro::rtc::engine
