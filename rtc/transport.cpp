/*
 * Brings up, refreshes and tears down the network side of a live. open binds the shared UDP port,
 * asks the gateway for a mapping while STUN servers are probed, then starts the mux and API
 * objects on that socket; fold_discovery_at turns both results into the advertised address. Later
 * STUN rounds go through the gate into fold_refresh_at, which keeps the earlier picture when a
 * round brings nothing. srflx_candidates, initial_ice and diag read that state. release ends the
 * life of the transport: it removes the mapping and frees the port, and LAST_MUX_PORT carries a
 * mapped port over to the next open.
 */
#include "rtc/transport.h"

// g++ 12 takes asio's aligned coroutine-frame allocation in open() for a
// mismatched new/delete pair; asio pairs them correctly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/select.h"
#include "rtc/peer.h"
#include "webrtc/media/interceptors.h"

namespace tavro::rtc::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using srflx::probe::ProbeReport;

// Delay until next_check: short while there is no gateway mapping, longer once one is held and
// just needs renewing.
constexpr auto kRetryMapping = 25s;
constexpr auto kRenewMapping = 300s;
// Bounds release's wait for the port; with a 20 ms pause between tries that is about 25 attempts.
constexpr auto kPortWait = 500ms;
constexpr auto kUnmapWait = 2s;
constexpr auto kPortPoll = 20ms;
// Any routable address serves: a UDP connect sends nothing.
constexpr const char* kRouteProbeV6 = "2606:4700:4700::1111";

// Common part of the IPv4 and IPv6 APIs. Each gets its own mux, a single network type and an
// address filter, so candidates of one family are not gathered on the other's socket.
base::Result<std::shared_ptr<webrtc::pc::Api>> build(std::shared_ptr<webrtc::mux::UdpMux> mux,
                                                     webrtc::pc::NetworkType net,
                                                     std::function<bool(const base::IpAddr&)> ip_filter,
                                                     media::probe::VideoCodec codec, bool main_first) {
  webrtc::pc::SettingEngine se;
  se.set_udp_mux(std::move(mux));
  se.set_network_types({net});
  se.set_interface_filter(srflx::classify::interface_allowed);
  se.set_ip_filter(std::move(ip_filter));
  webrtc::media::MediaEngine me;
  if (auto r = peer::register_codecs(me, codec, main_first); !r) return std::unexpected(r.error());
  webrtc::interceptor::Registry ir;
  if (auto r = webrtc::media::configure_nack(me, ir); !r) return std::unexpected(r.error());
  if (auto r = webrtc::media::configure_rtcp_reports(ir); !r) return std::unexpected(r.error());
  if (auto r = webrtc::media::configure_twcc_receiver_only(me, ir); !r) return std::unexpected(r.error());
  return webrtc::pc::ApiBuilder{}.with_setting_engine(std::move(se)).with_media_engine(std::move(me))
      .with_interceptor_registry(std::move(ir))
      .build();
}

// The same gateway mapping (a renewal brings the record again).
bool same_mapping(const nat::PortMapping& a, const nat::PortMapping& b) {
  // The external address is not compared: a new WAN address on the same gateway and port is still
  // the same mapping. If a renewal counted as a replacement, fold_discovery_at would remove the
  // mapping it had just renewed.
  if (a.kind != b.kind || a.external_port != b.external_port) return false;
  auto* ua = std::get_if<nat::MappingHandle::Upnp>(&a.handle.v);
  auto* ub = std::get_if<nat::MappingHandle::Upnp>(&b.handle.v);
  // Two UPnP gateways can hand out the same external port, so the control URL tells them apart.
  if (ua && ub) return ua->gateway->control_url == ub->gateway->control_url;
  return true;
}

