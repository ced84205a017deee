// The signalling client against the local signalling server, over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "signal/signal.h"
#include "tests/signal_dev/server.h"

namespace tavro::signal_dev {
namespace {

namespace asio = boost::asio;
using core::protocol::ClientMsg;
using core::protocol::Role;
using core::protocol::ServerMsg;
using namespace std::chrono_literals;

// Drives the signalling client, signal::join and the Connection it yields, against a Server in the
// same process, and checks what the client receives as well as what the server recorded. The
// client runs on the two threads of Runtime and the server on its own, while the test body blocks
// on futures and queues. Faults set before a join bring about refusals, silence and odd openings;
// the preview and page routes are tried over plain sockets. One fixed room code serves all tests,
// since no server outlives its test.
const core::id::RoomCode kRoom = *core::id::RoomCode::parse("K7M2QX");

// The caller's runtime: two threads, so the client's strand matters.
struct Runtime {
  // The work guard keeps run from returning while there is nothing to do, as before the first
  // join. The threads start in the body, when ioc and guard are both built.
  Runtime() : guard(asio::make_work_guard(ioc)) {
    for (auto& t : threads) t = std::thread([this] { ioc.run(); });
  }
  ~Runtime() {
    guard.reset();
    // Drops whatever is still pending, so the joins below do not wait for client loops that have
    // not ended.
    ioc.stop();
    for (auto& t : threads) t.join();
  }
  // Must stay above guard, which is made from it; the order of declaration decides.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread threads[2];
};

ClientMsg hello(Role role, std::string name) {
  ClientMsg::Hello h;
  h.name = std::move(name);
  h.role = role;
  h.v = 1;
  return h;
}

// Limits for a case that expects one step to time out: that step gets a
// short one, so the case is quick; every step that must succeed first keeps
// the client's own limit, which a busy machine stays far within (a short
// limit there lets a slow machine end the join one step early, with the
// wrong error).
signal::Options short_handshake() {
  signal::Options o;
  o.handshake = 300ms;
  o.second_attempt = 300ms;
  return o;
}
signal::Options short_welcome() {
  signal::Options o;
  o.welcome = 300ms;
  return o;
}

// use_future needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Polls pred every 10 ms until it holds or the limit passes. It may be called many times, so a
// side effect in it is repeated.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, in case the change came during the final sleep or a busy machine overslept the
  // limit.
  return pred();
}

// The next message that is not a keep-alive relic, within a few seconds.
std::optional<ServerMsg> next(signal::Connection& c) {
  // Gives nullopt both on a timeout and on a closed queue; a test that must tell them apart asks
  // is_closed.
  auto r = c.incoming.pop_blocking_for(5s);
  if (!r) return std::nullopt;
  return std::move(*r);
}

class SignalE2eTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT needs that. A failure leaves this function but not the test that
  // called it.
  void start_server(ServerOptions opt = {}) {
    auto s = Server::start(std::move(opt));
    ASSERT_TRUE(s.has_value()) << s.error().chain();
    server = std::move(*s);
  }

  std::expected<signal::Joined, signal::Error> join(const std::string& base, ClientMsg h,
                                                     signal::Options opt = signal::Options()) {
    // The coroutine runs on the Runtime's threads while the test thread blocks in get, which also
    // rethrows anything the coroutine threw.
    auto fut = asio::co_spawn(rt.ioc, optional_of(signal::join(base, kRoom, std::move(h), opt)), asio::use_future);
    return std::move(*fut.get());
  }

