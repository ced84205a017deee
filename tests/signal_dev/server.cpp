// Every Beast header of the local signalling server lives in this file.
#include "tests/signal_dev/server.h"

#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/endpoint.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/text.h"
#include "base/utf8.h"
#include "tests/signal_dev/codec.h"
#include "tests/signal_dev/guest_page.h"

namespace tavro::signal_dev {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Serves WebSocket rooms, previews, the guest page and the update manifest from one io_context run
// by one thread. accept_loop spawns serve for an accepted socket, which does the TLS handshake if
// there is a certificate and goes on to http_session; there an upgrade request leads to ws_session
// and other requests to handle_http. The hub turns incoming text into Actions, and dispatch puts
// these on the queues that ws_writer empties. The hub and the maps have no lock because they
// belong to the server thread; the public methods that need them go through run_sync, which posts
// the work there and waits.
constexpr const char* kLog = "tavro_signal_dev";
// 2 MiB. http_session applies it to the body of any request, not just to previews.
constexpr std::size_t kMaxPreviewBytes = 2 << 20;
constexpr std::size_t kMaxFrameBytes = 1 << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// Makes an awaited operation hand back its error code as a value instead of throwing, so a closed
// socket ends a loop through a plain check.
const auto kTuple = asio::as_tuple(asio::use_awaitable);

// One entry in a connection's send queue. With close set, the text is ignored and the writer ends
// after closing; the delay is waited out before either.
struct Outbound {
  std::string text;
  bool binary = false;
  bool close = false;
  std::chrono::milliseconds delay{0};
};

// Splits a request target into its path segments (query dropped).
std::vector<std::string_view> segments(std::string_view target) {
  // Empty segments are dropped, so "/p/K7M2QX.jpg?v=5" gives "p" and "K7M2QX.jpg", and "/" gives
  // none. The views point into target, which must outlive them.
  std::vector<std::string_view> out = base::split(target.substr(0, target.find('?')), '/');
  std::erase(out, std::string_view());
  return out;
}

// ".../rooms/{ROOM}/{last}"
std::optional<core::id::RoomCode> room_path(std::string_view target, std::string_view last) {
  auto seg = segments(target);
  // Looks at the last three segments only, so a path with a prefix before "rooms" matches too. The
  // size test must come first, as the indexes count back from the end.
  if (seg.size() < 3 || seg[seg.size() - 1] != last || seg[seg.size() - 3] != "rooms") return std::nullopt;
  auto room = core::id::RoomCode::parse(seg[seg.size() - 2]);
  if (!room) return std::nullopt;
  return *room;
}

// "/{ROOM}": the room's watch link.
std::optional<core::id::RoomCode> watch_path(std::string_view target) {
  auto seg = segments(target);
  // "/" has no segment and "/K7M2QX/extra" has two; neither is a watch link.
  if (seg.size() != 1) return std::nullopt;
  auto room = core::id::RoomCode::parse(seg[0]);
  if (!room) return std::nullopt;
  return *room;
}

// "/p/{ROOM}.jpg"
std::optional<core::id::RoomCode> picture_path(std::string_view target) {
  auto seg = segments(target);
  if (seg.size() != 2 || seg[0] != "p" || !seg[1].ends_with(".jpg")) return std::nullopt;
  auto room = core::id::RoomCode::parse(seg[1].substr(0, seg[1].size() - 4));
  if (!room) return std::nullopt;
  return *room;
}

}  // namespace

struct Server::Impl {
  // Members are built in the order they are declared: options must be filled before hub copies its
  // part from it, and ioc must exist before acceptor. Keep that order when adding members.
  explicit Impl(ServerOptions opt) : options(std::move(opt)), hub(options.hub), acceptor(ioc) {}

  // How the rest of the server reaches a connection: tx feeds its ws_writer, abort cuts its TCP
  // socket.
  struct ConnEntry {
    base::Sender<Outbound> tx;
    std::function<void()> abort;
  };

