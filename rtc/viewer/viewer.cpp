#include "rtc/viewer/viewer.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "platform/thread_name.h"
#include "rtc/viewer/watch.h"

namespace tavro::rtc::viewer {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "tavro_rtc::viewer";

// How long the runtime's tasks, then its sockets and timers, may take to
// finish after the watch loop has returned; whatever is left then goes with
// the runtime.
constexpr auto kWindDown = std::chrono::seconds(1);

}  // namespace

Viewer Viewer::start(std::string base_url, core::id::RoomCode room, std::optional<std::string> resume) {
  return start(std::move(base_url), room, std::move(resume), WatchOptions{});
}

Viewer Viewer::start(std::string base_url, core::id::RoomCode room, std::optional<std::string> resume,
                     WatchOptions options) {
  Viewer v;
  auto [events_tx, events_rx] = base::unbounded<ViewerEvent>();
  auto [stop_tx, stop_rx] = base::unbounded<std::monostate>();
  v.events_ = std::move(events_rx);
  v.frame_ = std::make_shared<FrameSlot>();
  v.frame_count_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  v.stop_ = std::make_shared<std::atomic<bool>>(false);
  v.stop_tx_ = std::move(stop_tx);

  ViewerShared shared{std::move(events_tx),
                      v.frame_,
                      v.frame_count_,
                      v.stop_,
                      std::make_shared<std::atomic<std::uint64_t>>(0),
                      nullptr,
                      std::make_shared<const WatchOptions>(std::move(options)),
                      std::make_shared<base::ThreadGroup>()};
  const std::string name = "tavro-watch-" + room.to_string();
  try {
    v.thread_ = std::jthread([name, shared = std::move(shared), base_url = std::move(base_url), room,
                              resume = std::move(resume), stop_rx = std::move(stop_rx)]() mutable {
      platform::set_current_thread_name(name);
      viewer_thread_main(std::move(shared), std::move(base_url), room, std::move(resume), std::move(stop_rx));
    });
  } catch (const std::system_error& e) {
    TLOG_ERROR(kLog, "viewer thread: {}", e.what());
  }
  return v;
}

Viewer& Viewer::operator=(Viewer&& o) noexcept {
  if (this != &o) {
    release();
    events_ = std::move(o.events_);
    frame_ = std::move(o.frame_);
    frame_count_ = std::move(o.frame_count_);
    stop_ = std::move(o.stop_);
    stop_tx_ = std::move(o.stop_tx_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

Viewer::~Viewer() { release(); }

void Viewer::release() {
  if (stop_) stop_->store(true);
  if (stop_tx_) stop_tx_.try_push(std::monostate{});
  events_ = {};
  frame_.reset();
  frame_count_.reset();
  stop_.reset();
  stop_tx_.reset();
  if (thread_.joinable()) thread_.join();
}

std::optional<VideoFrame> Viewer::take_frame() { return frame_ ? frame_->take() : std::nullopt; }

std::optional<ViewerEvent> Viewer::try_event() {
  auto e = events_.try_pop();
  if (!e) return std::nullopt;
  return std::move(*e);
}

void viewer_thread_main(ViewerShared shared, std::string base_url, core::id::RoomCode room,
                        std::optional<std::string> resume, StopReceiver stop_rx) {
  ThreadTicket ticket;
  // Both outlive the runtime: the tasks' frames, which go with it, refer to
  // the group; a decode thread ends once its track task is gone, an audio
  // output once a newer one starts or the handle is released (so after a
  // watch that ended by itself this thread waits here for the release).
  const auto threads = shared.threads;
  std::shared_ptr<RuntimeTasks> tasks;
  {
    asio::io_context ctx(2);
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> workers;
    std::mutex idle_mu;
    std::condition_variable idle_cv;
    int idle = 0;
    try {
      for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&] {
          platform::set_current_thread_name("tavro-watch-rt");
          ctx.run();
          {
            std::lock_guard lock(idle_mu);
            ++idle;
          }
          idle_cv.notify_all();
        });
      }
    } catch (const std::system_error& e) {
      shared.ended(fmt::format("falha ao iniciar ({})", e.what()));
      ctx.stop();
      for (auto& w : workers) w.join();
      return;
    }

    tasks = std::make_shared<RuntimeTasks>(ctx.get_executor());
    shared.runtime = tasks;
    std::promise<void> done;
    auto finished = done.get_future();
    asio::co_spawn(ctx,
                   run_watch(std::move(shared), std::move(base_url), room, std::move(resume), std::move(stop_rx)),
                   [&done](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         TLOG_ERROR(kLog, "watch loop: {}", ex.what());
                       }
                     }
                     done.set_value();
                   });
    finished.wait();
    // The track tasks are cancelled; the closed connections finish their
    // last work (sockets, timers) on the runtime.
    const auto until = std::chrono::steady_clock::now() + kWindDown;
    tasks->group.stop();
    tasks->group.wait_until(until);
    work.reset();
    {
      std::unique_lock lock(idle_mu);
      idle_cv.wait_until(lock, until, [&] { return idle == 2; });
    }
    ctx.stop();
    for (auto& w : workers) w.join();
  }
  threads->join_all();
}

}  // namespace tavro::rtc::viewer
