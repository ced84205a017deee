// The local signalling server: rooms on "/rooms/{ROOM}/ws" (ws, or wss with a
// certificate), preview upload "PUT /rooms/{ROOM}/preview" with the host's
// resume token as bearer token, the public picture "GET /p/{ROOM}.jpg", the
// guest page "GET /{ROOM}" and, when given one, an update manifest
// "GET /updates/latest.json", all on one port. It runs on a thread of its own, so tests of the engine
// and the viewer can start it in-process:
//
//   auto server = signal_dev::Server::start({});          // 127.0.0.1, any port
//   std::string base = (*server)->base_url();             // "ws://127.0.0.1:PORT"
//   ... join with base ...
//   (*server)->observations();
//
// Methods may be called from any thread except the server's own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "core/id.h"
#include "core/protocol.h"
#include "tests/signal_dev/cert.h"
#include "tests/signal_dev/hub.h"

namespace tavro::signal_dev {

struct ServerOptions {
  ServerOptions() {}
  std::string listen = "127.0.0.1:0";  // IP:PORT ("localhost" means 127.0.0.1)
  std::optional<CertPair> tls;          // wss when set (PEM texts)
  HubOptions hub;
  // Served at GET /updates/latest.json when set (a signed manifest).
  std::optional<std::string> update_manifest;
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes every socket and ends the thread. Called by the destructor.
  void stop();

  base::SocketAddr address() const;
  // "ws://IP:PORT" or "wss://IP:PORT" (IPv6 in brackets).
  std::string base_url() const;

  void set_faults(Faults faults);
  std::vector<Recorded> received();
  std::vector<Observation> observations();
  std::size_t dropped_relays();
  std::vector<std::string> members(const core::id::RoomCode& room);
  std::optional<std::string> host_token(const core::id::RoomCode& room);
  std::optional<std::string> preview(const core::id::RoomCode& room);
  // False when no such participant is connected.
  bool send_raw(std::string_view peer_id, std::string text, bool binary = false);
  bool send(std::string_view peer_id, const core::protocol::ServerMsg& msg);
  // Closes the participant's TCP connection without a WebSocket close.
  // `noticed` false stands for a server that has not yet seen the socket
  // go (a silently lost TCP connection, before its keep-alive gives up):
  // the participant stays in its room and nobody is told it left.
  bool drop(std::string_view peer_id, bool noticed = true);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::signal_dev
