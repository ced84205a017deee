/*
 * Exercises the UDP mux, mostly over real loopback sockets: which endpoint gets an incoming
 * datagram, when batched sends leave, what closing does, and whether ICE agents connect through
 * it. The fixture runs one io_context on its own threads while the test body stays outside them,
 * so results are awaited by polling or by blocking on a future. A recording sink takes the place
 * of an agent where routing itself is checked, and two connection wrappers sit between mux and
 * socket to swallow, lose or delay datagrams. Further tests cover port binding, STUN server
 * resolution and the choice of host addresses, the last partly from a made-up interface list.
 */
#include "webrtc/mux/udp_mux.h"

#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "webrtc/mux/sockets.h"
#include "webrtc/mux/testing/ice_runner.h"
#include "webrtc/stun/message.h"

namespace tavro::webrtc::mux {
namespace {

using namespace std::chrono_literals;
using testing::IceRunner;

// Loopback only: the production IP filter refuses 127/8, tests opt in.
NetworkFilter loopback_filter(bool v4 = true, bool v6 = false) {
  NetworkFilter f;
  f.udp4 = v4;
  f.udp6 = v6;
  f.include_loopback = true;
  // Admitting loopback does not exclude the rest, so this filter drops every other address; the
  // machine's real interfaces then add no candidates and the selected address is predictable.
  f.ip_filter = [](const base::IpAddr& ip) { return ip.is_loopback(); };
  return f;
}

// Sinks and connections are called on the two io threads and read from the test thread, so
// whatever they share needs a lock or an atomic.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    // Runners go before the muxes they were made from, and both go while the io threads still run,
    // so work posted by their shutdown can still be carried out.
    runners.clear();
    muxes.clear();
    work.reset();
    // Makes run() return even with timers or receives pending. The joins must follow, because
    // destroying a joinable std::thread terminates the process.
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Port 0 lets the kernel pick a free port, so muxes never compete for one. The fixture keeps a
  // reference, so a mux made here outlives the test's own pointer; tests about dropping the last
  // reference must create theirs directly.
  std::shared_ptr<UdpMux> new_mux(const char* bind = "0.0.0.0:0") {
    auto conn = UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse(bind));
    EXPECT_TRUE(conn) << conn.error().message();
    auto m = UdpMux::create(io.get_executor(), std::move(*conn));
    EXPECT_TRUE(m);
    muxes.push_back(*m);
    return *m;
  }

  std::shared_ptr<IceRunner> runner(std::shared_ptr<UdpMux> m, ice::Role role) {
    ice::AgentConfig cfg;
    cfg.role = role;
    auto r = IceRunner::create(io.get_executor(), {std::move(m)}, cfg, loopback_filter());
    runners.push_back(r);
    return r;
  }

  // The predicate runs on the test thread, about once a millisecond, so it must be cheap and must
  // read shared state safely.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return pred();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Blocks the caller until the coroutine has finished on an io thread, and rethrows what it
    // throws. Call it from the test body only: inside a handler it would tie up one of the two
    // threads it depends on.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }

  // Declared first and so destroyed last, after the objects below that use its executor.
  asio::io_context io;
  // Keeps run() from returning while there is nothing to do yet, as when the threads start in
  // SetUp.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<UdpMux>> muxes;
  std::vector<std::shared_ptr<IceRunner>> runners;
};

// Records what reaches it.
struct Recorder : MuxSink {
  void on_datagram(std::span<const std::uint8_t> bytes, const base::SocketAddr& from,
                   const base::SocketAddr& local) override {
    std::lock_guard lock(mu);
    // The bytes are copied, so a record stays valid whatever happens to the receive buffer.
    got.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), from);
    this->local = local;
  }
  void on_datagrams(std::span<const std::span<const std::uint8_t>> datagrams, const base::SocketAddr& from,
                    const base::SocketAddr& local) override {
    {
      // The lock covers only the run size and is released before the base call: on_datagram takes
      // the same non-recursive mutex and would deadlock if reached with it held.
      std::lock_guard lock(mu);
      runs.push_back(datagrams.size());
    }
    MuxSink::on_datagrams(datagrams, from, local);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::vector<std::uint8_t>, base::SocketAddr>> got;
  std::vector<std::size_t> runs;  // sizes of the runs handed over at once
  base::SocketAddr local;
};

