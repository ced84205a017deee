// The datagram connection the UDP mux reads and writes, and the plain UDP
// socket connection of the stack.
//
// DatagramConn is the boundary between a caller's socket and the mux: the
// mux runs one receive loop over receive_from() and sends from any thread
// through send_to(). A caller-supplied connection may look at every
// datagram before the mux does and keep the ones that are its own (the
// host's STUN probe answers, say) by simply not returning them from
// receive_from(): the mux only ever sees what receive_from() hands it.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/net.h"
#include "webrtc/mux/batch.h"

namespace tavro::webrtc::mux {

namespace asio = boost::asio;

struct Received {
  std::size_t size = 0;
  base::SocketAddr from;
};

class DatagramConn {
 public:
  virtual ~DatagramConn() = default;

  virtual asio::awaitable<base::Result<void>> connect(base::SocketAddr remote) = 0;
  // On a connected connection.
  virtual asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t> buf) = 0;
  // The mux's receive path. Must honour asio's per-operation cancellation
  // (the mux cancels a pending receive when it closes); transient errors
  // are best handled inside and never returned.
  virtual asio::awaitable<base::Result<Received>> receive_from(std::span<std::uint8_t> buf) = 0;
  virtual asio::awaitable<base::Result<std::size_t>> send(std::span<const std::uint8_t> bytes) = 0;
  // One datagram, without waiting; callable from any thread at any time,
  // also while receive_from() is pending.
  virtual base::Result<std::size_t> send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to) = 0;
  // Several datagrams in order, with as few system calls as the connection
  // can manage; returns how many went out. Same rules as send_to.
  virtual std::size_t send_many(std::span<const OutDatagram> datagrams) {
    std::size_t sent = 0;
    for (const auto& d : datagrams) sent += send_to(d.bytes, d.to).has_value() ? 1 : 0;
    return sent;
  }
  virtual base::Result<base::SocketAddr> local_addr() const = 0;
  virtual std::optional<base::SocketAddr> remote_addr() const = 0;
  virtual base::Result<void> close() = 0;
  // The next datagram of the run the last received one came in (same
  // sender; see DatagramReader), if one is held: never waits and never
  // reads the socket. Only the receive loop calls it, between receives.
  virtual std::optional<Received> next_in_run(std::span<std::uint8_t> buf) {
    (void)buf;
    return std::nullopt;
  }
};

// One datagram from a non-blocking UDP descriptor if one is waiting, without
// waiting or going through the runtime: nullopt when none is. Errors an
// unreachable peer leaves on the socket are passed over; others are
// returned. A receive loop reads this way while datagrams keep coming, and
// waits on the runtime only when the socket is empty (and every so often,
// so that a busy socket does not keep its thread from other work).
std::optional<base::Result<Received>> receive_now(int fd, std::span<std::uint8_t> buf);

// How many datagrams a receive loop takes by receive_now before it lets
// other work on its thread run.
inline constexpr int kReceiveNowRun = 32;

// Reads a non-blocking UDP descriptor as receive_now does, with receive
// offload once asked for: the kernel may then deliver a run of equal-sized
// datagrams from one sender in one read (a keyframe's packets, sent
// together) and says where to cut it. The reader holds the run and hands
// its datagrams out one at a time, so a burst costs a system call per run
// instead of one per packet. An offloaded socket must be read through its
// reader only: a plain read would cut a run at the caller's buffer.
class DatagramReader {
 public:
  DatagramReader();
  ~DatagramReader();
  DatagramReader(const DatagramReader&) = delete;
  DatagramReader& operator=(const DatagramReader&) = delete;

  // Asks for receive offload on `fd`, once; a kernel without it leaves
  // every read one datagram. Whether it was granted.
  bool offload(int fd);
  bool offloaded() const { return run_ != nullptr; }
  // The next datagram into `buf` (cut to its size, as a plain read would):
  // from the held run first, else from the socket. nullopt when none waits.
  std::optional<base::Result<Received>> next(int fd, std::span<std::uint8_t> buf);
  // Only from the held run, never reading the socket: nullopt when none is
  // held.
  std::optional<Received> next_held(std::span<std::uint8_t> buf);
  // Datagrams of a run still held: there is something to read even when
  // the socket is empty.
  bool holding() const { return at_ < end_; }
  // For an offloaded socket, waits until next() has something: at once
  // (after letting other work on the thread run) while a run is held, else
  // until a datagram or an error waits on `socket`, taking nothing (it
  // peeks, so no plain read ever cuts a run). Errors an unreachable peer
  // leaves are returned like any other and cleared.
  asio::awaitable<boost::system::error_code> wait(asio::ip::udp::socket& socket);

