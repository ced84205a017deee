// The machine's interface addresses and the choice of ICE host addresses
// among them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "webrtc/ice/agent.h"

namespace tavro::webrtc::mux {

struct Interface {
  std::string name;
  base::IpAddr address;
  bool up = false;
  bool loopback = false;
};

// Every IPv4 and IPv6 address of every interface (getifaddrs), in the
// system's order. An error of the system call gives an empty list.
std::vector<Interface> list_interfaces();

// Which local addresses ICE may use. The filters are the caller's (the
// setting engine's interface-name and IP filters); empty ones accept all.
struct NetworkFilter {
  bool udp4 = true;
  bool udp6 = true;
  // Loopback addresses are skipped unless this is set (tests only).
  bool include_loopback = false;
  std::function<bool(std::string_view name)> interface_filter;
  std::function<bool(const base::IpAddr& ip)> ip_filter;

  // The address passes family, loopback and both filters. IPv6 link-local
  // addresses never pass (they would need a scope id on the wire).
  bool allows(std::string_view interface, const base::IpAddr& ip) const;
};

// The host addresses a socket bound to `local` serves: for a wildcard
// address (0.0.0.0 or ::) every up interface address of that family that
// the filter allows, each with the socket's port; for a specific address,
// that address alone when the filter allows it. Duplicates are dropped.
std::vector<ice::HostBase> host_bases(const base::SocketAddr& local, const NetworkFilter& filter,
                                      const std::vector<Interface>& interfaces);

}  // namespace tavro::webrtc::mux
