/*
 * Lists the machine's addresses and picks those that a bound socket can offer as ICE host
 * addresses. list_interfaces() supplies the candidates, and host_bases() runs them through
 * NetworkFilter::allows() and pairs each accepted one with the socket's port.
 */
#include "webrtc/mux/interfaces.h"

#include <algorithm>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace tavro::webrtc::mux {

std::vector<Interface> list_interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may report an interface without an address, and its family can't be read through
    // a null pointer.
    if (!i->ifa_addr || !i->ifa_name) continue;
    if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
    auto a = base::SocketAddr::from_sockaddr(i->ifa_addr);
    if (!a) continue;
    Interface itf;
    itf.name = i->ifa_name;
    itf.address = a->ip();
    itf.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    itf.loopback = (i->ifa_flags & IFF_LOOPBACK) || a->ip().is_loopback();
    out.push_back(std::move(itf));
  }
  freeifaddrs(list);
  return out;
}

bool NetworkFilter::allows(std::string_view interface, const base::IpAddr& ip) const {
  // The caller's filters run last, so they only see addresses that passed the built-in rules.
  if (ip.is_v4() ? !udp4 : !udp6) return false;
  if (ip.is_unspecified()) return false;
  if (ip.is_loopback() && !include_loopback) return false;
  if (ip.is_v6()) {
    const auto& b = ip.v6_bytes();
    // Matches the link-local range fe80::/10: the mask keeps the top two bits of the second byte,
    // so fe80 to febf match and fec0 does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
    if (ip.is_v4_mapped()) return false;
  }
  if (interface_filter && !interface_filter(interface)) return false;
  if (ip_filter && !ip_filter(ip)) return false;
  return true;
}

std::vector<ice::HostBase> host_bases(const base::SocketAddr& local, const NetworkFilter& filter,
                                      const std::vector<Interface>& interfaces) {
  std::vector<ice::HostBase> out;
  auto add = [&](const Interface& itf) {
    base::SocketAddr a(itf.address, local.port());
    if (std::any_of(out.begin(), out.end(), [&](const ice::HostBase& b) { return b.address == a; })) return;
    out.push_back({a, itf.name});
  };
  if (local.ip().is_unspecified()) {
    for (const auto& itf : interfaces) {
      // A wildcard socket serves only its own family, so an IPv6 one gets no IPv4 addresses here.
      if (!itf.up || itf.address.is_v4() != local.is_v4()) continue;
      if (itf.loopback && !filter.include_loopback) continue;
      if (filter.allows(itf.name, itf.address)) add(itf);
    }
    return out;
  }
  // A socket bound to one address: its interface name comes from the list.
  Interface self{"", local.ip(), true, local.ip().is_loopback()};
  // An address not in the list keeps the empty name, and the interface filter is then asked about
  // that. Unlike the wildcard case, up is not checked.
  for (const auto& itf : interfaces)
    if (itf.address == local.ip()) self = itf;
  if (filter.allows(self.name, self.address)) add(self);
  return out;
}

}  // namespace tavro::webrtc::mux
