// Bounded and unbounded multi-producer queues with reference-counted ends.
//
//   auto [tx, rx] = base::bounded<Msg>(128);
//   auto [tx, rx] = base::unbounded<Msg>();
//
// The queue closes when its last Sender goes: receivers still drain what is
// queued and then see "closed". When the last Receiver goes the queue closes
// too, queued items are dropped and pushes report Closed. Every end may be
// copied; each copy counts.
//
// Three ways to use an end: try_* never waits; *_blocking waits on the
// calling thread (UI and media threads); push()/pop() are awaitable from an
// Asio coroutine. Receivers can also take part in base::select.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ring.h"
#include "base/wait.h"

namespace tavro::base {

enum class PushStatus { Ok, Full, Closed };
enum class PopError { Empty, Closed };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable cv_items;  // blocking receivers
  std::condition_variable cv_room;   // blocking senders
  Ring<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList recv_waiters;  // woken on item or close
  WaitList send_waiters;  // woken on room or close

  bool has_room() const { return items.size() < capacity; }
  bool recv_ready() {
    std::lock_guard lock(mu);
    return closed || !items.empty();
  }
  bool send_ready() {
    std::lock_guard lock(mu);
    return closed || has_room();
  }

  // Under the lock: moves the oldest item into `out`.
  void take_front_locked(std::optional<T>& out) {
    out.emplace(std::move(items.front()));
    items.pop_front();
  }
  // After the lock is released: wakes one blocked sender and every waiting
  // coroutine sender.
  void after_take() {
    cv_room.notify_one();
    send_waiters.notify_all();
  }
  // After the lock is released: wakes one blocked receiver and every waiting
  // coroutine receiver.
  void after_put() {
    cv_items.notify_one();
    recv_waiters.notify_all();
  }

  void close_locked() { closed = true; }
  void after_close() {
    cv_items.notify_all();
    cv_room.notify_all();
    recv_waiters.notify_all();
    send_waiters.notify_all();
  }
};

template <class Ready, class Token>
auto async_wait_on(WaitList& list, Ready ready, Token&& token) {
  WaitList* one[] = {&list};
  return async_wait_many(std::span<WaitList* const>(one), std::move(ready), std::nullopt,
                         std::forward<Token>(token));
}

