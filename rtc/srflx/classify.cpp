/*
 * Turns observed external address and port pairs into a NAT verdict, a one-line text for logs, and
 * extra ICE candidates. The functions keep no state of their own. Judging and formatting work on
 * finished lists, while push_srflx grows two lists owned by its caller, the candidates and the
 * mappings already seen. Tags and the interface filter are plain substring matches on lower-cased
 * names.
 */
#include "rtc/srflx/classify.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "rtc/nat.h"
#include "rtc/srflx/probe.h"

namespace tavro::rtc::srflx::classify {

std::string_view word(MappingClass c) {
  switch (c) {
    case MappingClass::Eim: return "eim";
    case MappingClass::Edm: return "edm";
    case MappingClass::Unknown: return "unknown";
    case MappingClass::NoAnswer: return "noanswer";
  }
  return "unknown";
}

// Counts each distinct mapping over the whole list, then asks for a strict winner seen at least
// twice. {a, a, b} gives counts 2 and 1, so Eim; {a, a, b, b} gives 2 and 2, so Edm; {a, b} has no
// repeat, so Edm.
MappingClass classify_maps(const std::vector<Mapping>& maps) {
  if (maps.size() < 2) return MappingClass::Unknown;
  std::vector<Mapping> distinct;
  std::size_t highest = 0, runner_up = 0;
  for (const auto& m : maps) {
    if (std::find(distinct.begin(), distinct.end(), m) != distinct.end()) continue;
    distinct.push_back(m);
    auto count = static_cast<std::size_t>(std::count(maps.begin(), maps.end(), m));
    if (count > highest) {
      runner_up = highest;
      highest = count;
    } else {
      // A count equal to highest lands here and lifts runner_up to the same value, which is how a
      // tie fails the strict comparison below.
      runner_up = std::max(runner_up, count);
    }
  }
  return highest >= 2 && highest > runner_up ? MappingClass::Eim : MappingClass::Edm;
}

std::string format_maps(const std::vector<probe::ProbeEntry>& entries) {
  if (entries.empty()) return "maps=-";
  std::string out = "maps=";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ',';
    if (e.mapped) fmt::format_to(std::back_inserter(out), "{}:{}", e.mapped->first, e.mapped->second);
    else out += '-';
    fmt::format_to(std::back_inserter(out), "@{}", e.tag);
    if (e.server) fmt::format_to(std::back_inserter(out), "/{}", *e.server);
    if (e.outcome) fmt::format_to(std::back_inserter(out), "!{}", *e.outcome);
  }
  return out;
}

std::string_view stun_tag(std::string_view url_or_host) {
  std::string s = base::ascii_lower(url_or_host);
  auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
  if (has("cloudflare")) return "cf";
  // The provider's second probe server is its "stun1." host.
  if (has("google") && has("stun1.")) return "goog1";
  // Must stay after the goog1 test, because this weaker condition also matches those hosts.
  if (has("google")) return "goog";
  if (has("twilio")) return "twilio";
  return "stun";
}

bool interface_allowed(std::string_view name) {
  static constexpr std::array<std::string_view, 23> kRejected = {
      "docker", "veth",      "vethernet", "hyper-v", "vmware",   "virtualbox", "vbox",  "wsl",
      "teredo", "isatap",    "awdl",      "llw",     "utun",     "ipsec",      "wireguard", "nordlynx",
      "zerotier", "hamachi", "bluetooth", "vmnet",   "vmenet",   "tap",        "tun"};
  std::string lower = base::ascii_lower(name);
  // A match anywhere in the name rejects it, so "stunnel0" fails through "tun". An empty name
  // matches nothing and passes.
  for (auto w : kRejected)
    if (lower.find(w) != std::string::npos) return false;
  return true;
}

// For {40000, 40004} the step is 4, giving 40008 and 40012 and then 40005 to 40008, with 40008
// listed twice.
std::vector<std::uint16_t> port_guesses(std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  std::vector<std::uint16_t> out;
  if (ports.size() < 2) return out;
  std::uint32_t high = ports.back(), step = high - ports[ports.size() - 2];
  // The sums are 32 bits wide so that 65535 + 1 is dropped here rather than wrapping to port 0.
  auto add = [&](std::uint32_t p) {
    if (p <= 65535) out.push_back(static_cast<std::uint16_t>(p));
  };
  if (step >= 2 && step <= 128) {
    add(high + step);
    add(high + 2 * step);
  }
  for (std::uint32_t k = 1; k <= 4; ++k) add(high + k);
  return out;
}

CandidateInit srflx_candidate(std::string_view foundation, std::uint32_t priority, const base::IpAddr& ip,
                              std::uint16_t port, std::uint16_t related_port) {
  base::IpAddr related = nat::local_ipv4().value_or(base::IpAddr());
  return CandidateInit{fmt::format("candidate:{} 1 udp {} {} {} typ srflx raddr {} rport {}", foundation, priority,
                                   ip, port, related, related_port),
                       "0", 0, std::nullopt};
}

void push_srflx(std::vector<CandidateInit>& extras, std::uint16_t related_port, const base::IpAddr& ip,
                std::uint16_t port, std::vector<Mapping>& seen) {
  Mapping m{ip, port};
  // A refused mapping is not added to seen, so only accepted ones block later duplicates.
  if (port < 1024 || extras.size() >= kMaxExtras || std::find(seen.begin(), seen.end(), m) != seen.end()) return;
  seen.push_back(m);
  // Numbering starts at 2 and follows the list size, so each further extra gets a new foundation
  // and a priority one lower.
  auto n = static_cast<std::uint32_t>(extras.size() + 2);
  extras.push_back(srflx_candidate(fmt::format("muxsrflx{}", n), kSrflxPriority - n, ip, port, related_port));
}

}  // namespace tavro::rtc::srflx::classify
