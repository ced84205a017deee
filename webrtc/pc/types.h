// Value types of the peer-connection API: descriptions, states, candidates
// and statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "webrtc/ice/candidate.h"

namespace tavro::webrtc::pc {

enum class SdpType { Offer, Answer, Pranswer, Rollback };
std::string_view to_string(SdpType t);  // "offer", "answer", "pranswer", "rollback"
std::optional<SdpType> parse_sdp_type(std::string_view s);

// A description as the API exchanges it: its type and the SDP text.
struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

enum class PeerConnectionState : std::uint8_t {
  Unspecified,
  New,
  Connecting,
  Connected,
  Disconnected,
  Failed,
  Closed,
};
std::string_view to_string(PeerConnectionState s);  // "new", "connecting", ... ("unspecified")

enum class IceConnectionState : std::uint8_t {
  Unspecified,
  New,
  Checking,
  Connected,
  Completed,
  Disconnected,
  Failed,
  Closed,
};
std::string_view to_string(IceConnectionState s);

enum class IceGatheringState : std::uint8_t { New, Gathering, Complete };
std::string_view to_string(IceGatheringState s);

enum class SignalingState : std::uint8_t { Stable, HaveLocalOffer, HaveRemoteOffer, Closed };
std::string_view to_string(SignalingState s);

// The JSON form of a candidate as peers trickle it: {"candidate":
// "candidate:...", "sdpMid": "0", "sdpMLineIndex": 0, "usernameFragment":
// "..."}; an empty candidate text means the end of the candidates.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const IceCandidateInit&) const = default;
};
void to_json(nlohmann::json& j, const IceCandidateInit& c);
// Throws nlohmann's exceptions for a missing candidate, wrong types or an
// m-line index outside 0..65535.
void from_json(const nlohmann::json& j, IceCandidateInit& c);

// A gathered local candidate with the m-line it belongs to.
struct IceCandidate {
  ice::Candidate candidate;
  std::string sdp_mid;
  std::uint16_t sdp_mline_index = 0;
  std::string username_fragment;

  IceCandidateInit to_json() const;
  bool operator==(const IceCandidate&) const = default;
};

// Statistics, one entry per object, in the spirit of the W3C stats.
struct CandidateStats {
  std::string id;
  bool local = true;
  ice::CandidateType type = ice::CandidateType::Host;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;
  std::uint32_t priority = 0;
};
struct CandidatePairStats : ice::PairCounters {
  std::string id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::string state;  // "waiting", "inprogress", "succeeded", "failed"
  bool nominated = false;
  bool selected = false;
  std::optional<double> current_round_trip_time;  // seconds
};
struct RtpStreamStats {
  std::string id;
  std::string kind;  // "audio", "video"
  bool outbound = true;
  std::uint32_t ssrc = 0;
  std::string mid;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;  // RTP packets as written, before SRTP
};
struct TransportStats {
  std::string id = "transport";
  std::string dtls_state;  // "new", "connecting", "connected", "failed", "closed"
  std::string srtp_profile;
  std::string selected_candidate_pair_id;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_received = 0;
};
using StatsEntry = std::variant<CandidateStats, CandidatePairStats, RtpStreamStats, TransportStats>;
struct StatsReport {
  std::vector<StatsEntry> entries;
};

}  // namespace tavro::webrtc::pc
