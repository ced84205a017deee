#include "rtc/nat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include "base/log.h"
#include "base/select.h"
#include "base/thread_group.h"
#include "base/watch.h"

namespace tavro::rtc::nat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Any routable address serves: a UDP connect sends nothing.
constexpr const char* kRouteProbeV4 = "1.1.1.1";
constexpr auto kUpnpLimit = 4s;
constexpr auto kSearchLimit = 2s;
// miniupnpc waits this long per receive; 2000 would lose every race with
// the search limit.
constexpr int kSearchDelayMs = 1000;
constexpr auto kNatPmpStep = 2s;
constexpr auto kRemoveLimit = 2s;
constexpr auto kRetryPause = 250ms;
constexpr const char* kIgdType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

bool in(const std::array<std::uint8_t, 4>& b, std::uint8_t a0, std::uint8_t a1, int prefix) {
  std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  std::uint32_t net = (std::uint32_t{a0} << 24) | (std::uint32_t{a1} << 16);
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (v & mask) == (net & mask);
}

// Runs blocking work on a thread of its own and waits for it at most
// `limit`. When the wait gives up, the work's result goes to `abandon` on
// that thread instead (a mapping made too late is removed there). The thread
// belongs to the process's group, which joins it when the work has ended
// (miniupnpc bounds each of its network steps with time-outs of its own)
// and waits for it at exit.
template <class T>
asio::awaitable<std::optional<T>> offload(std::function<T()> work, Clock::duration limit,
                                          std::function<void(T)> abandon) {
  struct State {
    std::mutex mu;
    bool abandoned = false;
    std::optional<T> result;
    base::Notify done;
  };
  auto st = std::make_shared<State>();
  base::process_threads().spawn([st, work = std::move(work), abandon = std::move(abandon)]() mutable {
    T v = work();
    bool keep;
    {
      std::lock_guard lock(st->mu);
      keep = !st->abandoned;
      if (keep) st->result = std::move(v);
    }
    if (!keep && abandon) abandon(std::move(v));
    st->done.notify_one();
  });
  co_await base::select(0, st->done, base::Deadline(Clock::now() + limit));
  std::lock_guard lock(st->mu);
  if (st->result) co_return std::move(st->result);
  st->abandoned = true;
  co_return std::nullopt;
}

std::string port_text(std::uint16_t p) { return std::to_string(p); }

void upnp_delete(const UpnpGateway& gw, std::uint16_t external_port) {
  UPNP_DeletePortMapping(gw.control_url.c_str(), gw.service_type.c_str(), port_text(external_port).c_str(), "UDP",
                         nullptr);
}

int upnp_add(const UpnpGateway& gw, std::uint16_t external_port, const base::IpAddr& lan, std::uint16_t port) {
  return UPNP_AddPortMapping(gw.control_url.c_str(), gw.service_type.c_str(), port_text(external_port).c_str(),
                             port_text(port).c_str(), lan.to_string().c_str(), std::string(kDescription).c_str(),
                             "UDP", nullptr, std::to_string(kLeaseSecs).c_str());
}

