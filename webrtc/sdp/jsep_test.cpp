/*
 * Tests SDP offer and answer building by driving the functions in sequence: a description is
 * created or parsed, usually passed through text and back, then answered, and the offer and answer
 * are paired by negotiate(). Small builders supply a sending host, a receiving viewer, a transport
 * and a two-line plan, returned by value so a test can change its copy without affecting another.
 * Offers from the host plan show what both ends should agree on, while browser samples add
 * unshared codecs, data channels and repair streams. The failure tests damage a good description
 * and look for part of the error text.
 */
#include "webrtc/sdp/jsep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/sdp/testdata/samples.h"

namespace tavro::webrtc::sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The order matters: an answer keeps the offer's order, so the viewer test expects ccm fir, nack,
// nack pli from this list. goog-remb is here because the viewer does not list it, which shows that
// feedback known to one side alone is dropped.
const std::vector<RtcpFeedback> kVideoFb = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}};
// Ends at the equals sign so that a test can append the six hex digits of a profile-level-id.
// Every string built on it also states packetization mode 1, which a codec without that parameter
// does not match.
const std::string kH264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

// The host's codecs: Opus, then H.264 on 102 to 105.
Capabilities host_caps() {
  Capabilities c;
  c.audio.push_back(Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
  // Payload types count up with the profiles: 42e01f gets 102 and 64001f gets 105. Tests name
  // these numbers directly, so a profile inserted in the middle would shift them.
  int pt = 102;
  for (const char* p : {"42e01f", "42001f", "4d001f", "64001f"}) {
    c.video.push_back(Codec{static_cast<std::uint8_t>(pt++), "H264", 90000, 0, kH264 + p, kVideoFb});
  }
  // Video gets one extension and audio none, so an offered video m-line has exactly one extmap,
  // with id 1.
  c.video_extensions = {Extmap{1, {}, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", ""}};
  return c;
}

// A viewer's: Opus, H.264 (other order, other feedback), AV1.
Capabilities viewer_caps() {
  Capabilities c;
  c.audio.push_back(Codec{111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {}});
  // Same entries as the host's apart from goog-remb, but in another order, so a test can tell
  // whose order the answer follows.
  std::vector<RtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}};
  int pt = 102;
  for (const char* p : {"42e01f", "42001f", "4d001f", "64001f"}) {
    c.video.push_back(Codec{static_cast<std::uint8_t>(pt++), "H264", 90000, 0, kH264 + p, fb});
  }
  // The host does not offer AV1, so it must not show up in an answer to the host; it counts only
  // against the browser offers.
  c.video.push_back(Codec{41, "AV1", 90000, 0, "profile-id=0", fb});
  // The mid extension has id 2 here and in the audio list, as one URI keeps one id across kinds.
  // The host does not offer it, so answers to the host must leave it out.
  c.video_extensions = {Extmap{1, {}, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", ""},
                        Extmap{2, {}, "urn:ietf:params:rtp-hdrext:sdes:mid", ""}};
  c.audio_extensions = {Extmap{2, {}, "urn:ietf:params:rtp-hdrext:sdes:mid", ""}};
  return c;
}

// The ufrag tells the two ends apart in the expectations; the password and fingerprint are the
// same for all. No candidates are set, so a test that needs them adds its own.
LocalTransport transport(const char* ufrag) {
  LocalTransport t;
  t.ice_ufrag = ufrag;
  t.ice_pwd = "0123456789abcdefghijklmn";
  t.fingerprint = dtls::Fingerprint{"sha-256", "AA:BB"};
  return t;
}

// Video comes first, so index 0 is mid "0" with SSRC 1111 and index 1 is audio with 2222. The
// tests rely on this order when they index media.
std::vector<SectionPlan> host_plan() {
  return {
      SectionPlan{MediaKind::Video, "0", Direction::SendOnly, LocalSender{"tavro", "video", 1111, "cn"}},
      SectionPlan{MediaKind::Audio, "1", Direction::SendOnly, LocalSender{"tavro", "audio", 2222, "cn"}},
  };
}

TEST(Jsep, HostOfferHasSendOnlyVideoAndAudio) {
  auto t = transport("host");
  // The second candidate carries an "a=" prefix on purpose: it must be stripped, or the written
  // line would have the prefix twice.
  t.candidates = {"candidate:1 1 udp 2130706431 10.77.0.1 5000 typ host", "a=candidate:2 1 udp 1 10.77.0.1 5001 typ host"};
  auto offer = create_offer(Origin{}, t, host_caps(), host_plan());
  auto text = offer.to_string();
  auto parsed = SessionDescription::parse(text);
  // An ASSERT leaves the test at once, which is needed here because the following lines
  // dereference the result.
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_THAT(bundle_group(*parsed), ElementsAre("0", "1"));
  ASSERT_EQ(parsed->media.size(), 2u);
  const auto& v = parsed->media[0];
  EXPECT_EQ(v.media, "video");
  EXPECT_EQ(v.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_THAT(v.formats, ElementsAre("102", "103", "104", "105"));
  EXPECT_EQ(direction(v, *parsed), Direction::SendOnly);
  EXPECT_EQ(setup(v, *parsed), Setup::ActPass);
  EXPECT_TRUE(v.has_attribute("rtcp-mux"));
  EXPECT_TRUE(v.has_attribute("rtcp-rsize"));
  EXPECT_EQ(ice_ufrag(v, *parsed), "host");
  EXPECT_EQ(msid(v), (Msid{"tavro", "video"}));
  EXPECT_THAT(ssrcs(v), ElementsAre(1111u));
  EXPECT_EQ(ssrc_attribute(v, 1111, "cname"), "cn");
  // Compares the codecs read back from the text with the list that went in, so their order has to
  // survive too.
  EXPECT_EQ(codecs(v), host_caps().video);
  EXPECT_EQ(extmaps(v).size(), 1u);
  EXPECT_THAT(candidates(v), ElementsAre(t.candidates[0], "candidate:2 1 udp 1 10.77.0.1 5001 typ host"));
  // The m-lines share one bundled transport, so the candidates are written once, into the first.
  EXPECT_TRUE(candidates(parsed->media[1]).empty());
  EXPECT_EQ(parsed->media[1].media, "audio");
  EXPECT_EQ(msid(parsed->media[1]), (Msid{"tavro", "audio"}));
  EXPECT_NE(text.find("a=fmtp:102 " + kH264 + "42e01f\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtcp-fb:102 goog-remb\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
}

TEST(Jsep, ViewerAnswersRecvOnlyAndBothSidesAgree) {
  auto offer = create_offer(Origin{}, transport("host"), host_caps(), host_plan());
  // No options are passed, so the viewer has no track to send. That is why the answer is
  // receive-only and carries neither SSRC nor msid.
  auto answer = create_answer(offer, Origin{}, transport("view"), viewer_caps());
  ASSERT_TRUE(answer) << answer.error().chain();
  auto parsed = SessionDescription::parse(answer->to_string());
  ASSERT_TRUE(parsed) << parsed.error().chain();
  EXPECT_THAT(bundle_group(*parsed), ElementsAre("0", "1"));
  ASSERT_EQ(parsed->media.size(), 2u);
  const auto& v = parsed->media[0];
  EXPECT_EQ(direction(v, *parsed), Direction::RecvOnly);
  EXPECT_EQ(setup(v, *parsed), Setup::Active);
  EXPECT_TRUE(ssrcs(v).empty());
  EXPECT_FALSE(msid(v).has_value());
  // The offer's payload types and order; feedback both sides know.
  auto vc = codecs(v);
  ASSERT_EQ(vc.size(), 4u);
  EXPECT_EQ(vc[0].payload_type, 102);
  EXPECT_EQ(fmtp_parameters(vc[0].fmtp).at("profile-level-id"), "42e01f");
  EXPECT_THAT(vc[0].feedback, ElementsAre(RtcpFeedback{"ccm", "fir"}, RtcpFeedback{"nack", ""},
                                          RtcpFeedback{"nack", "pli"}));
  // The viewer knows two video extensions and the offer has one of them, so one remains, under the
  // offer's id.
  auto ext = extmaps(v);
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0].id, 1);

  // The same pair is read from both ends; only the last argument differs. It decides whose
  // direction is reported and which description supplies the local track and the remote SSRCs.
  auto host_side = negotiate(offer, *parsed, true);
  auto viewer_side = negotiate(offer, *parsed, false);
  ASSERT_TRUE(host_side && viewer_side);
  ASSERT_EQ(host_side->size(), 2u);
  const auto& hv = (*host_side)[0];
  EXPECT_EQ(hv.mid, "0");
  EXPECT_EQ(hv.kind, MediaKind::Video);
  EXPECT_EQ(hv.direction, Direction::SendOnly);
  // negotiate() gets nothing but the two descriptions, so the host's own track has to be recovered
  // from what the offer wrote about it.
  ASSERT_TRUE(hv.local);
  EXPECT_EQ(hv.local->ssrc, 1111u);
  EXPECT_EQ(hv.local->track_id, "video");
  EXPECT_EQ(hv.codecs.size(), 4u);
  EXPECT_TRUE(hv.remote_ssrcs.empty());
  EXPECT_TRUE(hv.rtcp_rsize);
  const auto& vv = (*viewer_side)[0];
  EXPECT_EQ(vv.direction, Direction::RecvOnly);
  EXPECT_FALSE(vv.local);
  EXPECT_THAT(vv.remote_ssrcs, ElementsAre(1111u));
  EXPECT_EQ(vv.remote_msid, (Msid{"tavro", "video"}));
  EXPECT_EQ((*viewer_side)[1].kind, MediaKind::Audio);
  EXPECT_THAT((*viewer_side)[1].remote_ssrcs, ElementsAre(2222u));
}

TEST(Jsep, AnsweringABrowserOfferRejectsWhatWeCannotTake) {
  auto offer = SessionDescription::parse(testdata::kBrowserOffer);
  ASSERT_TRUE(offer);
  AnswerOptions opts;
  // Given by kind and not by mid, so the first accepted audio m-line that we may send on takes it.
  opts.senders.push_back({MediaKind::Audio, LocalSender{"s", "a", 42, "c"}});
  auto answer = create_answer(*offer, Origin{}, transport("view"), viewer_caps(), opts);
  ASSERT_TRUE(answer) << answer.error().chain();
  ASSERT_EQ(answer->media.size(), 3u);
  // Audio: the offer sends and receives, we have a track: sendrecv.
  const auto& a = answer->media[0];
  EXPECT_EQ(direction(a, *answer), Direction::SendRecv);
  EXPECT_THAT(a.formats, ElementsAre("111"));
  EXPECT_THAT(ssrcs(a), ElementsAre(42u));
  // The mid extension is shared; the other audio extensions are dropped.
  auto ae = extmaps(a);
  // Our own id for this extension is 2, the answer says 4: the offer's numbering wins, so both
  // ends read the same id in the packets.
  ASSERT_EQ(ae.size(), 1u);
  EXPECT_EQ(ae[0].id, 4);
  // Video: H.264 with packetization mode 1 and AV1; no RTX, RED, VP8, VP9.
  const auto& v = answer->media[1];
  EXPECT_EQ(direction(v, *answer), Direction::RecvOnly);
  // Payload types are the offer's as well. 106, 127, 45 and 112 are not in viewer_caps(), which
  // has 41 and 102 to 105.
  EXPECT_THAT(v.formats, ElementsAre("102", "106", "127", "45", "112"));
  // Port 9 is the usual placeholder when ICE finds the real address; what counts is that it is not
  // 0, which would reject the m-line.
  EXPECT_EQ(v.port, 9);
  // Data channel: rejected, port 0, out of the bundle.
  const auto& d = answer->media[2];
  // A rejected m-line keeps its place and mid, because offer and answer are paired by index.
  EXPECT_EQ(d.port, 0);
  EXPECT_EQ(d.media, "application");
  EXPECT_EQ(mid(d), "2");
  EXPECT_THAT(bundle_group(*answer), ElementsAre("0", "1"));
  auto again = SessionDescription::parse(answer->to_string());
  ASSERT_TRUE(again) << again.error().chain();
  auto n = negotiate(*offer, *again, false);
  ASSERT_TRUE(n) << n.error().chain();
  // Three m-lines go in and two come out, as the rejected data channel has nothing for the RTP
  // layer.
  EXPECT_EQ(n->size(), 2u);
}

TEST(Jsep, OfferWithoutCommonCodecsIsRejectedLineByLine) {
  auto offer = SessionDescription::parse(testdata::kBrowserOffer);
  ASSERT_TRUE(offer);
  Capabilities only_vp8;
  // Written in lower case because encoding names match in any case.
  only_vp8.video.push_back(Codec{96, "vp8", 90000, 0, "", {}});
  auto answer = create_answer(*offer, Origin{}, transport("x"), only_vp8);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->media[0].port, 0);  // no audio codec at all
  EXPECT_EQ(answer->media[1].port, 9);
  EXPECT_THAT(answer->media[1].formats, ElementsAre("96"));
  // The bundle lists accepted mids only, so here it begins with "1" and not with the first m-line.
  EXPECT_THAT(bundle_group(*answer), ElementsAre("1"));
  // The answer puts its candidates into its first accepted m-line.
}

TEST(Jsep, SetupRoleOfTheAnswer) {
  struct Case {
    const char* offered;
    sdp::Setup want;
  };
  // An answer must settle the role: actpass leaves the choice to AnswerOptions, whose default is
  // active, and a fixed role gets its opposite.
  for (const auto& c : std::vector<Case>{{"actpass", sdp::Setup::Active}, {"active", sdp::Setup::Passive},
                                         {"passive", sdp::Setup::Active}}) {
    auto offer = create_offer(Origin{}, transport("h"), host_caps(), host_plan());
    for (auto& m : offer.media) {
      // The offer already has a setup line in each m-line; it is removed first so that the tested
      // value is the only one.
      m.remove("setup");
      m.add("setup", c.offered);
    }
    auto answer = create_answer(offer, Origin{}, transport("v"), viewer_caps());
    ASSERT_TRUE(answer);
    EXPECT_EQ(setup(answer->media[0], *answer), c.want) << c.offered;
  }
}

TEST(Jsep, CodecMatching) {
  // Everything but the fmtp is fixed, so the fmtp alone decides the H.264 cases.
  auto h = [](std::string fmtp) { return Codec{102, "H264", 90000, 0, std::move(fmtp), {}}; };
  struct Case {
    Codec a, b;
    bool match;
  };
  // In a profile-level-id the first four hex digits give profile and constraints, the last two the
  // level. 42e01f and 42E034 share 42e0 and differ in level alone, so they match; 42e01f and
  // 42001f do not. Missing values take defaults: packetization mode 0, one channel, AV1 profile 0.
  // Payload types are not compared, as 111 and 100 for Opus show.
  for (const auto& c : std::vector<Case>{
           {h(kH264 + "42e01f"), h(kH264 + "42E034"), true},  // level differs
           {h(kH264 + "42e01f"), h(kH264 + "42001f"), false},
           {h(kH264 + "42e01f"), h("profile-level-id=42e01f"), false},  // packetization mode 0
           {h("packetization-mode=0"), h(""), true},
           {h(kH264 + "4d001f"), h(kH264 + "64001f"), false},
           {Codec{111, "opus", 48000, 2, "", {}}, Codec{100, "OPUS", 48000, 2, "x=1", {}}, true},
           {Codec{111, "opus", 48000, 2, "", {}}, Codec{111, "opus", 48000, 1, "", {}}, false},
           {Codec{0, "PCMU", 8000, 0, "", {}}, Codec{0, "PCMU", 8000, 1, "", {}}, true},
           {Codec{41, "AV1", 90000, 0, "profile-id=0", {}}, Codec{45, "AV1", 90000, 0, "level-idx=5", {}}, true},
           {Codec{41, "AV1", 90000, 0, "profile-id=1", {}}, Codec{45, "AV1", 90000, 0, "", {}}, false},
           {Codec{1, "VP8", 90000, 0, "", {}}, Codec{1, "VP8", 48000, 0, "", {}}, false},
       }) {
    EXPECT_EQ(codecs_match(c.a, c.b), c.match) << c.a.fmtp << " | " << c.b.fmtp;
    // The result must not depend on which side is the offer, so each pair is also tried the other
    // way round.
    EXPECT_EQ(codecs_match(c.b, c.a), c.match);
  }
}

TEST(Jsep, RemoteTransportOfABrowserAnswer) {
  auto answer = SessionDescription::parse(testdata::kBrowserAnswer);
  ASSERT_TRUE(answer);
  auto rt = remote_transport(*answer);
  ASSERT_TRUE(rt) << rt.error().chain();
  EXPECT_EQ(rt->ice_ufrag, "Qz3k");
  EXPECT_EQ(rt->ice_pwd, "ly7LZkO1P7lQwVAC2RKt0o2B");
  EXPECT_EQ(rt->setup, Setup::Active);
  ASSERT_EQ(rt->fingerprints.size(), 1u);
  EXPECT_EQ(rt->candidates.size(), 1u);
  EXPECT_TRUE(rt->end_of_candidates);
  EXPECT_FALSE(rt->ice_lite);

  auto offer = SessionDescription::parse(testdata::kBrowserOffer);
  ASSERT_TRUE(offer);
  auto ot = remote_transport(*offer);
  ASSERT_TRUE(ot);
  EXPECT_EQ(ot->candidates.size(), 2u);  // the repeated one once
}

TEST(Jsep, RemoteDescriptionsWeCannotUse) {
  auto base = create_offer(Origin{}, transport("h"), host_caps(), host_plan());
  struct Case {
    const char* name;
    std::function<void(SessionDescription&)> edit;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"no fingerprint", [](SessionDescription& s) { s.media[0].remove("fingerprint"); },
            "m-line 0 (video) has no a=fingerprint"},
           {"bad fingerprint", [](SessionDescription& s) {
              s.media[1].remove("fingerprint");
              s.media[1].add("fingerprint", "sha-256 nothex");
            }, "m-line 1 (audio) has a malformed a=fingerprint"},
           {"no ufrag", [](SessionDescription& s) { s.media[0].remove("ice-ufrag"); }, "has no a=ice-ufrag"},
           {"no pwd", [](SessionDescription& s) { s.media[1].remove("ice-pwd"); }, "m-line 1 (audio) has no a=ice-pwd"},
           {"no rtcp-mux", [](SessionDescription& s) { s.media[1].remove("rtcp-mux"); }, "does not use rtcp-mux"},
           {"bad setup", [](SessionDescription& s) {
              s.media[0].remove("setup");
              s.media[0].add("setup", "sideways");
            }, "malformed a=setup"},
           {"two transports", [](SessionDescription& s) {
              // Without the group the two m-lines may have transports of their own, so differing
              // credentials are valid SDP, yet this code refuses them.
              s.remove("group");
              s.media[1].remove("ice-ufrag");
              s.media[1].add("ice-ufrag", "other");
            }, "only one transport is supported"},
       }) {
    // Each case edits a fresh copy, so one case's damage does not carry over to the next.
    auto sd = base;
    c.edit(sd);
    auto r = remote_transport(sd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().chain(), HasSubstr(c.error)) << c.name;
    // create_answer() needs the same transport data, so it fails on every one of these offers and
    // puts its own message into the error chain.
    auto a = create_answer(sd, Origin{}, transport("v"), viewer_caps());
    ASSERT_FALSE(a) << c.name;
    EXPECT_THAT(a.error().chain(), HasSubstr("cannot answer the offer"));
  }
  // Every m-line rejected: no transport, and an answer that rejects them too.
  auto none = base;
  // Port 0 everywhere is an error for remote_transport(), which has nothing to return, but not for
  // create_answer(), which can still reject line by line.
  for (auto& m : none.media) m.port = 0;
  auto r0 = remote_transport(none);
  ASSERT_FALSE(r0);
  EXPECT_THAT(r0.error().chain(), HasSubstr("no accepted m-line"));
  auto a0 = create_answer(none, Origin{}, transport("v"), viewer_caps());
  ASSERT_TRUE(a0);
  for (const auto& m : a0->media) EXPECT_EQ(m.port, 0);
  // Absent a=setup means active (RFC 4145).
  auto sd = base;
  for (auto& m : sd.media) m.remove("setup");
  auto r = remote_transport(sd);
  ASSERT_TRUE(r);
  // The struct's initial value is ActPass, so Active here shows that the missing attribute was
  // given its meaning.
  EXPECT_EQ(r->setup, Setup::Active);
}

