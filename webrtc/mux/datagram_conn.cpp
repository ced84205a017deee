/*
 * Opens, reads, writes and closes UDP sockets, using direct system calls while datagrams are
 * waiting and suspending on asio when none are. A receive passes from UdpSocketConn to
 * SocketReceiver, which holds the close guard shared, and on to DatagramReader, which cuts a run
 * merged by the kernel into datagrams. next_in_run() then drains the rest of that run from memory.
 * Receiver and reader state has no lock of its own, so one receive loop must own it, while
 * send_to() and send_many() may run on several threads. close() takes the guard exclusively, and
 * later direct reads and sends are refused.
 */
#include "webrtc/mux/datagram_conn.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/endpoint.h"
#include "base/log.h"

namespace tavro::webrtc::mux {
namespace {

constexpr std::string_view kLog = "tavro::webrtc::mux";

asio::ip::udp::endpoint to_endpoint(const base::SocketAddr& a) { return base::to_endpoint<asio::ip::udp::endpoint>(a); }

std::optional<base::SocketAddr> from_endpoint(const asio::ip::udp::endpoint& ep) {
  auto a = base::SocketAddr::from_sockaddr(ep.data());
  if (!a) return std::nullopt;
  return base::SocketAddr(a->ip().unmapped(), a->port());
}

// Refused and unreachable errors report on one peer, so ending the receive loop on them would cut
// off the others sharing the socket.
bool pass_over(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
      ec == asio::error::message_size || ec == asio::error::network_unreachable ||
      ec == asio::error::host_unreachable) {
    TLOG_DEBUG(kLog, "udp receive transient error, keeping socket: {}", ec.message());
    return true;
  }
  return false;
}

}  // namespace

// receiver_ keeps a pointer to guard_, so guard_ must stay declared before it: it is then built
// first and destroyed last. If the local endpoint can't be read, v6_ stays false.
UdpSocketConn::UdpSocketConn(std::shared_ptr<asio::ip::udp::socket> socket)
    : socket_(std::move(socket)), receiver_(SocketReceiver::Options{pass_over, {}, &guard_}) {
  boost::system::error_code ec;
  auto ep = socket_->local_endpoint(ec);
  v6_ = !ec && ep.protocol() == asio::ip::udp::v6();
}

UdpSocketConn::~UdpSocketConn() = default;

base::Result<std::unique_ptr<UdpSocketConn>> UdpSocketConn::bind(const asio::any_io_executor& ex,
                                                                 const base::SocketAddr& addr) {
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(addr.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (ec) return std::unexpected(base::Error::from_code(ec).context("udp socket"));
  if (addr.is_v6()) {
    // This has to come after open and before bind, since the system refuses to change the option
    // on a bound socket.
    sock->set_option(asio::ip::v6_only(true), ec);
    if (ec) return std::unexpected(base::Error::from_code(ec).context("set ipv6 only"));
  }
  sock->bind(to_endpoint(addr), ec);
  if (ec) return std::unexpected(base::Error::from_code(ec).context(fmt::format("bind {}", addr)));
  sock->non_blocking(true, ec);
  size_media_buffers(sock->native_handle());
  return std::make_unique<UdpSocketConn>(std::move(sock));
}

base::Result<std::unique_ptr<UdpSocketConn>> UdpSocketConn::bind_range(const asio::any_io_executor& ex,
                                                                       const base::IpAddr& ip, std::uint16_t min_port,
                                                                       std::uint16_t max_port) {
  if (min_port == 0 && max_port == 0) return bind(ex, base::SocketAddr(ip, 0));
  if (min_port == 0 || max_port < min_port)
    return std::unexpected(base::Error(fmt::format("bad udp port range {}-{}", min_port, max_port)));
  // Kept in 32 bits because start + i can pass 65535: ports 1 to 65535 give sums up to 131068.
  std::uint32_t span = std::uint32_t{max_port} - min_port + 1;
  std::uint32_t start = std::random_device{}() % span;
  std::optional<base::Error> last;
  // Goes once around the range from the random start: for 5000 to 5003 the span is 4, and a start
  // of 2 tries 5002, 5003, 5000, 5001. A bind failure of whatever kind moves on to the next port.
  // The span is at least 1, so last is set if the loop runs out.
  for (std::uint32_t i = 0; i < span; ++i) {
    auto port = static_cast<std::uint16_t>(min_port + (start + i) % span);
    auto r = bind(ex, base::SocketAddr(ip, port));
    if (r) return r;
    last = r.error();
  }
  return std::unexpected(std::move(*last).context(fmt::format("no free udp port in {}-{}", min_port, max_port)));
}

asio::awaitable<base::Result<void>> UdpSocketConn::connect(base::SocketAddr remote) {
  base::SocketAddr dest = remote;
  if (v6_ && remote.is_v4()) dest = base::SocketAddr(remote.ip().to_v4_mapped(), remote.port());
  auto ep = to_endpoint(dest);
  auto [ec] = co_await socket_->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::Error::from_code(ec).context(fmt::format("connect {}", remote)));
  // Set only on success, and in the caller's form rather than the mapped one given to the socket.
  remote_ = remote;
  co_return base::Result<void>{};
}

