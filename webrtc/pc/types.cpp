/*
 * Gives the API's enums their words and moves trickled candidates to and from JSON. A gathered
 * candidate first becomes an IceCandidateInit, which nlohmann's library then converts through the
 * free to_json and from_json found beside the type. The functions share no state. Writing leaves
 * absent fields out, and reading checks types and ranges and throws on bad input.
 */
#include "webrtc/pc/types.h"

#include <nlohmann/json.hpp>

namespace tavro::webrtc::pc {

std::string_view to_string(SdpType t) {
  switch (t) {
    case SdpType::Offer: return "offer";
    case SdpType::Answer: return "answer";
    case SdpType::Pranswer: return "pranswer";
    case SdpType::Rollback: return "rollback";
  }
  // Only a value cast from outside the enumerators gets here. With no default label, compilers can
  // warn when a new enumerator lacks a case.
  return "offer";
}

// Compares against to_string, so both directions share one spelling. The match is exact: "Answer"
// gives nullopt. A new enumerator must join this list too.
std::optional<SdpType> parse_sdp_type(std::string_view s) {
  for (auto t : {SdpType::Offer, SdpType::Answer, SdpType::Pranswer, SdpType::Rollback}) {
    if (s == to_string(t)) return t;
  }
  return std::nullopt;
}

std::string_view to_string(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unspecified: return "unspecified";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "unspecified";
}

std::string_view to_string(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::Unspecified: return "unspecified";
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Closed: return "closed";
  }
  return "unspecified";
}

std::string_view to_string(IceGatheringState s) {
  switch (s) {
    case IceGatheringState::New: return "new";
    case IceGatheringState::Gathering: return "gathering";
    case IceGatheringState::Complete: return "complete";
  }
  return "new";
}

std::string_view to_string(SignalingState s) {
  switch (s) {
    case SignalingState::Stable: return "stable";
    case SignalingState::HaveLocalOffer: return "have-local-offer";
    case SignalingState::HaveRemoteOffer: return "have-remote-offer";
    case SignalingState::Closed: return "closed";
  }
  return "stable";
}

void to_json(nlohmann::json& j, const IceCandidateInit& c) {
  j = nlohmann::json::object();
  j["candidate"] = c.candidate;
  if (c.sdp_mid) j["sdpMid"] = *c.sdp_mid;
  if (c.sdp_mline_index) j["sdpMLineIndex"] = *c.sdp_mline_index;
  if (c.username_fragment) j["usernameFragment"] = *c.username_fragment;
}

// Resets c first so that nothing from an earlier use survives. After a throw c may be partly
// filled.
void from_json(const nlohmann::json& j, IceCandidateInit& c) {
  c = IceCandidateInit{};
  c.candidate = j.at("candidate").get<std::string>();
  // A null field and a missing one both read as absent; another type throws.
  auto opt_string = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  c.sdp_mid = opt_string("sdpMid");
  c.username_fragment = opt_string("usernameFragment");
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so -1, "0" and 1.5 fail the first test.
    // The range is checked at 64 bits, before narrowing: 70000 would otherwise become 4464.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) {
      throw nlohmann::json::out_of_range::create(406, "sdpMLineIndex is not an m-line index", &*it);
    }
    c.sdp_mline_index = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
}

// The mid and index are set even when empty or 0; an empty username fragment becomes absent, so
// its key is not written.
IceCandidateInit IceCandidate::to_json() const {
  return IceCandidateInit{candidate.to_string(), sdp_mid, sdp_mline_index,
                          username_fragment.empty() ? std::nullopt : std::optional<std::string>(username_fragment)};
}

}  // namespace tavro::webrtc::pc
