// The WebSocket side of the signalling client: connection, handshakes and
// the two tasks. Every Beast and TLS header of the client lives in this one
// translation unit.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "base/log.h"
#include "base/net.h"
#include "base/select.h"
#include "core/urls.h"
#include "base/utf8.h"
#include "signal/reader.h"
#include "signal/signal.h"
#include "signal/writer.h"

namespace tavro::signal {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using core::protocol::ClientMsg;
using core::protocol::ServerMsg;

constexpr const char* kTarget = "tavro_signal";
// Server messages are small (an SDP is a few kilobytes); a bigger frame is
// refused rather than buffered.
constexpr std::size_t kMaxFrameBytes = 1 << 20;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class WS>
constexpr bool kIsTls = std::is_same_v<WS, TlsWs>;

// The socket shared by the writer and the reader; the TLS context must live
// as long as the stream.
template <class WS>
struct Socket {
  Socket(beast::tcp_stream&& tcp, std::shared_ptr<ssl::context> tls_ctx) : ctx(std::move(tls_ctx)), ws(make(std::move(tcp))) {}

  WS make(beast::tcp_stream&& tcp) {
    if constexpr (kIsTls<WS>) {
      return WS(std::move(tcp), *ctx);
    } else {
      return WS(std::move(tcp));
    }
  }

  std::shared_ptr<ssl::context> ctx;
  WS ws;
};

// What a connection attempt needs to know of the room URL.
struct Target {
  std::string url;          // for logs and errors
  std::string host;         // resolver host (no brackets) and TLS name
  bool host_is_ip = false;  // no SNI for addresses
  std::uint16_t port = 0;
  std::string host_header;  // authority without user information
  std::string resource;     // path and query
};

void tune_socket(tcp::socket& s, const Options& opt) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  const unsigned int ms = static_cast<unsigned int>(opt.tcp_user_timeout.count());
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

// Loads the system's trust store: built once per connect, shared by both
// attempts.
std::shared_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ignored;
  ctx->set_default_verify_paths(ignored);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

void strip_user_agent(websocket::request_type& req) { req.erase(beast::http::field::user_agent); }

// TLS (for wss) and the WebSocket upgrade over an open TCP connection.
template <class WS>
asio::awaitable<beast::error_code> handshake(Socket<WS>& s, const Target& t) {
  if constexpr (kIsTls<WS>) {
    auto& tls = s.ws.next_layer();
    if (!t.host_is_ip) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
    // The context already asks for peer verification.
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (ec) co_return ec;
  }
  // Only the upgrade headers of RFC 6455: the password travels in hello.
  s.ws.set_option(websocket::stream_base::decorator(&strip_user_agent));
  s.ws.read_message_max(kMaxFrameBytes);
  auto [ec] = co_await s.ws.async_handshake(t.host_header, t.resource, kTuple);
  co_return ec;
}

template <class WS>
void after_handshake(Socket<WS>& s, const Options& opt) {
  beast::get_lowest_layer(s.ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = opt.handshake;  // bounds the closing handshake too
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  s.ws.set_option(to);
}

// Resolves with a deadline: the resolver is cancelled when it passes.
asio::awaitable<std::pair<beast::error_code, tcp::resolver::results_type>> resolve(
    const Target& t, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(ex, *deadline);
    std::weak_ptr<tcp::resolver> weak = resolver;
    timer->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto r = weak.lock()) r->cancel();
    });
  }
  auto [ec, results] = co_await resolver->async_resolve(t.host, std::to_string(t.port),
                                                        tcp::resolver::numeric_service, kTuple);
  if (timer) timer->cancel();
  co_return std::make_pair(ec, results);
}