  ServerOptions options;
  asio::io_context ioc;
  Hub hub;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::thread thread;
  // Set once by stop, from whatever thread calls it, and read by run_sync; hence atomic, unlike
  // the fields that stay on the server thread.
  std::atomic<bool> stopped{false};
  // Written before the thread starts and not changed after, so address and base_url read it
  // without run_sync.
  base::SocketAddr bound;
  std::map<ConnId, ConnEntry> conns;
  std::map<std::uint64_t, std::function<void()>> stalled;  // held upgrades
  std::set<ConnId> unnoticed;  // dropped, and still members of their rooms
  // The latest picture of a room; a new upload replaces the one before.
  std::map<core::id::RoomCode, std::string> previews;
  ConnId next_conn = 1;

  void dispatch(std::vector<Action>&& actions) {
    for (Action& a : actions) {
      auto it = conns.find(a.conn);
      // The hub can still name a connection that is gone: after a drop with noticed false the
      // member stays in its room but has no entry here. Such actions are passed over.
      if (it == conns.end()) continue;
      Outbound o;
      o.text = std::move(a.text);
      o.close = a.kind == Action::Kind::Close;
      o.delay = a.delay;
      it->second.tx.try_push(std::move(o));
    }
  }

  template <class F>
  auto run_sync(F f) -> decltype(f()) {
    using R = decltype(f());
    // After stop nothing runs posted work any more, so the caller gets a default value: false,
    // zero, an empty list or nullopt. R must therefore be default-constructible.
    if (stopped.load()) return R();
    std::packaged_task<R()> task(std::move(f));
    auto fut = task.get_future();
    // The lambda refers to the local task, so this function must not return before the task has
    // run; the wait on the future sees to that.
    asio::post(ioc, [&task] { task(); });
    return fut.get();
  }

  http::response<http::string_body> respond(const http::request<http::string_body>& req, http::status status,
                                            std::string body = {}, std::string_view type = "text/plain") {
    http::response<http::string_body> res(status, req.version());
    // Follows the client's wish; http_session reads it back from the response to decide whether to
    // wait for another request.
    res.keep_alive(req.keep_alive());
    if (!body.empty()) res.set(http::field::content_type, type);
    res.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is set.
    res.prepare_payload();
    return res;
  }

  http::response<http::string_body> handle_http(const http::request<http::string_body>& req) {
    const std::string_view target = req.target();
    if (req.method() == http::verb::put) {
      auto room = room_path(target, "preview");
      if (!room) return respond(req, http::status::not_found);
      const std::string_view auth = req[http::field::authorization];
      // "Bearer " is 7 characters. A missing header or another scheme leaves the token empty, and
      // the hub judges that like any other token.
      const std::string_view token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string_view();
      // Checked before the content type: a wrong token gets 401 whatever it uploads, and 415 is
      // seen only with the host's token.
      if (!hub.host_token_valid(*room, token)) return respond(req, http::status::unauthorized, "unauthorized");
      if (!std::string_view(req[http::field::content_type]).starts_with("image/jpeg"))
        return respond(req, http::status::unsupported_media_type, "image/jpeg only");
      previews[*room] = req.body();
      TLOG_INFO(kLog, "room {} preview {} bytes", *room, req.body().size());
      return respond(req, http::status::no_content);
    }
    if (req.method() == http::verb::get) {
      if (options.update_manifest && segments(target) == std::vector<std::string_view>{"updates", "latest.json"})
        return respond(req, http::status::ok, *options.update_manifest, "application/json");
      // Any well-formed room code gets the page, whether or not anyone is in that room.
      if (auto room = watch_path(target)) {
        auto res = respond(req, http::status::ok, std::string(guest_page_html()), "text/html; charset=utf-8");
        res.set(http::field::cache_control, "no-cache");
        return res;
      }
      if (auto room = picture_path(target)) {
        auto it = previews.find(*room);
        if (it == previews.end()) return respond(req, http::status::not_found);
        auto res = respond(req, http::status::ok, it->second, "image/jpeg");
        // The URL stays the same when the host uploads a new picture, so a browser has to ask
        // again before it reuses its copy.
        res.set(http::field::cache_control, "no-cache");
        return res;
      }
    }
    return respond(req, http::status::not_found);
  }