TEST(Jsep, AnswerThatDoesNotFitTheOffer) {
  auto offer = create_offer(Origin{}, transport("h"), host_caps(), host_plan());
  auto answer = create_answer(offer, Origin{}, transport("v"), viewer_caps());
  ASSERT_TRUE(answer);
  auto fewer = *answer;
  fewer.media.pop_back();
  auto r = negotiate(offer, fewer, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("the answer has 1 m-lines, the offer 2"));
  auto swapped = *answer;
  // The count still agrees after the swap, so only the comparison of mids can notice it.
  std::swap(swapped.media[0], swapped.media[1]);
  r = negotiate(offer, swapped, true);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("m-line 0 has mid \"1\" in the answer but \"0\" in the offer"));
}

TEST(Jsep, InactiveAndRejectedLinesInTheNegotiation) {
  auto offer = create_offer(Origin{}, transport("h"), host_caps(), host_plan());
  auto answer = create_answer(offer, Origin{}, transport("v"), viewer_caps());
  ASSERT_TRUE(answer);
  // Inactive and rejected differ: an inactive m-line is still accepted and stays in the result,
  // whereas port 0 takes the other one out. One section is left of two.
  set_direction(answer->media[0], Direction::Inactive);
  answer->media[1].port = 0;
  auto n = negotiate(offer, *answer, true);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 1u);
  EXPECT_EQ((*n)[0].direction, Direction::Inactive);
}

