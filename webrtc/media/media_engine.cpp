/*
 * Stores what a peer connection can handle and works out what it has in common with the other
 * side. Registration fills separate audio and video codec lists and merges feedback into them
 * whether the codec or the feedback comes first. Negotiation walks the remote's lists, grades each
 * entry against the registered ones with match_codec, and returns the remote's entries cut down to
 * the shared part. Nothing here locks, so registration must not run while another thread uses the
 * engine.
 */
#include "webrtc/media/media_engine.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/text.h"

namespace tavro::webrtc::media {

namespace {

// Blanks around fmtp items and a carriage return after them: a description
// line may keep a stray one before a separator.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Keys lower-cased; a repeated key keeps its last value.
std::map<std::string, std::string> parse_fmtp(std::string_view line) {
  std::map<std::string, std::string> out;
  for (auto piece : base::split(line, ';')) {
    auto item = trim(piece);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A parameter without '=' is kept with an empty value, so "a=1; B" gives a with value 1 and
      // b with none.
      out[base::ascii_lower(item)] = "";
    } else {
      out[base::ascii_lower(trim(item.substr(0, eq)))] = std::string(trim(item.substr(eq + 1)));
    }
  }
  return out;
}

std::optional<std::uint32_t> hex24(std::string_view s) {
  // Six digits are required, so a shortened profile-level-id such as 42e0 is unreadable and cannot
  // give an exact match.
  if (s.size() != 6) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | std::uint32_t(d);
  }
  return v;
}

bool fmtp_matches(std::string_view mime, std::string_view a, std::string_view b) {
  auto pa = parse_fmtp(a), pb = parse_fmtp(b);
  if (base::ascii_iequals(mime, "video/H264")) {
    // A line without packetization-mode means mode 0, the default of the H.264 payload format, so
    // it agrees with packetization-mode=0 and not with 1.
    auto mode = [](const std::map<std::string, std::string>& p) {
      auto it = p.find("packetization-mode");
      return it == p.end() ? std::string("0") : it->second;
    };
    if (mode(pa) != mode(pb)) return false;
    auto la = pa.find("profile-level-id"), lb = pb.find("profile-level-id");
    // Without a profile on both sides there is nothing to compare, so even two identical lines
    // stay a partial match.
    if (la == pa.end() || lb == pb.end()) return false;
    // Six hex digits make 24 bits, and the shift by 8 drops the level byte: 42e01f and 42E034 both
    // become 42e0, while 42001f becomes 4200 and differs.
    auto ha = hex24(la->second), hb = hex24(lb->second);
    // profile_idc and the constraint flags decide; the level does not.
    return ha && hb && (*ha >> 8) == (*hb >> 8);
  }
  // Only keys present on both sides can conflict: minptime=10 agrees with useinbandfec=1 but not
  // with minptime=20.
  for (const auto& [k, v] : pa) {
    auto it = pb.find(k);
    if (it != pb.end() && !base::ascii_iequals(it->second, v)) return false;
  }
  return true;
}

bool kind_of_mime(std::string_view mime, MediaKind kind) {
  std::string_view prefix = kind == MediaKind::Audio ? "audio/" : "video/";
  return mime.size() >= prefix.size() && base::ascii_iequals(mime.substr(0, prefix.size()), prefix);
}

void add_unique(std::vector<RtcpFeedback>& list, const RtcpFeedback& f) {
  if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
}

}  // namespace

std::string_view to_string(MediaKind k) { return k == MediaKind::Audio ? "audio" : "video"; }

CodecMatch match_codec(const RtpCodecCapability& wanted, const RtpCodecCapability& offered) {
  if (!base::ascii_iequals(wanted.mime_type, offered.mime_type)) return CodecMatch::None;
  if (wanted.clock_rate != offered.clock_rate) return CodecMatch::None;
  // A channel count of 0 means not stated and agrees with any other; 2 against 1 is no match.
  if (wanted.channels && offered.channels && wanted.channels != offered.channels) return CodecMatch::None;
  return fmtp_matches(wanted.mime_type, wanted.sdp_fmtp_line, offered.sdp_fmtp_line) ? CodecMatch::Exact
                                                                                     : CodecMatch::Partial;
}

const RtpCodecParameters* find_codec(const RtpCodecCapability& wanted, const std::vector<RtpCodecParameters>& codecs) {
  // The result points into codecs, so it is valid only while that vector lives and is not changed.
  const RtpCodecParameters* partial = nullptr;
  for (const auto& c : codecs) {
    auto m = match_codec(wanted, c.capability);
    if (m == CodecMatch::Exact) return &c;
    if (m == CodecMatch::Partial && !partial) partial = &c;
  }
  return partial;
}