// One blocking UPnP try: search, map, ask for the external address.
std::optional<PortMapping> upnp_try(base::IpAddr lan, std::uint16_t port) {
  auto started = Clock::now();
  int err = 0;
  UPNPDev* devs = upnpDiscoverDevice(kIgdType, kSearchDelayMs, nullptr, nullptr, 0, 0, 2, &err);
  if (!devs) return std::nullopt;
  UPNPUrls urls{};
  IGDdatas data{};
  char lanaddr[64] = {};
  int igd = UPNP_GetValidIGD(devs, &urls, &data, lanaddr, sizeof lanaddr);
  freeUPNPDevlist(devs);
  // 2 is "not connected", which the library also says of external
  // addresses it believes reserved; is_public_ipv4 below decides instead.
  if (igd != 1 && igd != 2) {
    if (igd != 0) FreeUPNPUrls(&urls);
    return std::nullopt;
  }
  auto gw = std::make_shared<UpnpGateway>(UpnpGateway{urls.controlURL ? urls.controlURL : "", data.first.servicetype});
  FreeUPNPUrls(&urls);
  if (Clock::now() - started > kSearchLimit) return std::nullopt;

  std::uint16_t external = 0;
  if (upnp_add(*gw, port, lan, port) == UPNPCOMMAND_SUCCESS) {
    external = port;
  } else {
    char reserved[8] = {};
    if (UPNP_AddAnyPortMapping(gw->control_url.c_str(), gw->service_type.c_str(), port_text(port).c_str(),
                               port_text(port).c_str(), lan.to_string().c_str(), std::string(kDescription).c_str(),
                               "UDP", nullptr, std::to_string(kLeaseSecs).c_str(), reserved) == UPNPCOMMAND_SUCCESS) {
      external = static_cast<std::uint16_t>(std::atoi(reserved));
    } else {
      // Version 1 gateways lack AddAnyPortMapping: ask for a few other
      // external ports ourselves.
      std::mt19937 rng(std::random_device{}());
      std::uniform_int_distribution<int> dist(1024, 65535);
      for (int i = 0; i < 4 && external == 0; ++i) {
        auto candidate = static_cast<std::uint16_t>(dist(rng));
        if (upnp_add(*gw, candidate, lan, port) == UPNPCOMMAND_SUCCESS) external = candidate;
      }
    }
  }
  if (external == 0) return std::nullopt;

  char ext_ip[40] = {};
  std::optional<base::IpAddr> wan;
  if (UPNP_GetExternalIPAddress(gw->control_url.c_str(), gw->service_type.c_str(), ext_ip) == UPNPCOMMAND_SUCCESS)
    wan = base::IpAddr::parse(ext_ip);
  if (!wan || !wan->is_v4() || !is_public_ipv4(*wan)) {
    // Unknown, or behind another NAT: the mapping is of no use to anyone.
    upnp_delete(*gw, external);
    return std::nullopt;
  }
  return PortMapping{"upnp", *wan, external, lan, port, MappingHandle{MappingHandle::Upnp{gw, external}}};
}

// Waits (at most `limit`) for the response to the pending request.
std::optional<natpmpresp_t> natpmp_read(natpmp_t& n, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    natpmpresp_t resp{};
    int r = readnatpmpresponseorretry(&n, &resp);
    if (r == 0) return resp;
    if (r != NATPMP_TRYAGAIN) return std::nullopt;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    timeval retry{};
    if (getnatpmprequesttimeout(&n, &retry) == 0) {
      auto until_retry = std::chrono::seconds(retry.tv_sec) + std::chrono::microseconds(retry.tv_usec);
      if (until_retry < wait) wait = until_retry;
    }
    if (wait < std::chrono::milliseconds(1)) wait = std::chrono::milliseconds(1);
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(n.s, &fds);
    timeval tv{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
    ::select(n.s + 1, &fds, nullptr, nullptr, &tv);
  }
}

base::IpAddr from_in_addr(in_addr a) {
  std::array<std::uint8_t, 4> b;
  std::memcpy(b.data(), &a.s_addr, 4);
  return base::IpAddr::v4(b);
}

