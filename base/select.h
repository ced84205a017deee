// Waiting on several sources at once from one coroutine.
//
//   auto r = co_await base::select(start, cmd_rx, ice_rx, base::when(live, tick), deadline);
//   switch (r.index()) {
//     case 0: { std::optional<Cmd>& c = std::get<0>(r); ... }
//     ...
//   }
//
// Exactly one source is taken per call, checked in turn from `start` (mod the
// number of sources) so that a busy source cannot starve the others. The wait
// only watches for readiness; the item is taken afterwards from the chosen
// source alone, so an item that arrives on a source that did not win stays in
// that source for the next call. Nothing is lost.
//
// A source is any type with
//   using select_value = ...;                       // what a taken branch yields
//   std::optional<select_value> select_try();       // take if ready
//   bool select_ready() const;                      // would select_try yield?
//   WaitList* select_waitlist();                    // where to register (may be null)
// Receivers yield std::optional<T> (nullopt: closed), watch receivers and
// Notify yield bool, Deadline yields std::monostate.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/wait.h"

namespace tavro::base {

// Ready once the time point has passed.
struct Deadline {
  using select_value = std::monostate;
  // A constructor (not an aggregate) so that Deadline{t} may appear inside
  // a co_await expression: g++ 12 destroys aggregate temporaries there twice.
  explicit Deadline(std::chrono::steady_clock::time_point t) : at(t) {}
  std::chrono::steady_clock::time_point at;

  std::optional<std::monostate> select_try() {
    if (select_ready()) return std::monostate{};
    return std::nullopt;
  }
  bool select_ready() const { return std::chrono::steady_clock::now() >= at; }
  WaitList* select_waitlist() { return nullptr; }
  std::optional<std::chrono::steady_clock::time_point> select_deadline() const { return at; }
};

// A branch that takes part only while `enabled` holds.
template <class S>
struct When {
  using select_value = typename S::select_value;
  When(bool e, S& s) : enabled(e), source(s) {}
  bool enabled;
  S& source;

  std::optional<select_value> select_try() {
    if (!enabled) return std::nullopt;
    return source.select_try();
  }
  bool select_ready() const { return enabled && source.select_ready(); }
  WaitList* select_waitlist() { return enabled ? source.select_waitlist() : nullptr; }
  std::optional<std::chrono::steady_clock::time_point> select_deadline() const {
    if constexpr (requires { source.select_deadline(); }) {
      if (enabled) return source.select_deadline();
    }
    return std::nullopt;
  }
};

template <class S>
When<S> when(bool enabled, S& source) {
  return When<S>{enabled, source};
}

namespace detail {

template <class S>
std::optional<std::chrono::steady_clock::time_point> deadline_of(const S& s) {
  if constexpr (requires { s.select_deadline(); }) {
    return s.select_deadline();
  } else {
    return std::nullopt;
  }
}

template <class S>
S& as_ref(S& s) {
  return s;
}

template <std::size_t I, class Result, class Tuple>
bool try_one(std::size_t i, Tuple& sources, std::optional<Result>& out) {
  if (i != I) return false;
  if (auto v = std::get<I>(sources).select_try()) {
    out.emplace(std::in_place_index<I>, std::move(*v));
    return true;
  }
  return false;
}

template <class Result, class Tuple, std::size_t... I>
bool try_index(std::size_t i, Tuple& sources, std::optional<Result>& out, std::index_sequence<I...>) {
  return (try_one<I, Result>(i, sources, out) || ...);
}

// Built outside the coroutine: g++ 12 destroys lambda temporaries inside a
// co_await expression twice.
template <class Tuple>
auto wait_sources(Tuple& sources, std::span<WaitList* const> lists,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  return async_wait_many(
      lists, [&sources] { return std::apply([](auto&... s) { return (s.select_ready() || ...); }, sources); },
      deadline, asio::use_awaitable);
}

}  // namespace detail

template <class... S>
using SelectResult = std::variant<typename std::remove_reference_t<S>::select_value...>;

// Sources may be lvalues (receivers, Notify, Deadline) or prvalue wrappers
// (when(...), Deadline{...}); both are kept for the duration of the call.
template <class... S>
asio::awaitable<SelectResult<S...>> select(std::size_t start, S&&... srcs) {
  constexpr std::size_t n = sizeof...(S);
  static_assert(n > 0);
  using Result = SelectResult<S...>;
  std::tuple<S...> sources(std::forward<S>(srcs)...);
  for (;;) {
    std::optional<Result> out;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (start + k) % n;
      if (detail::try_index<Result>(i, sources, out, std::index_sequence_for<S...>{}))
        co_return std::move(*out);
    }
    WaitList* lists[n];
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::apply(
        [&](auto&... s) {
          std::size_t j = 0;
          ((lists[j++] = s.select_waitlist()), ...);
          (
              [&] {
                auto d = detail::deadline_of(s);
                if (d && (!deadline || *d < *deadline)) deadline = d;
              }(),
              ...);
        },
        sources);
    co_await detail::wait_sources(sources, std::span<WaitList* const>(lists, n), deadline);
  }
}

}  // namespace tavro::base
