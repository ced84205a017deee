// Readiness waiting shared by the queues, the latest-value channel and the
// notify: a source keeps a list of wakers; a coroutine that waits on one or
// more sources registers one waker with each of them and is resumed when any
// of them changes. Nothing is taken from a source by waking: the waiter takes
// items itself afterwards, so an item can never be lost between two sources.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>

namespace tavro::base {

namespace asio = boost::asio;

// One-shot wake-up. wake() may be called any number of times from any
// thread; only the first call has an effect.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
  virtual bool done() const = 0;
};

// The list of wakers of one source. Owners call notify_all() after every
// change a waiter could care about (an item arrived, room appeared, closed).
class WaitList {
 public:
  void add(std::shared_ptr<Waker> w) {
    std::lock_guard lock(mu_);
    // Wakers of finished waits are dropped here, so a source that never
    // fires does not collect one entry per wait of a select loop.
    std::erase_if(wakers_, [](const auto& x) { return x->done(); });
    wakers_.push_back(std::move(w));
  }
  void notify_all() {
    std::vector<std::shared_ptr<Waker>> ws;
    {
      std::lock_guard lock(mu_);
      ws.swap(wakers_);
    }
    for (auto& w : ws) w->wake();
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return wakers_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Waker>> wakers_;
};

namespace detail {

// Keeps track of the handlers parked in wait lists so that they are
// destroyed when their execution context shuts down, as Asio does with its
// own pending operations (a parked coroutine frame must not outlive its
// io_context).
class ParkedHandlers : public asio::execution_context::service {
 public:
  using key_type = ParkedHandlers;
  static inline asio::execution_context::id id;

  explicit ParkedHandlers(asio::execution_context& ctx)
      : asio::execution_context::service(ctx) {}

  struct Entry {
    virtual ~Entry() = default;
    virtual void abandon() = 0;
  };

  void park(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [](const auto& w) { return w.expired(); });
    if (shut_) {
      e->abandon();
      return;
    }
    entries_.push_back(e);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Entry>> es;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      es.swap(entries_);
    }
    for (auto& w : es)
      if (auto e = w.lock()) e->abandon();
  }

  std::mutex mu_;
  bool shut_ = false;
  std::vector<std::weak_ptr<Entry>> entries_;
};

template <class Handler, class IoExecutor>
class HandlerWaker final : public Waker,
                           public ParkedHandlers::Entry,
                           public std::enable_shared_from_this<HandlerWaker<Handler, IoExecutor>> {
 public:
  using Executor = asio::associated_executor_t<Handler, IoExecutor>;

  HandlerWaker(Handler h, const IoExecutor& io)
      : ex_(asio::get_associated_executor(h, io)),
        work_(asio::make_work_guard(ex_)),
        handler_(std::move(h)) {}

  void wake() override { complete({}); }
  bool done() const override { return fired_.load(std::memory_order_acquire); }
  void cancel() { complete(asio::error::operation_aborted); }

  void abandon() override {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mu_);
      fired_.store(true, std::memory_order_release);
      if (handler_) h.emplace(std::move(*handler_));
      handler_.reset();
      on_done_ = nullptr;
      work_.reset();
    }
    // h is destroyed here without being invoked.
  }

  Handler& handler() { return *handler_; }
  Executor executor() const { return ex_; }

  // Called once after registration: lets cancellation reach the wait.
  void bind_cancellation() {
    std::lock_guard lock(mu_);
    if (!handler_) return;
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      std::weak_ptr<HandlerWaker> weak = this->shared_from_this();
      slot.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel();
      });
    }
  }

  // Extra action to run when the wait completes (e.g. stop a timer).
  void on_done(std::function<void()> f) { on_done_ = std::move(f); }

 private:
  // While the initiating function runs, a completion is only recorded: the
  // initiation's captures live in the waiting coroutine's frame, which the
  // coroutine may free as soon as it resumes on another thread.
 public:
  void end_initiation() {
    std::optional<boost::system::error_code> ec;
    {
      std::lock_guard lock(mu_);
      initiating_ = false;
      ec.swap(deferred_);
    }
    if (ec) deliver(*ec);
  }

 private:
  void complete(boost::system::error_code ec) {
    {
      std::lock_guard lock(mu_);
      if (fired_.exchange(true, std::memory_order_acq_rel)) return;
      if (initiating_) {
        deferred_ = ec;
        return;
      }
    }
    deliver(ec);
  }

  void deliver(boost::system::error_code ec) {
    std::optional<Handler> h;
    std::function<void()> extra;
    {
      std::lock_guard lock(mu_);
      if (handler_) h.emplace(std::move(*handler_));
      handler_.reset();
      extra.swap(on_done_);
    }
    if (!h) return;
    if (extra) extra();
    // The slot is cleared on the handler's executor: a wake may come from
    // any thread, while the slot's owner emits on that executor, and a slot
    // cleared under a running emit frees the handler the emit is calling.
    asio::post(ex_, [h = std::move(*h), ec, work = std::move(work_)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

  std::mutex mu_;
  std::atomic<bool> fired_{false};
  bool initiating_ = true;
  std::optional<boost::system::error_code> deferred_;
  Executor ex_;
  asio::executor_work_guard<Executor> work_;
  std::optional<Handler> handler_;
  std::function<void()> on_done_;
};

struct TimerBox {
  template <class Ex>
  TimerBox(const Ex& ex, std::chrono::steady_clock::time_point at) : timer(ex, at) {}
  std::mutex mu;
  asio::steady_timer timer;
};

// Registers one waker with every list (and a timer for the deadline, if
// any), then checks `ready`: a change between registration and check still
// wakes the waiter. Completes with an error_code: success on a wake or the
// deadline, operation_aborted on cancellation.
template <class Ready, class Token>
auto async_wait_many(std::span<WaitList* const> lists, Ready ready,
                     std::optional<std::chrono::steady_clock::time_point> deadline, Token&& token) {
  // Initiation may be deferred until the caller co_awaits, so the list of
  // lists is copied.
  std::vector<WaitList*> owned(lists.begin(), lists.end());
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [lists = std::move(owned), deadline, ready = std::move(ready)](auto handler) mutable {
        using H = decltype(handler);
        auto io = asio::get_associated_executor(handler, asio::system_executor());
        auto w = std::make_shared<HandlerWaker<H, decltype(io)>>(std::move(handler), io);
        // The timer is touched by this thread and by whichever thread wakes
        // the waiter, so both go through its mutex.
        std::shared_ptr<TimerBox> box;
        if (deadline) {
          box = std::make_shared<TimerBox>(w->executor(), *deadline);
          w->on_done([box] {
            std::lock_guard lock(box->mu);
            box->timer.cancel();
          });
        }
        // Cancellation is bound before any source can wake the waiter.
        w->bind_cancellation();
        for (WaitList* l : lists)
          if (l) l->add(w);
        asio::use_service<ParkedHandlers>(asio::query(io, asio::execution::context)).park(w);
        if (box) {
          std::lock_guard lock(box->mu);
          if (!w->done())
            box->timer.async_wait([w](boost::system::error_code ec) {
              if (!ec) w->wake();
            });
        }
        if (ready()) w->wake();
        w->end_initiation();
      },
      token);
}

}  // namespace detail
}  // namespace tavro::base
