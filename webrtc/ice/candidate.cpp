/*
 * Turns one candidate attribute line into a Candidate and back, computes candidate priorities, and
 * reads STUN server URLs. Candidate::parse checks its fields in order and returns an error at the
 * first bad one, so a caller gets either a complete Candidate or nothing. It also lower-cases and
 * unmaps what it stores, which the accessors and to_string then read. Host names are kept as text
 * and never resolved here.
 */
#include "webrtc/ice/candidate.h"

#include <type_traits>

#include "base/text.h"

namespace tavro::webrtc::ice {
namespace {

// Longer candidate lines than any stack writes are refused outright.
constexpr std::size_t kMaxLine = 1024;
constexpr std::size_t kMaxExtensions = 16;

bool ice_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Unsigned T only: from_chars then refuses signs as well as other non-digits.
template <class T>
std::optional<T> number(std::string_view s) {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  // Ten characters are enough for 4294967295, the largest 32-bit value; longer input is refused
  // even when it is only padded with zeros.
  if (s.size() > 10 || !base::parse_decimal(s, v)) return std::nullopt;
  return v;
}

// Checks length and characters only, not how labels are formed. A colon is refused, so an IPv6
// literal never passes as a host name.
bool valid_hostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

base::Error bad(std::string_view why) { return base::Error(fmt::format("bad ice candidate: {}", why)); }

}  // namespace

std::string_view to_string(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::Srflx: return "srflx";
    case CandidateType::Prflx: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

std::uint32_t type_preference(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return 126;
    case CandidateType::Prflx: return 110;
    case CandidateType::Srflx: return 100;
    case CandidateType::Relay: return 0;
  }
  return 0;
}

// Type sits in the bits from 24 up, local preference in bits 8 to 23, component in the low byte. A
// host with local preference 65535 and component 1 gives 126<<24 | 65535<<8 | 255 = 2130706431.
// Capping component at 256 keeps the unsigned subtraction from wrapping.
std::uint32_t candidate_priority(CandidateType t, std::uint16_t local_preference, std::uint16_t component) {
  return (type_preference(t) << 24) | (std::uint32_t{local_preference} << 8) |
         (256u - std::min<std::uint32_t>(component, 256u));
}

base::Result<Candidate> Candidate::parse(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Trailing line ends go before the check for inner ones, so a line still carrying its CR LF is
  // accepted.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  if (text.size() > kMaxLine) return std::unexpected(bad("too long"));
  // RFC 8839's grammar allows no line break or NUL anywhere in the line; one
  // inside an extension value would end the line when it is written back.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return std::unexpected(bad("line break or NUL inside"));
  // Both prefixes are optional and matched in exact case; "a=" has to come off first because it
  // stands before "candidate:".
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto f = base::split_blanks(text);
  if (f.size() < 8) return std::unexpected(bad("too few fields"));

  Candidate c;
  if (f[0].empty() || f[0].size() > 32) return std::unexpected(bad("foundation"));
  for (char ch : f[0])
    if (!ice_char(ch)) return std::unexpected(bad("foundation"));
  c.foundation = std::string(f[0]);

  auto comp = number<std::uint16_t>(f[1]);
  if (!comp || *comp < 1 || *comp > 256) return std::unexpected(bad("component"));
  c.component = *comp;

  // Unknown transports are kept, not refused. Lower-casing matters because is_udp compares exactly
  // with "udp".
  if (f[2].size() > 16) return std::unexpected(bad("transport"));
  c.transport = base::ascii_lower(f[2]);

  auto prio = number<std::uint32_t>(f[3]);
  if (!prio || *prio == 0) return std::unexpected(bad("priority"));
  c.priority = *prio;

  if (auto ip = base::IpAddr::parse(f[4])) {
    c.address = ip->unmapped().to_string();
  } else if (valid_hostname(f[4])) {
    c.address = std::string(f[4]);
  } else {
    return std::unexpected(bad("address"));
  }

  // Port 0 is accepted here, unlike in parse_stun_url.
  auto port = number<std::uint16_t>(f[5]);
  if (!port) return std::unexpected(bad("port"));
  c.port = *port;

  if (!base::ascii_iequals(f[6], "typ")) return std::unexpected(bad("missing typ"));
  std::string t = base::ascii_lower(f[7]);
  if (t == "host") c.type = CandidateType::Host;
  else if (t == "srflx") c.type = CandidateType::Srflx;
  else if (t == "prflx") c.type = CandidateType::Prflx;
  else if (t == "relay") c.type = CandidateType::Relay;
  else return std::unexpected(bad("type"));

  // Name/value pairs; a lone trailing word is tolerated and dropped.
  for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
    std::string name = base::ascii_lower(f[i]);
    std::string_view value = f[i + 1];
    if (value.size() > 256) return std::unexpected(bad("extension value"));
    // A repeated raddr, rport or tcptype overwrites the earlier value, while other names are
    // appended, duplicates included.
    if (name == "raddr") {
      if (auto ip = base::IpAddr::parse(value)) c.related_address = ip->unmapped().to_string();
      else if (valid_hostname(value)) c.related_address = std::string(value);
      else return std::unexpected(bad("raddr"));
    } else if (name == "rport") {
      auto rp = number<std::uint16_t>(value);
      if (!rp) return std::unexpected(bad("rport"));
      c.related_port = *rp;
    } else if (name == "tcptype") {
      c.tcp_type = std::string(value);
    } else {
      // Pairs past the limit are dropped without an error, but the loop goes on so that a later
      // raddr, rport or tcptype is still read.
      if (c.extensions.size() >= kMaxExtensions) continue;
      c.extensions.emplace_back(std::move(name), std::string(value));
    }
  }
  return c;
}

