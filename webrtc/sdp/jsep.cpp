/*
 * Builds SDP offers and answers for one shared transport and works out what a finished exchange
 * agreed on. create_offer writes one section for each plan. create_answer first checks the offer
 * through remote_transport, then goes through the offered sections in order and accepts or rejects
 * each by its codecs. negotiate takes both descriptions, checks that their sections pair up by
 * index, and returns the accepted audio and video sections as seen from the local side. The
 * functions work on their arguments alone and keep no state between calls.
 */
#include "webrtc/sdp/jsep.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace tavro::webrtc::sdp {
namespace {

constexpr std::string_view kRtpProto = "UDP/TLS/RTP/SAVPF";

bool is_rtp_proto(std::string_view proto) { return proto.find("RTP/SAVPF") != std::string_view::npos; }

std::string param(const std::map<std::string, std::string>& p, const std::string& key, std::string_view dflt) {
  auto it = p.find(key);
  return it == p.end() ? std::string(dflt) : it->second;
}

void add_transport(MediaDescription& m, const LocalTransport& t, Setup setup, bool with_candidates) {
  m.add("rtcp", "9 IN IP4 0.0.0.0");
  if (with_candidates) {
    for (const auto& c : t.candidates) {
      std::string_view v = c;
      // A candidate may come as "a=candidate:1 ...", "candidate:1 ..." or bare; each ends up as "1
      // ..." because the attribute name is added separately.
      if (v.starts_with("a=")) v.remove_prefix(2);
      if (v.starts_with("candidate:")) v.remove_prefix(10);
      m.add("candidate", std::string(v));
    }
    if (t.end_of_candidates) m.add("end-of-candidates");
  }
  m.add("ice-ufrag", t.ice_ufrag);
  m.add("ice-pwd", t.ice_pwd);
  m.add("ice-options", "trickle");
  m.add("fingerprint", t.fingerprint.to_string());
  m.add("setup", std::string(to_string(setup)));
}

void add_sender(MediaDescription& m, const LocalSender& s) {
  m.add("msid", fmt::format("{} {}", s.stream_id, s.track_id));
}

void add_ssrc_lines(MediaDescription& m, const LocalSender& s) {
  m.add("ssrc", fmt::format("{} cname:{}", s.ssrc, s.cname));
  m.add("ssrc", fmt::format("{} msid:{} {}", s.ssrc, s.stream_id, s.track_id));
}

MediaDescription new_section(std::string media, std::string proto) {
  MediaDescription m;
  m.media = std::move(media);
  // Port 9 is a placeholder, since ICE candidates carry the real addresses. Port 0 can't serve
  // here, as it marks a rejected section.
  m.port = 9;
  m.proto = std::move(proto);
  m.connection = ConnectionData{};
  return m;
}

std::optional<LocalSender> sender_of(const MediaDescription& m) {
  auto list = ssrcs(m);
  auto ms = msid(m);
  // A usable sender needs both an SSRC and an msid, while a missing cname just becomes empty. Only
  // the first SSRC is reported.
  if (list.empty() || !ms) return std::nullopt;
  LocalSender s;
  s.ssrc = list.front();
  s.stream_id = ms->stream_id;
  s.track_id = ms->track_id;
  s.cname = ssrc_attribute(m, s.ssrc, "cname").value_or("");
  return s;
}

}  // namespace

bool codecs_match(const Codec& a, const Codec& b) {
  if (!base::ascii_iequals(a.name, b.name) || a.clock_rate != b.clock_rate) return false;
  // Audio without a channel count is mono (RFC 8866 6.6).
  auto ch = [](const Codec& c) { return c.channels == 0 ? 1 : c.channels; };
  if (ch(a) != ch(b)) return false;
  auto pa = fmtp_parameters(a.fmtp), pb = fmtp_parameters(b.fmtp);
  if (base::ascii_iequals(a.name, "H264")) {
    if (param(pa, "packetization-mode", "0") != param(pb, "packetization-mode", "0")) return false;
    // profile_idc and the constraint flags; the level may differ.
    std::string la = param(pa, "profile-level-id", "42000a"), lb = param(pb, "profile-level-id", "42000a");
    // "42e01f" and "42e034" share "42e0" and match. A value that isn't six characters long matches
    // nothing, not even the same text on the other side.
    return la.size() == 6 && lb.size() == 6 && base::ascii_iequals(la.substr(0, 4), lb.substr(0, 4));
  }
  if (base::ascii_iequals(a.name, "VP9") || base::ascii_iequals(a.name, "AV1")) {
    return param(pa, "profile-id", "0") == param(pb, "profile-id", "0");
  }
  if (base::ascii_iequals(a.name, "H265")) return param(pa, "profile-id", "1") == param(pb, "profile-id", "1");
  // For other codecs the fmtp text is not compared, so differing opus options still match.
  return true;
}