TEST_F(MuxTest, TwoAgentsConnectThroughTwoMuxesInBothRoles) {
  // Muxes and runners of the first pass stay alive in the fixture during the second, so the passes
  // must not disturb each other.
  for (bool a_controls : {true, false}) {
    auto ma = new_mux(), mb = new_mux();
    auto a = runner(ma, a_controls ? ice::Role::Controlling : ice::Role::Controlled);
    auto b = runner(mb, a_controls ? ice::Role::Controlled : ice::Role::Controlling);
    testing::introduce(a, b);
    ASSERT_TRUE(wait_until([&] { return a->state() == ice::State::Connected && b->state() == ice::State::Connected; }))
        << "a=" << ice::to_string(a->state()) << " b=" << ice::to_string(b->state());
    auto sa = a->selected(), sb = b->selected();
    ASSERT_TRUE(sa && sb);
    // The two selected pairs must mirror each other: what one side sends to is the address the
    // other side sends from.
    EXPECT_EQ(sa->remote, sb->local);
    EXPECT_EQ(sb->remote, sa->local);
    EXPECT_EQ(sa->local.ip(), *base::IpAddr::parse("127.0.0.1"));
    // The port proves that the agent works on the mux's socket and not on one of its own.
    EXPECT_EQ(sa->local.port(), ma->local_addr().port());
    // No drops means that even the earliest checks, sent before any address was confirmed, found
    // their endpoint.
    EXPECT_EQ(ma->stats().dropped, 0u);
    EXPECT_EQ(mb->stats().dropped, 0u);
  }
}

TEST_F(MuxTest, ManyAgentsShareOneSocket) {
  auto shared = new_mux();
  std::vector<std::shared_ptr<IceRunner>> hosts, viewers;
  // All 20 hosts sit behind one port, so the shared mux has to tell their traffic apart, while
  // each viewer has a mux to itself.
  for (int i = 0; i < 20; ++i) {
    auto h = runner(shared, ice::Role::Controlling);
    auto v = runner(new_mux(), ice::Role::Controlled);
    testing::introduce(h, v);
    hosts.push_back(h);
    viewers.push_back(v);
  }
  ASSERT_TRUE(wait_until([&] {
    // Walks the fixture's list, which holds all 40 agents, hosts and viewers alike.
    for (auto& r : runners)
      if (r->state() != ice::State::Connected) return false;
    return true;
  }));
  for (int i = 0; i < 20; ++i) {
    // Checked pair by pair, since crossed routes on the shared socket could still leave every
    // agent connected.
    EXPECT_EQ(hosts[i]->selected()->remote, viewers[i]->selected()->local);
    EXPECT_GT(hosts[i]->received(), 0u);
  }
  auto st = shared->stats();
  EXPECT_EQ(st.dropped, 0u);
  EXPECT_EQ(st.dispatched, st.received);
}

TEST_F(MuxTest, DatagramsOfNobodyAreDroppedAndCounted) {
  auto m = new_mux("127.0.0.1:0");
  auto rec = std::make_shared<Recorder>();
  auto ep = m->open(rec);
  ep->add_ufrag("mine");
  auto peer = *UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
  auto to = m->local_addr();

  // An ICE check's username is the receiver's fragment, a colon, then the sender's, so "mine:x"
  // belongs to the endpoint that registered "mine".
  auto request = [](std::string user) {
    return stun::Builder(stun::Class::Request, stun::kBinding, stun::random_transaction_id()).username(user).build();
  };
  std::vector<std::uint8_t> junk = {0x80, 1, 2, 3};  // RTP-looking, unknown source
  ASSERT_TRUE(peer->send_to(junk, to));
  ASSERT_TRUE(peer->send_to(request("other:x"), to));  // unknown ufrag
  // An answer whose transaction ID was never sent through this mux, from an address it has not
  // learned, so nothing can claim it.
  auto unknown_answer = stun::Builder(stun::Class::Success, stun::kBinding, stun::random_transaction_id()).build();
  ASSERT_TRUE(peer->send_to(unknown_answer, to));
  // Waits for all three to be counted before going on, which also shows that none of them taught
  // the mux the peer's address.
  ASSERT_TRUE(wait_until([&] { return m->stats().dropped == 3; }));
  EXPECT_EQ(rec->count(), 0u);

  // A request for our ufrag is ours, and teaches the mux the sender's
  // address, so its other traffic follows.
  ASSERT_TRUE(peer->send_to(request("mine:x"), to));
  ASSERT_TRUE(wait_until([&] { return rec->count() == 1; }));
  // The same bytes from the same socket were dropped above; only the route learned from the
  // request makes them arrive now.
  ASSERT_TRUE(peer->send_to(junk, to));
  ASSERT_TRUE(wait_until([&] { return rec->count() == 2; }));
  EXPECT_EQ(rec->got[1].second, *peer->local_addr());
  EXPECT_EQ(rec->local, to);
  EXPECT_EQ(m->stats().dropped, 3u);

  // Once the endpoint is gone its routes are too.
  ep.reset();
  // The count moving from 3 to 4 shows that the learned address went away with the endpoint.
  ASSERT_TRUE(peer->send_to(junk, to));
  ASSERT_TRUE(wait_until([&] { return m->stats().dropped == 4; }));
}

