// Guests that join a room with a watching viewer's client text, one after
// the other: what any guest can do, since every guest sees every client
// text of its room. Each copy stays 2 s and leaves, and the next one joins
// at once; meanwhile the viewer's pictures are counted every 10 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/id.h"
#include "core/protocol.h"
#include "signal/signal.h"
#include "tests/nat/runtime.h"

namespace tavro::testing {

struct CopiesSeen {
  int joins = 0;
  bool refused = false;  // a copy could not join
  std::vector<std::uint64_t> pictures;  // the viewer's, in each 10 s

  std::size_t spans_below(std::uint64_t least) const {
    std::size_t n = 0;
    for (auto p : pictures) n += p < least ? 1 : 0;
    return n;
  }
  std::string text() const {
    std::string out;
    for (auto p : pictures) out += fmt::format("{} ", p);
    return out;
  }
};

// For `total`, copies of `client` join `room` on the server at `base`;
// `pictures()` gives the viewer's pictures so far (none when it cannot
// tell, which counts as none since the last look).
inline CopiesSeen join_copies(const std::string& base, const core::id::RoomCode& room, const std::string& client,
                              std::chrono::seconds total,
                              const std::function<std::optional<std::uint64_t>()>& pictures) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  nat::TestIo io;
  core::protocol::ClientMsg::Hello h;
  h.name = "app";
  h.role = core::protocol::Role::Guest;
  h.v = 1;
  h.client = client;
  const core::protocol::ClientMsg hello(std::move(h));
  CopiesSeen seen;
  std::uint64_t last = pictures().value_or(0);
  const auto start = Clock::now();
  auto next_look = start + 10s;
  while (Clock::now() - start < total) {
    auto joined = io.run([&]() -> boost::asio::awaitable<std::optional<signal::Joined>> {
      auto j = co_await signal::join(base, room, hello);
      if (!j) co_return std::nullopt;
      co_return std::move(*j);
    });
    if (!joined) {
      seen.refused = true;
      return seen;
    }
    ++seen.joins;
    std::this_thread::sleep_for(2s);
    joined->connection.outgoing.reset();
    joined->connection.incoming.reset();
    joined->connection.tasks.wait_until(Clock::now() + 2s);
    if (Clock::now() >= next_look) {
      next_look += 10s;
      const std::uint64_t now = pictures().value_or(last);
      seen.pictures.push_back(now - last);
      last = now;
    }
  }
  return seen;
}

}  // namespace tavro::testing
