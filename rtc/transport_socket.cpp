// The live's shared dual-stack socket and the connection the mux reads it
// through.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "rtc/transport.h"

namespace tavro::rtc::transport {
namespace {

namespace asio = boost::asio;

// The caller must read errno before anything else can change it. An empty context leaves the bare
// system error, as for the two fcntl calls below.
base::Error os_error(int err, std::string context) {
  auto e = base::Error::from_errno(err);
  return context.empty() ? e : std::move(e).context(std::move(context));
}

// Returning true marks a receive error as harmless to the socket. One peer's closed port can
// surface as a reset here, and that must not end the reads that serve all the other peers.
bool pass_over(const boost::system::error_code& ec) {
  // Connection reset, and the Windows socket codes for message too long,
  // network reset and connection reset.
  const int v = ec.value();
  if (ec == asio::error::connection_reset || v == 10040 || v == 10052 || v == 10054) {
    TLOG_DEBUG(kLog, "mux recv transient error, keeping socket alive: {}", ec.message());
    return true;
  }
  return false;
}

// The lambda holds its own shared_ptr to the gate, so the gate lives as long as these options do.
// With a null gate, claim stays unset and no datagram is filtered.
webrtc::mux::SocketReceiver::Options receive_options(const std::shared_ptr<srflx::probe::ProbeGate>& gate) {
  webrtc::mux::SocketReceiver::Options o;
  o.pass_over = pass_over;
  // The host's own STUN probe answers go to the probe, never to the mux.
  if (gate) o.claim = [gate](std::span<const std::uint8_t> d) { return gate->take_answer(d); };
  return o;
}

}  // namespace

// Until assign succeeds nothing owns the raw descriptor, so each failure after socket() has to
// leave through fail, which closes it. Port 0 lets the kernel choose a port.
base::Result<Socket> bind_dual_stack(const asio::any_io_executor& ex, std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(os_error(errno, "ipv6 socket"));
  auto fail = [fd](base::Error e) -> base::Result<Socket> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  int off = 0;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return fail(os_error(errno, "set dual-stack"));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(os_error(errno, ""));
  // send_many works on the raw descriptor, where a blocking call would stall the thread that runs
  // the coroutines.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(os_error(errno, ""));
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail(os_error(errno, fmt::format("bind :: {}", port)));
  webrtc::mux::size_media_buffers(fd);
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  boost::system::error_code ec;
  // On success the asio socket owns fd and closes it. On error ownership stays here, so fail still
  // has to close it.
  sock->assign(asio::ip::udp::v6(), fd, ec);
  if (ec) return fail(base::Error::from_code(ec).context("register udp socket with the runtime"));
  return sock;
}

// Falls back to IPv4 on any dual-stack failure, not just a missing IPv6 stack. If the port is busy
// on both families, the caller gets the IPv4 error and the first one is found only in the log.
base::Result<Socket> bind_ice_udp(const asio::any_io_executor& ex, std::uint16_t port) {
  auto dual = bind_dual_stack(ex, port);
  if (dual) return dual;
  TLOG_WARN(kLog, "dual-stack udp bind {} failed ({:#}); falling back to ipv4", port, dual.error());
  auto sock = std::make_shared<asio::ip::udp::socket>(ex);
  boost::system::error_code ec;
  sock->open(asio::ip::udp::v4(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure.
  if (!ec) sock->bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) sock->non_blocking(true, ec);
  if (ec) return std::unexpected(base::Error::from_code(ec).context(fmt::format("bind ice udp {}", port)));
  webrtc::mux::size_media_buffers(sock->native_handle());
  return sock;
}

// receive_options reads the member gate_, because the parameter has already been moved from. That
// requires gate_ to be declared before receiver_.
DualStackConn::DualStackConn(Socket socket, std::shared_ptr<srflx::probe::ProbeGate> gate)
    : socket_(std::move(socket)), gate_(std::move(gate)), receiver_(receive_options(gate_)) {
  boost::system::error_code ec;
  auto local = socket_->local_endpoint(ec);
  // Read once, since a socket's family never changes. If the endpoint can't be read, the socket is
  // treated as IPv4.
  v6_ = !ec && local.protocol() == asio::ip::udp::v6();
}

asio::awaitable<base::Result<void>> DualStackConn::connect(base::SocketAddr remote) {
  co_return std::unexpected(base::Error(fmt::format("connect {}: the shared socket serves every peer", remote)));
}

// Reads the socket directly, so neither the gate's claim nor pass_over applies on this path,
// unlike in receive_from.
asio::awaitable<base::Result<std::size_t>> DualStackConn::receive(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_->async_receive(asio::buffer(buf.data(), buf.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::Error::from_code(ec));
  co_return n;
}

asio::awaitable<base::Result<webrtc::mux::Received>> DualStackConn::receive_from(std::span<std::uint8_t> buf) {
  return receiver_.receive_from(*socket_, buf);
}

std::optional<webrtc::mux::Received> DualStackConn::next_in_run(std::span<std::uint8_t> buf) {
  return receiver_.next_in_run(buf);
}

asio::awaitable<base::Result<std::size_t>> DualStackConn::send(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await socket_->async_send(asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(base::Error::from_code(ec));
  co_return n;
}

// An IPv6 socket can reach an IPv4 peer only through the mapped form of its address, so the
// destination is fitted to v6_ first.
base::Result<std::size_t> DualStackConn::send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to) {
  return srflx::probe::send_datagram(socket_, bytes, webrtc::mux::destination_on_socket(v6_, to));
}

std::size_t DualStackConn::send_many(std::span<const webrtc::mux::OutDatagram> datagrams) {
  return webrtc::mux::send_datagrams(socket_->native_handle(), v6_, datagrams, gso_);
}

base::Result<base::SocketAddr> DualStackConn::local_addr() const {
  boost::system::error_code ec;
  auto ep = socket_->local_endpoint(ec);
  if (ec) return std::unexpected(base::Error::from_code(ec));
  auto a = base::SocketAddr::from_sockaddr(ep.data());
  if (!a) return std::unexpected(base::Error("unknown socket address family"));
  if (a->is_v6()) return base::SocketAddr(base::IpAddr(), a->port());
  return *a;
}

}  // namespace tavro::rtc::transport
