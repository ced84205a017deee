/*
 * Sends real UDP datagrams over loopback and checks that bytes, boundaries and order survive, on
 * the sending side with and without segmentation offload and on the receiving side where runs are
 * split up again. Socket supplies the bound endpoints, and datagram makes bodies that differ by
 * index, so that a loss, a merge or a swap shows in a plain comparison. The last two tests use no
 * socket: Recorder takes the place of a connection and notes what each flush hands it.
 */
#include "webrtc/mux/batch.h"
#include "webrtc/mux/datagram_conn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tavro::webrtc::mux {
namespace {

// A plain UDP socket on 127.0.0.1 that reads whole datagrams.
struct Socket {
  int fd = -1;
  base::SocketAddr addr;
  // Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname;
  // tests running side by side do not collide.
  Socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = base::SocketAddr(*base::IpAddr::parse("127.0.0.1"), ntohs(sa.sin_port));
    // Nobody reads while a case is being sent, so the whole burst has to fit in the receive
    // buffer: 150 datagrams of 1400 bytes are 210000 bytes of payload.
    size_media_buffers(fd);
  }
  ~Socket() { ::close(fd); }
  // Everything that arrives within a short while.
  std::vector<std::vector<std::uint8_t>> drain() {
    std::vector<std::vector<std::uint8_t>> got;
    pollfd p{fd, POLLIN, 0};
    // Ends after 200 ms of silence, so each drain costs at least that long, also on a socket that
    // should get nothing.
    while (::poll(&p, 1, 200) > 0) {
      // Larger than any UDP datagram, so datagrams wrongly merged into one would show their full
      // size instead of being cut.
      std::vector<std::uint8_t> buf(70000);
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      buf.resize(static_cast<std::size_t>(n));
      got.push_back(std::move(buf));
    }
    return got;
  }
};

std::vector<std::uint8_t> datagram(int index, std::size_t size) {
  std::vector<std::uint8_t> d(size);
  // The start value moves by 31 per index and wraps at 256: index 0 begins 0, 1, 2 and index 1
  // begins 31, 32, 33. Neighbours thus differ from the first byte on, even at equal size.
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(index * 31 + i);
  return d;
}

// Every case must reach the receivers datagram for datagram, in order and
// with the same boundaries, whether it went as segmentation offload runs,
// sendmmsg or a mix; the offload limits (64 segments, about 64 KB, only the
// last shorter) must split runs, not lose or merge datagrams.
TEST(SendDatagrams, EveryDatagramArrivesWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::size_t>> to_and_size;  // receiver index, size
    bool gso;
  };
  std::vector<Case> cases;
  {
    Case c{"one frame: equal packets and a short last one", {}, true};
    // Together with the short one below these make a single run: 41 segments and 40 * 1216 + 300 =
    // 48940 bytes, under both limits.
    for (int i = 0; i < 40; ++i) c.to_and_size.push_back({0, 1216});
    c.to_and_size.push_back({0, 300});
    cases.push_back(c);
    c.name = "the same without offload";
    c.gso = false;
    cases.push_back(c);
  }
  {
    Case c{"past 64 segments and past 64 KB", {}, true};
    // The byte limit of 60000 cuts in before the segment limit: 42 * 1400 = 58800 fits and a 43rd
    // does not, so 150 datagrams leave as runs of 42, 42, 42 and 24.
    for (int i = 0; i < 150; ++i) c.to_and_size.push_back({0, 1400});
    cases.push_back(c);
  }
  {
    Case c{"two receivers interleaved, sizes up and down", {}, true};
    const std::size_t sizes[] = {1200, 1200, 1300, 1300, 1300, 200, 1200, 90, 90, 90};
    // Indices 0, 3, 6 and 9 go to receiver 1. Only 4 with 5 (1300, then a shorter 200) and 7 with
    // 8 (90 each) form runs; the others stand alone because the address changes or the next size
    // is larger. The six of 500 below form a run of their own, so sendmmsg and offload alternate
    // within one call.
    for (int i = 0; i < 10; ++i) c.to_and_size.push_back({i % 3 == 0 ? 1 : 0, sizes[i]});
    for (int i = 0; i < 6; ++i) c.to_and_size.push_back({1, 500});
    cases.push_back(c);
  }
  {
    // One datagram never makes a run, so it leaves through the final sendmmsg, offload flag or
    // not.
    Case c{"a single datagram", {{0, 1}}, true};
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    // Fresh sockets for every case, so that nothing left over from one case can be counted in the
    // next.
    Socket sender, rx[2];
    std::vector<std::vector<std::uint8_t>> bodies;
    std::vector<OutDatagram> ds;
    for (std::size_t i = 0; i < c.to_and_size.size(); ++i) bodies.push_back(datagram(static_cast<int>(i), c.to_and_size[i].second));
    // The entries only view the bodies, which therefore have to stay alive until the send has
    // returned.
    for (std::size_t i = 0; i < c.to_and_size.size(); ++i) ds.push_back({bodies[i], rx[c.to_and_size[i].first].addr});
    std::atomic<bool> gso{c.gso};
    // The count must hold even where the kernel lacks offload: the flag is then cleared and the
    // same run goes by sendmmsg.
    EXPECT_EQ(send_datagrams(sender.fd, false, ds, gso), ds.size()) << c.name;
    for (int r = 0; r < 2; ++r) {
      std::vector<std::vector<std::uint8_t>> want;
      for (std::size_t i = 0; i < ds.size(); ++i)
        if (c.to_and_size[i].first == r) want.push_back(bodies[i]);
      auto got = rx[r].drain();
      ASSERT_EQ(got.size(), want.size()) << c.name << " receiver " << r;
      for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << c.name << " receiver " << r << " #" << i;
    }
  }
}

