// Judging and describing the host's STUN answers: the NAT mapping class,
// the compact per-server text, provider tags, the ICE interface filter and
// the host's own server-reflexive candidate records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"
#include "webrtc/pc/types.h"

namespace tavro::rtc::srflx::probe {
struct ProbeEntry;
}

namespace tavro::rtc::srflx::classify {

// Eim: one external mapping for every server. Edm: different mappings.
// Unknown: fewer than two mappings to judge from. NoAnswer: no STUN server
// answered through the shared socket at all (the host transport reports it
// so that the engine knows to probe again before an offer).
enum class MappingClass : std::uint8_t { Eim = 0, Edm = 1, Unknown = 2, NoAnswer = 3 };
// "eim", "edm", "unknown", "noanswer".
std::string_view word(MappingClass c);

using Mapping = std::pair<base::IpAddr, std::uint16_t>;

MappingClass classify_maps(const std::vector<Mapping>& maps);
// "maps=203.0.113.9:50000@cf/198.51.100.7,-@goog!dns"; "maps=-" when empty.
std::string format_maps(const std::vector<probe::ProbeEntry>& entries);
// "cf", "goog1", "goog", "twilio" or "stun".
std::string_view stun_tag(std::string_view url_or_host);

// False for virtual, tunnel and peer-to-peer links (docker, utun, tap, ...).
bool interface_allowed(std::string_view name);

// Ports a NAT that allocates in sequence is likely to use next, from the
// ports it showed for one address: with the highest h and the next one n,
// h + (h - n) and h + 2(h - n) when that step is 2 to 128, then h + 1 to
// h + 4; none above 65535, none for fewer than two distinct ports. A port
// may repeat.
std::vector<std::uint16_t> port_guesses(std::vector<std::uint16_t> ports);

using CandidateInit = webrtc::pc::IceCandidateInit;

inline constexpr std::uint32_t kSrflxPriority = 1694498815;  // 0x64FFFFFF
inline constexpr std::size_t kMaxExtras = 8;

// "candidate:{foundation} 1 udp {priority} {ip} {port} typ srflx raddr
// {local_ipv4 or 0.0.0.0} rport {related_port}", media id "0", index 0.
CandidateInit srflx_candidate(std::string_view foundation, std::uint32_t priority, const base::IpAddr& ip,
                              std::uint16_t port, std::uint16_t related_port);
// The guarded append of one extra (port >= 1024, not yet seen, at most 8).
void push_srflx(std::vector<CandidateInit>& extras, std::uint16_t related_port, const base::IpAddr& ip,
                std::uint16_t port, std::vector<Mapping>& seen);

}  // namespace tavro::rtc::srflx::classify
