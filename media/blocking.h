// Blocking work awaited from a coroutine: the work runs on a thread of its
// own, which the awaiting coroutine owns and joins, and the coroutine resumes
// on its executor with the result.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavro::media {

// The value of f(), or the text of what it threw.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(F f) {
  namespace asio = boost::asio;
  using R = std::expected<std::invoke_result_t<F&>, std::string>;
  auto ex = co_await asio::this_coro::executor;
  // The coroutine holds the thread: the result arrives as the thread's last
  // act, so the join at the end of this frame waits for nothing more.
  std::jthread worker;
  // Built outside the co_await expression: g++ 12 destroys temporaries
  // inside one twice.
  auto start = [ex, &worker](auto handler, F f) {
    auto work = asio::make_work_guard(ex);
    worker = std::jthread([f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
      R r = [&]() -> R {
        try {
          if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return R();
          } else {
            return R(f());
          }
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        } catch (...) {
          return std::unexpected(std::string("unknown failure"));
        }
      }();
      auto hex = asio::get_associated_executor(handler, work.get_executor());
      asio::post(hex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
      work.reset();
    });
  };
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(start), asio::use_awaitable,
                                                                          std::move(f));
  R result = co_await std::move(op);
  worker.join();
  co_return result;
}

}  // namespace tavro::media
