// The signalling client: joins a room's WebSocket on the signalling server
// and hands back two queues. Its writer and reader tasks run on the async
// runtime of the caller (the engine's for the host, the viewer's for a
// guest) and belong to the connection; nothing here reconnects.
//
//   auto joined = co_await signal::join(base_url, room, hello);
//   if (!joined) { show(joined.error().message()); ... }
//   auto& [conn, welcome] = *joined;
//   co_await conn.outgoing.push(std::move(msg));   // fails once the writer ended
//   auto m = co_await conn.incoming.pop();          // nullopt: the socket ended
//   co_await signal::close(std::move(conn), 1s);     // what is queued still goes out
//
// TLS verifies the server's certificate and host name against the system's
// trust store (OpenSSL's default paths; SSL_CERT_FILE and SSL_CERT_DIR are
// honoured).
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "base/queue.h"
#include "base/task_group.h"
#include "core/id.h"
#include "core/protocol.h"
#include "signal/error.h"

namespace tavro::signal {

namespace asio = boost::asio;

inline constexpr std::size_t kIncomingCapacity = 32;
inline constexpr std::size_t kOutgoingCapacity = 64;

struct Connection {
  // Server messages in arrival order; closed after the reader has ended and
  // the queue is drained.
  base::Receiver<core::protocol::ServerMsg> incoming;
  // Client messages; may be copied. Dropping every copy ends the writer,
  // which sends its pending batch and closes the socket.
  base::Sender<core::protocol::ClientMsg> outgoing;
  // The writer and the reader. They end by themselves once the queue ends
  // are dropped (the writer after sending what is queued and closing the
  // socket, the reader when the socket has ended); releasing the group
  // cancels whichever still runs, so keep it until they have (see close).
  base::TaskGroup tasks;
};

struct Joined {
  Connection connection;
  core::protocol::ServerMsg welcome;  // always a ServerMsg::Welcome
};

// Time limits of a join. The defaults are the product's; tests shorten them.
struct Options {
  Options() {}
  std::chrono::milliseconds tcp_attempt{4000};     // per address, first attempt
  std::chrono::milliseconds handshake{8000};       // TLS + upgrade, first attempt; also the close handshake
  std::chrono::milliseconds second_attempt{8000};  // the whole second attempt
  std::chrono::milliseconds welcome{10000};        // from hello to welcome
  std::chrono::milliseconds keepalive{15000};      // "ping" text period
  // Unacknowledged data older than this aborts the connection, so a
  // half-open socket ends the reader instead of lingering for many minutes.
  std::chrono::milliseconds tcp_user_timeout{45000};
};

// The room's WebSocket URL: http(s) mapped to ws(s), "/rooms/{room}/ws"
// appended to the path (a path already ending in "/ws" is kept), user
// information removed, query and fragment kept.
std::expected<boost::urls::url, Error> room_ws_url(std::string_view base, const core::id::RoomCode& room);

// Opens the room's WebSocket and starts the writer and reader on the
// current coroutine's executor (behind a strand of it).
asio::awaitable<std::expected<Connection, Error>> connect(std::string base, core::id::RoomCode room);
asio::awaitable<std::expected<Connection, Error>> connect(std::string base, core::id::RoomCode room,
                                                          Options options);

// connect, send `hello`, and wait for the welcome; other messages before it
// are dropped, a server `error` fails the join with its text.
asio::awaitable<std::expected<Joined, Error>> join(std::string base, core::id::RoomCode room,
                                                   core::protocol::ClientMsg hello);
asio::awaitable<std::expected<Joined, Error>> join(std::string base, core::id::RoomCode room,
                                                   core::protocol::ClientMsg hello, Options options);

// Ends a connection: drops its queue ends, gives the writer and the reader
// until `limit` to end by themselves (so that what was queued, `bye` say,
// still goes out and the socket closes in order), then cancels what still
// runs and waits for it.
asio::awaitable<void> close(Connection conn, std::chrono::milliseconds limit);

}  // namespace tavro::signal
