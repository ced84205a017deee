/*
 * Reads and writes the SDP attributes that WebRTC needs as typed values, on top of the raw
 * attribute lists of a media section or session. List readers such as codecs, extmaps and ssrcs
 * split a value with head_rest, convert its first word and drop a line they can't parse;
 * fingerprints is the one that can return an error. Transport values are looked up in the media
 * section first and the session second. add_codec, set_direction and to_value write text in the
 * form that the matching readers expect.
 */
#include "webrtc/sdp/attributes.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace tavro::webrtc::sdp {
namespace {

using base::parse_decimal;

// Splits "<first> <rest>" at the first blank.
std::pair<std::string_view, std::string_view> head_rest(std::string_view s) {
  // Both views point into the caller's text, so "96 nack pli" gives "96" and "nack pli". Callers
  // loop by passing the rest back in until it is empty; each call takes off at least one
  // character, so such loops end.
  s = base::trim_blanks(s);
  auto sp = s.find_first_of(" \t");
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), base::trim_blanks(s.substr(sp + 1))};
}

std::optional<std::string> first_of(const MediaDescription& m, const SessionDescription& s, std::string_view key) {
  if (auto v = m.attribute(key)) return std::string(base::trim_blanks(*v));
  if (auto v = s.attribute(key)) return std::string(base::trim_blanks(*v));
  return std::nullopt;
}

}  // namespace

std::optional<MediaKind> media_kind(std::string_view media) {
  if (media == "audio") return MediaKind::Audio;
  if (media == "video") return MediaKind::Video;
  return std::nullopt;
}

std::string_view to_string(MediaKind k) { return k == MediaKind::Audio ? "audio" : "video"; }

std::string_view to_string(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: return "inactive";
  }
  return "inactive";
}

std::optional<Direction> parse_direction(std::string_view s) {
  for (auto d : {Direction::SendRecv, Direction::SendOnly, Direction::RecvOnly, Direction::Inactive}) {
    if (s == to_string(d)) return d;
  }
  return std::nullopt;
}

bool sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }
Direction make_direction(bool send, bool receive) {
  if (send && receive) return Direction::SendRecv;
  if (send) return Direction::SendOnly;
  if (receive) return Direction::RecvOnly;
  return Direction::Inactive;
}
// Swaps the two abilities: sendonly sends but doesn't receive, which gives make_direction(false,
// true), or recvonly. sendrecv and inactive stay as they are.
Direction reverse(Direction d) { return make_direction(receives(d), sends(d)); }

Direction direction(const MediaDescription& m, const SessionDescription& s) {
  for (const auto* list : {&m.attributes, &s.attributes}) {
    for (const auto& a : *list) {
      // A direction is a bare attribute, so entries with a value are passed over. The first match
      // wins.
      if (a.value) continue;
      if (auto d = parse_direction(a.key)) return *d;
    }
  }
  return Direction::SendRecv;
}

void set_direction(MediaDescription& m, Direction d) {
  // Old directions have to go first: direction() returns the first match, so one left in place
  // would hide the new one added behind it.
  std::erase_if(m.attributes, [](const Attribute& a) { return !a.value && parse_direction(a.key); });
  m.add(std::string(to_string(d)));
}

std::string_view to_string(Setup s) {
  switch (s) {
    case Setup::ActPass: return "actpass";
    case Setup::Active: return "active";
    case Setup::Passive: return "passive";
    case Setup::HoldConn: return "holdconn";
  }
  return "actpass";
}

std::optional<Setup> parse_setup(std::string_view s) {
  s = base::trim_blanks(s);
  for (auto v : {Setup::ActPass, Setup::Active, Setup::Passive, Setup::HoldConn}) {
    if (s == to_string(v)) return v;
  }
  return std::nullopt;
}