SessionDescription create_offer(const Origin& origin, const LocalTransport& transport, const Capabilities& caps,
                                const std::vector<SectionPlan>& sections) {
  SessionDescription sd;
  sd.origin = origin;
  if (!sections.empty()) {
    std::string group = "BUNDLE";
    for (const auto& s : sections) group += " " + s.mid;
    sd.add("group", group);
  }
  sd.add("msid-semantic", " WMS");
  bool first = true;
  for (const auto& s : sections) {
    MediaDescription m = new_section(std::string(to_string(s.kind)), std::string(kRtpProto));
    // actpass leaves the choice of DTLS role to the answerer. Candidates go into the first section
    // alone, since the bundle shares one transport, while the credentials are repeated in each
    // section.
    add_transport(m, transport, Setup::ActPass, first);
    first = false;
    m.add("mid", s.mid);
    for (const auto& e : caps.extensions(s.kind)) m.add("extmap", to_value(e));
    set_direction(m, s.direction);
    // A sender is announced only if the direction sends; the SSRC lines further down follow the
    // same condition.
    if (s.sender && sends(s.direction)) add_sender(m, *s.sender);
    m.add("rtcp-mux");
    m.add("rtcp-rsize");
    for (const auto& c : caps.codecs(s.kind)) add_codec(m, c);
    if (s.sender && sends(s.direction)) add_ssrc_lines(m, *s.sender);
    sd.media.push_back(std::move(m));
  }
  return sd;
}