// Awaitables of the queue's two waits. They are built here, outside any
// coroutine: g++ 12 destroys lambda and aggregate temporaries that appear
// inside a co_await expression twice.
template <class T>
auto wait_recv(const std::shared_ptr<QueueState<T>>& s) {
  return async_wait_on(s->recv_waiters, [s] { return s->recv_ready(); }, asio::use_awaitable);
}
template <class T>
auto wait_send(const std::shared_ptr<QueueState<T>>& s) {
  return async_wait_on(s->send_waiters, [s] { return s->send_ready(); }, asio::use_awaitable);
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { acquire(); }
  Sender(const Sender& o) : s_(o.s_) { acquire(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Never waits. On Full or Closed `value` is left untouched.
  PushStatus try_push(T& value) {
    if (!s_) return PushStatus::Closed;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return PushStatus::Closed;
      if (!s_->has_room()) return PushStatus::Full;
      s_->items.push_back(std::move(value));
    }
    s_->after_put();
    return PushStatus::Ok;
  }
  PushStatus try_push(T&& value) { return try_push(value); }

  // Waits on the calling thread for room. False when the queue is closed.
  bool push_blocking(T value) {
    if (!s_) return false;
    {
      std::unique_lock lock(s_->mu);
      s_->cv_room.wait(lock, [&] { return s_->closed || s_->has_room(); });
      if (s_->closed) return false;
      s_->items.push_back(std::move(value));
    }
    s_->after_put();
    return true;
  }

  // Waits at most `d` on the calling thread for room: Ok, Full when the time
  // ran out, or Closed. On Full or Closed `value` is left untouched.
  template <class Rep, class Period>
  PushStatus push_blocking_for(T& value, std::chrono::duration<Rep, Period> d) {
    if (!s_) return PushStatus::Closed;
    {
      std::unique_lock lock(s_->mu);
      s_->cv_room.wait_for(lock, d, [&] { return s_->closed || s_->has_room(); });
      if (s_->closed) return PushStatus::Closed;
      if (!s_->has_room()) return PushStatus::Full;
      s_->items.push_back(std::move(value));
    }
    s_->after_put();
    return PushStatus::Ok;
  }

  // Waits (suspending the coroutine) for room. False when the queue is closed.
  asio::awaitable<bool> push(T value) {
    for (;;) {
      switch (try_push(value)) {
        case PushStatus::Ok: co_return true;
        case PushStatus::Closed: co_return false;
        case PushStatus::Full: break;
      }
      co_await detail::wait_send(s_);
    }
  }

  // Free slots now; kUnbounded for an unbounded queue, 0 when closed.
  std::size_t free_slots() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    if (s_->closed) return 0;
    if (s_->capacity == kUnbounded) return kUnbounded;
    return s_->capacity - s_->items.size();
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  // Drops this end now (same as destroying it).
  void reset() {
    release();
    s_.reset();
  }

 private:
  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
      if (last) s_->close_locked();
    }
    if (last) s_->after_close();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class Receiver {
 public:
  using select_value = std::optional<T>;  // nullopt: closed

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { acquire(); }
  Receiver(const Receiver& o) : s_(o.s_) { acquire(); }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return s_ != nullptr; }

  std::expected<T, PopError> try_pop() {
    if (!s_) return std::unexpected(PopError::Closed);
    std::optional<T> v;
    {
      std::lock_guard lock(s_->mu);
      if (s_->items.empty()) return std::unexpected(s_->closed ? PopError::Closed : PopError::Empty);
      s_->take_front_locked(v);
    }
    s_->after_take();
    return std::move(*v);
  }

  // Waits on the calling thread. nullopt once the queue is closed and empty.
  std::optional<T> pop_blocking() {
    if (!s_) return std::nullopt;
    std::optional<T> v;
    {
      std::unique_lock lock(s_->mu);
      s_->cv_items.wait(lock, [&] { return s_->closed || !s_->items.empty(); });
      if (s_->items.empty()) return std::nullopt;
      s_->take_front_locked(v);
    }
    s_->after_take();
    return v;
  }

  // Waits at most `d`. Empty means the time ran out.
  template <class Rep, class Period>
  std::expected<T, PopError> pop_blocking_for(std::chrono::duration<Rep, Period> d) {
    if (!s_) return std::unexpected(PopError::Closed);
    std::optional<T> v;
    {
      std::unique_lock lock(s_->mu);
      s_->cv_items.wait_for(lock, d, [&] { return s_->closed || !s_->items.empty(); });
      if (s_->items.empty()) return std::unexpected(s_->closed ? PopError::Closed : PopError::Empty);
      s_->take_front_locked(v);
    }
    s_->after_take();
    return std::move(*v);
  }

  // Suspends the coroutine until an item arrives. nullopt: closed and drained.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto v = select_try()) co_return std::move(*v);
      co_await detail::wait_recv(s_);
    }
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }

  // Closes the queue for everyone; queued items can still be taken.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->close_locked();
    }
    s_->after_close();
  }

  void reset() {
    release();
    s_.reset();
  }

  // --- select support ---
  bool select_ready() const { return !s_ || s_->recv_ready(); }
  // Some(item), Some(nullopt) for closed, nullopt when nothing is there yet.
  std::optional<select_value> select_try() {
    auto r = try_pop();
    if (r) return select_value(std::move(*r));
    if (r.error() == PopError::Closed) return std::optional<select_value>(std::in_place);
    return std::nullopt;
  }
  WaitList* select_waitlist() { return s_ ? &s_->recv_waiters : nullptr; }

 private:
  void acquire() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
  }
  void release() {
    if (!s_) return;
    bool last;
    Ring<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->receivers == 0;
      if (last) {
        s_->close_locked();
        dropped.swap(s_->items);
      }
    }
    if (last) s_->after_close();
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::QueueState<T>>(kUnbounded);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tavro::base
