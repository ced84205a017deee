// SDP from a remote peer: parse, write, parse again to the same model; every
// typed attribute view; the remote transport; and the answer we would give
// to it as an offer, which must read back and pair with it.
#include <algorithm>

#include "fuzz/caps.h"
#include "fuzz/fuzz.h"
#include "webrtc/ice/candidate.h"
#include "webrtc/sdp/sdp.h"

using namespace tavro;
using namespace tavro::webrtc;

// Parsed SDP is written and read back, passed through the attribute readers, and then treated as
// an offer to which a host with one video and one audio sender replies. Input that does not parse,
// or an offer that gets no answer, ends the run early without a failure. The answer must survive
// its own trip through text before it is negotiated against the offer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = sdp::SessionDescription::parse(fuzz::Input::text(std::span(data, size)));
  if (!s) return 0;
  std::string text = s->to_string();
  auto again = sdp::SessionDescription::parse(text);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *s);

  (void)sdp::bundle_group(*s);
  (void)sdp::ice_lite(*s);
  for (const auto& m : s->media) {
    for (const auto& c : sdp::codecs(m)) (void)sdp::fmtp_parameters(c.fmtp);
    for (const auto& e : sdp::extmaps(m)) (void)sdp::to_value(e);
    for (auto ssrc : sdp::ssrcs(m)) (void)sdp::ssrc_attribute(m, ssrc, "cname");
    (void)sdp::ssrc_groups(m);
    (void)sdp::msid(m);
    (void)sdp::mid(m);
    (void)sdp::direction(m, *s);
    (void)sdp::media_kind(m.media);
    (void)sdp::ice_ufrag(m, *s);
    (void)sdp::ice_pwd(m, *s);
    (void)sdp::setup(m, *s);
    (void)sdp::fingerprints(m, *s);
    (void)sdp::end_of_candidates(m, *s);
    // The SDP layer hands candidates over as text, so each goes on to the ICE parser, where a
    // refusal is acceptable.
    for (const auto& c : sdp::candidates(m)) (void)ice::Candidate::parse(c);
  }
  (void)sdp::remote_transport(*s);

  sdp::LocalTransport local;
  local.ice_ufrag = "localufragloc";
  local.ice_pwd = "localpasswordlocalpassword";
  // Dereferenced untested, so the literal must stay a well-formed fingerprint.
  local.fingerprint = *dtls::Fingerprint::parse(
      "sha-256 D2:FA:0E:C3:22:59:5E:14:95:69:92:3D:13:B4:84:24:2C:C2:A2:C0:3E:FD:34:8E:5E:EA:6F:AF:52:CE:E6:0F");
  sdp::AnswerOptions options;
  options.senders.push_back({sdp::MediaKind::Video, sdp::LocalSender{"tavro", "video", 1111, "cname"}});
  options.senders.push_back({sdp::MediaKind::Audio, sdp::LocalSender{"tavro", "audio", 2222, "cname"}});
  auto answer = sdp::create_answer(*s, sdp::Origin{}, local, fuzz::host_capabilities(), options);
  if (!answer) return 0;
  auto read = sdp::SessionDescription::parse(answer->to_string());
  FUZZ_CHECK(read);
  FUZZ_CHECK(*read == *answer);
  // An answer may reject every section, and then no remote transport is demanded of it.
  bool accepted = std::any_of(answer->media.begin(), answer->media.end(), [](const auto& m) { return !m.rejected(); });
  if (accepted) FUZZ_CHECK(sdp::remote_transport(*answer));
  // Runs even when every section was rejected, so negotiation has to succeed for whatever answer
  // was created.
  auto sections = sdp::negotiate(*s, *answer, false);
  FUZZ_CHECK(sections);
  return 0;
}