TEST(SendDatagrams, IPv4DestinationsOnAnIPv6Socket) {
  Socket rx;
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // With IPV6_V6ONLY off the socket accepts mapped IPv4 destinations, which is what send_datagrams
  // turns rx.addr into when told v6.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<OutDatagram> ds;
  // Four of 1000 bytes and a last one of 10 form one run, so the mapped address is tried on the
  // offload path.
  for (int i = 0; i < 5; ++i) bodies.push_back(datagram(i, i < 4 ? 1000 : 10));
  for (auto& b : bodies) ds.push_back({b, rx.addr});
  std::atomic<bool> gso{true};
  EXPECT_EQ(send_datagrams(fd, true, ds, gso), 5u);
  EXPECT_EQ(rx.drain(), bodies);
  ::close(fd);
}

// The receive loop's way of reading without the runtime: what waits comes
// out in order with its sender, an empty socket says so at once.
TEST(ReceiveNow, TakesWhatWaitsAndSaysWhenNothingDoes) {
  Socket rx, tx;
  std::vector<std::uint8_t> buf(2048);
  // The result has two layers: an empty optional means nothing is waiting, a filled one holds
  // either a datagram or an error.
  EXPECT_FALSE(receive_now(rx.fd, buf).has_value());
  for (int i = 0; i < 3; ++i) {
    auto d = datagram(i, 100 + i);
    sockaddr_storage ss{};
    const unsigned len = rx.addr.to_sockaddr(ss);
    ASSERT_EQ(::sendto(tx.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), len), static_cast<ssize_t>(d.size()));
  }
  for (int i = 0; i < 3; ++i) {
    auto r = receive_now(rx.fd, buf);
    ASSERT_TRUE(r && *r) << i;
    EXPECT_EQ((*r)->size, 100u + i);
    EXPECT_EQ((*r)->from, tx.addr);
    // The buffer is reused for each read, so only its first 100 + i bytes belong to this datagram.
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 100 + i), datagram(i, 100 + i));
  }
  EXPECT_FALSE(receive_now(rx.fd, buf).has_value());
  auto bad = receive_now(-1, buf);
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value()) << "a descriptor that is gone is an error, not an empty socket";
}

