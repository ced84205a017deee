// Offer and answer building (JSEP, RFC 8829) for what Tavro exchanges: a
// BUNDLEd, rtcp-mux'd DTLS-SRTP transport carrying audio and video m-lines.
// The offerer's m-lines come from its transceivers (send-only tracks on the
// host); the answerer takes the offer's m-lines in order, accepts the audio
// and video ones whose codecs it shares (receive-only on a viewer) and
// rejects the rest (data channels, unknown media).
//
// After both descriptions are known, negotiate() gives what the RTP layer
// needs per m-line: direction, codecs with their payload types, header
// extension ids, our SSRC and the remote's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/sdp/attributes.h"
#include "webrtc/sdp/sdp.h"

namespace tavro::webrtc::sdp {

// Our side of the one transport: written into every accepted m-line.
struct LocalTransport {
  std::string ice_ufrag;
  std::string ice_pwd;
  dtls::Fingerprint fingerprint;
  // "candidate:..." texts, written into the first accepted m-line.
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
};

// What the media engine can send and receive.
struct Capabilities {
  std::vector<Codec> audio;
  std::vector<Codec> video;
  // Header extensions by kind with the ids we offer (an URI keeps one id
  // across kinds).
  std::vector<Extmap> audio_extensions;
  std::vector<Extmap> video_extensions;

  const std::vector<Codec>& codecs(MediaKind k) const { return k == MediaKind::Audio ? audio : video; }
  const std::vector<Extmap>& extensions(MediaKind k) const {
    return k == MediaKind::Audio ? audio_extensions : video_extensions;
  }
};

// A local track bound to an m-line.
struct LocalSender {
  std::string stream_id;
  std::string track_id;
  std::uint32_t ssrc = 0;
  std::string cname;
};

// One m-line the offerer wants.
struct SectionPlan {
  MediaKind kind = MediaKind::Video;
  std::string mid;
  Direction direction = Direction::SendOnly;
  std::optional<LocalSender> sender;
};

SessionDescription create_offer(const Origin& origin, const LocalTransport& transport, const Capabilities& caps,
                                const std::vector<SectionPlan>& sections);

struct AnswerOptions {
  // Local tracks placed by mid: an accepted m-line with one of these mids
  // sends it when the offer lets us send.
  std::map<std::string, LocalSender> senders_by_mid;
  // Further local tracks: each other accepted m-line whose offer lets us
  // send takes the first unused one of its kind.
  std::vector<std::pair<MediaKind, LocalSender>> senders;
  // Our DTLS role when the offer leaves it to us (actpass). RFC 5763 and
  // 8842 recommend that the answerer be active.
  Setup setup_for_actpass = Setup::Active;
};

// Fails when the offer cannot be answered at all (see remote_transport).
base::Result<SessionDescription> create_answer(const SessionDescription& offer, const Origin& origin,
                                               const LocalTransport& transport, const Capabilities& caps,
                                               const AnswerOptions& options = {});

// True when two codec descriptions name the same format: encoding name
// (any case), clock rate, channels, and for H.264 the packetization mode
// and profile, for VP9, AV1 and H.265 the profile.
bool codecs_match(const Codec& a, const Codec& b);

// The remote side of the transport, from a remote description.
struct RemoteTransport {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<dtls::Fingerprint> fingerprints;
  Setup setup = Setup::ActPass;
  bool ice_lite = false;
  std::vector<std::string> candidates;  // deduplicated, "candidate:..."
  bool end_of_candidates = false;
};

// Checks what we need of a remote description: at least one accepted
// m-line; in each accepted one ICE credentials, a fingerprint, a setup role
// and rtcp-mux; one transport for all of them (the same credentials). The
// errors say which m-line lacks what.
base::Result<RemoteTransport> remote_transport(const SessionDescription& remote);

struct NegotiatedSection {
  std::size_t index = 0;  // m-line index
  std::string mid;
  MediaKind kind = MediaKind::Video;
  Direction direction = Direction::Inactive;  // ours
  std::vector<Codec> codecs;                  // the answer's, preferred first
  std::vector<Extmap> extensions;             // the answer's
  bool rtcp_rsize = false;
  std::optional<LocalSender> local;  // our track in this m-line
  std::vector<std::uint32_t> remote_ssrcs;
  std::vector<SsrcGroup> remote_ssrc_groups;
  std::optional<Msid> remote_msid;
};

// Pairs an offer with its answer. Rejected and non-RTP m-lines are left
// out. Fails when the answer does not fit the offer (count or mids).
base::Result<std::vector<NegotiatedSection>> negotiate(const SessionDescription& offer,
                                                       const SessionDescription& answer, bool local_is_offerer);

}  // namespace tavro::webrtc::sdp