// Binds to this one address rather than the wildcard, with a port picked by the system. Just the
// socket is returned; open wraps it in a new connection for the IPv6 mux.
base::Result<Socket> bind_v6_path(const asio::any_io_executor& ex, const base::IpAddr& addr) {
  auto conn = webrtc::mux::UdpSocketConn::bind(ex, base::SocketAddr(addr, 0));
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->socket();
}

}  // namespace

// Shared by the whole process and atomic for that reason; open and release both write it.
std::atomic<std::uint16_t> LAST_MUX_PORT{0};

bool usable_ipv4(const base::IpAddr& a) {
  if (!a.is_v4()) return false;
  auto b = a.v4_bytes();
  if (b == std::array<std::uint8_t, 4>{0, 0, 0, 0} || b == std::array<std::uint8_t, 4>{255, 255, 255, 255})
    return false;
  if (b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] >= 224 && b[0] <= 239) || b[0] == 25 || b[0] == 26)
    return false;
  return true;
}

std::function<bool(const base::IpAddr&)> ipv4_filter(std::optional<base::IpAddr> pinned) {
  // Pinning keeps ICE to the one local address. A missing or unusable pin falls through to the
  // general filter instead of refusing everything. The address is captured by copy because the
  // filter outlives this call.
  if (pinned && usable_ipv4(*pinned)) return [p = *pinned](const base::IpAddr& a) { return a.is_v4() && a == p; };
  return [](const base::IpAddr& a) { return usable_ipv4(a); };
}

std::function<bool(const base::IpAddr&)> ipv6_filter(base::IpAddr addr) {
  return [addr](const base::IpAddr& a) { return a.is_v6() && a == addr; };
}

base::Result<std::shared_ptr<webrtc::pc::Api>> build_api(std::shared_ptr<webrtc::mux::UdpMux> mux,
                                                         media::probe::VideoCodec codec, bool main_first) {
  return build(std::move(mux), webrtc::pc::NetworkType::Udp4, ipv4_filter(nat::local_ipv4()), codec, main_first);
}

base::Result<std::shared_ptr<webrtc::pc::Api>> build_api6(std::shared_ptr<webrtc::mux::UdpMux> mux,
                                                          const base::IpAddr& addr, media::probe::VideoCodec codec,
                                                          bool main_first) {
  return build(std::move(mux), webrtc::pc::NetworkType::Udp6, ipv6_filter(addr), codec, main_first);
}

std::optional<base::IpAddr> primary_ipv6() {
  auto a = nat::route_source(base::SocketAddr(*base::IpAddr::parse(kRouteProbeV6), 53));
  // The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass: 2001:: gives 0x20, while
  // fe80:: and fd00:: both give 0xE0 and are rejected.
  if (!a || !a->is_v6() || (a->v6_bytes()[0] & 0xE0) != 0x20) return std::nullopt;
  return a;
}