  // The one place that writes to an open WebSocket. Beast allows a single write at a time on a
  // stream, so anything to be sent goes through the queue. Holding ws by shared_ptr keeps the
  // stream alive until the writer ends, even if ws_session ends first.
  template <class WS>
  asio::awaitable<void> ws_writer(std::shared_ptr<WS> ws, base::Receiver<Outbound> rx) {
    for (;;) {
      std::optional<Outbound> o = co_await rx.pop();
      if (!o) co_return;
      if (o->delay.count() > 0) {
        // Entries queued behind this one wait as well, so a delay does not change the order of
        // messages.
        asio::steady_timer t(ioc, o->delay);
        co_await t.async_wait(kTuple);
      }
      if (o->close) {
        co_await ws->async_close(websocket::close_reason(websocket::close_code::normal), kTuple);
        co_return;
      }
      // Applies to the message begun next, so it is set anew before each write.
      ws->binary(o->binary);
      auto [ec, n] = co_await ws->async_write(asio::buffer(o->text), kTuple);
      if (ec) co_return;
    }
  }

  // Reads from an accepted WebSocket until an error or a close, giving each frame to the hub and
  // sending out the resulting actions. Registration comes before the loop and clean-up after it,
  // on the same coroutine.
  template <class WS>
  asio::awaitable<void> ws_session(std::shared_ptr<WS> ws, core::id::RoomCode room) {
    const ConnId id = next_conn++;
    auto [tx, rx] = base::unbounded<Outbound>();
    // The abort function is stored in conns; a strong pointer there would keep the stream alive as
    // long as the entry.
    std::weak_ptr<WS> weak = ws;
    std::function<void()> abort = [weak] {
      if (auto w = weak.lock()) {
        boost::system::error_code ignored;
        // Goes below the WebSocket and TLS layers to the TCP socket, so the client sees the
        // connection end without a close frame.
        auto& sock = beast::get_lowest_layer(*w).socket();
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
      }
    };
    ConnEntry entry{std::move(tx), std::move(abort)};
    // The entry must be in place before the first frame is read, or dispatch would find no queue
    // for the answer.
    conns.emplace(id, std::move(entry));
    hub.open(id, room);
    TLOG_INFO(kLog, "conn {} room {} open", id, room);
    // A coroutine of its own, so that a delayed or slow write does not hold up reading.
    asio::co_spawn(ioc, ws_writer(ws, std::move(rx)), asio::detached);
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws->async_read(buf, kTuple);
      if (ec) break;
      std::string text = beast::buffers_to_string(buf.data());
      // Without this the next read would append to the old frame, and the hub would get both texts
      // as one.
      buf.consume(buf.size());
      // Beast checks that text frames are valid UTF-8 but lets any bytes through in binary ones.
      if (ws->got_binary()) text = base::utf8::lossy(text);
      dispatch(hub.text(id, text));
    }
    TLOG_INFO(kLog, "conn {} room {} closed", id, room);
    // erase gives 1 when drop marked this connection as unnoticed. The hub is then not told, so
    // the member stays in its room; the mark itself is removed here.
    if (!unnoticed.erase(id)) dispatch(hub.closed(id, Clock::now()));
    conns.erase(id);
  }

  // Holds an upgrade request unanswered until the server stops or the
  // client goes away.
  asio::awaitable<void> stall() {
    static std::uint64_t next = 1;
    const std::uint64_t key = next++;
    // A timer set to the end of time does not fire by itself; the wait ends when release cancels
    // it.
    auto timer = std::make_shared<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
    std::function<void()> release = [timer] { timer->cancel(); };
    stalled.emplace(key, std::move(release));
    co_await timer->async_wait(kTuple);
    stalled.erase(key);
  }

  // Answers requests one after another on the same connection until the client or an error ends
  // it, or until an upgrade takes the stream over. Works for plain and TLS streams alike.
  template <class Stream>
  asio::awaitable<void> http_session(Stream stream) {
    // Outside the loop, because a read may already have taken in the start of the following
    // request.
    beast::flat_buffer buf;
    for (;;) {
      // A parser handles one message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxPreviewBytes);
      // Covers the idle wait for the next request as well as its transfer.
      beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
      auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
      if (ec) co_return;
      auto req = parser.release();
      if (websocket::is_upgrade(req)) {
        // The WebSocket stream has timeouts of its own, and Beast wants the TCP stream's timer off
        // under it. A stalled upgrade must not be cut off by it either.
        beast::get_lowest_layer(stream).expires_never();
        auto room = room_path(req.target(), "ws");
        if (!room || hub.faults().refuse_upgrade) {
          // A path that names no room gets 404 even while upgrades are being refused; a good one
          // gets 503.
          auto res = respond(req, room ? http::status::service_unavailable : http::status::not_found);
          res.keep_alive(false);
          co_await http::async_write(stream, res, kTuple);
          co_return;
        }
        if (hub.faults().stall_upgrade) {
          co_await stall();
          co_return;
        }
        // The stream is moved away here, so this session must not touch it again and returns after
        // ws_session.
        auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
        ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws->read_message_max(kMaxFrameBytes);
        // The upgrade request has already been read from the socket, so it is passed in rather
        // than read again.
        auto [aec] = co_await ws->async_accept(req, kTuple);
        if (aec) co_return;
        co_await ws_session(std::move(ws), *room);
        co_return;
      }
      auto res = handle_http(req);
      const bool keep = res.keep_alive();
      auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
      if (wec || !keep) co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream tcp_stream(std::move(sock));
    if (!tls) {
      co_await http_session(std::move(tcp_stream));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> s(std::move(tcp_stream), *tls);
    // Without a limit, a client that connects and sends nothing would hold its coroutine and
    // socket open.
    beast::get_lowest_layer(s).expires_after(kRequestTimeout);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await http_session(std::move(s));
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // A closed acceptor ends the loop; after any other error, such as a connection that went
        // away before it was accepted, it tries again.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> tick_loop() {
    asio::steady_timer t(ioc);
    while (acceptor.is_open()) {
      t.expires_after(kTickPeriod);
      auto [ec] = co_await t.async_wait(kTuple);
      if (ec) co_return;
      dispatch(hub.tick(Clock::now()));
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread must be joined before Impl goes, since the coroutines work on it through a raw
// pointer.
Server::~Server() { stop(); }

// Checks the address, loads the certificate and opens the port before the thread starts, so an
// error can simply be returned: there is nothing running to stop.
base::Result<std::unique_ptr<Server>> Server::start(ServerOptions options) {
  std::string listen = options.listen;
  if (listen.starts_with("localhost:")) listen = "127.0.0.1:" + listen.substr(10);
  auto addr = base::SocketAddr::parse(listen);
  if (!addr) return std::unexpected(base::Error::msg("bad listen address {} (want IP:PORT)", options.listen));

  auto impl = std::make_unique<Impl>(std::move(options));
  if (impl->options.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    boost::system::error_code ec;
    const auto& pem = *impl->options.tls;
    impl->tls->use_certificate_chain(asio::buffer(pem.cert_pem), ec);
    if (ec) return std::unexpected(base::Error::from_code(ec).context("tls certificate"));
    impl->tls->use_private_key(asio::buffer(pem.key_pem), ssl::context::pem, ec);
    if (ec) return std::unexpected(base::Error::from_code(ec).context("tls key"));
  }

  boost::system::error_code ec;
  const auto ep = base::to_endpoint<tcp::endpoint>(*addr);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first failure. reuse_address
  // lets a restarted server take a port whose old connections are still winding down.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::Error::from_code(ec).context("listen " + addr->to_string()));
  // An IP endpoint always converts.
  impl->bound = *base::SocketAddr::from_sockaddr(impl->acceptor.local_endpoint().data());

  // Stays valid when the unique_ptr is moved into the Server below, as the object itself does not
  // move.
  Impl* raw = impl.get();
  // The loops are spawned before the thread starts: run returns at once when it has no work.
  asio::co_spawn(raw->ioc, raw->accept_loop(), asio::detached);
  asio::co_spawn(raw->ioc, raw->tick_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  TLOG_INFO(kLog, "listening on {}", raw->bound);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
  // Only the first call does the work. The destructor can therefore follow an explicit stop.
  if (!impl_ || impl_->stopped.exchange(true)) return;
  Impl* raw = impl_.get();
  asio::post(raw->ioc, [raw] {
    boost::system::error_code ignored;
    raw->acceptor.close(ignored);
    // Closing a socket or cancelling a timer only queues its completion. The sessions do not run
    // inside these loops, so they cannot erase entries from the maps being walked.
    for (auto& [id, c] : raw->conns) c.abort();
    for (auto& [key, release] : raw->stalled) release();
    // Completions still queued are not run; sessions left suspended are destroyed together with
    // ioc.
    raw->ioc.stop();
  });
  if (raw->thread.joinable()) raw->thread.join();
}

base::SocketAddr Server::address() const { return impl_->bound; }

std::string Server::base_url() const { return (impl_->tls ? "wss://" : "ws://") + impl_->bound.to_string(); }

void Server::set_faults(Faults faults) {
  impl_->run_sync([this, f = std::move(faults)]() mutable {
    impl_->hub.faults() = std::move(f);
    return true;
  });
}

std::vector<Recorded> Server::received() {
  return impl_->run_sync([this] {
    const auto& r = impl_->hub.received();
    // A copy made on the server thread, as the hub's own list goes on changing.
    return std::vector<Recorded>(r.begin(), r.end());
  });
}

std::vector<Observation> Server::observations() {
  return impl_->run_sync([this] { return impl_->hub.observations(); });
}

std::size_t Server::dropped_relays() {
  return impl_->run_sync([this] { return impl_->hub.dropped_relays(); });
}

std::vector<std::string> Server::members(const core::id::RoomCode& room) {
  return impl_->run_sync([this, room] { return impl_->hub.members(room); });
}

std::optional<std::string> Server::host_token(const core::id::RoomCode& room) {
  return impl_->run_sync([this, room] { return impl_->hub.host_token(room); });
}

std::optional<std::string> Server::preview(const core::id::RoomCode& room) {
  return impl_->run_sync([this, room]() -> std::optional<std::string> {
    auto it = impl_->previews.find(room);
    if (it == impl_->previews.end()) return std::nullopt;
    return it->second;
  });
}

// Goes past the hub straight to the connection's queue, so a test can send text that is no valid
// message. True means queued, not yet written.
bool Server::send_raw(std::string_view peer_id, std::string text, bool binary) {
  return impl_->run_sync([this, peer = std::string(peer_id), t = std::move(text), binary]() mutable {
    auto conn = impl_->hub.conn_of(peer);
    if (!conn) return false;
    auto it = impl_->conns.find(*conn);
    if (it == impl_->conns.end()) return false;
    Outbound o;
    o.text = std::move(t);
    o.binary = binary;
    return it->second.tx.try_push(std::move(o)) == base::PushStatus::Ok;
  });
}

bool Server::send(std::string_view peer_id, const core::protocol::ServerMsg& msg) {
  return send_raw(peer_id, server_json(msg));
}

bool Server::drop(std::string_view peer_id, bool noticed) {
  return impl_->run_sync([this, noticed, peer = std::string(peer_id)] {
    auto conn = impl_->hub.conn_of(peer);
    if (!conn) return false;
    auto it = impl_->conns.find(*conn);
    if (it == impl_->conns.end()) return false;
    // Set before the socket is closed, so ws_session finds the mark when its read fails.
    if (!noticed) impl_->unnoticed.insert(*conn);
    // Returns before the clean-up: ws_session does that once its read ends, so members may still
    // list a noticed peer for a moment.
    it->second.abort();
    return true;
  });
}

}  // namespace tavro::signal_dev