Result<void> MediaEngine::register_codec(RtpCodecParameters codec, MediaKind kind) {
  const auto& cap = codec.capability;
  if (!kind_of_mime(cap.mime_type, kind))
    return std::unexpected(Error::msg("codec {} is not an {} codec", cap.mime_type, to_string(kind)));
  if (cap.clock_rate == 0) return std::unexpected(Error::msg("codec {} has no clock rate", cap.mime_type));
  if (codec.payload_type > 127) return std::unexpected(Error::msg("payload type {} out of range", codec.payload_type));
  // With RTP and RTCP on one port, the marker bit and payload type share the byte that holds the
  // RTCP packet type. Payload type 73 with the marker set reads as 128 + 73 = 201, a receiver
  // report.
  if (codec.payload_type >= 72 && codec.payload_type <= 76)
    return std::unexpected(Error::msg("payload type {} collides with RTCP", codec.payload_type));
  // Payload types are unique across both kinds, so a video codec cannot take a number that audio
  // uses.
  for (const auto* list : {&audio_, &video_}) {
    for (const auto& c : *list) {
      if (c.payload_type != codec.payload_type) continue;
      const auto& o = c.capability;
      // Feedback is left out of the comparison because the stored codec may have gained entries
      // from the engine; comparing it would make a repeated registration fail.
      bool same = base::ascii_iequals(o.mime_type, cap.mime_type) && o.clock_rate == cap.clock_rate &&
                  o.channels == cap.channels && o.sdp_fmtp_line == cap.sdp_fmtp_line && list == &codecs(kind);
      if (same) return {};
      return std::unexpected(Error::msg("payload type {} already registered for {}", codec.payload_type, o.mime_type));
    }
  }
  for (const auto& f : kind == MediaKind::Audio ? audio_feedback_ : video_feedback_)
    add_unique(codec.capability.rtcp_feedback, f);
  (kind == MediaKind::Audio ? audio_ : video_).push_back(std::move(codec));
  return {};
}

void MediaEngine::register_feedback(RtcpFeedback feedback, MediaKind kind) {
  add_unique(kind == MediaKind::Audio ? audio_feedback_ : video_feedback_, feedback);
  for (auto& c : kind == MediaKind::Audio ? audio_ : video_) add_unique(c.capability.rtcp_feedback, feedback);
}

Result<void> MediaEngine::register_header_extension(RtpHeaderExtensionCapability ext, MediaKind kind) {
  auto it = std::find_if(extensions_.begin(), extensions_.end(), [&](const Extension& e) { return e.uri == ext.uri; });
  if (it == extensions_.end()) {
    // Takes the lowest free id. Ids are never given back, so the search passes 14 once fourteen
    // URIs are registered.
    std::uint8_t id = 1;
    while (std::any_of(extensions_.begin(), extensions_.end(), [&](const Extension& e) { return e.id == id; })) ++id;
    // One-byte header extensions have ids 1 to 14, with 15 reserved. The check comes before the
    // insertion, so a failed call changes nothing.
    if (id > 14) return std::unexpected(Error::msg("no header extension id left for {}", ext.uri));
    extensions_.push_back({ext.uri, id});
    it = extensions_.end() - 1;
  }
  (kind == MediaKind::Audio ? it->audio : it->video) = true;
  return {};
}

std::vector<RtpHeaderExtensionParameters> MediaEngine::header_extensions(MediaKind kind) const {
  std::vector<RtpHeaderExtensionParameters> out;
  for (const auto& e : extensions_)
    if (kind == MediaKind::Audio ? e.audio : e.video) out.push_back({e.uri, e.id});
  return out;
}

std::vector<RtpCodecParameters> MediaEngine::negotiate_codecs(MediaKind kind,
                                                              const std::vector<RtpCodecParameters>& remote) const {
  std::vector<RtpCodecParameters> exact, partial;
  for (const auto& r : remote) {
    const RtpCodecParameters* best = nullptr;
    CodecMatch how = CodecMatch::None;
    for (const auto& l : codecs(kind)) {
      auto m = match_codec(l.capability, r.capability);
      // Relies on the enumerators being ordered None, Partial, Exact. The strict comparison keeps
      // the earliest registered codec among equally good ones.
      if (m > how) how = m, best = &l;
      if (m == CodecMatch::Exact) break;
    }
    if (!best) continue;
    // Starting from the remote's entry keeps its payload type and format line; only the feedback
    // is rebuilt, in the remote's order.
    RtpCodecParameters n = r;
    n.capability.rtcp_feedback.clear();
    for (const auto& f : r.capability.rtcp_feedback)
      if (std::find(best->capability.rtcp_feedback.begin(), best->capability.rtcp_feedback.end(), f) !=
          best->capability.rtcp_feedback.end())
        add_unique(n.capability.rtcp_feedback, f);
    (how == CodecMatch::Exact ? exact : partial).push_back(std::move(n));
  }
  // Partial matches are a fallback for the whole list: one exact and two partial matches yield
  // just the exact one.
  return exact.empty() ? partial : exact;
}

std::vector<RtpHeaderExtensionParameters> MediaEngine::negotiate_header_extensions(
    MediaKind kind, const std::vector<RtpHeaderExtensionParameters>& remote) const {
  std::vector<RtpHeaderExtensionParameters> out;
  auto local = header_extensions(kind);
  for (const auto& r : remote)
    if (std::any_of(local.begin(), local.end(), [&](const auto& l) { return l.uri == r.uri; })) out.push_back(r);
  return out;
}

}  // namespace tavro::webrtc::media