asio::awaitable<base::Result<HostTransport>> HostTransport::open(media::probe::VideoCodec codec, bool main_first) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;

  Socket socket;
  // Reusing the port keeps it the same across lives that had a gateway mapping. If it is taken,
  // the warning is enough, because the block below binds a port chosen by the system.
  if (std::uint16_t p = LAST_MUX_PORT.load(); p != 0) {
    auto r = bind_ice_udp(ex, p);
    if (r) {
      TLOG_INFO(kLog, "udp mux kept port {}", p);
      socket = *r;
    } else {
      TLOG_WARN(kLog, "udp port {} unavailable ({:#}); binding ephemeral", p, r.error());
    }
  }
  if (!socket) {
    auto r = bind_ice_udp(ex, 0);
    if (!r) co_return std::unexpected(r.error());
    socket = *r;
  }
  boost::system::error_code ec;
  // With port 0 the system picks the number, so the real port has to be read back before it can be
  // mapped or probed.
  auto local = socket->local_endpoint(ec);
  if (ec) co_return std::unexpected(base::Error::from_code(ec).context("udp local"));
  std::uint16_t port = local.port();

  // Both run at once and the line waits for both, so opening takes as long as the slower one. The
  // gate is null because no mux exists yet and the probe reads the socket itself; this must finish
  // before the mux starts receiving.
  auto [mapped, probed] = co_await (nat::map_port_with_retries(port) &&
                                    srflx::probe::probe_with_retries(nullptr, socket, port, 3));
  nat::PortMapResult R = std::move(mapped);
  ProbeReport P = std::move(probed);

  if (!R.mapping) {
    // Without a gateway mapping, a destination-dependent result or a usable answer with another
    // port suggests leftover NAT state. For example, local port 5000 seen from outside as 40000
    // triggers the second try.
    bool stale = P.cls == MappingClass::Edm ||
                 std::any_of(P.entries.begin(), P.entries.end(), [&](const srflx::probe::ProbeEntry& e) {
                   return e.mapped && !e.outcome && e.mapped->second != port;
                 });
    if (stale) {
      if (auto fresh = bind_ice_udp(ex, 0)) {
        auto fresh_local = (*fresh)->local_endpoint(ec);
        if (!ec && fresh_local.port() != port) {
          auto P2 = co_await srflx::probe::probe_with_retries(nullptr, *fresh, fresh_local.port(), 3);
          // The fresh port is taken over just when its own probe yields a usable address.
          // Otherwise the old socket and its report stay, and the fresh socket closes when its
          // last holder goes. Socket, port and report must change together, as the report
          // describes that one port.
          if (P2.chosen) {
            TLOG_INFO(kLog, "udp port {} had stale/remapped NAT state; switched to fresh ephemeral port {}", port,
                      fresh_local.port());
            socket = *fresh;
            port = fresh_local.port();
            P = std::move(P2);
          }
        }
      }
    }
  }
  // A port that was not mapped is forgotten, so the next open starts on a new one.
  LAST_MUX_PORT = R.mapping && port != 0 ? port : 0;

  // The gate is shared by the mux connection, which feeds it, and the transport, which arms it in
  // refresh_srflx.
  auto gate = std::make_shared<srflx::probe::ProbeGate>();
  auto mux = webrtc::mux::UdpMux::create(ex, std::make_unique<DualStackConn>(socket, gate));
  if (!mux) {
    // The mapping lives on the gateway, not in this process, so an early return has to remove it
    // explicitly.
    if (R.mapping) co_await nat::unmap_port(std::move(*R.mapping));
    co_return std::unexpected(mux.error());
  }
  auto api = build_api(*mux, codec, main_first);
  if (!api) {
    // Nobody will ever release this mapping: remove it now.
    co_await (*mux)->close();
    if (R.mapping) co_await nat::unmap_port(std::move(*R.mapping));
    co_return std::unexpected(api.error());
  }

  std::optional<V6Path> v6;
  // IPv6 is optional: a failure in this block is logged and leaves v6 empty, and the live goes on
  // with IPv4.
  if (auto addr = primary_ipv6()) {
    auto sock6 = bind_v6_path(ex, *addr);
    if (!sock6) {
      TLOG_WARN(kLog, "v6 path: bind failed ({:#})", sock6.error());
    } else {
      auto local6 = (*sock6)->local_endpoint(ec);
      // The port is needed for the log line alone, so a failed lookup becomes 0 instead of an
      // error.
      std::uint16_t port6 = ec ? 0 : local6.port();
      auto mux6 = webrtc::mux::UdpMux::create(ex, std::make_unique<webrtc::mux::UdpSocketConn>(*sock6));
      if (!mux6) {
        TLOG_WARN(kLog, "v6 path: {:#}", mux6.error());
      } else if (auto api6 = build_api6(*mux6, *addr, codec, main_first); !api6) {
        TLOG_WARN(kLog, "v6 path: {:#}", api6.error());
        co_await (*mux6)->close();
      } else {
        TLOG_INFO(kLog, "v6 path ready udp6={}", port6);
        v6 = V6Path{*mux6, *api6, *addr};
      }
    }
  }

  HostTransport t;
  auto now = std::chrono::steady_clock::now();
  t.discovered_at = now;
  t.next_check = now + kRetryMapping;
  t.api = *api;
  t.mux = *mux;
  t.socket = socket;
  t.gate = gate;
  t.v6 = std::move(v6);
  t.mux_port = port;
  t.ex = ex;
  // Runs on a transport without an earlier mapping, so nothing is replaced here. It also sets
  // discovered_at and next_check anew, according to whether a mapping was obtained.
  t.fold_discovery(std::move(R), std::move(P));
  co_return t;
}