TEST_F(MuxTest, AnswersFollowTheirTransactionAndConfirmedRoutesWin) {
  auto m = new_mux("127.0.0.1:0");
  auto r1 = std::make_shared<Recorder>(), r2 = std::make_shared<Recorder>();
  auto e1 = m->open(r1), e2 = m->open(r2);
  // One server both endpoints talk to.
  auto server = *UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
  auto srv = *server->local_addr();
  auto id1 = stun::random_transaction_id(), id2 = stun::random_transaction_id();
  // Sending a request through an endpoint ties its transaction ID to that endpoint. Both requests
  // go to one address, so the address alone cannot tell the answers apart.
  ASSERT_TRUE(e1->send_to(stun::Builder(stun::Class::Request, stun::kBinding, id1).build(), srv));
  ASSERT_TRUE(e2->send_to(stun::Builder(stun::Class::Request, stun::kBinding, id2).build(), srv));
  auto to = m->local_addr();
  // Answered in reverse order, id2 before id1, so routing by order of arrival or by first learned
  // address would fail.
  ASSERT_TRUE(server->send_to(stun::Builder(stun::Class::Success, stun::kBinding, id2).build(), to));
  ASSERT_TRUE(server->send_to(stun::Builder(stun::Class::Success, stun::kBinding, id1).build(), to));
  ASSERT_TRUE(wait_until([&] { return r1->count() == 1 && r2->count() == 1; }));
  EXPECT_EQ(*stun::peek_transaction_id(r1->got[0].first), id1);
  EXPECT_EQ(*stun::peek_transaction_id(r2->got[0].first), id2);

  // Other traffic from the server goes to whoever learned it first, until
  // someone confirms it.
  std::vector<std::uint8_t> data = {0x17, 0xfe, 0xfd};
  ASSERT_TRUE(server->send_to(data, to));
  ASSERT_TRUE(wait_until([&] { return r1->count() == 2; }));
  // Confirms the address for e2, which overrides the route e1 got merely by sending there first.
  e2->add_remote(srv);
  ASSERT_TRUE(e1->send_to(data, srv));  // learning again does not take it back
  ASSERT_TRUE(server->send_to(data, to));
  ASSERT_TRUE(wait_until([&] { return r2->count() == 2; }));
  // Still the STUN answer and the first data datagram; the second one went to e2 alone.
  EXPECT_EQ(r1->count(), 2u);
}