// First attempt: our own connect, IPv4 addresses first, a time limit per
// address, then the handshakes under one time limit.
template <class WS>
asio::awaitable<std::shared_ptr<Socket<WS>>> first_attempt(const Target& t, const Options& opt,
                                                           const asio::any_io_executor& ex,
                                                           const std::shared_ptr<ssl::context>& tls_ctx) {
  if (t.host.empty()) co_return nullptr;
  std::vector<tcp::endpoint> addrs;
  boost::system::error_code parse_ec;
  auto v4 = asio::ip::make_address_v4(t.host, parse_ec);
  if (!parse_ec) {
    addrs.emplace_back(v4, t.port);
  } else {
    auto [ec, results] = co_await resolve(t, std::nullopt);
    if (ec) co_return nullptr;
    for (const auto& r : results) addrs.push_back(r.endpoint());
  }
  if (addrs.empty()) co_return nullptr;
  std::stable_partition(addrs.begin(), addrs.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });

  std::optional<beast::tcp_stream> stream;
  for (const auto& addr : addrs) {
    // An IP endpoint always converts.
    TLOG_INFO(kTarget, "signaling tcp {} (sni={})", *base::SocketAddr::from_sockaddr(addr.data()), t.host);
    beast::tcp_stream s(ex);
    s.expires_after(opt.tcp_attempt);
    auto [ec] = co_await s.async_connect(addr, kTuple);
    if (!ec) {
      stream.emplace(std::move(s));
      break;
    }
  }
  if (!stream) co_return nullptr;
  tune_socket(stream->socket(), opt);
  // The handshake has no limit of its own; a server that accepts the TCP
  // connection and then stays silent must not hold the join forever.
  stream->expires_after(opt.handshake);
  auto sock = std::make_shared<Socket<WS>>(std::move(*stream), tls_ctx);
  if (auto ec = co_await handshake(*sock, t)) co_return nullptr;
  after_handshake(*sock, opt);
  co_return sock;
}

// Second attempt: resolution in the resolver's order, connect, handshakes,
// all under one time limit.
template <class WS>
asio::awaitable<std::expected<std::shared_ptr<Socket<WS>>, Error>> second_attempt(
    const Target& t, const Options& opt, const asio::any_io_executor& ex,
    const std::shared_ptr<ssl::context>& tls_ctx) {
  const auto deadline = std::chrono::steady_clock::now() + opt.second_attempt;
  const Error timeout = make_error(ErrorKind::Protocol, "timeout connecting to " + t.url);
  auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };

  auto [rec, results] = co_await resolve(t, deadline);
  if (rec) {
    if (timed_out()) co_return std::unexpected(timeout);
    co_return std::unexpected(make_error(ErrorKind::WebSocket, rec.message()));
  }
  beast::tcp_stream stream(ex);
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(results, kTuple);
  if (cec) {
    if (timed_out() || cec == beast::error::timeout) co_return std::unexpected(timeout);
    co_return std::unexpected(make_error(ErrorKind::WebSocket, cec.message()));
  }
  tune_socket(stream.socket(), opt);
  auto sock = std::make_shared<Socket<WS>>(std::move(stream), tls_ctx);
  if (auto hec = co_await handshake(*sock, t)) {
    if (timed_out() || hec == beast::error::timeout) co_return std::unexpected(timeout);
    co_return std::unexpected(make_error(ErrorKind::WebSocket, hec.message()));
  }
  after_handshake(*sock, opt);
  co_return sock;
}

template <class WS>
struct WsSink {
  explicit WsSink(std::shared_ptr<Socket<WS>> sock) : s(std::move(sock)) {}

  asio::awaitable<bool> send_text(std::string text) {
    s->ws.text(true);
    auto [ec, n] = co_await s->ws.async_write(asio::buffer(text), kTuple);
    co_return !ec;
  }
  asio::awaitable<void> close() {
    auto [ec] = co_await s->ws.async_close(websocket::close_reason(websocket::close_code::none), kTuple);
    (void)ec;  // the socket is being given up either way
  }

  std::shared_ptr<Socket<WS>> s;
};

template <class WS>
asio::awaitable<void> writer_task(std::shared_ptr<Socket<WS>> sock, base::Receiver<ClientMsg> outgoing,
                                  boost::urls::url url, Options opt) {
  WsSink<WS> sink(std::move(sock));
  SteadyClock clock;
  co_await run_writer(sink, std::move(outgoing), telemetry::ObsBatch::for_url(url), clock, opt.keepalive);
}

template <class WS>
asio::awaitable<void> reader_task(std::shared_ptr<Socket<WS>> sock, base::Sender<ServerMsg> incoming) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await sock->ws.async_read(buf, kTuple);
    if (ec) co_return;  // closed, ended or failed: the owner sees the queue close
    std::string text = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    if (sock->ws.got_binary()) text = base::utf8::lossy(text);
    std::optional<ServerMsg> msg = read_frame(text);
    if (!msg) continue;
    if (!co_await incoming.push(std::move(*msg))) co_return;
  }
}

