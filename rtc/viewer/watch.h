// The viewer's outer loop: prepares its network identity once (a local UDP
// port, a router mapping, a peer id), then joins the room as a guest again
// and again, backing off after failures, and hands each joined connection to
// the guest session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/id.h"
#include "core/protocol.h"
#include "rtc/viewer/viewer.h"

namespace tavro::rtc::viewer {

boost::asio::awaitable<void> run_watch(ViewerShared shared, std::string base_url, core::id::RoomCode room,
                                       std::optional<std::string> resume, StopReceiver stop);

// A port the system gave a UDP socket bound to 0.0.0.0:0 a moment ago; it is
// free again (and may be taken by anyone) once this returns.
std::optional<std::uint16_t> free_udp_port();

// "a96-" (the machine has a global IPv6 address) or "a94-", then a random
// version-4 UUID as 32 lower-case hex digits.
std::string make_peer_id(bool has_ipv6);

// The guest hello of every join attempt.
core::protocol::ClientMsg guest_hello(const std::string& peer_id, const std::optional<std::string>& resume);

// The wait before the next join after failures: start, doubled after each
// completed wait up to max; back to start at every welcome.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds start, std::chrono::milliseconds max) : start_(start), max_(max), next_(start) {}
  std::chrono::milliseconds next() const { return next_; }
  void waited() { next_ = std::min(next_ * 2, max_); }
  void reset() { next_ = start_; }

 private:
  std::chrono::milliseconds start_, max_, next_;
};

// What the viewer makes of the text of a server `error`: the server names
// the reason in words only, so they are read here, once, and the viewer
// branches on the kind. Which words count depends on where the error
// arrives: at join only the password words (whatever else the text says),
// in a session "kicked", then "room closed". The tests are case-sensitive.
enum class ServerErrorKind : std::uint8_t {
  Kicked,          // "kicked": the host removed this viewer
  RoomClosed,      // "room closed": the live ended
  PasswordWanted,  // "password", "too many attempts": the app cannot ask for one
  Other,
};
enum class ServerErrorAt : std::uint8_t { Join, Session };
ServerErrorKind classify_server_error(std::string_view text, ServerErrorAt at);

}  // namespace tavro::rtc::viewer