// A caller's connection that keeps some datagrams for itself, the way the
// host's probe gate takes its STUN answers before the mux sees them.
class InterceptingConn : public DatagramConn {
 public:
  explicit InterceptingConn(std::unique_ptr<UdpSocketConn> inner) : inner_(std::move(inner)) {}
  asio::awaitable<base::Result<void>> connect(base::SocketAddr a) override { return inner_->connect(a); }
  asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t> b) override { return inner_->receive(b); }
  asio::awaitable<base::Result<Received>> receive_from(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto r = co_await inner_->receive_from(buf);
      // The size is tested first because an empty datagram leaves old bytes in the buffer. Errors
      // fail the test too and are returned to the mux, not retried.
      if (r && r->size >= 1 && buf[0] == 0xEE) {
        kept++;
        // Reads again into the same buffer, so a kept datagram is overwritten and the mux never
        // learns of it.
        continue;
      }
      co_return r;
    }
  }
  asio::awaitable<base::Result<std::size_t>> send(std::span<const std::uint8_t> b) override { return inner_->send(b); }
  base::Result<std::size_t> send_to(std::span<const std::uint8_t> b, const base::SocketAddr& to) override {
    return inner_->send_to(b, to);
  }
  base::Result<base::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return std::nullopt; }
  base::Result<void> close() override { return {}; }  // the socket outlives the mux

  // Counted on an io thread and read from the test thread, hence atomic.
  std::atomic<int> kept{0};
  std::unique_ptr<UdpSocketConn> inner_;
};

TEST_F(MuxTest, CallerConnectionSeesDatagramsFirst) {
  auto inner = *UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
  // A shared handle to the socket, so its state can be checked after the mux has closed.
  auto socket = inner->socket();
  auto conn = std::make_unique<InterceptingConn>(std::move(inner));
  // The mux owns the connection from the next line on; this pointer is good only as long as the
  // mux keeps it.
  auto* raw = conn.get();
  auto m = *UdpMux::create(io.get_executor(), std::move(conn));
  auto rec = std::make_shared<Recorder>();
  auto ep = m->open(rec);
  auto peer = *UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
  // Routes the peer's address up front, so plain data arrives without a STUN request first.
  ep->add_remote(*peer->local_addr());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer->send_to(std::vector<std::uint8_t>{0xEE, 1}, m->local_addr()));
  ASSERT_TRUE(peer->send_to(std::vector<std::uint8_t>{0x80, 2}, m->local_addr()));
  // The passing datagram was sent last, so its arrival means that the five before it have been
  // read.
  ASSERT_TRUE(wait_until([&] { return rec->count() == 1; }));
  EXPECT_EQ(raw->kept, 5);
  // Six datagrams reached the socket, but the mux counts only the one its connection returned.
  EXPECT_EQ(m->stats().received, 1u);
  EXPECT_EQ(m->stats().dropped, 0u);

  // Closing the mux leaves the caller's socket alone.
  run(m->close());
  EXPECT_TRUE(m->closed());
  EXPECT_TRUE(socket->is_open());
  // Sending fails because the mux is closed, although the socket beneath is still open.
  EXPECT_FALSE(ep->send_to(std::vector<std::uint8_t>{1}, *peer->local_addr()));
}

// Sends from a thread with an open batch wait for it to close, then reach
// their endpoint in order, counted as sent; without a batch they go at once.
TEST_F(MuxTest, BatchedSendsLeaveTogetherWhenTheBatchCloses) {
  auto sender = new_mux("127.0.0.1:0"), receiver = new_mux("127.0.0.1:0");
  auto ep = sender->open(std::make_shared<Recorder>());
  auto rec = std::make_shared<Recorder>();
  auto rep = receiver->open(rec);
  rep->add_remote(sender->local_addr());
  {
    SendBatch batch;
    for (int i = 0; i < 50; ++i) {
      // Equal sizes with one shorter datagram at the end are what UDP segmentation offload can
      // send as a single run. The fill byte is the index, so order can be checked on arrival.
      std::vector<std::uint8_t> d(i == 49 ? 100 : 1200, static_cast<std::uint8_t>(i));
      ASSERT_TRUE(ep->send_to(d, receiver->local_addr()));
    }
    // Gives a datagram that left too early time to arrive and be noticed.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rec->count(), 0u) << "nothing leaves while the batch is open";
    EXPECT_EQ(sender->stats().sent, 0u);
  }
  ASSERT_TRUE(wait_until([&] { return rec->count() == 50; })) << rec->count();
  // Held to the end of the test, so the code below must read the fields directly; calling count()
  // here would deadlock.
  std::lock_guard lock(rec->mu);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(rec->got[i].first.size(), i == 49 ? 100u : 1200u);
    EXPECT_EQ(rec->got[i].first[0], i);
  }
  EXPECT_EQ(sender->stats().sent, 50u);
  EXPECT_EQ(sender->stats().send_errors, 0u);
  // Where the kernel delivers runs in one read, the receiving mux hands
  // them on as runs, still datagram for datagram in order (checked above).
  UdpSocketConn probe(std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::v4()));
  DatagramReader reader;
  // Asks the kernel with a throwaway socket. Without receive offload datagrams may come singly, so
  // runs are only required where it can be switched on.
  if (reader.offload(probe.socket()->native_handle())) {
    EXPECT_FALSE(rec->runs.empty());
    for (auto n : rec->runs) EXPECT_LE(n, 64u);
  }
}

