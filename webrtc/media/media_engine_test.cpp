/*
 * Checks the media engine from registration to negotiation: which codecs are refused, how feedback
 * and extensions spread over a kind, how H.264 format lines are graded, and what is left of a
 * remote codec list. Most cases build on two helpers for H.264 and Opus codecs, and each test has
 * its own engine, so no state passes between them.
 */
#include "webrtc/media/media_engine.h"

#include <gtest/gtest.h>

#include "webrtc/interceptor/interceptor.h"
#include "webrtc/media/interceptors.h"

namespace tavro::webrtc::media {
namespace {

// The codec brings its own "nack" and "nack pli", so registering the default interceptors also
// exercises the removal of duplicates.
RtpCodecParameters h264(std::uint8_t pt, std::string profile, std::string mode = "1") {
  return {{"video/H264", 90000, 0,
           "level-asymmetry-allowed=1;packetization-mode=" + mode + ";profile-level-id=" + profile,
           {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}},
          pt};
}
RtpCodecParameters opus() { return {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}; }

TEST(MediaEngine, RegistrationErrors) {
  MediaEngine e;
  ASSERT_TRUE(e.register_codec(opus(), MediaKind::Audio));
  ASSERT_TRUE(e.register_codec(h264(102, "42e01f"), MediaKind::Video));
  struct Case {
    const char* name;
    RtpCodecParameters codec;
    MediaKind kind;
  } bad[] = {
      {"video codec as audio", h264(103, "42001f"), MediaKind::Audio},
      {"no clock rate", {{"video/AV1", 0, 0, "", {}}, 41}, MediaKind::Video},
      {"payload type over 127", {{"video/AV1", 90000, 0, "", {}}, 200}, MediaKind::Video},
      {"payload type in the RTCP range", {{"video/AV1", 90000, 0, "", {}}, 73}, MediaKind::Video},
      {"payload type taken", {{"video/AV1", 90000, 0, "profile-id=0", {}}, 102}, MediaKind::Video},
      {"payload type taken by audio", {{"video/AV1", 90000, 0, "", {}}, 111}, MediaKind::Video},
  };
  // Each case breaks a single rule, so a failure points at one check. Payload type 111 belongs to
  // the audio codec and must still be refused for video.
  for (auto& c : bad) EXPECT_FALSE(e.register_codec(c.codec, c.kind)) << c.name;
  EXPECT_TRUE(e.register_codec(h264(102, "42e01f"), MediaKind::Video));  // the same again
  // Neither the refused codecs nor the repeated one may leave an entry behind.
  EXPECT_EQ(e.codecs(MediaKind::Video).size(), 1u);
  EXPECT_EQ(e.codecs(MediaKind::Audio).size(), 1u);
  EXPECT_TRUE(e.register_codec({{"Video/AV1", 90000, 0, "", {}}, 41}, MediaKind::Video));  // kind ignores case
  EXPECT_EQ(e.codecs(MediaKind::Video).size(), 2u);
}

// One video codec is registered before the interceptors and one after, covering both ways feedback
// reaches a codec: register_feedback updates the existing ones, and register_codec merges the
// stored entries into later ones.
TEST(MediaEngine, FeedbackAndExtensionsReachEveryCodecOfTheKind) {
  MediaEngine e;
  interceptor::Registry reg;
  ASSERT_TRUE(e.register_codec(opus(), MediaKind::Audio));
  ASSERT_TRUE(e.register_codec(h264(102, "42e01f"), MediaKind::Video));
  ASSERT_TRUE(register_default_interceptors(e, reg));
  ASSERT_TRUE(e.register_codec(h264(104, "4d001f"), MediaKind::Video));  // registered after
  for (const auto& c : e.codecs(MediaKind::Video)) {
    const auto& fb = c.capability.rtcp_feedback;
    // The codec's own entries first, in order; "nack" not repeated.
    ASSERT_EQ(fb.size(), 5u);
    EXPECT_EQ(fb[0].type, "goog-remb");
    EXPECT_EQ(fb[4].type, "transport-cc");
  }
  // Opus starts with no feedback and NACK is registered for video only, which leaves transport-cc
  // as its single entry.
  ASSERT_EQ(e.codecs(MediaKind::Audio)[0].capability.rtcp_feedback.size(), 1u);
  auto v = e.header_extensions(MediaKind::Video), a = e.header_extensions(MediaKind::Audio);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].uri, interceptor::kTransportCcUri);
  EXPECT_EQ(v, a);  // one id per URI
  // Two NACK interceptors, two report generators and one transport-wide feedback generator make
  // five.
  EXPECT_EQ(reg.size(), 5u);
}