// Reads past receiver_, so don't mix it with receive_from(): that asks for offload, after which a
// plain read here could return several datagrams joined together.
asio::awaitable<base::Result<std::size_t>> UdpSocketConn::receive(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_->async_receive(asio::buffer(buf.data(), buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::Error::from_code(ec));
  co_return n;
}

namespace {

// What a failed non-blocking read means: errors an unreachable peer (or a
// signal) leaves are passed over, an empty socket is no error, the rest are.
enum class Failed { Retry, Empty, Error };

Failed classify_read_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EMSGSIZE: return Failed::Retry;
    case EAGAIN: return Failed::Empty;
    default: return Failed::Error;
  }
}

}  // namespace

std::optional<base::Result<Received>> receive_now(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      auto from = base::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
      if (!from) continue;
      return base::Result<Received>(Received{static_cast<std::size_t>(n), base::SocketAddr(from->ip().unmapped(), from->port())});
    }
    const int err = errno;
    // The continue belongs to the for loop, not the switch, so a retry starts a new read with len
    // set afresh; recvfrom overwrites it.
    switch (classify_read_error(err)) {
      case Failed::Retry: continue;
      case Failed::Empty: return std::nullopt;
      case Failed::Error: return base::Result<Received>(std::unexpected(base::Error::from_errno(err)));
    }
  }
}

// A run's datagrams are at most this big together: the kernel builds runs
// of up to 64 KiB.
constexpr std::size_t kRunBuffer = 65536;

DatagramReader::DatagramReader() = default;
DatagramReader::~DatagramReader() = default;

// run_ doubles as the offloaded flag: it is allocated only after the kernel accepts the option,
// and next() picks its read path by it. asked_ remembers a refusal too, so read_now() can call
// this before each read at the cost of one setsockopt in total.
bool DatagramReader::offload(int fd) {
  if (asked_) return offloaded();
  asked_ = true;
  const int on = 1;
  if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) {
    TLOG_DEBUG(kLog, "udp receive offload refused: {}", std::strerror(errno));
    return false;
  }
  run_ = std::make_unique<std::uint8_t[]>(kRunBuffer);
  return true;
}

// Cuts one datagram off the front of the run: 3000 bytes held with a segment of 1200 come out as
// 1200, 1200 and 600, and then at_ equals end_ and nothing is held.
std::optional<Received> DatagramReader::next_held(std::span<std::uint8_t> buf) {
  if (!holding()) return std::nullopt;
  const std::size_t n = std::min(segment_, end_ - at_);
  std::memcpy(buf.data(), run_.get() + at_, std::min(n, buf.size()));
  // Moves by the whole datagram even when `buf` took less, so the next one still starts on its own
  // boundary.
  at_ += n;
  return Received{std::min(n, buf.size()), from_};
}

std::optional<base::Result<Received>> DatagramReader::next(int fd, std::span<std::uint8_t> buf) {
  if (!run_) return receive_now(fd, buf);
  for (;;) {
    // The buffer is refilled only when nothing is held, so a read can't overwrite datagrams still
    // to be handed out. After a read the loop comes back here for the first of the new run.
    if (auto held = next_held(buf)) return base::Result<Received>(*held);
    sockaddr_storage ss{};
    iovec iov{run_.get(), kRunBuffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      switch (classify_read_error(err)) {
        case Failed::Retry: continue;
        case Failed::Empty: return std::nullopt;
        case Failed::Error: return base::Result<Received>(std::unexpected(base::Error::from_errno(err)));
      }
    }
    auto from = base::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss));
    if (!from) continue;
    from_ = base::SocketAddr(from->ip().unmapped(), from->port());
    // Stands when the kernel attaches no UDP_GRO size: the read was then a single datagram.
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    at_ = 0;
    end_ = static_cast<std::size_t>(n);
    // At least 1, so the modulo below can't divide by zero after an empty datagram. If 65536 bytes
    // of a longer run arrived in segments of 1200, the remainder is 736 and end_ drops to 64800,
    // which is 54 whole datagrams.
    segment_ = std::max<std::size_t>(segment, 1);
    // A run longer than the buffer loses its cut-off datagram, as a plain
    // read would lose the end of one too big for its buffer.
    if (msg.msg_flags & MSG_TRUNC) end_ -= end_ % segment_;
  }
}