TEST_F(MuxTest, CloseEndsTheLoopAndTheSocket) {
  auto conn = *UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
  auto socket = conn->socket();
  auto m = *UdpMux::create(io.get_executor(), std::move(conn));
  // Blocks until the close has completed, so the socket can be checked at once without polling.
  run(m->close());
  EXPECT_FALSE(socket->is_open());
  EXPECT_FALSE(m->send_to(std::vector<std::uint8_t>{1}, *base::SocketAddr::parse("127.0.0.1:9")));

  // Dropping the last reference stops it as well.
  auto conn2 = *UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
  auto socket2 = conn2->socket();
  {
    // Created directly and not with new_mux, whose fixture list would hold another reference and
    // keep the mux alive.
    auto m2 = *UdpMux::create(io.get_executor(), std::move(conn2));
  }
  ASSERT_TRUE(wait_until([&] { return !socket2->is_open(); }));
}

TEST_F(MuxTest, FixedPortForBothFamiliesAndEphemeralPorts) {
  auto v4 = UdpSocketConn::bind_range(io.get_executor(), base::IpAddr(), 0, 0);
  ASSERT_TRUE(v4);
  std::uint16_t port = (*v4->get()->local_addr()).port();
  EXPECT_NE(port, 0);
  (*v4)->close();
  // The new bind runs before the old value of v4 is replaced, so the first socket must be closed
  // by then or it would still hold the port.
  v4 = UdpSocketConn::bind_range(io.get_executor(), base::IpAddr(), port, port);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ((*v4->get()->local_addr()).port(), port);
  // The same port again on IPv4 is taken...
  auto again = UdpSocketConn::bind_range(io.get_executor(), base::IpAddr(), port, port);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().chain().find("no free udp port"), std::string::npos);
  // ...while IPv6 (IPv6-only socket) can have it too, where IPv6 exists.
  auto v6 = UdpSocketConn::bind_range(io.get_executor(), *base::IpAddr::parse("::"), port, port);
  // A machine without IPv6 fails this bind, which is no error for the test.
  if (v6) {
    EXPECT_EQ((*v6->get()->local_addr()).port(), port);
  }
  // A range whose lower end lies above its upper end, 10 to 5, is refused.
  EXPECT_FALSE(UdpSocketConn::bind_range(io.get_executor(), base::IpAddr(), 10, 5));
}

TEST_F(MuxTest, Ipv6AgentsConnectWhereIpv6Exists) {
  auto c1 = UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("[::]:0"));
  auto c2 = UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("[::]:0"));
  bool have_v6 = false;
  // Binding [::] can succeed on a machine without ::1, so an address that is up, IPv6 and loopback
  // is looked for as well.
  for (auto& i : list_interfaces()) have_v6 = have_v6 || (i.up && i.address.is_v6() && i.address.is_loopback());
  if (!c1 || !c2 || !have_v6) GTEST_SKIP() << "no IPv6 loopback here";
  auto m1 = *UdpMux::create(io.get_executor(), std::move(*c1));
  auto m2 = *UdpMux::create(io.get_executor(), std::move(*c2));
  muxes.push_back(m1);
  muxes.push_back(m2);
  ice::AgentConfig cfg;
  // Takes the default role; the same config is then changed to Controlled for the other agent.
  auto a = IceRunner::create(io.get_executor(), {m1}, cfg, loopback_filter(false, true));
  cfg.role = ice::Role::Controlled;
  auto b = IceRunner::create(io.get_executor(), {m2}, cfg, loopback_filter(false, true));
  runners = {a, b};
  testing::introduce(a, b);
  ASSERT_TRUE(wait_until([&] { return a->state() == ice::State::Connected && b->state() == ice::State::Connected; }));
  // The mux is bound to the wildcard, but the pair must name the concrete address ::1 with the
  // mux's port.
  EXPECT_EQ(a->selected()->remote, *base::SocketAddr::parse(fmt::format("[::1]:{}", m2->local_addr().port())));
}

