/*
 * Tests the SDP parser and writer together with the typed attribute helpers that read their
 * results. Most cases feed a whole description to the parser and then inspect the model or the
 * error text. The division of labour shows in the expectations: broken line structure makes the
 * parse itself fail, whereas a bad value inside a well-formed "a=" line parses and is left for the
 * helpers to deal with.
 */
#include "webrtc/sdp/sdp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/sdp/attributes.h"
#include "webrtc/sdp/testdata/samples.h"

namespace tavro::webrtc::sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks one section of each kind, audio, video and data, in the order of the offer. Helpers that
// take the session as a second argument are given both levels; the others read the section alone.
TEST(Sdp, ParsesABrowserOffer) {
  auto sd = SessionDescription::parse(testdata::kBrowserOffer);
  // Must be an ASSERT: the lines below dereference the result, which holds no value after a failed
  // parse.
  ASSERT_TRUE(sd.has_value()) << sd.error().chain();
  EXPECT_EQ(sd->origin.session_id, "4611731400430051336");
  EXPECT_EQ(sd->origin.session_version, 2u);
  EXPECT_THAT(bundle_group(*sd), ElementsAre("0", "1", "2"));
  ASSERT_EQ(sd->media.size(), 3u);

  const auto& audio = sd->media[0];
  EXPECT_EQ(audio.media, "audio");
  EXPECT_EQ(audio.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(mid(audio), "0");
  EXPECT_EQ(ice_ufrag(audio, *sd), "hR8e");
  EXPECT_EQ(setup(audio, *sd), Setup::ActPass);
  EXPECT_EQ(direction(audio, *sd), Direction::SendRecv);
  auto fps = fingerprints(audio, *sd);
  ASSERT_TRUE(fps);
  ASSERT_EQ(fps->size(), 1u);
  EXPECT_EQ((*fps)[0].algorithm, "sha-256");
  auto ac = codecs(audio);
  ASSERT_GE(ac.size(), 3u);
  EXPECT_EQ(ac[0].name, "opus");
  EXPECT_EQ(ac[0].payload_type, 111);
  EXPECT_EQ(ac[0].channels, 2);
  EXPECT_EQ(ac[0].fmtp, "minptime=10;useinbandfec=1");
  EXPECT_THAT(ac[0].feedback, ElementsAre(RtcpFeedback{"transport-cc", ""}));
  // PCMU listed without rtpmap comes from the static table.
  EXPECT_TRUE(std::any_of(ac.begin(), ac.end(), [](const Codec& c) { return c.name == "PCMU"; }));
  EXPECT_EQ(candidates(audio).size(), 3u);  // one of them twice
  EXPECT_EQ(candidates(audio)[0].substr(0, 10), "candidate:");

  const auto& video = sd->media[1];
  auto vc = codecs(video);
  // Looked up by payload type instead of position, so the check does not depend on where 102
  // stands among the video formats.
  auto h264 = std::find_if(vc.begin(), vc.end(), [](const Codec& c) { return c.payload_type == 102; });
  ASSERT_NE(h264, vc.end());
  EXPECT_EQ(h264->name, "H264");
  EXPECT_EQ(fmtp_parameters(h264->fmtp).at("profile-level-id"), "42001f");
  // ElementsAre fixes the order as well as the content, so feedback entries must come out in
  // exactly this sequence.
  EXPECT_THAT(h264->feedback, ElementsAre(RtcpFeedback{"goog-remb", ""}, RtcpFeedback{"transport-cc", ""},
                                          RtcpFeedback{"ccm", "fir"}, RtcpFeedback{"nack", ""},
                                          RtcpFeedback{"nack", "pli"}));
  auto ext = extmaps(video);
  ASSERT_FALSE(ext.empty());
  EXPECT_EQ(ext[0].id, 14);
  EXPECT_EQ(ext[0].uri, "urn:ietf:params:rtp-hdrext:toffset");
  EXPECT_THAT(ssrcs(video), ElementsAre(1829851215u, 3364617345u));
  auto groups = ssrc_groups(video);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].semantics, "FID");
  EXPECT_EQ(ssrc_attribute(video, 1829851215u, "cname"), "JqRh3x3aBntrm0Zv");
  auto ms = msid(video);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->stream_id, "stream");
  EXPECT_EQ(ms->track_id, "b0f0a4d3-2e0b-4ae1-8f02-5d6a1ebb3d30");

  const auto& data = sd->media[2];
  EXPECT_EQ(data.media, "application");
  EXPECT_EQ(data.proto, "UDP/DTLS/SCTP");
  EXPECT_THAT(data.formats, ElementsAre("webrtc-datachannel"));
  EXPECT_EQ(data.attribute("sctp-port"), "5000");
  // The only format here is a name and not a payload type number, so no codec may be derived from
  // it.
  EXPECT_TRUE(codecs(data).empty());
}