// Works in two passes. The m-line formats fix the order and the set of payload types, then the
// attributes fill in those entries in whatever order they come. The second pass never grows the
// list, so the pointers from find stay valid.
std::vector<Codec> codecs(const MediaDescription& m) {
  std::vector<Codec> out;
  auto find = [&](std::uint8_t pt) -> Codec* {
    for (auto& c : out) {
      if (c.payload_type == pt) return &c;
    }
    return nullptr;
  };
  for (const auto& f : m.formats) {
    std::uint8_t pt = 0;
    // Payload types have seven bits, hence the limit of 127. A repeated format is dropped so that
    // each type has one entry.
    if (!parse_decimal(f, pt) || pt > 127 || find(pt)) continue;
    Codec c;
    c.payload_type = pt;
    // RFC 3551 static payload types WebRTC peers may list without rtpmap.
    if (pt == 0) c = Codec{0, "PCMU", 8000, 1, "", {}};
    if (pt == 8) c = Codec{8, "PCMA", 8000, 1, "", {}};
    if (pt == 9) c = Codec{9, "G722", 8000, 1, "", {}};
    out.push_back(std::move(c));
  }
  for (const auto& a : m.attributes) {
    if (!a.value) continue;
    auto [pts, rest] = head_rest(*a.value);
    std::uint8_t pt = 0;
    bool wildcard = pts == "*";
    if (!wildcard && !parse_decimal(pts, pt)) continue;
    if (a.key == "rtpmap") {
      Codec* c = find(pt);
      // With "*" pt is still 0, so without the wildcard check such an rtpmap would overwrite
      // payload type 0. The fmtp branch guards against the same.
      if (!c || wildcard) continue;
      // "<name>/<clock>[/<channels>]"
      auto s1 = rest.find('/');
      if (s1 == std::string_view::npos) continue;
      std::string_view name = rest.substr(0, s1), tail = rest.substr(s1 + 1);
      std::uint32_t clock = 0;
      std::uint16_t channels = 0;
      auto s2 = tail.find('/');
      // Both numbers are parsed before the codec is touched, so a malformed line changes nothing.
      // "opus/48000/2" gives 2 channels; "H264/90000" leaves channels at 0.
      if (!parse_decimal(tail.substr(0, s2), clock)) continue;
      if (s2 != std::string_view::npos && !parse_decimal(tail.substr(s2 + 1), channels)) continue;
      c->name = name;
      c->clock_rate = clock;
      c->channels = channels;
    } else if (a.key == "fmtp") {
      if (Codec* c = wildcard ? nullptr : find(pt)) c->fmtp = rest;
    } else if (a.key == "rtcp-fb") {
      auto [type, param] = head_rest(rest);
      if (type.empty()) continue;
      RtcpFeedback fb{std::string(type), std::string(param)};
      // All entries already exist here, so "*" reaches even codecs whose rtpmap comes later.
      // Feedback given both by "*" and by number is stored once.
      for (auto& c : out) {
        if ((wildcard || c.payload_type == pt) &&
            std::find(c.feedback.begin(), c.feedback.end(), fb) == c.feedback.end()) {
          c.feedback.push_back(fb);
        }
      }
    }
  }
  // Removes formats that got no name from an rtpmap or the static table, and those with a zero
  // clock.
  std::erase_if(out, [](const Codec& c) { return c.name.empty() || c.clock_rate == 0; });
  return out;
}

void add_codec(MediaDescription& m, const Codec& c) {
  m.formats.push_back(std::to_string(c.payload_type));
  std::string map = fmt::format("{} {}/{}", c.payload_type, c.name, c.clock_rate);
  if (c.channels > 0) map += fmt::format("/{}", c.channels);
  m.add("rtpmap", map);
  for (const auto& fb : c.feedback) {
    m.add("rtcp-fb", fb.parameter.empty() ? fmt::format("{} {}", c.payload_type, fb.type)
                                          : fmt::format("{} {} {}", c.payload_type, fb.type, fb.parameter));
  }
  if (!c.fmtp.empty()) m.add("fmtp", fmt::format("{} {}", c.payload_type, c.fmtp));
}

std::map<std::string, std::string> fmtp_parameters(std::string_view fmtp) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  // The last piece ends at size(), so i becomes size() + 1 and the loop stops. A trailing ';'
  // gives one more, empty piece, which is skipped.
  while (i <= fmtp.size()) {
    std::size_t j = fmtp.find(';', i);
    if (j == std::string_view::npos) j = fmtp.size();
    std::string_view kv = base::trim_blanks(fmtp.substr(i, j - i));
    if (!kv.empty()) {
      // Splitting at the first '=' keeps the rest of the value whole: "a=b=c" maps a to "b=c". A
      // repeated key keeps its last value.
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) {
        out[base::ascii_lower(kv)] = "";
      } else {
        out[base::ascii_lower(base::trim_blanks(kv.substr(0, eq)))] = std::string(base::trim_blanks(kv.substr(eq + 1)));
      }
    }
    i = j + 1;
  }
  return out;
}

std::vector<Extmap> extmaps(const MediaDescription& m) {
  std::vector<Extmap> out;
  for (auto v : m.attribute_values("extmap")) {
    auto [idv, rest] = head_rest(v);
    Extmap e;
    std::string_view id = idv;
    if (auto slash = id.find('/'); slash != std::string_view::npos) {
      auto d = parse_direction(id.substr(slash + 1));
      // An unknown direction drops the whole entry. "3/sendonly urn:a x" gives id 3, sendonly, the
      // URI "urn:a" and the attributes "x".
      if (!d) continue;
      e.direction = d;
      id = id.substr(0, slash);
    }
    if (!parse_decimal(id, e.id) || e.id == 0 || e.id > 255) continue;
    auto [uri, attrs] = head_rest(rest);
    if (uri.empty()) continue;
    e.uri = uri;
    e.extension_attributes = attrs;
    out.push_back(std::move(e));
  }
  return out;
}

std::string to_value(const Extmap& e) {
  std::string s = std::to_string(e.id);
  if (e.direction) s += fmt::format("/{}", to_string(*e.direction));
  s += " " + e.uri;
  if (!e.extension_attributes.empty()) s += " " + e.extension_attributes;
  return s;
}