// Pins down which parts of the format line count. In the constraint flags case the compared values
// are 42e0 and 4200, so the profile byte 42 being equal is not enough. In the mode case the
// missing parameter counts as 0 against 1.
TEST(MediaEngine, H264MatchesOnProfileAndPacketizationMode) {
  struct Case {
    const char* name;
    std::string a, b;
    CodecMatch want;
  } cases[] = {
      {"same", "packetization-mode=1;profile-level-id=42e01f", "profile-level-id=42e01f;packetization-mode=1", CodecMatch::Exact},
      {"level differs", "packetization-mode=1;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=42E034", CodecMatch::Exact},
      {"constraint flags differ", "packetization-mode=1;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=42001f", CodecMatch::Partial},
      {"profile differs", "packetization-mode=1;profile-level-id=42e01f", "packetization-mode=1;profile-level-id=4d001f", CodecMatch::Partial},
      {"mode differs", "packetization-mode=1;profile-level-id=42e01f", "profile-level-id=42e01f", CodecMatch::Partial},
      {"no profile", "packetization-mode=1", "packetization-mode=1", CodecMatch::Partial},
      {"stray carriage returns", "packetization-mode=1\r;profile-level-id=42e01f", "profile-level-id=42e01f\r;packetization-mode=1", CodecMatch::Exact},
  };
  for (auto& c : cases) {
    // The MIME types differ in case on purpose, so each row also needs the comparison to ignore
    // case.
    RtpCodecCapability x{"video/H264", 90000, 0, c.a, {}}, y{"video/h264", 90000, 0, c.b, {}};
    EXPECT_EQ(match_codec(x, y), c.want) << c.name;
  }
  // The two lines share no key, so nothing conflicts and the match is exact.
  EXPECT_EQ(match_codec({"audio/opus", 48000, 2, "minptime=10", {}}, {"audio/opus", 48000, 2, "useinbandfec=1", {}}),
            CodecMatch::Exact);
  EXPECT_EQ(match_codec({"audio/opus", 48000, 2, "", {}}, {"audio/opus", 48000, 1, "", {}}), CodecMatch::None);
  EXPECT_EQ(match_codec({"video/VP8", 90000, 0, "", {}}, {"video/H264", 90000, 0, "", {}}), CodecMatch::None);
}

TEST(MediaEngine, NegotiatesTheRemotesOrderPayloadTypesAndCommonFeedback) {
  MediaEngine e;
  // All four codecs use packetization mode 1 and differ in profile, so each remote entry has at
  // most one exact partner.
  for (auto [pt, p] : {std::pair{102, "42e01f"}, {103, "42001f"}, {104, "4d001f"}, {105, "64001f"}})
    ASSERT_TRUE(e.register_codec(h264(std::uint8_t(pt), p), MediaKind::Video));
  // An answer in another order, with a codec we do not have and other feedback.
  auto r1 = h264(104, "4d001f");
  r1.capability.rtcp_feedback = {{"nack", ""}, {"transport-cc", ""}, {"nack", "pli"}};
  std::vector<RtpCodecParameters> remote = {r1, {{"video/VP8", 90000, 0, "", {}}, 96}, h264(102, "42e01f")};
  // VP8 finds no partner and drops out. Payload type 104 comes first because the remote lists it
  // first, and it loses transport-cc because this engine never registered that feedback.
  auto n = e.negotiate_codecs(MediaKind::Video, remote);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].payload_type, 104);
  EXPECT_EQ(n[0].capability.rtcp_feedback, (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}}));
  EXPECT_EQ(n[1].payload_type, 102);
  // Only partial matches: they are used.
  auto p = e.negotiate_codecs(MediaKind::Video, {h264(120, "42e01f", "0")});
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].payload_type, 120);
  // The track's capability picks its payload type from the negotiated list.
  RtpCodecCapability track{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
  // The first entry, 104, has another profile and is only partial; the search goes on and finds
  // the exact match at 102.
  EXPECT_EQ(find_codec(track, n)->payload_type, 102);
  EXPECT_EQ(find_codec({"video/AV1", 90000, 0, "", {}}, n), nullptr);
}

}  // namespace
}  // namespace tavro::webrtc::media
