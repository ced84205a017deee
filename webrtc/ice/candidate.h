// ICE candidates (RFC 8445, SDP form of RFC 8839).
//
// The text form is the candidate attribute as it travels in SDP and in
// trickle messages: "candidate:1 1 udp 2130706431 10.0.0.2 50000 typ host".
// Parsing accepts it with or without "a=" and "candidate:", keeps host
// names (mDNS ".local") and TCP candidates as they are, and leaves the
// decision to use them to the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace tavro::webrtc::ice {

enum class CandidateType : std::uint8_t { Host, Srflx, Prflx, Relay };

// "host", "srflx", "prflx", "relay".
std::string_view to_string(CandidateType t);

// RFC 8445 section 5.1.2.2 type preferences.
std::uint32_t type_preference(CandidateType t);

// (2^24)*type preference + (2^8)*local preference + (256 - component).
std::uint32_t candidate_priority(CandidateType t, std::uint16_t local_preference, std::uint16_t component = 1);

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::string transport = "udp";  // lower case as written: "udp", "tcp", ...
  std::uint32_t priority = 0;
  std::string address;            // an IP literal, or a host name
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  std::optional<std::string> tcp_type;
  // Further name/value pairs in their order ("generation", "ufrag", ...).
  std::vector<std::pair<std::string, std::string>> extensions;

  // Accepts "a=candidate:...", "candidate:..." or the bare attribute value.
  static base::Result<Candidate> parse(std::string_view text);

  // "candidate:<foundation> <component> <transport> <priority> <address>
  // <port> typ <type>[ raddr <a> rport <p>][ tcptype <t>][ <name> <value>...]"
  std::string to_string() const;

  bool is_udp() const { return transport == "udp"; }
  // An address ending in ".local" (RFC 8828 mDNS name).
  bool is_mdns() const;
  // The address as an IP literal (IPv4-mapped IPv6 unmapped); nullopt for
  // host names.
  std::optional<base::IpAddr> ip() const;
  std::optional<base::SocketAddr> socket_addr() const;
  // The "ufrag" extension, when present.
  std::optional<std::string_view> ufrag() const;

  bool operator==(const Candidate&) const = default;
};

// The host and port of an ICE server URL "stun:host[:port]" (RFC 7064;
// port 3478 when absent, IPv6 literals in brackets, a "?transport=..."
// query ignored). nullopt for other schemes ("stuns:", "turn:", ...) and
// malformed URLs.
struct StunServer {
  std::string host;
  std::uint16_t port = 3478;
  bool operator==(const StunServer&) const = default;
};
std::optional<StunServer> parse_stun_url(std::string_view url);

// Everything the agent and the driver sent or received on one pair, as kept
// on the pair and reported by every stats layer above it.
struct PairCounters {
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t requests_sent = 0;
  std::uint64_t requests_received = 0;
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;
};

}  // namespace tavro::webrtc::ice