// Compares models, not the original text, because the writer uses its own line order. Writing the
// second model must then reproduce the first output byte for byte, which shows that the output is
// stable.
TEST(Sdp, WriterRoundTrips) {
  for (auto text : {testdata::kBrowserOffer, testdata::kBrowserAnswer}) {
    auto a = SessionDescription::parse(text);
    ASSERT_TRUE(a) << a.error().chain();
    std::string written = a->to_string();
    auto b = SessionDescription::parse(written);
    ASSERT_TRUE(b) << b.error().chain();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(b->to_string(), written);
    EXPECT_NE(written.find("\r\n"), std::string::npos);
    // A doubled carriage return would mean that the parser left one at the end of a value and the
    // writer then added its own line ending.
    EXPECT_EQ(written.find("\r\r"), std::string::npos);
  }
}

// The input ends lines with a bare newline and closes with a blank line. The value "1 2 3" must
// keep its inner spaces, and a flag must read as "" while an absent key reads as nullopt.
TEST(Sdp, AcceptsBareNewlinesAndKeepsUnknownAttributes) {
  auto sd = SessionDescription::parse(
      "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\na=x-custom:1 2 3\nm=video 9 UDP/TLS/RTP/SAVPF 96\n"
      "a=weird-flag\na=rtpmap:96 VP8/90000\n\n");
  ASSERT_TRUE(sd) << sd.error().chain();
  EXPECT_EQ(sd->attribute("x-custom"), "1 2 3");
  EXPECT_TRUE(sd->media[0].has_attribute("weird-flag"));
  EXPECT_EQ(sd->media[0].attribute("weird-flag"), "");
  EXPECT_FALSE(sd->media[0].attribute("nope").has_value());
}

TEST(Sdp, GarbageFailsWithAClearError) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (const auto& c : std::vector<Case>{
           {"", "empty description"},
           {"hello world", "line 1: expected \"<letter>=<value>\", got \"hello world\""},
           {head + "this is not sdp\r\n", "line 5: expected \"<letter>=<value>\", got \"this is not sdp\""},
           {head + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n<html>\r\n", "line 6: expected"},
           {head + "a=ok\r\n=novalue\r\n", "line 6"},
           {head + "A=upper\r\n", "line 5: expected"},
           {head + "x=unknown\r\n", "line 5: unknown line type \"x=\""},
           {head + std::string("a=bin\0ary\r\n\x01\x02\r\n", 14), "line 6: expected \"<letter>=<value>\", got \"??\""},
           {"o=- 1 2 IN IP4 127.0.0.1\r\nv=0\r\n", "line 1: the description must start with \"v=0\""},
           {"v=1\r\n", "line 1: unsupported version \"1\""},
           {"v=0\r\ns=-\r\nt=0 0\r\n", "no \"o=\" line"},
           {"v=0\r\no=- 1 IN IP4\r\n", "line 2: malformed origin"},
           {"v=0\r\no=- 1 x IN IP4 1.2.3.4\r\n", "line 2: malformed origin"},
           {head + "m=video\r\n", "line 5: malformed media line"},
           {head + "m=video port UDP/TLS/RTP/SAVPF 96\r\n", "line 5: malformed port \"port\""},
           {head + "m=video 70000 UDP/TLS/RTP/SAVPF 96\r\n", "malformed port"},
           {head + "c=IN IP4\r\n", "line 5: malformed connection"},
           {head + "t=now\r\n", "malformed timing"},
           {head + "a=\r\n", "line 5: empty attribute"},
           {head + "a=:value\r\n", "attribute without a name"},
           {head + "m=video 9 P 96\r\nu=http://x\r\n", "line 6: \"u=\" inside a media section"},
           {std::string(kMaxSdpBytes + 1, 'a'), "larger than"},
       }) {
    auto r = SessionDescription::parse(c.text);
    // The expected fragment is printed to tell which table entry was wrongly accepted.
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_THAT(r.error().chain(), HasSubstr(c.error));
    EXPECT_THAT(r.error().chain(), HasSubstr("sdp: "));
  }
}

