/*
 * Checks the JSON form of candidates in both directions, the input that must throw, and the words
 * and numbers of the enums. Each case needs only the value types, with no connection or executor.
 */
#include "webrtc/pc/types.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro::webrtc::pc {
namespace {

using nlohmann::json;

TEST(IceCandidateInit, JsonFormAsBrowsersWriteIt) {
  auto j = json::parse(R"({"candidate":"candidate:1 1 udp 2122260223 10.77.0.1 5000 typ host",)"
                       R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"abcd"})");
  IceCandidateInit c = j.get<IceCandidateInit>();
  EXPECT_EQ(c.candidate, "candidate:1 1 udp 2122260223 10.77.0.1 5000 typ host");
  EXPECT_EQ(c.sdp_mid, "0");
  EXPECT_EQ(c.sdp_mline_index, 0);
  EXPECT_EQ(c.username_fragment, "abcd");
  // Comparing parsed values rather than text leaves key order out of the test.
  EXPECT_EQ(json(c), j);

  // Absent and null fields are absent.
  c = json::parse(R"({"candidate":"","sdpMid":null})").get<IceCandidateInit>();
  EXPECT_EQ(c.sdp_mid, std::nullopt);
  EXPECT_EQ(c.sdp_mline_index, std::nullopt);
  // An absent field is dropped, so the null sdpMid does not come back.
  EXPECT_EQ(json(c).dump(), R"({"candidate":""})");

  // In turn: no candidate, a negative index, one above 65535, an index as text, and a candidate
  // that is not text.
  for (const char* bad : {R"({"sdpMid":"0"})", R"({"candidate":"x","sdpMLineIndex":-1})",
                          R"({"candidate":"x","sdpMLineIndex":70000})", R"({"candidate":"x","sdpMLineIndex":"0"})",
                          R"({"candidate":5})"}) {
    EXPECT_THROW(json::parse(bad).get<IceCandidateInit>(), json::exception) << bad;
  }
}

TEST(PcTypes, StateWords) {
  EXPECT_EQ(to_string(PeerConnectionState::Unspecified), "unspecified");
  EXPECT_EQ(to_string(PeerConnectionState::Connected), "connected");
  // Pins the numeric value, so inserting or reordering enumerators fails here.
  EXPECT_EQ(static_cast<int>(PeerConnectionState::Closed), 6);
  EXPECT_EQ(to_string(SignalingState::HaveRemoteOffer), "have-remote-offer");
  EXPECT_EQ(parse_sdp_type("answer"), SdpType::Answer);
  EXPECT_EQ(parse_sdp_type("Answer"), std::nullopt);
}

}  // namespace
}  // namespace tavro::webrtc::pc