  signal::Joined must_join(const std::string& base, Role role, std::string name,
                           signal::Options opt = signal::Options()) {
    auto r = join(base, hello(role, std::move(name)), opt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // ASSERT cannot be used in a function that returns a value. The exception ends the test, and
    // gtest reports it as a failure.
    if (!r) throw std::runtime_error("join failed");
    return std::move(*r);
  }

  // Declared before server and so destroyed after it: the server goes down while the client's
  // threads are still running.
  Runtime rt;
  std::unique_ptr<Server> server;
};

// Trusts a test certificate through OpenSSL's standard SSL_CERT_FILE.
class TrustedCert {
 public:
  // Use one at a time: file name and environment variable are the same for all instances in a
  // process, and the destructor clears both.
  explicit TrustedCert(const std::string& pem) {
    // The process id keeps test programs that run side by side from overwriting each other's file.
    path_ = std::filesystem::temp_directory_path() / ("tavro-test-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the variable points to it.
    std::ofstream(path_) << pem;
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~TrustedCert() {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(path_);
  }

 private:
  std::filesystem::path path_;
};

struct Transport {
  bool tls;
  const char* host;  // how the client names the server
};

class RoomTest : public SignalE2eTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(RoomTest, HostAndTwoGuestsMeetAndTalk) {
  const Transport tr = GetParam();
  ServerOptions opt;
  // Declared outside the if, so that the certificate stays trusted for the whole test.
  std::optional<TrustedCert> trust;
  if (tr.tls) {
    // Valid for both names, so the same certificate serves the two wss cases.
    auto cert = make_self_signed({"localhost", "127.0.0.1"});
    ASSERT_TRUE(cert.has_value());
    opt.tls = *cert;
    trust.emplace(cert->cert_pem);
  }
  start_server(opt);
  // Not base_url, which gives the IP address: the "localhost" case needs the name in the URL.
  const std::string base =
      fmt::format("{}://{}:{}", tr.tls ? "wss" : "ws", tr.host, server->address().port());
  signal::Options o;
  // Short enough for a "ping" to turn up well within the 5 s that eventually allows.
  o.keepalive = 100ms;

  auto host = must_join(base, Role::Host, "desk", o);
  const auto& hw = *host.welcome.get_if<ServerMsg::Welcome>();
  EXPECT_EQ(hw.role, Role::Host);
  EXPECT_EQ(hw.room, kRoom);
  ASSERT_TRUE(hw.resume);
  EXPECT_EQ(server->host_token(kRoom), hw.resume);

  auto g1 = must_join(base, Role::Guest, "app1", o);
  auto g2 = must_join(base, Role::Guest, "app2", o);
  // Both ids are copies. g2 is replaced further down, and its id is still compared after that.
  const auto g1_id = g1.welcome.get_if<ServerMsg::Welcome>()->peer_id;
  const auto g2_id = g2.welcome.get_if<ServerMsg::Welcome>()->peer_id;
  // The host and the first guest: the newcomer is not in its own list.
  EXPECT_EQ(g2.welcome.get_if<ServerMsg::Welcome>()->peers.size(), 2u);
  // The host hears of the guests in the order in which they joined.
  for (const auto& id : {g1_id, g2_id}) {
    auto m = next(host.connection);
    ASSERT_TRUE(m && m->is<ServerMsg::PeerJoined>());
    EXPECT_EQ(m->get_if<ServerMsg::PeerJoined>()->peer.id, id);
  }
  EXPECT_TRUE(next(g1.connection)->is<ServerMsg::PeerJoined>());  // g2 arrived

  // Host -> guest and guest -> host, with "from" set by the server.
  ASSERT_TRUE(host.connection.outgoing.push_blocking(ClientMsg::Offer{g1_id, "v=0\r\no=- 1\r\n"}));
  auto offer = next(g1.connection);
  ASSERT_TRUE(offer && offer->is<ServerMsg::Offer>());
  // The first field changes its meaning on the way: the host put in the addressee, g1_id, and the
  // guest receives the sender, the host's id.
  EXPECT_EQ(*offer->get_if<ServerMsg::Offer>(), (ServerMsg::Offer{hw.peer_id, "v=0\r\no=- 1\r\n"}));
  ASSERT_TRUE(g1.connection.outgoing.push_blocking(ClientMsg::Answer{hw.peer_id, "ans"}));
  ASSERT_TRUE(g1.connection.outgoing.push_blocking(ClientMsg::Ice{hw.peer_id, "candidate:1", "0", 0}));
  // The answer must come out before the candidate, in the order in which the guest pushed them.
  auto answer = next(host.connection);
  ASSERT_TRUE(answer && answer->is<ServerMsg::Answer>());
  EXPECT_EQ(answer->get_if<ServerMsg::Answer>()->from, g1_id);
  auto ice = next(host.connection);
  ASSERT_TRUE(ice);
  EXPECT_EQ(*ice->get_if<ServerMsg::Ice>(), (ServerMsg::Ice{g1_id, "candidate:1", "0", 0}));
  ASSERT_TRUE(host.connection.outgoing.push_blocking(ClientMsg::Ice{g2_id, "candidate:2", std::nullopt, 0}));
  EXPECT_EQ(next(g2.connection)->get_if<ServerMsg::Ice>()->candidate, "candidate:2");

  // The keep-alive text reaches the server.
  EXPECT_TRUE(eventually([&] {
    // The server records the raw text of a peer, so a keep-alive shows up here although it is no
    // JSON message.
    for (const auto& r : server->received())
      if (r.peer_id == hw.peer_id.str() && r.text == "ping") return true;
    return false;
  }));

  // Observations: on a loopback server each goes alone as "obs".
  ClientMsg::Obs o1{"s", "view", "view:half", "x", "0.8.0", "macos"};
  ASSERT_TRUE(host.connection.outgoing.push_blocking(o1));
  EXPECT_TRUE(eventually([&] {
    auto obs = server->observations();
    // Exactly one, equal in all its fields: neither merged with anything nor sent twice.
    return obs.size() == 1 && obs[0].msg == ClientMsg(o1);
  }));

  // A guest that goes away is announced; the host's bye closes the room.
  g2 = {signal::Connection{}, ServerMsg::Error{}};
  auto left = next(host.connection);
  ASSERT_TRUE(left && left->is<ServerMsg::PeerLeft>());
  EXPECT_EQ(left->get_if<ServerMsg::PeerLeft>()->peer_id, g2_id);
  // The other guest is told as well, not just the host.
  EXPECT_EQ(next(g1.connection)->get_if<ServerMsg::PeerLeft>()->peer_id, g2_id);

  ASSERT_TRUE(host.connection.outgoing.push_blocking(ClientMsg::Bye{}));
  auto closed = next(g1.connection);
  ASSERT_TRUE(closed && closed->is<ServerMsg::Error>());
  EXPECT_EQ(closed->get_if<ServerMsg::Error>()->message, "room closed");
  // No message follows the error. The next line tells a closed queue from a mere timeout, as both
  // give an empty result.
  EXPECT_FALSE(g1.connection.incoming.pop_blocking_for(5s).has_value());
  EXPECT_TRUE(g1.connection.incoming.is_closed());
}

INSTANTIATE_TEST_SUITE_P(Transports, RoomTest,
                         ::testing::Values(Transport{false, "127.0.0.1"}, Transport{true, "127.0.0.1"},
                                           Transport{true, "localhost"}),
                         [](const auto& info) {
                           // Gives ws_ip, wss_ip and wss_name. The address itself cannot be used,
                           // since gtest wants letters, digits and underscores in a test name.
                           return std::string(info.param.tls ? "wss_" : "ws_") +
                                  (info.param.host[0] == 'l' ? "name" : "ip");
                         });

// Each of the two joins breaks one condition and meets the other, so a client that left out either
// the name check or the trust check would get through one of them.
TEST_F(SignalE2eTest, CertificatesAreVerified) {
  auto wrong_name = make_self_signed({"other.test"});
  ASSERT_TRUE(wrong_name.has_value());
  ServerOptions opt;
  opt.tls = *wrong_name;
  start_server(opt);
  const std::string base = fmt::format("wss://127.0.0.1:{}", server->address().port());
  {
    // In a block of its own, so that its file and variable are gone before the second TrustedCert
    // sets them again.
    TrustedCert trust(wrong_name->cert_pem);  // trusted, but for another name
    auto r = join(base, hello(Role::Host, "desk"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, signal::ErrorKind::WebSocket) << r.error().message();
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
  }
  // Made for the right address, but with another key; the server goes on using the first
  // certificate.
  auto other = make_self_signed({"127.0.0.1"});
  TrustedCert trust(other->cert_pem);  // the right name, but not the server's certificate
  auto r = join(base, hello(Role::Host, "desk"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, signal::ErrorKind::WebSocket) << r.error().message();
  EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
}

TEST_F(SignalE2eTest, HandshakeThatNeverCompletesTimesOut) {
  start_server();
  Faults f;
  // The TCP connection succeeds and the upgrade request is left unanswered, so it is the handshake
  // limit that runs out.
  f.stall_upgrade = true;
  server->set_faults(f);
  base::log::Capture cap;
  const auto port = server->address().port();
  auto r = join(server->base_url(), hello(Role::Host, "desk"), short_handshake());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, signal::ErrorKind::Protocol);
  EXPECT_EQ(r.error().message(),
            fmt::format("protocol: timeout connecting to ws://127.0.0.1:{}/rooms/K7M2QX/ws", port));
  // A count of 1 also shows that a timeout does not lead to a second connect line.
  EXPECT_EQ(cap.count(fmt::format("signaling connect ws://127.0.0.1:{}/rooms/K7M2QX/ws", port)), 1u);
  EXPECT_EQ(cap.count(fmt::format("signaling tcp 127.0.0.1:{} (sni=127.0.0.1)", port)), 1u);
}

TEST_F(SignalE2eTest, JoinFailures) {
  start_server();
  const std::string base = server->base_url();
  struct Case {
    const char* name;
    Faults faults;
    signal::Options options;
    signal::ErrorKind kind;
    std::string message;
  };
  Faults withhold;
  withhold.withhold_welcome = true;
  Faults full;
  // Sent in place of a welcome; its text must come back in the client's error.
  full.answer_hello = ServerMsg(ServerMsg::Error{"room full", 30});
  Faults closes;
  closes.close_on_hello = true;
  Faults refuses;
  refuses.refuse_upgrade = true;
  // Only the first case waits for a timeout, so only it gets a shortened limit. The others are
  // answered by the server and keep the defaults.
  const Case cases[] = {
      {"no welcome", withhold, short_welcome(), signal::ErrorKind::Protocol,
       "protocol: timeout waiting for welcome from " + base},
      {"server error", full, {}, signal::ErrorKind::Protocol, "protocol: room full"},
      {"closed", closes, {}, signal::ErrorKind::Protocol, "protocol: signaling closed before welcome"},
  };
  for (const auto& c : cases) {
    // Replaces the whole set of faults, so nothing is left over from the case before.
    server->set_faults(c.faults);
    auto r = join(base, hello(Role::Guest, "app"), c.options);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // Kept out of the table because the text after the prefix is not fixed here, so there is no full
  // message to compare.
  server->set_faults(refuses);
  auto r = join(base, hello(Role::Guest, "app"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, signal::ErrorKind::WebSocket);
  EXPECT_TRUE(r.error().message().starts_with("websocket: ")) << r.error().message();

  // The user information of a base URL shows nowhere.
  server->set_faults(withhold);
  base::log::Capture cap;
  const std::string with_user = fmt::format("ws://alice:hunter2@127.0.0.1:{}", server->address().port());
  r = join(with_user, hello(Role::Guest, "app"), short_welcome());
  ASSERT_FALSE(r.has_value());
  // The expected text is built from base, which has no user information, though the join was given
  // a URL that has it.
  EXPECT_EQ(r.error().message(), "protocol: timeout waiting for welcome from " + base);
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(SignalE2eTest, RefusedConnectionIsAWebSocketError) {
  // Binding with port 0 makes the system pick a free port and getsockname tells which. Once the
  // socket is closed, a connect to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);  // nothing listens there now
  auto r = join(fmt::format("ws://127.0.0.1:{}", ntohs(sa.sin_port)), hello(Role::Host, "desk"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, signal::ErrorKind::WebSocket);
  EXPECT_TRUE(r.error().message().starts_with("websocket: ")) << r.error().message();
}

TEST_F(SignalE2eTest, MessagesBeforeTheWelcomeAreSkipped) {
  start_server();
  Faults f;
  // A valid message, but no welcome; join has to read past it and still return the Welcome that
  // follows.
  f.before_welcome = ServerMsg(ServerMsg::PeerJoined{{core::id::PeerId("x"), "n", Role::Guest, std::nullopt}});
  server->set_faults(f);
  auto j = must_join(server->base_url(), Role::Host, "desk");
  EXPECT_TRUE(j.welcome.is<ServerMsg::Welcome>());
}

TEST_F(SignalE2eTest, ReaderSkipsKeepAlivesReportsBadFramesAndEndsWithTheSocket) {
  start_server();
  auto j = must_join(server->base_url(), Role::Host, "desk");
  const std::string me = j.welcome.get_if<ServerMsg::Welcome>()->peer_id.str();
  // Five frames are sent and three messages are expected in the queue: "ping" and "pong" are
  // swallowed, the broken JSON becomes an Error, and the two peer_left frames count whether binary
  // or text.
  ASSERT_TRUE(server->send_raw(me, "ping"));
  ASSERT_TRUE(server->send_raw(me, "pong"));
  ASSERT_TRUE(server->send_raw(me, "{not json"));
  ASSERT_TRUE(server->send_raw(me, R"({"t":"peer_left","peer_id":"b1"})", /*binary=*/true));
  ASSERT_TRUE(server->send_raw(me, R"({"t":"peer_left","peer_id":"t1"})"));
  // Let the frames arrive before the socket goes.
  ASSERT_TRUE(eventually([&] { return j.connection.incoming.size() == 3; }));
  // Cuts the TCP connection without a close frame. What was already queued must still be readable
  // afterwards.
  ASSERT_TRUE(server->drop(me));

  auto bad = next(j.connection);
  ASSERT_TRUE(bad && bad->is<ServerMsg::Error>());
  EXPECT_TRUE(bad->get_if<ServerMsg::Error>()->message.starts_with("bad signaling json: "));
  // Reading went on after the bad frame: both later messages arrive, in order.
  EXPECT_EQ(next(j.connection)->get_if<ServerMsg::PeerLeft>()->peer_id.str(), "b1");
  EXPECT_EQ(next(j.connection)->get_if<ServerMsg::PeerLeft>()->peer_id.str(), "t1");
  EXPECT_FALSE(j.connection.incoming.pop_blocking_for(5s).has_value());
  EXPECT_TRUE(j.connection.incoming.is_closed());
  // The writer notices at its next write.
  EXPECT_TRUE(eventually([&] {
    // Pushed again at each poll, because a first write after the peer has gone may still succeed;
    // a later one fails and closes the queue.
    j.connection.outgoing.try_push(ClientMsg::Bye{});
    return j.connection.outgoing.is_closed();
  }));
}

// One blocking HTTP/1.1 exchange; returns the status code and the body.
std::pair<int, std::string> http(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Status 0 stands for no usable answer: the connect failed or the reply was too short.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {0, {}};
  ::send(fd, request.data(), request.size(), 0);
  std::string resp;
  char buf[4096];
  // Reads until the server closes, so the request must carry "Connection: close"; otherwise this
  // waits for the server's request timeout.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The shortest reply with a status is 12 characters, such as "HTTP/1.1 200"; the three digits
  // start at index 9.
  if (resp.size() < 12) return {0, {}};
  const auto body_at = resp.find("\r\n\r\n");
  return {std::stoi(resp.substr(9, 3)), body_at == std::string::npos ? "" : resp.substr(body_at + 4)};
}

// The path repeats the text of kRoom, and the length is taken from the body, so that may hold any
// bytes.
std::string put_preview(const std::string& token, const std::string& type, const std::string& body) {
  return "PUT /rooms/K7M2QX/preview HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(SignalE2eTest, PreviewUploadNeedsTheHostsToken) {
  start_server();
  const auto port = server->address().port();
  auto host = must_join(server->base_url(), Role::Host, "desk");
  auto guest = must_join(server->base_url(), Role::Guest, "app");
  const std::string token = *host.welcome.get_if<ServerMsg::Welcome>()->resume;
  // Guests get a resume token too. It is real and belongs to this room, yet it must not open the
  // upload.
  const std::string guest_token = *guest.welcome.get_if<ServerMsg::Welcome>()->resume;

  EXPECT_EQ(http(port, put_preview("wrong", "image/jpeg", "x")).first, 401);
  EXPECT_EQ(http(port, put_preview(guest_token, "image/jpeg", "x")).first, 401);
  EXPECT_EQ(http(port, put_preview(token, "text/plain", "x")).first, 415);
  // The "?v=5" checks that a query does not keep the picture from being found.
  const std::string get = "GET /p/K7M2QX.jpg?v=5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The three refused uploads have stored nothing.
  EXPECT_EQ(http(port, get).first, 404);
  EXPECT_EQ(http(port, put_preview(token, "image/jpeg", "\xff\xd8jpeg")).first, 204);
  auto [status, body] = http(port, get);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "\xff\xd8jpeg");
  EXPECT_EQ(server->preview(kRoom), "\xff\xd8jpeg");
}

TEST_F(SignalE2eTest, WatchLinkServesTheGuestPage) {
  start_server();
  const auto port = server->address().port();
  auto get = [&](const std::string& path) {
    return http(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  auto [status, body] = get("/K7M2QX");
  EXPECT_EQ(status, 200);
  // The page must hold the start of the room path and the answer message, the parts it needs to
  // take part in a room.
  EXPECT_NE(body.find("\"/rooms/\""), std::string::npos);
  EXPECT_NE(body.find("t: \"answer\""), std::string::npos);
  // No segment, a segment that is no room code, and one segment too many.
  for (const char* bad : {"/", "/not-a-room!", "/K7M2QX/extra"}) EXPECT_EQ(get(bad).first, 404) << bad;
}

TEST_F(SignalE2eTest, KickedGuestGetsTheWord) {
  start_server();
  auto host = must_join(server->base_url(), Role::Host, "desk");
  auto guest = must_join(server->base_url(), Role::Guest, "app");
  const auto gid = guest.welcome.get_if<ServerMsg::Welcome>()->peer_id;
  // Takes the guest's arrival off the host's queue, so that the PeerLeft checked at the end is the
  // next message there.
  ASSERT_TRUE(next(host.connection)->is<ServerMsg::PeerJoined>());
  ASSERT_TRUE(host.connection.outgoing.push_blocking(ClientMsg::Kick{gid}));
  auto m = next(guest.connection);
  ASSERT_TRUE(m && m->is<ServerMsg::Error>());
  EXPECT_NE(m->get_if<ServerMsg::Error>()->message.find("kicked"), std::string::npos);
  // After the error the server ends the connection: nothing more arrives for the guest.
  EXPECT_FALSE(guest.connection.incoming.pop_blocking_for(5s).has_value());
  // The host is told of the departure although it asked for it itself.
  EXPECT_EQ(next(host.connection)->get_if<ServerMsg::PeerLeft>()->peer_id, gid);
}

}  // namespace
}  // namespace tavro::signal_dev
