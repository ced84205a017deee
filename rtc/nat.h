// Asking the home router to forward one UDP port: UPnP IGD (WANIPConnection:1)
// and NAT-PMP (RFC 6886) tried together, UPnP winning when both succeed;
// the machine's LAN address; the rule for a public IPv4 address.
//
// Nothing here raises an error: every failure becomes an absent mapping or a
// reason word, and every network step has its own time limit. Mappings that
// are not handed to the caller are removed, so that no lease is left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/net.h"

namespace tavro::rtc::nat {

inline constexpr std::string_view kLog = "tavro_rtc::nat";
inline constexpr std::uint32_t kLeaseSecs = 86400;
inline constexpr std::string_view kDescription = "tavro";

// The UPnP gateway a search found: its control URL and service type.
struct UpnpGateway {
  std::string control_url;
  std::string service_type;
};

struct MappingHandle {
  struct Upnp {
    std::shared_ptr<const UpnpGateway> gateway;
    std::uint16_t external_port = 0;
  };
  struct NatPmp {
    std::uint16_t private_port = 0;
    std::uint16_t public_port = 0;
    // The gateway that granted it (where removal and renewal go).
    base::IpAddr gateway;
  };
  std::variant<Upnp, NatPmp> v;
};

// One mapping a gateway granted. Dropping it removes nothing: unmap_port does.
struct PortMapping {
  std::string_view kind;  // "upnp" or "natpmp"
  base::IpAddr external_ip;
  std::uint16_t external_port = 0;
  base::IpAddr local_ip;
  std::uint16_t local_port = 0;
  MappingHandle handle;
};

struct PortMapResult {
  std::optional<PortMapping> mapping;
  // "off" (TAVRO_UPNP is "0"), "nolan" (no LAN address), "miss"; none with a
  // mapping.
  std::optional<std::string_view> reason;
};

// The source address the system picks for a datagram to `to`: a UDP socket
// connected there and asked for its own address. Sends nothing.
std::optional<base::IpAddr> route_source(const base::SocketAddr& to);

// The source address the system would use towards the internet; sends
// nothing. None without an IPv4 route, for 0.0.0.0 and 127/8.
std::optional<base::IpAddr> local_ipv4();
bool is_public_ipv4(const base::IpAddr& a);

boost::asio::awaitable<PortMapResult> map_port(std::uint16_t port, std::uint32_t attempts);
boost::asio::awaitable<PortMapResult> map_port_with_retries(std::uint16_t port);
boost::asio::awaitable<PortMapResult> map_port_once(std::uint16_t port);
// Removes the mapping; ends within 2 s, whatever the gateway does.
boost::asio::awaitable<void> unmap_port(PortMapping mapping);
// Asks for the lease again; false on refusal or after 2 s.
boost::asio::awaitable<bool> renew_port(const PortMapping& mapping);

// One try of each protocol (exposed for tests).
boost::asio::awaitable<std::optional<PortMapping>> map_upnp(base::IpAddr lan, std::uint16_t port);
boost::asio::awaitable<std::optional<PortMapping>> map_natpmp(std::uint16_t port);

}  // namespace tavro::rtc::nat