asio::awaitable<void> HostTransport::release(HostTransport t) {
  auto ex = co_await asio::this_coro::executor;
  if (t.v6) {
    co_await t.v6->mux->close();
    t.v6.reset();
  }
  if (t.mapping) {
    // Remembered before the mapping is removed, so that the next open asks for the same port.
    if (t.mux_port != 0) LAST_MUX_PORT = t.mux_port;
    co_await nat::unmap_port(std::move(*t.mapping));
    t.mapping.reset();
  } else {
    LAST_MUX_PORT = 0;
  }
  // Mappings replaced during the live are still being removed: each
  // removal ends within 2 s.
  (void)co_await base::select(0, *t.background, base::Deadline(std::chrono::steady_clock::now() + kUnmapWait));
  co_await t.mux->close();
  // Peer connections made from the API keep the mux, and through it the
  // socket; the live is over, so the port is given back now.
  boost::system::error_code ec;
  // Closing the socket itself, not just dropping this reference, is what frees the port while
  // other holders remain.
  t.socket->close(ec);
  t.socket.reset();
  t.mux.reset();
  t.api.reset();

  auto deadline = std::chrono::steady_clock::now() + kPortWait;
  for (;;) {
    // A successful trial socket is a temporary and closes at once, leaving the port free. The
    // plain IPv4 trial covers machines where the dual-stack bind cannot work, which would
    // otherwise wait out the full deadline.
    if (bind_dual_stack(ex, t.mux_port)) break;
    asio::ip::udp::socket v4(ex);
    v4.open(asio::ip::udp::v4(), ec);
    if (!ec) v4.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), t.mux_port), ec);
    if (!ec) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      TLOG_WARN(kLog, "udp port {} still busy after hangup", t.mux_port);
      break;
    }
    asio::steady_timer pause(ex, kPortPoll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void HostTransport::fold_discovery(nat::PortMapResult r, ProbeReport p) {
  fold_discovery_at(std::chrono::steady_clock::now(), std::move(r), std::move(p));
}

// Merges a full discovery into the state. With no mapping, new or held, STUN alone decides;
// otherwise the gateway's address is weighed against the STUN one. A failed renewal arrives
// without r.mapping and leaves the held mapping in use.
void HostTransport::fold_discovery_at(Instant now, nat::PortMapResult r, ProbeReport p) {
  discovered_at = now;
  // Moves the entries out of the report, so each path calls it once, at its end.
  auto take_counters = [&] {
    queried = p.queried;
    sent = p.sent;
    answered = p.answered;
    entries = std::move(p.entries);
  };
  if (!r.mapping && !mapping) {
    // A result without a reason keeps the earlier one for diag.
    if (r.reason) nat_reason = r.reason;
    next_check = now + kRetryMapping;
    if (p.chosen) {
      srflx = Srflx{"stun", p.chosen->ip, p.chosen->port, p.chosen->cls};
      nat_class = p.chosen->cls;
    } else {
      srflx.reset();
      // Nothing came back at all: the engine probes again before an offer.
      nat_class = p.answered == 0 ? MappingClass::NoAnswer : p.cls;
    }
    take_counters();
    return;
  }
  if (r.mapping) {
    // Spawning needs an executor; without one the old record is simply overwritten. The move
    // leaves the optional filled with a moved-from value until the assignment below replaces it.
    if (mapping && !same_mapping(*mapping, *r.mapping) && ex) {
      // The replaced mapping would otherwise hold its lease for a day.
      background->spawn(ex, nat::unmap_port(std::move(*mapping)));
    }
    // Copied before the next line moves the mapping out of the result.
    igd = Igd{r.mapping->kind, r.mapping->external_ip, r.mapping->external_port};
    mapping = std::move(r.mapping);
    nat_reason.reset();
    next_check = now + kRenewMapping;
  }
  const nat::PortMapping& m = *mapping;
  if (!p.chosen || p.chosen->ip == m.external_ip) {
    srflx = Srflx{m.kind, m.external_ip, m.external_port, MappingClass::Eim};
    nat_class = MappingClass::Eim;
  } else {
    TLOG_WARN(kLog, "{} wan {} disagrees with stun {}; double nat, trusting stun", m.kind, m.external_ip,
              p.chosen->ip);
    srflx = Srflx{"stun", p.chosen->ip, p.chosen->port, p.chosen->cls};
    nat_class = p.chosen->cls;
  }
  take_counters();
}

asio::awaitable<void> HostTransport::refresh_srflx(std::uint8_t attempts) {
  auto p = co_await srflx::probe::reprobe(socket, gate, mux_port, attempts);
  fold_refresh_at(std::chrono::steady_clock::now(), std::move(p));
}

// Merges a STUN round into the state and never touches the mapping. Unlike fold_discovery_at it
// does not clear srflx: a round without a choice leaves the advertised address in place, so a few
// lost answers do not withdraw it. With a mapping held, next_check is left alone too, which keeps
// the renewal on schedule.
void HostTransport::fold_refresh_at(Instant now, ProbeReport p) {
  discovered_at = now;
  auto take_counters = [&] {
    queried = p.queried;
    sent = p.sent;
    answered = p.answered;
  };
  if (!mapping) {
    next_check = now + kRetryMapping;
    if (p.chosen) {
      srflx = Srflx{"stun", p.chosen->ip, p.chosen->port, p.chosen->cls};
      nat_class = p.chosen->cls;
      take_counters();
    } else if (p.cls == MappingClass::Edm) {
      // The class and counters follow the new finding, while srflx stays as it was.
      nat_class = MappingClass::Edm;
      take_counters();
    } else if (nat_class == MappingClass::NoAnswer && p.answered > 0) {
      // Answers came back at last, none of them usable (a carrier-grade
      // NAT): the picture of this round replaces the silent one, so that
      // the diagnosis says why, and offers stop probing again for nothing.
      nat_class = p.cls;
      take_counters();
      // Copied, not moved, because the loop below still reads the report's entries.
      entries = p.entries;
    }
  } else if (p.chosen) {
    if (p.chosen->ip == mapping->external_ip) {
      srflx = Srflx{mapping->kind, p.chosen->ip, mapping->external_port, MappingClass::Eim};
      nat_class = MappingClass::Eim;
    } else {
      TLOG_WARN(kLog, "{} wan {} disagrees with stun {}; double nat, trusting stun", mapping->kind,
                mapping->external_ip, p.chosen->ip);
      srflx = Srflx{"stun", p.chosen->ip, p.chosen->port, p.chosen->cls};
      nat_class = p.chosen->cls;
    }
    take_counters();
  }
  for (auto& e : p.entries) {
    // Failed entries are skipped, so an earlier good answer is not overwritten by a later timeout.
    if (!e.mapped || e.outcome) continue;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& x) { return x.tag == e.tag; });
    if (it != entries.end()) *it = e;
    else entries.push_back(e);
  }
}

