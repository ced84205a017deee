// IP addresses and socket addresses as plain values, shared by every layer
// that touches the network (signalling, ICE, NAT helpers).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

struct sockaddr;
struct sockaddr_storage;

namespace tavro::base {

class IpAddr {
 public:
  IpAddr() = default;  // 0.0.0.0
  static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddr v4(const std::array<std::uint8_t, 4>& b);
  static IpAddr v6(const std::array<std::uint8_t, 16>& b);
  // Dotted IPv4 or textual IPv6 (no brackets, no zone); nullopt otherwise.
  static std::optional<IpAddr> parse(std::string_view s);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // Only meaningful for the matching family.
  std::array<std::uint8_t, 4> v4_bytes() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  const std::array<std::uint8_t, 16>& v6_bytes() const { return b_; }

  bool is_loopback() const;
  bool is_unspecified() const;
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // The IPv4 address inside ::ffff:a.b.c.d; the address itself otherwise.
  IpAddr unmapped() const;
  IpAddr to_v4_mapped() const;

  std::string to_string() const;

  auto operator<=>(const IpAddr&) const = default;
  // Inline and branch-light: every received datagram compares its sender.
  bool operator==(const IpAddr& o) const { return v6_ == o.v6_ && std::memcmp(b_.data(), o.b_.data(), 16) == 0; }

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> b_{};  // IPv4 uses the first 4 bytes
};

class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(IpAddr ip, std::uint16_t port) : ip_(ip), port_(port) {}
  // "1.2.3.4:5" or "[::1]:5".
  static std::optional<SocketAddr> parse(std::string_view s);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

  const IpAddr& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  bool is_v4() const { return ip_.is_v4(); }
  bool is_v6() const { return ip_.is_v6(); }

  // Fills `out`; returns the length to pass to the system call.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  std::string to_string() const;

  auto operator<=>(const SocketAddr&) const = default;
  bool operator==(const SocketAddr& o) const { return port_ == o.port_ && ip_ == o.ip_; }

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
};

}  // namespace tavro::base

template <>
struct std::hash<tavro::base::IpAddr> {
  std::size_t operator()(const tavro::base::IpAddr& a) const noexcept;
};
template <>
struct std::hash<tavro::base::SocketAddr> {
  std::size_t operator()(const tavro::base::SocketAddr& a) const noexcept;
};

template <>
struct fmt::formatter<tavro::base::IpAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavro::base::IpAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<tavro::base::SocketAddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavro::base::SocketAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
