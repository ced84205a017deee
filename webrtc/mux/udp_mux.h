// The UDP mux: one datagram connection shared by many ICE agents (the host
// serves every viewer of a live from one port).
//
// One receive loop reads the connection and hands each datagram to the
// endpoint it belongs to:
//   1. a STUN request or indication by the local ufrag in its USERNAME
//      ("<our ufrag>:<their ufrag>");
//   2. a STUN response by its transaction id, when an endpoint sent the
//      request through this mux (answers carry no USERNAME, and several
//      agents may talk to one address, a STUN server say);
//   3. anything else by the remote address: addresses an endpoint confirmed
//      (add_remote: the selected pair), then addresses it sent to or heard a
//      request from (checking pairs).
// A datagram that matches nothing is dropped and counted.
//
//   auto mux = mux::UdpMux::create(ex, std::move(conn));
//   auto ep = mux->open(sink);                 // one per peer connection
//   ep->add_ufrag(agent.local_ufrag());
//   ep->send_to(t.bytes, t.destination);       // any thread
//   ep->add_remote(selected.remote);           // once ICE selected a pair
//   co_await mux->close();                     // or drop the last reference
//
// Sinks are called on the mux's receive loop (a strand of the executor) and
// must not block. An endpoint unregisters everything when destroyed; a sink
// that is already gone is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/net.h"
#include "webrtc/ice/agent.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/mux/interfaces.h"

namespace tavro::webrtc::mux {

class MuxSink {
 public:
  virtual ~MuxSink() = default;
  // `local` is the connection's own address (0.0.0.0:port for a wildcard
  // socket); pass it on to ice::Agent::handle_stun unchanged.
  virtual void on_datagram(std::span<const std::uint8_t> bytes, const base::SocketAddr& from,
                           const base::SocketAddr& local) = 0;
  // Several datagrams from one sender that arrived together (a run the
  // kernel delivered in one read), in order. A sink that can take them in
  // one go saves its per-datagram work; by default each is handed over.
  virtual void on_datagrams(std::span<const std::span<const std::uint8_t>> datagrams, const base::SocketAddr& from,
                            const base::SocketAddr& local) {
    for (const auto& d : datagrams) on_datagram(d, from, local);
  }
};

struct MuxStats {
  std::uint64_t received = 0;
  std::uint64_t dispatched = 0;
  std::uint64_t dropped = 0;  // belonged to nobody
  std::uint64_t sent = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t receive_errors = 0;
};

class UdpMux;
struct MuxCore;

// One peer connection's share of a mux.
class Endpoint {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // STUN requests whose USERNAME begins with "<ufrag>:" come here. Keep the
  // old ufrag during an ICE restart until the new one is in use.
  void add_ufrag(std::string_view ufrag);
  void remove_ufrag(std::string_view ufrag);
  // Every datagram from `remote` comes here, taking the address over from
  // any endpoint that only learned it.
  void add_remote(const base::SocketAddr& remote);
  // Sends one datagram (any thread). STUN requests are remembered for
  // routing their answers; the destination is learned as a remote unless
  // another endpoint holds it.
  base::Result<void> send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to);

 private:
  friend class UdpMux;
  Endpoint(std::shared_ptr<MuxCore> core, std::uint64_t id);
  std::shared_ptr<MuxCore> core_;
  std::uint64_t id_;
  // The last address this endpoint sent to while holding its route, and the
  // mux's route generation then.
  std::mutex routed_mu_;
  std::optional<base::SocketAddr> routed_;
  std::uint64_t routed_gen_ = 0;
};

class UdpMux {
 public:
  // Starts the receive loop at once. Fails when the connection cannot tell
  // its local address.
  static base::Result<std::shared_ptr<UdpMux>> create(asio::any_io_executor ex, std::unique_ptr<DatagramConn> conn);
  // Stops the receive loop and closes the connection.
  ~UdpMux();
  UdpMux(const UdpMux&) = delete;
  UdpMux& operator=(const UdpMux&) = delete;

  std::unique_ptr<Endpoint> open(std::shared_ptr<MuxSink> sink);

  // The connection's address as it reported it at creation.
  const base::SocketAddr& local_addr() const;
  // The ICE host addresses of this mux's socket (see mux::host_bases).
  std::vector<ice::HostBase> host_bases(const NetworkFilter& filter) const;
  std::vector<ice::HostBase> host_bases(const NetworkFilter& filter, const std::vector<Interface>& interfaces) const;

  // A datagram outside any endpoint (nothing learned).
  base::Result<void> send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to);
  MuxStats stats() const;

  // Stops the receive loop, waits for it to end and closes the connection.
  // Endpoints still held can no longer send.
  asio::awaitable<void> close();
  bool closed() const;

 private:
  explicit UdpMux(std::shared_ptr<MuxCore> core);
  std::shared_ptr<MuxCore> core_;
};

}  // namespace tavro::webrtc::mux