 private:
  bool asked_ = false;
  std::unique_ptr<std::uint8_t[]> run_;
  std::size_t at_ = 0, end_ = 0, segment_ = 0;
  base::SocketAddr from_;
};

// Sends and reads made without the runtime (shared) against close
// (exclusive): the descriptor stays the connection's while it is used.
struct CloseGuard {
  mutable std::shared_mutex mu;
  bool closed = false;  // guarded by mu
};

// The receive path of a connection over one non-blocking UDP socket, for
// its receive_from() and next_in_run(): datagrams are taken through a
// DatagramReader without waiting while they keep coming (kReceiveNowRun in
// a row at most, then other work on the thread runs) and the runtime is
// waited on only when the socket is empty. Sources come back unmapped
// (IPv4-mapped IPv6 as plain IPv4).
class SocketReceiver {
 public:
  struct Options {
    // Receive errors that are passed over instead of returned; it logs
    // them itself. Errors an unreachable peer leaves are passed over
    // whatever it says (see receive_now).
    bool (*pass_over)(const boost::system::error_code&) = nullptr;
    // Datagrams the connection keeps for itself: never returned.
    std::function<bool(std::span<const std::uint8_t>)> claim;
    // Taken (shared) around every read without the runtime; nothing is read
    // that way once the guard says closed.
    const CloseGuard* guard = nullptr;
  };

  explicit SocketReceiver(Options options) : opt_(std::move(options)) {}

  asio::awaitable<base::Result<Received>> receive_from(asio::ip::udp::socket& socket, std::span<std::uint8_t> buf);
  std::optional<Received> next_in_run(std::span<std::uint8_t> buf);

 private:
  std::optional<base::Result<Received>> read_now(asio::ip::udp::socket& socket, std::span<std::uint8_t> buf);
  bool claimed(std::span<std::uint8_t> buf, std::size_t n) const {
    return opt_.claim && opt_.claim(std::span<const std::uint8_t>(buf.data(), n));
  }
  bool passed_over(const boost::system::error_code& ec) const { return opt_.pass_over && opt_.pass_over(ec); }

  Options opt_;
  int run_ = 0;  // datagrams taken in a row without waiting
  DatagramReader reader_;
};

// A UDP socket of the stack's own. IPv6 sockets are IPv6-only; sources
// that arrive IPv4-mapped are reported as plain IPv4 all the same, and an
// IPv4 destination on an IPv6 socket is sent to its mapped form.
class UdpSocketConn : public DatagramConn {
 public:
  explicit UdpSocketConn(std::shared_ptr<asio::ip::udp::socket> socket);
  ~UdpSocketConn() override;

  // Binds `addr` (port 0: any free port).
  static base::Result<std::unique_ptr<UdpSocketConn>> bind(const asio::any_io_executor& ex,
                                                           const base::SocketAddr& addr);
  // Binds the first free port of [min_port, max_port] on `ip`, starting at
  // a random one; min_port = max_port = 0 means any free port.
  static base::Result<std::unique_ptr<UdpSocketConn>> bind_range(const asio::any_io_executor& ex,
                                                                 const base::IpAddr& ip, std::uint16_t min_port,
                                                                 std::uint16_t max_port);

  asio::awaitable<base::Result<void>> connect(base::SocketAddr remote) override;
  asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t> buf) override;
  asio::awaitable<base::Result<Received>> receive_from(std::span<std::uint8_t> buf) override;
  asio::awaitable<base::Result<std::size_t>> send(std::span<const std::uint8_t> bytes) override;
  base::Result<std::size_t> send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to) override;
  std::size_t send_many(std::span<const OutDatagram> datagrams) override;
  base::Result<base::SocketAddr> local_addr() const override;
  std::optional<base::SocketAddr> remote_addr() const override;
  // Closes the socket; a pending receive ends with an error.
  base::Result<void> close() override;
  std::optional<Received> next_in_run(std::span<std::uint8_t> buf) override;

  const std::shared_ptr<asio::ip::udp::socket>& socket() const { return socket_; }

 private:
  std::shared_ptr<asio::ip::udp::socket> socket_;
  CloseGuard guard_;
  bool v6_ = false;
  std::atomic<bool> gso_{true};
  SocketReceiver receiver_;  // the receive loop's only
  std::optional<base::SocketAddr> remote_;
};

}  // namespace tavro::webrtc::mux