// One blocking NAT-PMP try; each wait bounded by 2 s.
std::optional<PortMapping> natpmp_try(std::uint16_t port) {
  natpmp_t n{};
  if (initnatpmp(&n, 0, 0) < 0) return std::nullopt;
  base::IpAddr gateway = from_in_addr(in_addr{n.gateway});
  std::optional<PortMapping> out;
  [&] {
    if (sendpublicaddressrequest(&n) < 0) return;
    auto pub = natpmp_read(n, kNatPmpStep);
    if (!pub || pub->type != NATPMP_RESPTYPE_PUBLICADDRESS) return;
    base::IpAddr wan = from_in_addr(pub->pnu.publicaddress.addr);
    if (!is_public_ipv4(wan)) return;
    if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, port, kLeaseSecs) < 0) return;
    auto map = natpmp_read(n, kNatPmpStep);
    if (!map || map->type != NATPMP_RESPTYPE_UDPPORTMAPPING) return;
    std::uint16_t granted = map->pnu.newportmapping.mappedpublicport;
    auto lan = local_ipv4();
    if (!lan) {
      // Nobody could use it: give it back rather than leave a lease.
      sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, 0, 0);
      return;
    }
    out = PortMapping{"natpmp", wan, granted, *lan, port, MappingHandle{MappingHandle::NatPmp{port, granted, gateway}}};
  }();
  closenatpmp(&n);
  return out;
}

// One mapping request without waiting for the answer (removal, renewal).
bool natpmp_send(const MappingHandle::NatPmp& h, std::uint16_t public_port, std::uint32_t lifetime) {
  natpmp_t n{};
  in_addr_t gw{};
  std::array<std::uint8_t, 4> b = h.gateway.v4_bytes();
  std::memcpy(&gw, b.data(), 4);
  bool forced = !h.gateway.is_unspecified();
  if (initnatpmp(&n, forced ? 1 : 0, gw) < 0) return false;
  bool ok = sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, h.private_port, public_port, lifetime) >= 0;
  closenatpmp(&n);
  return ok;
}

void remove_now(const PortMapping& m) {
  if (auto* u = std::get_if<MappingHandle::Upnp>(&m.handle.v)) upnp_delete(*u->gateway, u->external_port);
  else natpmp_send(std::get<MappingHandle::NatPmp>(m.handle.v), 0, 0);
}

// What the thread that made a mapping does with it when the cut-off has
// overtaken it. The work handed to offload is always a named object: g++ 12
// destroys temporaries of a co_await expression twice.
std::function<void(std::optional<PortMapping>)> remove_late_mapping() {
  return [](std::optional<PortMapping> late) {
    if (late) remove_now(*late);
  };
}

// The UPnP branch: a mapping the cut-off overtakes is removed by the thread
// that made it.
asio::awaitable<std::optional<PortMapping>> upnp_branch(base::IpAddr lan, std::uint16_t port) {
  std::function<std::optional<PortMapping>()> work = [lan, port] { return upnp_try(lan, port); };
  auto r = co_await offload<std::optional<PortMapping>>(std::move(work), kUpnpLimit, remove_late_mapping());
  co_return r ? std::move(*r) : std::nullopt;
}

asio::awaitable<std::optional<PortMapping>> natpmp_branch(std::uint16_t port) {
  // Three waits of at most 2 s each, plus the system's gateway lookup.
  std::function<std::optional<PortMapping>()> work = [port] { return natpmp_try(port); };
  auto r = co_await offload<std::optional<PortMapping>>(std::move(work), 3 * kNatPmpStep + 500ms, remove_late_mapping());
  co_return r ? std::move(*r) : std::nullopt;
}

}  // namespace

std::optional<base::IpAddr> route_source(const base::SocketAddr& to) {
  int fd = ::socket(to.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  std::optional<base::IpAddr> out;
  sockaddr_storage dest{};
  unsigned dest_len = to.to_sockaddr(dest);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dest), dest_len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (auto a = base::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local))) out = a->ip();
  }
  ::close(fd);
  return out;
}

std::optional<base::IpAddr> local_ipv4() {
  auto a = route_source(base::SocketAddr(*base::IpAddr::parse(kRouteProbeV4), 80));
  if (!a || !a->is_v4() || a->is_unspecified() || a->v4_bytes()[0] == 127) return std::nullopt;
  return a;
}