// Loses a share of what it sends and holds some datagrams back so that
// later ones overtake them.
class LossyConn : public DatagramConn {
 public:
  LossyConn(asio::any_io_executor ex, std::unique_ptr<UdpSocketConn> inner, double loss, std::uint64_t seed)
      : ex_(std::move(ex)), inner_(std::move(inner)), loss_(loss), rng_(seed) {}
  asio::awaitable<base::Result<void>> connect(base::SocketAddr a) override { return inner_->connect(a); }
  asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t> b) override { return inner_->receive(b); }
  asio::awaitable<base::Result<Received>> receive_from(std::span<std::uint8_t> b) override {
    return inner_->receive_from(b);
  }
  asio::awaitable<base::Result<std::size_t>> send(std::span<const std::uint8_t> b) override { return inner_->send(b); }
  base::Result<std::size_t> send_to(std::span<const std::uint8_t> b, const base::SocketAddr& to) override {
    double u;
    int delay_ms;
    {
      // Sends may come from several threads and the generator is not thread-safe. The lock is
      // released before anything is sent.
      std::lock_guard lock(mu_);
      u = std::uniform_real_distribution<double>(0, 1)(rng_);
      // One datagram in four is held for 20 to 80 ms; the rest go at once and can overtake it.
      delay_ms = std::uniform_int_distribution<int>(0, 3)(rng_) == 0 ? std::uniform_int_distribution<int>(20, 80)(rng_)
                                                                     : 0;
    }
    // With a loss of 0.2, a draw of 0.15 is lost and 0.5 goes on. The full size is returned, as a
    // UDP sender gets no sign of loss either.
    if (u < loss_) {
      lost++;
      return b.size();
    }
    if (delay_ms == 0) return inner_->send_to(b, to);
    auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::milliseconds(delay_ms));
    // Weak, so a waiting datagram does not keep the socket alive after the connection is gone; it
    // is then dropped.
    std::weak_ptr<UdpSocketConn> weak = inner_;
    std::vector<std::uint8_t> copy(b.begin(), b.end());
    // The handler owns the timer, which would otherwise be destroyed, and its wait cancelled, when
    // this function returns. It also owns a copy of the bytes, as the caller's buffer may be
    // reused by then.
    timer->async_wait([timer, weak, copy = std::move(copy), to](boost::system::error_code ec) {
      if (auto c = weak.lock(); c && !ec) (void)c->send_to(copy, to);
    });
    return b.size();
  }
  base::Result<base::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<base::SocketAddr> remote_addr() const override { return std::nullopt; }
  base::Result<void> close() override { return inner_->close(); }

  std::atomic<int> lost{0};

 private:
  asio::any_io_executor ex_;
  // Shared and not unique only so that delayed sends can hold a weak reference.
  std::shared_ptr<UdpSocketConn> inner_;
  double loss_;
  std::mutex mu_;
  std::mt19937_64 rng_;
};

TEST_F(MuxTest, AgentsConnectThroughLossyReorderingMuxes) {
  int lost = 0;
  for (int round = 0; round < 2; ++round) {
    bool a_controls = round % 2 == 0;
    std::vector<std::shared_ptr<UdpMux>> m;
    std::vector<LossyConn*> conns;
    for (int i = 0; i < 2; ++i) {
      auto inner = *UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
      // The seeds are 0 and 1 in the first round, 10 and 11 in the second, so each connection
      // draws its own pattern.
      auto conn = std::make_unique<LossyConn>(io.get_executor(), std::move(inner), 0.2, round * 10 + i);
      // Taken before the move; it stays usable because the fixture keeps the owning mux until
      // TearDown.
      conns.push_back(conn.get());
      m.push_back(*UdpMux::create(io.get_executor(), std::move(conn)));
      muxes.push_back(m.back());
    }
    auto a = runner(m[0], a_controls ? ice::Role::Controlling : ice::Role::Controlled);
    auto b = runner(m[1], a_controls ? ice::Role::Controlled : ice::Role::Controlling);
    testing::introduce(a, b);
    // Allows more than the default 5 s, since lost checks have to be sent again.
    ASSERT_TRUE(wait_until([&] { return a->state() == ice::State::Connected && b->state() == ice::State::Connected; },
                           15000ms))
        << round;
    lost += conns[0]->lost + conns[1]->lost;
  }
  // Guards against a pass in which the wrapper was bypassed and nothing was lost at all.
  EXPECT_GT(lost, 0);
}