template <class WS>
asio::awaitable<std::expected<Connection, Error>> connect_as(const boost::urls::url& url, const Target& t,
                                                             const Options& opt) {
  auto caller = co_await asio::this_coro::executor;
  // The writer and the reader share the socket, so everything on it runs
  // behind one strand even on a multi-threaded runtime.
  asio::any_io_executor strand = asio::make_strand(caller);

  const std::shared_ptr<ssl::context> tls_ctx = kIsTls<WS> ? make_tls_context() : nullptr;
  std::shared_ptr<Socket<WS>> sock = co_await first_attempt<WS>(t, opt, strand, tls_ctx);
  if (!sock) {
    auto second = co_await second_attempt<WS>(t, opt, strand, tls_ctx);
    if (!second) co_return std::unexpected(second.error());
    sock = std::move(*second);
  }

  auto [out_tx, out_rx] = base::bounded<ClientMsg>(kOutgoingCapacity);
  auto [in_tx, in_rx] = base::bounded<ServerMsg>(kIncomingCapacity);
  Connection conn;
  conn.tasks.spawn(strand, writer_task<WS>(sock, std::move(out_rx), url, opt));
  conn.tasks.spawn(strand, reader_task<WS>(sock, std::move(in_tx)));
  conn.incoming = std::move(in_rx);
  conn.outgoing = std::move(out_tx);
  co_return conn;
}

Target target_of(const boost::urls::url& url) {
  Target t;
  t.url = std::string(url.buffer());
  t.host = url.host_address();
  t.host_is_ip = url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6;
  const bool tls = url.scheme() == "wss";
  t.port = url.has_port() ? url.port_number() : (tls ? 443 : 80);
  t.host_header = std::string(url.encoded_host_and_port());
  t.resource = std::string(url.encoded_target());
  if (t.resource.empty()) t.resource = "/";
  return t;
}

asio::awaitable<std::expected<Connection, Error>> connect_impl(std::string base, core::id::RoomCode room,
                                                               Options opt) {
  auto url = room_ws_url(base, room);
  if (!url) co_return std::unexpected(url.error());
  TLOG_INFO(kTarget, "signaling connect {}", url->buffer());
  const Target t = target_of(*url);
  if (url->scheme() == "wss") co_return co_await connect_as<TlsWs>(*url, t, opt);
  co_return co_await connect_as<PlainWs>(*url, t, opt);
}

asio::awaitable<std::expected<Joined, Error>> join_impl(std::string base, core::id::RoomCode room, ClientMsg hello,
                                                        Options opt) {
  auto conn = co_await connect_impl(base, room, opt);
  if (!conn) co_return std::unexpected(conn.error());
  if (!co_await conn->outgoing.push(std::move(hello)))
    co_return std::unexpected(make_error(ErrorKind::Protocol, "signaling socket closed"));
  const auto deadline = std::chrono::steady_clock::now() + opt.welcome;
  const Error timeout =
      make_error(ErrorKind::Protocol, "timeout waiting for welcome from " + core::urls::strip_userinfo(base));
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(timeout);
    auto r = co_await base::select(0, conn->incoming, base::Deadline(deadline));
    if (r.index() == 1) co_return std::unexpected(timeout);
    std::optional<ServerMsg>& m = std::get<0>(r);
    if (!m) co_return std::unexpected(make_error(ErrorKind::Protocol, "signaling closed before welcome"));
    if (m->is<ServerMsg::Welcome>()) {
      Joined j{std::move(*conn), std::move(*m)};
      co_return j;
    }
    if (const auto* e = m->get_if<ServerMsg::Error>())
      co_return std::unexpected(make_error(ErrorKind::Protocol, e->message));
  }
}

}  // namespace

asio::awaitable<std::expected<Connection, Error>> connect(std::string base, core::id::RoomCode room) {
  return connect_impl(std::move(base), room, Options());
}

asio::awaitable<std::expected<Connection, Error>> connect(std::string base, core::id::RoomCode room,
                                                          Options options) {
  return connect_impl(std::move(base), room, options);
}

asio::awaitable<void> close(Connection conn, std::chrono::milliseconds limit) {
  base::TaskGroup tasks = std::move(conn.tasks);
  conn = Connection();
  co_await base::select(0, tasks, base::Deadline(std::chrono::steady_clock::now() + limit));
  tasks.stop();
  co_await tasks.join();
}

asio::awaitable<std::expected<Joined, Error>> join(std::string base, core::id::RoomCode room, ClientMsg hello) {
  return join_impl(std::move(base), room, std::move(hello), Options());
}

asio::awaitable<std::expected<Joined, Error>> join(std::string base, core::id::RoomCode room, ClientMsg hello,
                                                   Options options) {
  return join_impl(std::move(base), room, std::move(hello), options);
}

}  // namespace tavro::signal