asio::awaitable<boost::system::error_code> DatagramReader::wait(asio::ip::udp::socket& socket) {
  if (holding()) {
    // The rest of the run is here already: only let other work run first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return boost::system::error_code{};
  }
  // One byte is enough: the peek leaves the datagram queued for next() to read whole.
  std::uint8_t byte = 0;
  asio::ip::udp::endpoint ep;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(&byte, 1), ep, asio::socket_base::message_peek,
                                                    asio::as_tuple(asio::use_awaitable));
  // One byte of a longer datagram: it is there, which is all that was asked.
  if (ec == asio::error::message_size) ec = {};
  co_return ec;
}

std::optional<base::Result<Received>> SocketReceiver::read_now(asio::ip::udp::socket& socket,
                                                              std::span<std::uint8_t> buf) {
  // Declared outside the if so the lock lasts until the read returns. Otherwise close() could free
  // the descriptor between native_handle() and the system call, and its number could by then
  // belong to another socket.
  std::shared_lock<std::shared_mutex> lock;
  if (opt_.guard) {
    lock = std::shared_lock(opt_.guard->mu);
    if (opt_.guard->closed) return std::nullopt;
  }
  reader_.offload(socket.native_handle());
  return reader_.next(socket.native_handle(), buf);
}

asio::awaitable<base::Result<Received>> SocketReceiver::receive_from(asio::ip::udp::socket& socket,
                                                                     std::span<std::uint8_t> buf) {
  for (;;) {
    // run_ is a member so that the count carries over between calls; a local one would start again
    // with each datagram returned and not reach the limit. Claimed datagrams count as well. The
    // loop ends on an empty socket or after 32 taken in a row.
    while (run_ < kReceiveNowRun) {
      auto r = read_now(socket, buf);
      if (!r) break;
      ++run_;
      if (!*r) co_return std::move(*r);
      if (claimed(buf, (*r)->size)) continue;
      co_return std::move(*r);
    }
    run_ = 0;
    // The wait takes nothing off the socket, so both success and a passed-over error go back to
    // read_now() for the datagram itself.
    if (reader_.offloaded()) {
      auto ec = co_await reader_.wait(socket);
      if (!ec || passed_over(ec)) continue;
      co_return std::unexpected(base::Error::from_code(ec));
    }
    asio::ip::udp::endpoint ep;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf.data(), buf.size()), ep,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (passed_over(ec)) continue;
      co_return std::unexpected(base::Error::from_code(ec));
    }
    if (claimed(buf, n)) continue;
    auto from = from_endpoint(ep);
    if (!from) continue;
    co_return Received{n, *from};
  }
}

// Needs no close guard, as it copies from memory without touching the descriptor. The datagram
// after a claimed one is written over it in `buf`.
std::optional<Received> SocketReceiver::next_in_run(std::span<std::uint8_t> buf) {
  while (auto r = reader_.next_held(buf)) {
    ++run_;  // counts toward the next yield like any datagram taken
    if (claimed(buf, r->size)) continue;
    return r;
  }
  return std::nullopt;
}

asio::awaitable<base::Result<Received>> UdpSocketConn::receive_from(std::span<std::uint8_t> buf) {
  return receiver_.receive_from(*socket_, buf);
}

std::optional<Received> UdpSocketConn::next_in_run(std::span<std::uint8_t> buf) { return receiver_.next_in_run(buf); }

asio::awaitable<base::Result<std::size_t>> UdpSocketConn::send(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await socket_->async_send(asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::Error::from_code(ec));
  co_return n;
}

base::Result<std::size_t> UdpSocketConn::send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to) {
  // Shared, so senders on different threads don't block each other, while close() waits for them
  // to leave.
  std::shared_lock lock(guard_.mu);
  if (guard_.closed) return std::unexpected(base::Error("udp socket closed"));
  return send_datagram(socket_->native_handle(), bytes, destination_on_socket(v6_, to));
}

std::size_t UdpSocketConn::send_many(std::span<const OutDatagram> datagrams) {
  // One lock covers the whole batch, so close() can't fall between two of its datagrams.
  std::shared_lock lock(guard_.mu);
  if (guard_.closed) return 0;
  return send_datagrams(socket_->native_handle(), v6_, datagrams, gso_);
}

base::Result<base::SocketAddr> UdpSocketConn::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_->local_endpoint(ec);
  if (ec) return std::unexpected(base::Error::from_code(ec));
  auto a = base::SocketAddr::from_sockaddr(ep.data());
  if (!a) return std::unexpected(base::Error("unknown socket address family"));
  return *a;
}

std::optional<base::SocketAddr> UdpSocketConn::remote_addr() const { return remote_; }

base::Result<void> UdpSocketConn::close() {
  std::unique_lock lock(guard_.mu);
  if (guard_.closed) return {};
  // Set before the socket is closed and left set if that fails, so a second close() returns
  // success without trying again.
  guard_.closed = true;
  boost::system::error_code ec;
  socket_->close(ec);
  if (ec) return std::unexpected(base::Error::from_code(ec));
  return {};
}

}  // namespace tavro::webrtc::mux