std::vector<core::ice::IceServer> HostTransport::initial_ice(const std::vector<core::ice::IceServer>& servers) const {
  if (srflx) return {};
  return servers;
}

// Lists the advertised address first, then the other mappings STUN saw, then guessed ports. The
// pairs in seen keep an address and port from being offered twice.
std::vector<webrtc::pc::IceCandidateInit> HostTransport::srflx_candidates() const {
  using srflx::classify::Mapping;
  std::vector<webrtc::pc::IceCandidateInit> out, extras;
  std::vector<Mapping> seen;
  if (srflx) {
    out.push_back(srflx::classify::srflx_candidate("muxsrflx", srflx::classify::kSrflxPriority, srflx->ip,
                                                   srflx->port, mux_port));
    seen.emplace_back(srflx->ip, srflx->port);
  }
  for (const auto& e : entries)
    if (e.mapped && !e.outcome) srflx::classify::push_srflx(extras, mux_port, e.mapped->first, e.mapped->second, seen);

  // The addresses are gathered before the loop, since seen is handed to push_srflx again inside
  // it.
  std::vector<base::IpAddr> addrs;
  for (const auto& [ip, port] : seen)
    if (std::find(addrs.begin(), addrs.end(), ip) == addrs.end()) addrs.push_back(ip);
  for (const auto& a : addrs) {
    std::vector<std::uint16_t> ports;
    for (const auto& [ip, port] : seen)
      if (ip == a) ports.push_back(port);
    // Guessing needs at least two ports on one address: 5000 and 5001 give port_guesses something
    // to work from, a single 5000 does not.
    if (ports.size() < 2) continue;
    for (std::uint16_t g : srflx::classify::port_guesses(std::move(ports)))
      srflx::classify::push_srflx(extras, mux_port, a, g, seen);
    // The NAT may also have kept the local port number, so that is offered as well, unless it lies
    // in the privileged range below 1024.
    if (mux_port >= 1024) srflx::classify::push_srflx(extras, mux_port, a, mux_port, seen);
  }
  out.insert(out.end(), extras.begin(), extras.end());
  return out;
}