base::Result<SessionDescription> create_answer(const SessionDescription& offer, const Origin& origin,
                                               const LocalTransport& transport, const Capabilities& caps,
                                               const AnswerOptions& options) {
  // An offer without an accepted m-line (no tracks yet) gets an answer
  // without one; there is no transport to check.
  bool any_accepted = std::any_of(offer.media.begin(), offer.media.end(),
                                  [](const MediaDescription& m) { return !m.rejected(); });
  // Without an accepted section this keeps its default values and the switch below still runs on
  // them, so the default setup must not be HoldConn, or such offers would fail.
  RemoteTransport rt_value;
  if (any_accepted) {
    auto rt = remote_transport(offer);
    if (!rt) return std::unexpected(std::move(rt.error()).context("cannot answer the offer"));
    rt_value = std::move(*rt);
  }
  const RemoteTransport* rt = &rt_value;
  Setup ours;
  // The two DTLS roles must be opposite, so an active offerer makes us passive and the reverse.
  // remote_transport reports a missing a=setup as Active.
  switch (rt->setup) {
    case Setup::ActPass: ours = options.setup_for_actpass; break;
    case Setup::Active: ours = Setup::Passive; break;
    case Setup::Passive: ours = Setup::Active; break;
    default:
      return std::unexpected(base::Error("sdp: cannot answer an offer with a=setup:holdconn"));
  }

  SessionDescription sd;
  sd.origin = origin;
  auto offered_bundle = bundle_group(offer);
  std::vector<std::string> bundle;
  std::vector<bool> used(options.senders.size(), false);
  bool first = true;
  // Each offered section adds one answer section at the same index, rejected or not, since
  // negotiate pairs them by position.
  for (const auto& om : offer.media) {
    auto kind = media_kind(om.media);
    auto the_mid = mid(om);
    std::vector<Codec> accepted;
    if (kind && !om.rejected() && is_rtp_proto(om.proto)) {
      for (const auto& oc : codecs(om)) {
        for (const auto& cc : caps.codecs(*kind)) {
          if (!codecs_match(oc, cc)) continue;
          // The offer's entry is copied, which keeps its payload type, fmtp and place in the
          // order. The local codec only narrows the feedback to what both sides list.
          Codec c = oc;
          std::erase_if(c.feedback, [&](const RtcpFeedback& fb) {
            return std::find(cc.feedback.begin(), cc.feedback.end(), fb) == cc.feedback.end();
          });
          accepted.push_back(std::move(c));
          // One local match is enough; going on could add the same payload type twice.
          break;
        }
      }
    }
    if (accepted.empty()) {
      MediaDescription m;
      m.media = om.media;
      m.port = 0;
      m.proto = om.proto;
      m.formats = om.formats;
      // An m-line needs at least one format, even when rejected. This branch leaves first
      // unchanged, so the candidates go to the first accepted section.
      if (m.formats.empty()) m.formats.push_back("0");
      m.connection = ConnectionData{};
      if (the_mid) m.add("mid", *the_mid);
      sd.media.push_back(std::move(m));
      continue;
    }
    Direction offered = direction(om, offer);
    std::optional<LocalSender> sender;
    // A sender bound to this mid takes precedence. Otherwise the first unused sender of the same
    // kind is taken and marked, so a later section gets another one.
    if (receives(offered) && the_mid && options.senders_by_mid.contains(*the_mid)) {
      sender = options.senders_by_mid.at(*the_mid);
    } else if (receives(offered)) {
      for (std::size_t i = 0; i < options.senders.size(); ++i) {
        if (!used[i] && options.senders[i].first == *kind) {
          used[i] = true;
          sender = options.senders[i].second;
          break;
        }
      }
    }
    // We send only with a sender, and receive only if the offerer sends. An offered sendrecv
    // without a sender becomes recvonly; an offered recvonly with one becomes sendonly.
    Direction dir = make_direction(sender.has_value(), sends(offered));
    MediaDescription m = new_section(om.media, om.proto);
    add_transport(m, transport, ours, first);
    first = false;
    if (the_mid) {
      m.add("mid", *the_mid);
      // The answer's group may hold only mids from the offered group. Rejected sections never get
      // here, so they stay out of it.
      if (std::find(offered_bundle.begin(), offered_bundle.end(), *the_mid) != offered_bundle.end()) {
        bundle.push_back(*the_mid);
      }
    }
    const auto& ours_ext = caps.extensions(*kind);
    for (const auto& e : extmaps(om)) {
      bool known = std::any_of(ours_ext.begin(), ours_ext.end(), [&](const Extmap& o) { return o.uri == e.uri; });
      if (!known) continue;
      // Extensions are matched by URI and keep the offerer's id, as both sides must use the same
      // number; the local id is ignored.
      Extmap a = e;
      a.direction.reset();
      m.add("extmap", to_value(a));
    }
    set_direction(m, dir);
    if (sender && sends(dir)) add_sender(m, *sender);
    m.add("rtcp-mux");
    if (om.has_attribute("rtcp-rsize")) m.add("rtcp-rsize");
    for (const auto& c : accepted) add_codec(m, c);
    if (sender && sends(dir)) add_ssrc_lines(m, *sender);
    sd.media.push_back(std::move(m));
  }
  if (!bundle.empty()) {
    std::string group = "BUNDLE";
    for (const auto& b : bundle) group += " " + b;
    sd.attributes.insert(sd.attributes.begin(), Attribute("group", group));
  }
  sd.add("msid-semantic", " WMS");
  return sd;
}

