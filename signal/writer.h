// The signalling writer's loop, independent of the socket and the clock so
// that its batching and keep-alive rules can be driven by a fake clock.
//
// Sink:  asio::awaitable<bool> send_text(std::string);  // written and flushed
//        asio::awaitable<void> close();                  // Close frame, no status
// Clock: time_point now();
//        <select source> deadline(time_point);           // ready once now() >= t
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/queue.h"
#include "base/select.h"
#include "core/protocol.h"
#include "core/telemetry.h"
#include "signal/telemetry.h"

namespace tavro::signal {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kBatchDelay{250};
// obs_batch_json takes no more rows than this.
inline constexpr std::size_t kBatchRows = core::telemetry::kMaxRoutine;
inline constexpr std::chrono::milliseconds kKeepalive{15000};

struct SteadyClock {
  using time_point = std::chrono::steady_clock::time_point;
  time_point now() const { return std::chrono::steady_clock::now(); }
  base::Deadline deadline(time_point t) const { return base::Deadline(t); }
};

namespace detail {

// Which of the writer's three events is looked at first on a pass, chosen
// uniformly so that a busy queue cannot starve the timers or the reverse.
inline std::size_t random_start() {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, 2)(gen);
}

// One message, written or batched. False ends the writer.
template <class Sink, class Clock>
asio::awaitable<bool> handle_message(Sink& sink, telemetry::ObsBatch& batch, core::protocol::ClientMsg m,
                                     Clock& clock) {
  using core::protocol::ClientMsg;
  const ClientMsg::Obs* obs = m.get_if<ClientMsg::Obs>();
  if (batch.enabled && obs && !core::telemetry::obs_critical(*obs)) {
    if (!batch.rows.empty() &&
        !core::telemetry::same_batch_origin(*batch.rows.front().get_if<ClientMsg::Obs>(), *obs)) {
      if (!co_await batch.flush(sink)) co_return false;
    }
    if (batch.rows.empty()) batch.flush_at = clock.now() + kBatchDelay;
    batch.rows.push_back(std::move(m));
    if (batch.rows.size() >= kBatchRows) co_return co_await batch.flush(sink);
    co_return true;
  }
  if (m.is<ClientMsg::Bye>()) {
    if (!co_await batch.flush(sink)) co_return false;
  }
  auto text = m.to_json();
  if (!text) co_return true;  // cannot be written: skipped
  co_return co_await sink.send_text(std::move(*text));
}

}  // namespace detail

// Runs until every sender of `outgoing` is gone or a write fails; then sends
// what the batch holds and closes the socket's sending half. Messages still
// queued are dropped with `outgoing`.
template <class Sink, class Clock>
asio::awaitable<void> run_writer(Sink& sink, base::Receiver<core::protocol::ClientMsg> outgoing,
                                 telemetry::ObsBatch batch, Clock& clock,
                                 std::chrono::nanoseconds keepalive = kKeepalive) {
  auto next_tick = clock.now() + keepalive;
  for (;;) {
    auto flush_due = clock.deadline(batch.flush_at.value_or(next_tick));
    auto tick_due = clock.deadline(next_tick);
    auto r = co_await base::select(detail::random_start(), outgoing, base::when(batch.flush_at.has_value(), flush_due),
                                   tick_due);
    if (r.index() == 0) {
      std::optional<core::protocol::ClientMsg>& m = std::get<0>(r);
      if (!m) break;
      if (!co_await detail::handle_message(sink, batch, std::move(*m), clock)) break;
    } else if (r.index() == 1) {
      if (!co_await batch.flush(sink)) break;
    } else {
      if (!co_await sink.send_text(std::string("ping"))) break;
      // A late tick is taken once; the next comes a full period after it.
      const auto now = clock.now();
      next_tick = now > next_tick + std::chrono::milliseconds(5) ? now + keepalive : next_tick + keepalive;
    }
  }
  co_await batch.flush(sink);
  co_await sink.close();
}

}  // namespace tavro::signal