// With receive offload, runs sent by segmentation offload may arrive as
// one read; the reader must still hand out every datagram whole, in order,
// with its own sender, mixed with plain datagrams, and cut a datagram
// longer than the caller's buffer as a plain read would.
TEST(DatagramReader, HandsOutEveryDatagramOfARunWholeAndInOrder) {
  Socket rx, tx, other;
  DatagramReader reader;
  if (!reader.offload(rx.fd)) GTEST_SKIP() << "no udp receive offload here";
  EXPECT_TRUE(reader.offload(rx.fd)) << "asking again keeps it";

  struct Sent {
    std::vector<std::uint8_t> bytes;
    base::SocketAddr from;
  };
  std::vector<Sent> expect;
  std::atomic<bool> gso{true};
  // Sends count datagrams from one socket and records them as expected. The final one gets the
  // size last, so with a count of 1 only last matters.
  auto run = [&](Socket& from, int first, int count, std::size_t size, std::size_t last) {
    std::vector<std::vector<std::uint8_t>> bodies;
    for (int i = 0; i < count; ++i) bodies.push_back(datagram(first + i, i + 1 < count ? size : last));
    std::vector<OutDatagram> ds;
    for (auto& b : bodies) ds.push_back({b, rx.addr});
    ASSERT_EQ(send_datagrams(from.fd, false, ds, gso), bodies.size());
    // The bodies may be moved away only now, since the send above read them through views.
    for (auto& b : bodies) expect.push_back({std::move(b), from.addr});
  };
  run(tx, 0, 40, 1000, 300);    // one offload run, the last shorter
  run(other, 100, 1, 500, 500);  // a plain datagram from elsewhere
  run(tx, 200, 3, 1200, 1200);   // a run of equal datagrams
  run(other, 300, 1, 1800, 1800);  // longer than the buffer below

  std::vector<std::uint8_t> buf(1500);
  std::vector<Sent> got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Bounded by time as well as by count: a lost datagram ends in the size check below, not in a
  // hang.
  while (got.size() < expect.size() && std::chrono::steady_clock::now() < end) {
    auto r = reader.next(rx.fd, buf);
    // Nothing waiting yet: sleep in poll for up to 50 ms instead of spinning.
    if (!r) {
      pollfd p{rx.fd, POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    ASSERT_TRUE(*r) << (*r).error().chain();
    got.push_back({std::vector<std::uint8_t>(buf.begin(), buf.begin() + (*r)->size), (*r)->from});
  }
  ASSERT_EQ(got.size(), expect.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto want = expect[i].bytes;
    // The 1800-byte datagram is expected as its first 1500 bytes, as a plain read into this buffer
    // would leave it.
    if (want.size() > buf.size()) want.resize(buf.size());
    EXPECT_EQ(got[i].bytes, want) << i;
    EXPECT_EQ(got[i].from, expect[i].from) << i;
  }
  // After the last datagram the reader must keep no rest of a run, and the socket must be empty
  // too.
  EXPECT_FALSE(reader.holding());
  EXPECT_FALSE(reader.next(rx.fd, buf).has_value());
}

// The socket connection waits for datagrams that arrive while it waits:
// with offload on it waits by peeking, and what it peeked must still come
// out, a whole run of it.
TEST(DatagramReader, TheConnectionWaitsForRunsThatComeLater) {
  asio::io_context io;
  // Port 0 again; the address to send to is only known from local_addr afterwards.
  auto conn = *UdpSocketConn::bind(io.get_executor(), *base::SocketAddr::parse("127.0.0.1:0"));
  const auto to = *conn->local_addr();
  std::vector<std::vector<std::uint8_t>> got;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(2048);
        while (got.size() < 10) {
          auto r = co_await conn->receive_from(buf);
          if (!r) co_return;
          got.emplace_back(buf.begin(), buf.begin() + r->size);
        }
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the receive is waiting by now
  Socket tx;
  std::vector<std::vector<std::uint8_t>> bodies;
  // Ten of 1100 bytes are 11000 in all, so they leave as a single run where offload works.
  for (int i = 0; i < 10; ++i) bodies.push_back(datagram(i, 1100));
  std::vector<OutDatagram> ds;
  for (auto& b : bodies) ds.push_back({b, to});
  std::atomic<bool> gso{true};
  ASSERT_EQ(send_datagrams(tx.fd, false, ds, gso), bodies.size());
  EXPECT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // Lets run() return even if the coroutine is still waiting for a datagram, so that join cannot
  // hang.
  io.stop();
  // The coroutine fills got on the runner thread; only after the join may this thread read it.
  runner.join();
  EXPECT_EQ(got, bodies);
}

// The receive path both connections share: what the connection claims
// never comes out, whether it came alone or inside a run, and the rest
// keeps its order.
TEST(SocketReceiver, ClaimedDatagramsStayOutAlsoInsideARun) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sock.non_blocking(true);
  const base::SocketAddr to(*base::IpAddr::parse("127.0.0.1"), sock.local_endpoint().port());
  SocketReceiver::Options opt;
  // The first byte alone decides, so the test marks a datagram as claimed by writing 0xAA there.
  // The emptiness check comes first because d[0] needs a byte.
  opt.claim = [](std::span<const std::uint8_t> d) { return !d.empty() && d[0] == 0xAA; };
  SocketReceiver receiver(std::move(opt));

  Socket tx;
  std::vector<std::vector<std::uint8_t>> bodies, want;
  for (int i = 0; i < 12; ++i) {
    auto d = datagram(i, 1100);
    // Claims indices 0, 3, 6 and 9, so a claimed datagram both opens the run and sits between ones
    // that must come out.
    d[0] = i % 3 == 0 ? 0xAA : 0x01;
    if (d[0] != 0xAA) want.push_back(d);
    bodies.push_back(std::move(d));
  }
  // Being shorter than the 1100-byte ones before it, this claimed datagram closes their run as its
  // 13th segment when offload is on. The one after it then goes by itself.
  auto alone = datagram(50, 300);
  alone[0] = 0xAA;
  bodies.push_back(alone);
  auto last = datagram(51, 300);
  last[0] = 0x02;
  bodies.push_back(last);
  want.push_back(last);
  std::vector<OutDatagram> ds;
  for (auto& b : bodies) ds.push_back({b, to});
  std::atomic<bool> gso{true};
  ASSERT_EQ(send_datagrams(tx.fd, false, ds, gso), bodies.size());

  std::vector<std::vector<std::uint8_t>> got;
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(2048);
        // Nine are wanted: eight of the twelve, and the last one. Claimed datagrams do not count,
        // so one that slipped through would upset the comparison at the end.
        while (got.size() < want.size()) {
          auto r = co_await receiver.receive_from(sock, buf);
          if (!r) co_return;
          EXPECT_EQ(r->from, tx.addr);
          got.emplace_back(buf.begin(), buf.begin() + r->size);
          while (auto more = receiver.next_in_run(buf)) got.emplace_back(buf.begin(), buf.begin() + more->size);
        }
      },
      asio::use_future);
  // Runs the coroutine on this thread and returns when it is done or after 2 seconds, so the
  // future below is only asked, not waited for.
  io.run_for(std::chrono::seconds(2));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(got, want);
}

