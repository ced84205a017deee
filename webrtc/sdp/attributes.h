// Typed views of the SDP attributes WebRTC uses (RFC 8866, 8829, 8843,
// 8839, 8122, 4145, 5576, 8830, 8285, 4585, 5761, 5506).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/sdp/sdp.h"

namespace tavro::webrtc::sdp {

enum class MediaKind { Audio, Video };
std::optional<MediaKind> media_kind(std::string_view media);  // "audio", "video"
std::string_view to_string(MediaKind k);

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };
std::string_view to_string(Direction d);
std::optional<Direction> parse_direction(std::string_view s);
// What the other side does: sendonly <-> recvonly.
Direction reverse(Direction d);
bool sends(Direction d);
bool receives(Direction d);
Direction make_direction(bool send, bool receive);
// The media section's direction attribute, else the session's, else sendrecv.
Direction direction(const MediaDescription& m, const SessionDescription& s);
void set_direction(MediaDescription& m, Direction d);

// a=setup (RFC 4145, 5763).
enum class Setup { ActPass, Active, Passive, HoldConn };
std::string_view to_string(Setup s);
std::optional<Setup> parse_setup(std::string_view s);

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir", or empty
  bool operator==(const RtcpFeedback&) const = default;
};

struct Codec {
  std::uint8_t payload_type = 0;
  std::string name;  // encoding name as written: "H264", "opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0: not given (video)
  std::string fmtp;            // the parameters text, "" when none
  std::vector<RtcpFeedback> feedback;
  bool operator==(const Codec&) const = default;
};

// The codecs of an RTP media section in m-line order. Formats without an
// rtpmap are taken from the static table (PCMU, PCMA, G722) or skipped;
// malformed rtpmap, fmtp and rtcp-fb lines are skipped.
std::vector<Codec> codecs(const MediaDescription& m);
// Appends the payload type to the m-line and its rtpmap, rtcp-fb, fmtp.
void add_codec(MediaDescription& m, const Codec& c);

// "a=b;c=d" -> {a: b, c: d}; keys lower-cased, blanks trimmed.
std::map<std::string, std::string> fmtp_parameters(std::string_view fmtp);

struct Extmap {
  std::uint16_t id = 0;
  std::optional<Direction> direction;
  std::string uri;
  std::string extension_attributes;
  bool operator==(const Extmap&) const = default;
};
std::vector<Extmap> extmaps(const MediaDescription& m);
std::string to_value(const Extmap& e);

std::vector<std::uint32_t> ssrcs(const MediaDescription& m);  // distinct, in order of appearance
std::optional<std::string> ssrc_attribute(const MediaDescription& m, std::uint32_t ssrc, std::string_view name);
struct SsrcGroup {
  std::string semantics;  // "FID", "SIM"
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const SsrcGroup&) const = default;
};
std::vector<SsrcGroup> ssrc_groups(const MediaDescription& m);

struct Msid {
  std::string stream_id;
  std::string track_id;
  bool operator==(const Msid&) const = default;
};
// a=msid, else the msid of the first SSRC (the older form).
std::optional<Msid> msid(const MediaDescription& m);

std::optional<std::string> mid(const MediaDescription& m);
// The mids of the first BUNDLE group; empty without one.
std::vector<std::string> bundle_group(const SessionDescription& s);

// Transport attributes: media level first, then session level.
std::optional<std::string> ice_ufrag(const MediaDescription& m, const SessionDescription& s);
std::optional<std::string> ice_pwd(const MediaDescription& m, const SessionDescription& s);
std::optional<Setup> setup(const MediaDescription& m, const SessionDescription& s);
// Every a=fingerprint line that parses (media level, else session level).
base::Result<std::vector<dtls::Fingerprint>> fingerprints(const MediaDescription& m, const SessionDescription& s);
bool ice_lite(const SessionDescription& s);
// "candidate:..." texts of a media section (the attribute values with the
// "candidate:" prefix restored).
std::vector<std::string> candidates(const MediaDescription& m);
bool end_of_candidates(const MediaDescription& m, const SessionDescription& s);

}  // namespace tavro::webrtc::sdp