TEST_F(MuxTest, PrivateSocketsForBothFamilies) {
  auto eph = open_udp_muxes(io.get_executor(), true, true, 0, 0);
  ASSERT_TRUE(eph) << eph.error().chain();
  // IPv4 comes first and must be there; IPv6 is missing on machines without it.
  ASSERT_GE(eph->size(), 1u);
  EXPECT_TRUE((*eph)[0]->local_addr().is_v4());
  EXPECT_NE((*eph)[0]->local_addr().port(), 0);
  std::uint16_t port = (*eph)[0]->local_addr().port();
  // Frees the port, which the next call asks for again as a range of one.
  for (auto& m : *eph) run(m->close());

  auto fixed = open_udp_muxes(io.get_executor(), true, true, port, port);
  ASSERT_TRUE(fixed) << fixed.error().chain();
  for (auto& m : *fixed) EXPECT_EQ(m->local_addr().port(), port);
  if (fixed->size() == 2) {
    EXPECT_TRUE((*fixed)[1]->local_addr().is_v6());
  }
  // The port is now taken: a second viewer on it gets a clear error.
  auto clash = open_udp_muxes(io.get_executor(), true, false, port, port);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().chain().find("ipv4 udp socket"), std::string::npos);
  // Asking for neither family is an error, not an empty list.
  EXPECT_FALSE(open_udp_muxes(io.get_executor(), false, false, 0, 0));
  for (auto& m : *fixed) run(m->close());
}

TEST_F(MuxTest, ResolvesStunServers) {
  auto got = run(resolve_stun_servers({"stun:192.0.2.1:3478", "turn:192.0.2.2:3478", "stun:[2001:db8::1]",
                                       "stun:192.0.2.1:3478", "stun:localhost:3479", "stun:no-such-host.invalid"},
                                      std::chrono::milliseconds(500)));
  // The turn URL and the repeated address are left out and the unresolvable name is skipped. That
  // leaves two literals and localhost, which may give more than one address, hence at least three.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], *base::SocketAddr::parse("192.0.2.1:3478"));
  // The URL named no port, so 3478 is filled in.
  EXPECT_EQ(got[1], *base::SocketAddr::parse("[2001:db8::1]:3478"));
  EXPECT_TRUE(got[2].ip().is_loopback());
  EXPECT_EQ(got[2].port(), 3479);
}

// In a namespace with the lan0/lan1 pair (tests/run_in_lan.sh): filters shaped like
// the program's own (no loopback, no 127/8, no virtual interface names).
class MuxLan : public MuxTest {};