// Notes each send_batched call as its own list, so that tests see how datagrams were grouped as
// well as their order. It has to be owned by a shared_ptr, since keep_alive calls
// shared_from_this.
struct Recorder : BatchTarget, std::enable_shared_from_this<Recorder> {
  std::vector<std::vector<std::string>> calls;
  std::shared_ptr<BatchTarget> keep_alive() override { return shared_from_this(); }
  void send_batched(std::span<const OutDatagram> ds) override {
    std::vector<std::string> c;
    // Copied into strings because the views point into the batch's storage, which is emptied after
    // the flush.
    for (const auto& d : ds) c.emplace_back(d.bytes.begin(), d.bytes.end());
    calls.push_back(std::move(c));
  }
};

// Only a view of the string. Passing a temporary to add is fine, as add copies the bytes before
// the full expression ends.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SendBatch, HoldsCopiesUntilTheOutermostBatchClosesThenSendsInOrderPerTarget) {
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> b_alive = b;
  const base::SocketAddr to(*base::IpAddr::parse("127.0.0.1"), 9);
  EXPECT_FALSE(SendBatch::active());
  {
    SendBatch outer;
    std::string buf = "a1";
    SendBatch::add(*a, bytes_of(buf), to);
    buf = "XX";  // the caller's buffer is reused at once
    {
      // Raises the depth from 1 to 2; closing it goes back to 1, and only reaching 0 flushes.
      SendBatch inner;
      SendBatch::add(*a, bytes_of("a2"), to);
    }
    EXPECT_TRUE(a->calls.empty()) << "an inner batch does not send";
    SendBatch::add(*b, bytes_of("b1"), to);
    // From here only the reference the batch took through keep_alive holds the recorder.
    b.reset();  // the connection may go while its datagrams wait
    SendBatch::add(*a, bytes_of("a3"), to);
    EXPECT_TRUE(SendBatch::active());
  }
  EXPECT_FALSE(SendBatch::active());
  // The queue is a1, a2, b1, a3, and a flush groups only neighbours with the same target. So a is
  // called twice, around b's call, rather than once with all three.
  ASSERT_EQ(a->calls.size(), 2u);
  EXPECT_EQ(a->calls[0], (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(a->calls[1], (std::vector<std::string>{"a3"}));
  EXPECT_TRUE(b_alive.expired()) << "released after its send";
}

TEST(SendBatch, SendsEarlyRatherThanGrowWithoutBound) {
  auto a = std::make_shared<Recorder>();
  const base::SocketAddr to(*base::IpAddr::parse("127.0.0.1"), 9);
  const std::string packet(1200, 'p');
  {
    SendBatch batch;
    // The entry limit of 128 is reached before the byte limit, which would allow 163 of these.
    // Each add that finds 128 waiting flushes first, giving seven calls of 128 and a last one of
    // 104 when the batch closes.
    for (int i = 0; i < 1000; ++i) SendBatch::add(*a, bytes_of(packet), to);
  }
  std::size_t total = 0;
  for (const auto& c : a->calls) {
    // Looser than the actual 128, so the limit can be tuned a little without touching this test.
    EXPECT_LE(c.size(), 200u);
    total += c.size();
  }
  EXPECT_GT(a->calls.size(), 1u);
  EXPECT_EQ(total, 1000u);
}

}  // namespace
}  // namespace tavro::webrtc::mux