std::string Candidate::to_string() const {
  // The ice:: qualifier is needed because the member to_string hides the free function that names
  // the type.
  std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, transport, priority,
                              address, port, ice::to_string(type));
  // Written only when both halves are present; a lone raddr or rport is left out of the text.
  if (related_address && related_port) s += fmt::format(" raddr {} rport {}", *related_address, *related_port);
  if (tcp_type) s += fmt::format(" tcptype {}", *tcp_type);
  for (const auto& [k, v] : extensions) s += fmt::format(" {} {}", k, v);
  return s;
}

bool Candidate::is_mdns() const {
  // The size test runs first so that size() - 6 cannot wrap; it also rules out a bare ".local".
  return address.size() > 6 && base::ascii_iequals(std::string_view(address).substr(address.size() - 6), ".local");
}

std::optional<base::IpAddr> Candidate::ip() const {
  // Unmaps again, since address is a public field and may have been set without parse.
  auto ip = base::IpAddr::parse(address);
  if (!ip) return std::nullopt;
  return ip->unmapped();
}

std::optional<base::SocketAddr> Candidate::socket_addr() const {
  auto a = ip();
  if (!a) return std::nullopt;
  return base::SocketAddr(*a, port);
}

// Matches lower case only, which is how parse stores names; the first match wins. The view points
// into this candidate's extensions and must not outlive them or a change to them.
std::optional<std::string_view> Candidate::ufrag() const {
  for (const auto& [k, v] : extensions)
    if (k == "ufrag") return std::string_view(v);
  return std::nullopt;
}

std::optional<StunServer> parse_stun_url(std::string_view url) {
  if (url.size() > 512 || url.size() < 5 || !base::ascii_iequals(url.substr(0, 5), "stun:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  StunServer s;
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    // Brackets are for IPv6 only: "[::1]:3478" gives host "::1", while a bracketed IPv4 address or
    // name is refused.
    if (!base::IpAddr::parse(host) || base::IpAddr::parse(host)->is_v4()) return std::nullopt;
  } else {
    // Splits at the first colon, so an unbracketed "fe80::1" leaves ":1" as the port and fails the
    // number check below.
    if (auto c = rest.find(':'); c != std::string_view::npos) {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!valid_hostname(host)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  // With no port given, the default from StunServer stays; "stun:host:" was already refused above
  // for its empty port.
  if (!port.empty()) {
    auto p = number<std::uint16_t>(port);
    if (!p || *p == 0) return std::nullopt;
    s.port = *p;
  }
  s.host = std::string(host);
  return s;
}

}  // namespace tavro::webrtc::ice