TEST_F(MuxLan, AgentsConnectOnInterfaceAddresses) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "runs from tests/run_in_lan.sh";
  NetworkFilter f;
  f.udp6 = false;
  // Matches anywhere in the name, so both "veth12" and "mytun0" are refused.
  f.interface_filter = [](std::string_view name) {
    for (std::string_view w : {"docker", "veth", "tun", "tap"})
      if (name.find(w) != std::string_view::npos) return false;
    return true;
  };
  // The family is tested before the first byte is read as an IPv4 one.
  f.ip_filter = [](const base::IpAddr& ip) { return ip.is_v4() && ip.v4_bytes()[0] != 127 && !ip.is_unspecified(); };

  auto shared = new_mux("0.0.0.0:0");
  auto bases = shared->host_bases(f);
  std::vector<std::string> seen;
  for (auto& b : bases) seen.push_back(b.address.ip().to_string() + "@" + b.interface);
  // Sorted because the order in which interfaces are listed is not part of the check.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"10.77.0.1@lan0", "10.77.0.2@lan1"}));

  // Three hosts share one wildcard mux, while each viewer opens private sockets, which the fixture
  // keeps alive.
  for (int i = 0; i < 3; ++i) {
    ice::AgentConfig cfg;
    auto host = IceRunner::create(io.get_executor(), {shared}, cfg, f);
    auto own = open_udp_muxes(io.get_executor(), true, false, 0, 0);
    ASSERT_TRUE(own);
    for (auto& m : *own) muxes.push_back(m);
    cfg.role = ice::Role::Controlled;
    auto viewer = IceRunner::create(io.get_executor(), *own, cfg, f);
    runners.push_back(host);
    runners.push_back(viewer);
    testing::introduce(host, viewer);
  }
  ASSERT_TRUE(wait_until([&] {
    for (auto& r : runners)
      if (r->state() != ice::State::Connected) return false;
    return true;
  }));
  for (auto& r : runners) {
    auto sp = r->selected();
    ASSERT_TRUE(sp);
    EXPECT_FALSE(sp->local.ip().is_loopback());
    EXPECT_EQ(sp->local.ip().v4_bytes()[0], 10);
  }
}

TEST(MuxInterfaces, HostBasesFollowFamilyAndFilters) {
  auto ip = [](const char* s) { return *base::IpAddr::parse(s); };
  // Each row is name, address, up, loopback.
  std::vector<Interface> ifs = {
      {"lo", ip("127.0.0.1"), true, true},
      {"lo", ip("::1"), true, true},
      {"lan0", ip("10.77.0.1"), true, false},
      {"lan0", ip("fe80::1"), true, false},
      {"lan0", ip("2001:db8::5"), true, false},
      {"docker0", ip("172.17.0.1"), true, false},
      {"down0", ip("10.1.1.1"), false, false},
      {"wifi0", ip("192.168.1.20"), true, false},
  };
  NetworkFilter f;
  f.interface_filter = [](std::string_view n) { return n.find("docker") == std::string_view::npos; };
  // Two of eight rows are left: lo is loopback, docker0 is filtered by name, down0 is not up, and
  // the IPv6 rows are the wrong family. The port comes from the bound address.
  auto v4 = host_bases(*base::SocketAddr::parse("0.0.0.0:5000"), f, ifs);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[0].address, *base::SocketAddr::parse("10.77.0.1:5000"));
  EXPECT_EQ(v4[0].interface, "lan0");
  EXPECT_EQ(v4[1].address, *base::SocketAddr::parse("192.168.1.20:5000"));

  auto v6 = host_bases(*base::SocketAddr::parse("[::]:6000"), f, ifs);
  // Both ::1 and the link-local fe80::1 are left out, so one of the three IPv6 rows remains.
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].address, *base::SocketAddr::parse("[2001:db8::5]:6000"));

  // Works together with the interface filter still set above; an address has to pass both.
  f.ip_filter = [&](const base::IpAddr& a) { return a == ip("192.168.1.20"); };
  v4 = host_bases(*base::SocketAddr::parse("0.0.0.0:5000"), f, ifs);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].interface, "wifi0");

  f.udp4 = false;
  EXPECT_TRUE(host_bases(*base::SocketAddr::parse("0.0.0.0:5000"), f, ifs).empty());

  // A socket bound to one address serves that address only.
  NetworkFilter all;
  auto one = host_bases(*base::SocketAddr::parse("[2001:db8::5]:7000"), all, ifs);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].interface, "lan0");
  EXPECT_TRUE(host_bases(*base::SocketAddr::parse("127.0.0.1:7000"), all, ifs).empty());
  all.include_loopback = true;
  EXPECT_EQ(host_bases(*base::SocketAddr::parse("127.0.0.1:7000"), all, ifs).size(), 1u);
}

TEST(MuxInterfaces, ListsLoopback) {
  auto ifs = list_interfaces();
  bool lo = false;
  for (auto& i : ifs) lo = lo || (i.loopback && i.address == *base::IpAddr::parse("127.0.0.1"));
  EXPECT_TRUE(lo);
}

}  // namespace
}  // namespace tavro::webrtc::mux
