/*
 * Converts IP and socket addresses between text, raw bytes and the system's sockaddr structures,
 * and hashes them. An address is a family flag plus bytes in network order, with IPv4 in the first
 * four. Text parsing returns nullopt on malformed input, and SocketAddr::parse() splits off the
 * port before leaving the host to IpAddr::parse().
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/text.h"

namespace tavro::base {

IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return v4({a, b, c, d}); }

IpAddr IpAddr::v4(const std::array<std::uint8_t, 4>& b) {
  IpAddr r;
  std::memcpy(r.b_.data(), b.data(), 4);
  return r;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddr r;
  r.v6_ = true;
  r.b_ = b;
  return r;
}

std::optional<IpAddr> IpAddr::parse(std::string_view s) {
  // The longest IPv6 text has 45 characters, so anything accepted here fits in `buf` with its
  // terminator.
  if (s.empty() || s.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, s.data(), s.size());
  // inet_pton needs a terminated string, which a string_view does not promise.
  buf[s.size()] = 0;
  std::array<std::uint8_t, 16> b{};
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
    return v4({b[0], b[1], b[2], b[3]});
  }
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return v6(b);
}

bool IpAddr::is_loopback() const {
  if (!v6_) return b_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> lo{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Accepts ::1 as well as mapped forms such as ::ffff:127.0.0.1.
  return b_ == lo || (is_v4_mapped() && b_[12] == 127);
}

bool IpAddr::is_unspecified() const {
  if (!v6_) return b_[0] == 0 && b_[1] == 0 && b_[2] == 0 && b_[3] == 0;
  for (auto x : b_)
    if (x) return false;
  return true;
}

// The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 bytes.
bool IpAddr::is_v4_mapped() const {
  if (!v6_) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i]) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

IpAddr IpAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4(b_[12], b_[13], b_[14], b_[15]);
}

IpAddr IpAddr::to_v4_mapped() const {
  if (v6_) return *this;
  std::array<std::uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  std::memcpy(&b[12], b_.data(), 4);
  return v6(b);
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6_ ? AF_INET6 : AF_INET, b_.data(), buf, sizeof buf);
  return buf;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    // A colon must directly follow the bracket. For "[::1]:80" `close` is 4, so the host is "::1"
    // and the port "80".
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    // A second colon means IPv6 without brackets, where the port could not be told from the last
    // group.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  unsigned p = 0;
  if (!parse_decimal(port, p) || p > 65535) return std::nullopt;
  auto ip = IpAddr::parse(host);
  if (!ip) return std::nullopt;
  return SocketAddr(*ip, static_cast<std::uint16_t>(p));
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b;
    // The address is already in network order, as IpAddr keeps it; only the port needs its bytes
    // swapped.
    std::memcpy(b.data(), &in->sin_addr, 4);
    return SocketAddr(IpAddr::v4(b), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return SocketAddr(IpAddr::v6(b), ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the fields not set below, such as the IPv6 flow label and scope id. The returned length
  // is that of the family's own structure, not of the whole storage.
  std::memset(&out, 0, sizeof out);
  if (ip_.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    auto b = ip_.v4_bytes();
    std::memcpy(&in->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port_);
  std::memcpy(&in6->sin6_addr, ip_.v6_bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::string SocketAddr::to_string() const {
  if (ip_.is_v4()) return ip_.to_string() + ":" + std::to_string(port_);
  return "[" + ip_.to_string() + "]:" + std::to_string(port_);
}

}  // namespace tavro::base

std::size_t std::hash<tavro::base::IpAddr>::operator()(const tavro::base::IpAddr& a) const noexcept {
  // The family sets the starting value, so IPv4 and IPv6 addresses with equal bytes start apart.
  std::size_t h = a.is_v6() ? 0x9e3779b97f4a7c15ULL : 0;
  for (auto x : a.v6_bytes()) h = (h ^ x) * 0x100000001b3ULL;
  return h;
}

std::size_t std::hash<tavro::base::SocketAddr>::operator()(const tavro::base::SocketAddr& a) const noexcept {
  return std::hash<tavro::base::IpAddr>()(a.ip()) * 31 + a.port();
}
