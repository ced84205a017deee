/*
 * Binds up to two UDP sockets and wraps each in a mux, and separately turns STUN URLs into a list
 * of socket addresses. Opening works in two passes: sockets are bound first, IPv4 before IPv6 so
 * that its port can steer the second bind, and muxes, whose receive loops start at once, follow
 * only when binding is settled. Resolving is a coroutine that handles the URLs one after another,
 * so the time limits of slow names add up.
 */
#include "webrtc/mux/sockets.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "webrtc/ice/candidate.h"

namespace tavro::webrtc::mux {
namespace {
constexpr std::string_view kLog = "tavro::webrtc::mux";
}

base::Result<std::vector<std::shared_ptr<UdpMux>>> open_udp_muxes(const asio::any_io_executor& ex, bool udp4,
                                                                  bool udp6, std::uint16_t min_port,
                                                                  std::uint16_t max_port) {
  if (!udp4 && !udp6) return std::unexpected(base::Error("no udp network type enabled"));
  std::vector<std::unique_ptr<UdpSocketConn>> conns;
  std::uint16_t v4_port = 0;
  if (udp4) {
    auto c = UdpSocketConn::bind_range(ex, base::IpAddr(), min_port, max_port);
    if (!c) return std::unexpected(std::move(c.error()).context("ipv4 udp socket"));
    // Stays 0 without an IPv4 socket, which turns the same-port attempt below off. With a range of
    // 5000-5010 and IPv4 on 5003, IPv6 tries 5003 alone, then the whole range.
    v4_port = (*c)->local_addr().value_or(base::SocketAddr()).port();
    conns.push_back(std::move(*c));
  }
  if (udp6) {
    auto any6 = *base::IpAddr::parse("::");
    // Starts as an error so that the full-range bind below also runs when the same-port attempt
    // was skipped.
    base::Result<std::unique_ptr<UdpSocketConn>> c = std::unexpected(base::Error("unset"));
    // The same port in both families where the range allows it.
    if (v4_port != 0 && min_port != 0 && v4_port >= min_port && v4_port <= max_port)
      c = UdpSocketConn::bind_range(ex, any6, v4_port, v4_port);
    if (!c) c = UdpSocketConn::bind_range(ex, any6, min_port, max_port);
    if (c) {
      conns.push_back(std::move(*c));
    } else if (udp4) {
      TLOG_DEBUG(kLog, "no ipv6 udp socket: {:#}", c.error());
    } else {
      return std::unexpected(std::move(c.error()).context("ipv6 udp socket"));
    }
  }
  std::vector<std::shared_ptr<UdpMux>> out;
  for (auto& c : conns) {
    auto m = UdpMux::create(ex, std::move(c));
    // Returning here destroys the muxes already made, and their destructors stop the loops.
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

asio::awaitable<std::vector<base::SocketAddr>> resolve_stun_servers(std::vector<std::string> urls,
                                                                    std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<base::SocketAddr> out;
  auto add = [&out](const base::SocketAddr& a) {
    // An IPv4-mapped IPv6 address and its plain IPv4 form become one entry.
    base::SocketAddr u(a.ip().unmapped(), a.port());
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  };
  for (const auto& url : urls) {
    auto s = ice::parse_stun_url(url);
    if (!s) continue;
    if (auto ip = base::IpAddr::parse(s->host)) {
      add(base::SocketAddr(*ip, s->port));
      continue;
    }
    // Shared with the timer's handler, which can still run after this iteration has dropped its
    // own reference.
    auto resolver = std::make_shared<asio::ip::udp::resolver>(ex);
    asio::steady_timer timer(ex, limit);
    timer.async_wait([resolver](boost::system::error_code ec) {
      // Cancelling completes the pending resolve with an error, so a timeout takes the same path
      // as a failed lookup.
      if (!ec) resolver->cancel();
    });
    std::string port = std::to_string(s->port);
    auto [ec, results] = co_await resolver->async_resolve(s->host, port, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (ec) {
      TLOG_DEBUG(kLog, "stun server {} not resolved: {}", s->host, ec.message());
      continue;
    }
    for (const auto& r : results)
      if (auto a = base::SocketAddr::from_sockaddr(r.endpoint().data())) add(*a);
  }
  co_return out;
}

}  // namespace tavro::webrtc::mux
