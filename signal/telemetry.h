// The signalling writer's pending batch of routine observations.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "core/protocol.h"
#include "core/telemetry.h"

namespace tavro::signal::telemetry {

namespace asio = boost::asio;

// A host is local when it is "localhost" (any letter case), an IPv4 address
// 127.x.x.x or the IPv6 address ::1. A URL without a host is not local.
bool is_local_host(boost::urls::url_view url);

struct ObsBatch {
  // Routine Obs messages sharing the session, release and os of the first.
  std::vector<core::protocol::ClientMsg> rows;
  std::optional<std::chrono::steady_clock::time_point> flush_at;
  // Off for a server on this machine, where every observation goes alone.
  bool enabled = true;

  static ObsBatch for_url(boost::urls::url_view url) {
    ObsBatch b;
    b.enabled = !is_local_host(url);
    return b;
  }

  // Sends the rows as one "obs_batch" text frame. True when there was
  // nothing to send or the frame was written; on failure the rows and the
  // deadline stay. `Sink` has `asio::awaitable<bool> send_text(std::string)`.
  template <class Sink>
  asio::awaitable<bool> flush(Sink& sink) {
    if (rows.empty()) co_return true;
    std::optional<std::string> text = core::telemetry::obs_batch_json(rows);
    if (!text) co_return false;
    if (!co_await sink.send_text(std::move(*text))) co_return false;
    rows.clear();
    flush_at.reset();
    co_return true;
  }
};

}  // namespace tavro::signal::telemetry