bool is_public_ipv4(const base::IpAddr& a) {
  if (!a.is_v4()) return false;
  auto b = a.v4_bytes();
  if (b == std::array<std::uint8_t, 4>{0, 0, 0, 0} || b == std::array<std::uint8_t, 4>{255, 255, 255, 255})
    return false;
  return !(in(b, 10, 0, 8) || in(b, 127, 0, 8) || in(b, 172, 16, 12) || in(b, 192, 168, 16) || in(b, 169, 254, 16) ||
           in(b, 100, 64, 10) || (in(b, 192, 0, 16) && b[2] == 2) || (in(b, 198, 51, 16) && b[2] == 100) ||
           (in(b, 203, 0, 16) && b[2] == 113) || in(b, 224, 0, 4));
}

asio::awaitable<PortMapResult> map_port(std::uint16_t port, std::uint32_t attempts) {
  if (const char* v = std::getenv("TAVRO_UPNP"); v && std::string_view(v) == "0")
    co_return PortMapResult{std::nullopt, "off"};
  auto lan = local_ipv4();
  if (!lan) co_return PortMapResult{std::nullopt, "nolan"};
  std::uint32_t n = attempts == 0 ? 1 : attempts;
  auto ex = co_await asio::this_coro::executor;
  for (std::uint32_t i = 1; i <= n; ++i) {
    if (i > 1) {
      asio::steady_timer pause(ex, kRetryPause);
      co_await pause.async_wait(asio::use_awaitable);
      TLOG_INFO(kLog, "nat map retry {}/{} udp={}", i, n, port);
    }
    // Both branches at once; the attempt waits for both.
    auto [u, p] = co_await (upnp_branch(*lan, port) && natpmp_branch(port));
    if (u) {
      // The NAT-PMP lease would otherwise stay for a day.
      if (p) co_await unmap_port(std::move(*p));
      co_return PortMapResult{std::move(u), std::nullopt};
    }
    if (p) co_return PortMapResult{std::move(p), std::nullopt};
  }
  co_return PortMapResult{std::nullopt, "miss"};
}

asio::awaitable<PortMapResult> map_port_with_retries(std::uint16_t port) { return map_port(port, 3); }
asio::awaitable<PortMapResult> map_port_once(std::uint16_t port) { return map_port(port, 1); }

asio::awaitable<void> unmap_port(PortMapping mapping) {
  if (std::holds_alternative<MappingHandle::NatPmp>(mapping.handle.v)) {
    natpmp_send(std::get<MappingHandle::NatPmp>(mapping.handle.v), 0, 0);
    co_return;
  }
  auto u = std::get<MappingHandle::Upnp>(mapping.handle.v);
  // Named, not a temporary of the co_await (see remove_late_mapping): this
  // one holds a reference to the gateway.
  std::function<bool()> work = [u] {
    upnp_delete(*u.gateway, u.external_port);
    return true;
  };
  co_await offload<bool>(std::move(work), kRemoveLimit, std::function<void(bool)>());
}

asio::awaitable<bool> renew_port(const PortMapping& mapping) {
  if (auto* h = std::get_if<MappingHandle::NatPmp>(&mapping.handle.v))
    co_return natpmp_send(*h, h->public_port, kLeaseSecs);
  auto u = std::get<MappingHandle::Upnp>(mapping.handle.v);
  base::IpAddr lan = mapping.local_ip;
  std::uint16_t local_port = mapping.local_port;
  std::function<bool()> work = [u, lan, local_port] {
    return upnp_add(*u.gateway, u.external_port, lan, local_port) == UPNPCOMMAND_SUCCESS;
  };
  auto r = co_await offload<bool>(std::move(work), kRemoveLimit, std::function<void(bool)>());
  co_return r.value_or(false);
}

asio::awaitable<std::optional<PortMapping>> map_upnp(base::IpAddr lan, std::uint16_t port) {
  return upnp_branch(lan, port);
}

asio::awaitable<std::optional<PortMapping>> map_natpmp(std::uint16_t port) { return natpmp_branch(port); }

}  // namespace tavro::rtc::nat