TEST(Jsep, WhatChromiumWrote) {
  // Its answer to a host offer: recvonly H.264 (no High profile) and Opus.
  auto answer = SessionDescription::parse(testdata::kChromiumAnswer);
  ASSERT_TRUE(answer) << answer.error().chain();
  auto rt = remote_transport(*answer);
  ASSERT_TRUE(rt) << rt.error().chain();
  EXPECT_EQ(rt->setup, Setup::Active);
  EXPECT_EQ(direction(answer->media[0], *answer), Direction::RecvOnly);
  // 105, the host's number for 64001f, is the one missing.
  EXPECT_THAT(answer->media[0].formats, ElementsAre("102", "103", "104"));
  // Writing the parsed answer and parsing it again must give an equal description, so nothing the
  // parser kept is lost in the text.
  EXPECT_EQ(SessionDescription::parse(answer->to_string()), answer);

  // Its offer: send-only audio and video with RTX, RED, FEC, many
  // extensions, rtcp-xr, and a data channel. A viewer takes Opus and H.264.
  auto offer = SessionDescription::parse(testdata::kChromiumOffer);
  ASSERT_TRUE(offer) << offer.error().chain();
  auto ours = create_answer(*offer, Origin{}, transport("v"), viewer_caps());
  ASSERT_TRUE(ours) << ours.error().chain();
  ASSERT_EQ(ours->media.size(), 3u);
  EXPECT_THAT(ours->media[0].formats, ElementsAre("111"));
  EXPECT_EQ(direction(ours->media[0], *ours), Direction::RecvOnly);
  auto vc = codecs(ours->media[1]);
  // The loop below would pass on an empty list, so this makes sure there is something to check.
  ASSERT_FALSE(vc.empty());
  for (const auto& c : vc) EXPECT_TRUE(c.name == "H264" || c.name == "AV1") << c.name;
  EXPECT_EQ(ours->media[2].port, 0);
  auto n = negotiate(*offer, *ours, false);
  ASSERT_TRUE(n) << n.error().chain();
  ASSERT_EQ(n->size(), 2u);
  // The repair stream is grouped apart from the media stream.
  const auto& v = (*n)[1];
  ASSERT_EQ(v.remote_ssrc_groups.size(), 1u);
  EXPECT_EQ(v.remote_ssrc_groups[0].semantics, "FID");
  // Both SSRCs are listed, media and repair alike; the FID group is what tells a receiver that
  // they belong together.
  EXPECT_EQ(v.remote_ssrcs.size(), 2u);
  ASSERT_TRUE(v.remote_msid);
}

TEST(Jsep, OfferWithoutTracksHasNoMediaLines) {
  auto offer = create_offer(Origin{}, transport("h"), host_caps(), {});
  EXPECT_TRUE(offer.media.empty());
  EXPECT_TRUE(bundle_group(offer).empty());
  EXPECT_TRUE(SessionDescription::parse(offer.to_string()).has_value());
  // With no m-lines there is no remote transport to require, so the answer succeeds and is empty,
  // and so is the negotiation.
  auto answer = create_answer(offer, Origin{}, transport("v"), viewer_caps());
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_TRUE(answer->media.empty());
  auto n = negotiate(offer, *answer, true);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->empty());
}

}  // namespace
}  // namespace tavro::webrtc::sdp