TEST(Sdp, TooManyMediaSectionsIsRefused) {
  std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  // The <= makes 65 sections, one above the limit. At 31 bytes each they take about 2 KB, far
  // below kMaxSdpBytes, so it is the section limit that triggers.
  for (std::size_t i = 0; i <= kMaxMediaSections; ++i) text += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
  auto r = SessionDescription::parse(text);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), HasSubstr("more than 64 media sections"));
}

// Only payload type 96 and the extmap with id 4 are usable here, and each bad neighbour must
// vanish without spoiling them. Formats 97 and 98 lack a numeric clock rate, 300 and "abc" are not
// valid payload types, and "a=fmtp:96" has no parameters.
TEST(SdpAttributes, MalformedAttributeValuesAreSkipped) {
  auto sd = SessionDescription::parse(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 300 abc 98\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:97 H264\r\n"  // no clock rate
      "a=rtpmap:98 H264/x\r\n"
      "a=rtcp-fb:* nack\r\n"
      "a=rtcp-fb:96 nack\r\n"  // duplicate of the wildcard
      "a=fmtp:96\r\n"
      "a=extmap:0 urn:bad-id\r\n"
      "a=extmap:3/sideways urn:bad-direction\r\n"
      "a=extmap:4/recvonly urn:good\r\n"
      "a=ssrc:notanumber cname:x\r\n"
      "a=ssrc-group:FID 1 x\r\n"
      "a=fingerprint:sha-256 zz\r\n"
      "a=setup:sideways\r\n");
  ASSERT_TRUE(sd) << sd.error().chain();
  const auto& m = sd->media[0];
  auto c = codecs(m);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].name, "VP8");
  // The wildcard and the line for 96 both ask for "nack", yet it must be listed once.
  EXPECT_THAT(c[0].feedback, ElementsAre(RtcpFeedback{"nack", ""}));
  auto e = extmaps(m);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, 4);
  EXPECT_EQ(e[0].direction, Direction::RecvOnly);
  EXPECT_TRUE(ssrcs(m).empty());
  EXPECT_TRUE(ssrc_groups(m).empty());
  // The sole fingerprint is malformed, so the expected result is no value at all and not an empty
  // list.
  EXPECT_FALSE(fingerprints(m, *sd).has_value());
  EXPECT_EQ(setup(m, *sd), std::nullopt);
}

// Reversing swaps the one-way directions and leaves the symmetric ones alone. The fmtp string
// covers mixed-case keys, which are looked up in lower case, blanks around a parameter, and a
// parameter without "=".
TEST(SdpAttributes, DirectionsAndFmtp) {
  EXPECT_EQ(reverse(Direction::SendOnly), Direction::RecvOnly);
  EXPECT_EQ(reverse(Direction::SendRecv), Direction::SendRecv);
  EXPECT_EQ(reverse(Direction::Inactive), Direction::Inactive);
  auto p = fmtp_parameters(" Profile-Level-Id=42e01f ; packetization-mode=1;flag;");
  EXPECT_EQ(p.at("profile-level-id"), "42e01f");
  EXPECT_EQ(p.at("packetization-mode"), "1");
  EXPECT_EQ(p.at("flag"), "");
  // Three entries show that the trailing semicolon does not add an empty one.
  EXPECT_EQ(p.size(), 3u);
}

}  // namespace
}  // namespace tavro::webrtc::sdp