// One line of text for logs. The first form is used while an address is advertised; the second
// explains in drop why there is none.
std::string HostTransport::diag() const {
  std::string probe_text = fmt::format("probe=q{}r{}a{}", queried, sent, answered);
  auto lan = nat::local_ipv4();
  std::string lan_text = lan ? fmt::format(" lan={}", *lan) : std::string(" lan=none");
  std::string igd_text = igd ? fmt::format("igd={}:{}:{}", igd->kind, igd->external_ip, igd->external_port)
                             : fmt::format("igd={}", nat_reason.value_or("none"));
  std::string maps = srflx::classify::format_maps(entries);
  if (srflx) {
    return fmt::format("udp={} {}={}:{} map={}{} {}{} {} {}", mux_port, srflx->source, srflx->ip, srflx->port,
                       srflx::classify::word(srflx->cls), srflx->port != mux_port ? " remap" : "", probe_text,
                       lan_text, igd_text, maps);
  }
  std::string_view drop = "none";
  // all_flagged starts true and would hold for an empty list, so any_mapped must be true as well
  // before the cause is called cgnat. Entries without a mapped address, such as timeouts, count
  // for neither.
  bool any_mapped = false, all_flagged = true;
  for (const auto& e : entries) {
    if (!e.mapped) continue;
    any_mapped = true;
    if (!e.outcome) all_flagged = false;
  }
  // Edm is tested first, because the class is a finding about the whole round and outranks the
  // flags of single entries.
  if (nat_class == MappingClass::Edm) drop = "edm";
  else if (any_mapped && all_flagged) drop = "cgnat";
  return fmt::format("udp={} srflx=no map={} {} nat={} drop={}{} {} {}", mux_port, srflx::classify::word(nat_class),
                     probe_text, nat_reason.value_or("miss"), drop, lan_text, igd_text, maps);
}

}  // namespace tavro::rtc::transport
