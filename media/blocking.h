// Blocking work awaited from a coroutine: the work runs on a thread of its
// own, which the awaiting coroutine owns and joins, and the coroutine resumes
// on its executor with the result.
//
// The result is posted to the coroutine's runtime from the work's thread,
// so a runtime must not go before the calls it serves have handed theirs
// over. Each runtime (execution context) counts its calls in flight: its
// owner closes the count and waits for it before it stops the runtime
//
//   media::blocking_calls(pool).close_and_wait();   // then pool.stop() ...
//
// and a runtime released without that waits for them in its destructor. A
// closed count refuses new calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/thread_group.h"

namespace tavro::media {

// The blocking calls in flight on one runtime.
class BlockingCalls final : public boost::asio::execution_context::service {
  struct State;

 public:
  static inline boost::asio::execution_context::id id;

  explicit BlockingCalls(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner), st_(std::make_shared<State>()) {}

  // One call, counted until it is released (after its result was handed
  // over); nothing once the count was closed.
  class Call {
   public:
    Call(Call&& o) noexcept : st_(std::move(o.st_)) {}
    Call& operator=(Call&&) = delete;
    ~Call() { release(); }
    void release() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      --st_->running;
      st_->cv.notify_all();
      st_.reset();
    }

   private:
    friend class BlockingCalls;
    explicit Call(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  std::optional<Call> begin() {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return std::nullopt;
    ++st_->running;
    return Call(st_);
  }

  // Refuses new calls, then waits until every call has handed its result
  // over; returns how many were still running when it closed. Blocks the
  // calling thread for as long as the slowest call takes.
  std::size_t close_and_wait() {
    std::unique_lock lock(st_->mu);
    st_->closed = true;
    const std::size_t in_flight = st_->running;
    st_->cv.wait(lock, [&] { return st_->running == 0; });
    return in_flight;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    bool closed = false;
  };

  void shutdown() override { close_and_wait(); }

  std::shared_ptr<State> st_;
};

inline BlockingCalls& blocking_calls(boost::asio::execution_context& runtime) {
  return boost::asio::use_service<BlockingCalls>(runtime);
}

namespace detail {

// The thread of one call, joined when the awaiting coroutine lets go of it.
// A coroutine dropped unresumed on that very thread (its runtime refused the
// result) cannot join it there: the process's group joins it once it has
// returned.
struct CallThread {
  std::thread t;
  CallThread() = default;
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;
  ~CallThread() {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      base::process_threads().adopt(std::move(t));
    } else {
      t.join();
    }
  }
};

}  // namespace detail

// The value of f(), or the text of what it threw; "runtime shutting down"
// once the runtime's calls were closed.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(F f) {
  namespace asio = boost::asio;
  using R = std::expected<std::invoke_result_t<F&>, std::string>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<BlockingCalls::Call> call = blocking_calls(asio::query(ex, asio::execution::context)).begin();
  if (!call) co_return R(std::unexpected(std::string("runtime shutting down")));
  // The coroutine holds the thread: the result arrives as the thread's last
  // act, so the join at the end of this frame waits for nothing more.
  detail::CallThread worker;
  // Built outside the co_await expression: g++ 12 destroys temporaries
  // inside one twice.
  auto start = [ex, &worker, &call](auto handler, F f) {
    auto work = asio::make_work_guard(ex);
    worker.t = std::thread([f = std::optional<F>(std::move(f)), handler = std::move(handler), work = std::move(work),
                            call = std::move(*call)]() mutable {
      R r = [&]() -> R {
        try {
          if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            (*f)();
            return R();
          } else {
            return R((*f)());
          }
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        } catch (...) {
          return std::unexpected(std::string("unknown failure"));
        }
      }();
      // Nothing of the work is left once the runtime may be gone.
      f.reset();
      {
        auto hex = asio::get_associated_executor(handler, work.get_executor());
        asio::post(hex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
      }
      work.reset();
      call.release();
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(start), asio::use_awaitable,
                                                                          std::move(f));
  R result = co_await std::move(op);
  worker.t.join();
  co_return result;
}

}  // namespace tavro::media