std::vector<std::uint32_t> ssrcs(const MediaDescription& m) {
  std::vector<std::uint32_t> out;
  for (auto v : m.attribute_values("ssrc")) {
    auto [id, rest] = head_rest(v);
    std::uint32_t ssrc = 0;
    if (!parse_decimal(id, ssrc)) continue;
    // An SSRC often appears on several lines, such as cname and msid. Keeping the order matters
    // because msid() uses the first entry.
    if (std::find(out.begin(), out.end(), ssrc) == out.end()) out.push_back(ssrc);
  }
  return out;
}

std::optional<std::string> ssrc_attribute(const MediaDescription& m, std::uint32_t ssrc, std::string_view name) {
  for (auto v : m.attribute_values("ssrc")) {
    auto [id, rest] = head_rest(v);
    std::uint32_t s = 0;
    if (!parse_decimal(id, s) || s != ssrc) continue;
    auto colon = rest.find(':');
    std::string_view key = rest.substr(0, colon);
    if (key != name) continue;
    // A name without a colon counts as present and returns an empty text; nullopt means that this
    // SSRC has no such line.
    return colon == std::string_view::npos ? std::string() : std::string(rest.substr(colon + 1));
  }
  return std::nullopt;
}

std::vector<SsrcGroup> ssrc_groups(const MediaDescription& m) {
  std::vector<SsrcGroup> out;
  for (auto v : m.attribute_values("ssrc-group")) {
    auto [sem, rest] = head_rest(v);
    SsrcGroup g{std::string(sem), {}};
    bool ok = !sem.empty();
    while (ok && !rest.empty()) {
      auto [id, more] = head_rest(rest);
      std::uint32_t ssrc = 0;
      // One bad number discards the whole group: the value pushed after a failed parse goes no
      // further, because the group is stored only while ok holds.
      ok = parse_decimal(id, ssrc);
      g.ssrcs.push_back(ssrc);
      rest = more;
    }
    if (ok && !g.ssrcs.empty()) out.push_back(std::move(g));
  }
  return out;
}

std::optional<Msid> msid(const MediaDescription& m) {
  auto from = [](std::string_view v) -> std::optional<Msid> {
    auto [stream, track] = head_rest(v);
    if (stream.empty()) return std::nullopt;
    return Msid{std::string(stream), std::string(track)};
  };
  // If a=msid is present its result is final; an empty value gives nullopt without trying the SSRC
  // lines.
  if (auto v = m.attribute("msid")) return from(*v);
  auto list = ssrcs(m);
  if (!list.empty()) {
    if (auto v = ssrc_attribute(m, list.front(), "msid")) return from(*v);
  }
  return std::nullopt;
}

std::optional<std::string> mid(const MediaDescription& m) {
  if (auto v = m.attribute("mid")) return std::string(base::trim_blanks(*v));
  return std::nullopt;
}

std::vector<std::string> bundle_group(const SessionDescription& s) {
  for (auto v : s.attribute_values("group")) {
    auto [sem, rest] = head_rest(v);
    if (sem != "BUNDLE") continue;
    std::vector<std::string> mids;
    while (!rest.empty()) {
      auto [id, more] = head_rest(rest);
      mids.emplace_back(id);
      rest = more;
    }
    return mids;
  }
  return {};
}

std::optional<std::string> ice_ufrag(const MediaDescription& m, const SessionDescription& s) {
  return first_of(m, s, "ice-ufrag");
}
std::optional<std::string> ice_pwd(const MediaDescription& m, const SessionDescription& s) {
  return first_of(m, s, "ice-pwd");
}

std::optional<Setup> setup(const MediaDescription& m, const SessionDescription& s) {
  auto v = first_of(m, s, "setup");
  if (!v) return std::nullopt;
  // An absent attribute and an unknown value both give nullopt, so remote_transport tells them
  // apart with has_attribute.
  return parse_setup(*v);
}

base::Result<std::vector<dtls::Fingerprint>> fingerprints(const MediaDescription& m, const SessionDescription& s) {
  auto values = m.attribute_values("fingerprint");
  // The session is asked only if the media section has no fingerprint lines at all; malformed ones
  // there don't bring it in.
  if (values.empty()) values = s.attribute_values("fingerprint");
  std::vector<dtls::Fingerprint> out;
  std::optional<base::Error> first_error;
  for (auto v : values) {
    auto fp = dtls::Fingerprint::parse(v);
    if (fp) {
      out.push_back(std::move(*fp));
    } else if (!first_error) {
      first_error = std::move(fp.error());
    }
  }
  // Bad lines are tolerated as long as one parses; otherwise the first error is returned. With no
  // lines at all the result is an empty list and not an error, so callers must check for both.
  if (out.empty() && first_error) return std::unexpected(std::move(*first_error));
  return out;
}

bool ice_lite(const SessionDescription& s) { return s.has_attribute("ice-lite"); }

std::vector<std::string> candidates(const MediaDescription& m) {
  std::vector<std::string> out;
  for (auto v : m.attribute_values("candidate")) out.push_back("candidate:" + std::string(v));
  return out;
}

bool end_of_candidates(const MediaDescription& m, const SessionDescription& s) {
  return m.has_attribute("end-of-candidates") || s.has_attribute("end-of-candidates");
}

}  // namespace tavro::webrtc::sdp
