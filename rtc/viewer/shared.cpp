#include <condition_variable>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "rtc/viewer/viewer.h"

namespace tavro::rtc::viewer {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "tavro_rtc::viewer";

struct ThreadRegistry {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

// Never destroyed: threads may still touch it while statics go away.
ThreadRegistry& registry() {
  static auto* r = new ThreadRegistry;
  return *r;
}

}  // namespace

ThreadTicket::ThreadTicket() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  ++r.running;
}

ThreadTicket::~ThreadTicket() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    --r.running;
  }
  r.cv.notify_all();
}

bool wait_threads_idle(std::chrono::milliseconds limit) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  return r.cv.wait_for(lock, limit, [&] { return r.running == 0; });
}

struct TaskGroup::Task {
  explicit Task(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand, never while the task runs elsewhere.
  asio::cancellation_signal signal;
  std::atomic<bool> stopped{false};
};

TaskGroup::TaskGroup(asio::any_io_executor ex) : ex_(std::move(ex)) {}

// A task that the runtime destroys unfinished keeps its entry, and with it
// the cancellation signal its frame refers to, until the group goes, which
// is after the runtime.
TaskGroup::~TaskGroup() = default;

asio::awaitable<void> TaskGroup::run(std::shared_ptr<Task> task, asio::awaitable<void> body) {
  // Stopped between spawn() and the first step on the strand: the signal
  // had no task to reach yet.
  if (task->stopped.load()) co_return;
  co_await std::move(body);
}

bool TaskGroup::spawn(asio::awaitable<void> body) {
  // Under the lock, so that the task's signal is wired up before stop() can
  // emit it. The task cannot start (nor finish) inside co_spawn: its first
  // step is dispatched to a strand that no thread runs yet.
  std::lock_guard lock(mu_);
  if (!ex_) return false;
  auto task = std::make_shared<Task>(*ex_);
  const std::uint64_t id = next_id_++;
  running_.emplace(id, task);
  asio::co_spawn(task->strand, run(task, std::move(body)),
                 asio::bind_cancellation_slot(task->signal.slot(), [this, task, id](std::exception_ptr e) {
                   finished(id, std::move(e));
                 }));
  return true;
}

void TaskGroup::stop() {
  std::lock_guard lock(mu_);
  ex_.reset();
  for (const auto& [id, t] : running_) {
    t->stopped.store(true);
    asio::post(t->strand, [t = t] { t->signal.emit(asio::cancellation_type::terminal); });
  }
}

bool TaskGroup::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return running_.empty(); });
}

void TaskGroup::finished(std::uint64_t id, std::exception_ptr e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& ex) {
      if (ex.code() != asio::error::operation_aborted) TLOG_WARN(kLog, "watch task: {}", ex.what());
    } catch (const std::exception& ex) {
      TLOG_WARN(kLog, "watch task: {}", ex.what());
    }
  }
  {
    std::lock_guard lock(mu_);
    running_.erase(id);
    if (!running_.empty()) return;
  }
  idle_.notify_all();
}

bool ThreadGroup::start(std::move_only_function<void()> body) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  std::erase_if(threads_, [](const Entry& e) { return e.ended->load(); });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    threads_.push_back(Entry{ended, std::jthread([body = std::move(body), ended]() mutable {
                               body();
                               ended->store(true);
                             })});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ThreadGroup::join_all() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(threads_);
  }
  // Each thread is joined as its entry goes.
}

void ViewerShared::status(std::string text) const {
  auto tx = events;
  tx.try_push(ViewerEvent::status(std::move(text)));
}

void ViewerShared::ended(std::string text) const {
  auto tx = events;
  tx.try_push(ViewerEvent::ended(std::move(text)));
}

}  // namespace tavro::rtc::viewer
