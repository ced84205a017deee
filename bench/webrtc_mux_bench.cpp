// Many ICE agents on ONE mux socket, each talking to its own remote agent
// (a host serving a live's viewers from one port). Prints how long it takes
// until every pair is connected and how many datagrams the shared mux
// dispatched per second, then the mux's raw dispatch rate under a burst of
// media-sized datagrams.
//
//   webrtc_mux_bench [--agents 200] [--threads 2] [--burst 200] [--shared-remote 0|1]
//
// With --shared-remote 1 the remote agents share one socket as well, so
// both muxes route every answer by transaction id and every request by
// ufrag (there is no burst phase then: one address serves everyone).
//
// Loopback only: the host side serves 127.0.0.1 through a test IP filter.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "webrtc/mux/testing/ice_runner.h"

using namespace tavro::webrtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int agents = arg(argc, argv, "--agents", 200);
  const int threads = arg(argc, argv, "--threads", 2);
  const bool shared_remote = arg(argc, argv, "--shared-remote", 0) != 0;
  const int burst = shared_remote ? 0 : arg(argc, argv, "--burst", 200);

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

  mux::NetworkFilter filter;
  filter.udp6 = false;
  filter.include_loopback = true;
  filter.ip_filter = [](const tavro::base::IpAddr& ip) { return ip.is_loopback(); };

  auto bind = [&] {
    auto c = mux::UdpSocketConn::bind(io.get_executor(), *tavro::base::SocketAddr::parse("127.0.0.1:0"));
    if (!c) {
      std::fprintf(stderr, "bind: %s\n", c.error().chain().c_str());
      std::exit(1);
    }
    return *mux::UdpMux::create(io.get_executor(), std::move(*c));
  };

  auto shared = bind();
  std::vector<std::shared_ptr<mux::UdpMux>> viewer_muxes;
  std::vector<std::shared_ptr<mux::testing::IceRunner>> hosts, viewers;
  for (int i = 0; i < agents; ++i) {
    ice::AgentConfig cfg;
    cfg.role = ice::Role::Controlling;
    hosts.push_back(mux::testing::IceRunner::create(io.get_executor(), {shared}, cfg, filter));
    if (!shared_remote || viewer_muxes.empty()) viewer_muxes.push_back(bind());
    cfg.role = ice::Role::Controlled;
    viewers.push_back(mux::testing::IceRunner::create(io.get_executor(), {viewer_muxes.back()}, cfg, filter));
  }

  auto start = Clock::now();
  for (int i = 0; i < agents; ++i) mux::testing::introduce(hosts[i], viewers[i]);
  std::vector<double> connected_ms(agents, -1);
  int done = 0;
  while (done < agents && Clock::now() - start < 60s) {
    for (int i = 0; i < agents; ++i)
      if (connected_ms[i] < 0 && hosts[i]->state() == ice::State::Connected &&
          viewers[i]->state() == ice::State::Connected) {
        connected_ms[i] = ms(Clock::now() - start);
        ++done;
      }
    std::this_thread::sleep_for(1ms);
  }
  auto connect_time = Clock::now() - start;
  auto st = shared->stats();
  std::vector<double> sorted;
  for (double v : connected_ms)
    if (v >= 0) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());

  std::printf("agents on one mux socket : %d (each with its own remote agent, %s), %d io threads\n", agents,
              shared_remote ? "all remote agents on one socket too" : "each remote on its own socket", threads);
  std::printf("connected                : %d/%d\n", done, agents);
  if (!sorted.empty())
    std::printf("time to connect          : all %.1f ms (first %.1f, median %.1f, last %.1f)\n", ms(connect_time),
                sorted.front(), sorted[sorted.size() / 2], sorted.back());
  std::printf("shared mux during connect: %llu received, %llu dispatched, %llu dropped, %llu sent\n",
              (unsigned long long)st.received, (unsigned long long)st.dispatched, (unsigned long long)st.dropped,
              (unsigned long long)st.sent);
  mux::MuxStats remote{};
  for (auto& m : viewer_muxes) {
    auto v = m->stats();
    remote.received += v.received;
    remote.dropped += v.dropped;
    remote.sent += v.sent;
  }
  std::printf("remote mux(es)           : %llu received, %llu dropped, %llu sent\n",
              (unsigned long long)remote.received, (unsigned long long)remote.dropped,
              (unsigned long long)remote.sent);
  std::printf("dispatched per second    : %.0f (connect phase, paced by ICE timing)\n",
              st.dispatched / std::chrono::duration<double>(connect_time).count());

  // Burst: every viewer sends `burst` 1200-byte datagrams to the shared
  // port; they are routed by remote address to their agents' sinks.
  if (done == agents && burst > 0) {
    std::vector<std::uint8_t> payload(1200, 0x80);
    auto before = shared->stats();
    auto t0 = Clock::now();
    // Rounds of one datagram per viewer, keeping at most a hundred in flight
    // so that the socket's receive buffer (about 150 such datagrams by
    // default) does not overflow: the figure is the mux's, not the kernel's.
    std::uint64_t want = std::uint64_t(agents) * burst;
    std::uint64_t sent = 0;
    for (int k = 0; k < burst; ++k) {
      for (int i = 0; i < agents; ++i) {
        while (sent - (shared->stats().received - before.received) >= 100) std::this_thread::yield();
        if (viewer_muxes[i]->send_to(payload, shared->local_addr())) ++sent;
      }
    }
    auto last_change = Clock::now();
    for (std::uint64_t last = 0;;) {
      auto got = shared->stats().received - before.received;
      if (got != last) {
        last = got;
        last_change = Clock::now();
      }
      if (got >= sent || Clock::now() - last_change > 100ms) break;
      std::this_thread::yield();
    }
    auto after = shared->stats();
    auto elapsed = std::chrono::duration<double>(last_change - t0).count();
    auto dispatched = after.dispatched - before.dispatched;
    std::printf("burst                    : %llu of %llu datagrams of 1200 bytes arrived\n",
                (unsigned long long)(after.received - before.received), (unsigned long long)want);
    std::printf("burst dispatch rate      : %.0f datagrams/s (%llu dispatched, %llu dropped)\n",
                dispatched / elapsed, (unsigned long long)dispatched,
                (unsigned long long)(after.dropped - before.dropped));
  }

  for (auto& r : hosts) r->close();
  for (auto& r : viewers) r->close();
  hosts.clear();
  viewers.clear();
  viewer_muxes.clear();
  shared.reset();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return done == agents ? 0 : 1;
}