base::Result<RemoteTransport> remote_transport(const SessionDescription& remote) {
  RemoteTransport rt;
  auto group = bundle_group(remote);
  bool have = false;
  std::size_t first_index = 0;
  for (std::size_t i = 0; i < remote.media.size(); ++i) {
    const auto& m = remote.media[i];
    if (m.rejected()) continue;
    auto fail = [&](std::string what) {
      return std::unexpected(base::Error::msg("sdp: m-line {} ({}) {}", i, m.media, what));
    };
    auto ufrag = ice_ufrag(m, remote);
    auto pwd = ice_pwd(m, remote);
    if (!ufrag || ufrag->empty()) return fail("has no a=ice-ufrag");
    if (!pwd || pwd->empty()) return fail("has no a=ice-pwd");
    auto fps = fingerprints(m, remote);
    if (!fps) return fail(fmt::format("has a malformed a=fingerprint: {}", fps.error()));
    if (fps->empty()) return fail("has no a=fingerprint");
    auto st = setup(m, remote);
    if (!st) {
      // RFC 4145: absent means active; a malformed value is an error.
      if (m.has_attribute("setup") || remote.has_attribute("setup")) return fail("has a malformed a=setup");
      st = Setup::Active;
    }
    if (is_rtp_proto(m.proto) && !m.has_attribute("rtcp-mux")) return fail("does not use rtcp-mux");
    // Candidates are collected from all accepted sections, and repeats are dropped because bundled
    // sections may list the same ones.
    for (auto& c : candidates(m)) {
      if (std::find(rt.candidates.begin(), rt.candidates.end(), c) == rt.candidates.end()) {
        rt.candidates.push_back(std::move(c));
      }
    }
    if (end_of_candidates(m, remote)) rt.end_of_candidates = true;
    // The first accepted section supplies the credentials, fingerprints and setup. Later ones pass
    // through the same checks, but only their candidates and end mark are added.
    if (!have) {
      have = true;
      first_index = i;
      rt.ice_ufrag = *ufrag;
      rt.ice_pwd = *pwd;
      rt.fingerprints = std::move(*fps);
      rt.setup = *st;
      continue;
    }
    // Different credentials are let through only for a section whose mid is in the BUNDLE group;
    // the result still holds those of the first section.
    if (*ufrag != rt.ice_ufrag || *pwd != rt.ice_pwd) {
      auto the_mid = mid(m);
      bool bundled = the_mid && std::find(group.begin(), group.end(), *the_mid) != group.end();
      if (!bundled) {
        return fail(fmt::format("uses other ICE credentials than m-line {} and is not bundled with it; "
                                "only one transport is supported",
                                first_index));
      }
    }
  }
  if (!have) return std::unexpected(base::Error("sdp: the description has no accepted m-line"));
  rt.ice_lite = ice_lite(remote);
  return rt;
}

base::Result<std::vector<NegotiatedSection>> negotiate(const SessionDescription& offer,
                                                       const SessionDescription& answer, bool local_is_offerer) {
  if (offer.media.size() != answer.media.size()) {
    return std::unexpected(base::Error::msg("sdp: the answer has {} m-lines, the offer {}", answer.media.size(),
                                            offer.media.size()));
  }
  std::vector<NegotiatedSection> out;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& om = offer.media[i];
    const auto& am = answer.media[i];
    auto omid = mid(om), amid = mid(am);
    // Compares optionals, so two sections without a mid agree, but a mid on one side alone is an
    // error.
    if (omid != amid) {
      return std::unexpected(base::Error::msg("sdp: m-line {} has mid \"{}\" in the answer but \"{}\" in the offer",
                                              i, amid.value_or(""), omid.value_or("")));
    }
    if (om.media != am.media) {
      return std::unexpected(
          base::Error::msg("sdp: m-line {} is {} in the answer but {} in the offer", i, am.media, om.media));
    }
    auto kind = media_kind(om.media);
    if (!kind || om.rejected() || am.rejected() || !is_rtp_proto(am.proto)) continue;
    const auto& local = local_is_offerer ? om : am;
    const auto& remote = local_is_offerer ? am : om;
    Direction od = direction(om, offer), ad = direction(am, answer);
    NegotiatedSection n;
    // Skipped sections leave no entry, so the m-line index is kept: with section 0 rejected and
    // section 1 accepted, the first result has index 1.
    n.index = i;
    n.mid = omid.value_or("");
    n.kind = *kind;
    // Seen from our side. The answerer uses its own answer, while the offerer combines both: an
    // offered sendrecv answered with recvonly gives sendonly.
    n.direction =
        local_is_offerer ? make_direction(sends(od) && receives(ad), receives(od) && sends(ad)) : ad;
    // The answer holds the agreed subset, so codecs and extension ids are taken from it whichever
    // side we are.
    n.codecs = codecs(am);
    n.extensions = extmaps(am);
    n.rtcp_rsize = am.has_attribute("rtcp-rsize") && om.has_attribute("rtcp-rsize");
    n.local = sender_of(local);
    n.remote_ssrcs = ssrcs(remote);
    n.remote_ssrc_groups = ssrc_groups(remote);
    n.remote_msid = msid(remote);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tavro::webrtc::sdp
