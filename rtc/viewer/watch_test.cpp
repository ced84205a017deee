/*
 * Pins the exact values and texts the watch code works with by calling its helpers directly, with
 * no server or runtime. Points in time are passed in as arguments, so limits of many seconds are
 * checked without waiting.
 */
#include "rtc/viewer/watch.h"

#include <regex>

#include <gtest/gtest.h>

#include "rtc/viewer/session.h"

namespace tavro::rtc::viewer {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesAfterEachWaitUpTo15sAndResetsOnWelcome) {
  Backoff b(1000ms, 15000ms);
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(b.next().count());
    b.waited();
  }
  // The fifth wait would be 8000 * 2 = 16000, which the cap turns into 15000, and there it stays.
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 15000, 15000, 15000}));
  b.reset();
  EXPECT_EQ(b.next(), 1000ms);
}

TEST(PeerId, PrefixAndVersion4Uuid) {
  // 12 + 1 + 3 + 1 + 15 = 32 digits, with the fixed 4 as the version and [89ab] as the variant;
  // the prefix brings the id to 36 characters.
  const std::regex uuid("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  for (auto [v6, prefix] : {std::pair{false, "a94-"}, {true, "a96-"}}) {
    const std::string id = make_peer_id(v6);
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.substr(0, 4), prefix);
    EXPECT_TRUE(std::regex_match(id.substr(4), uuid)) << id;
  }
  EXPECT_NE(make_peer_id(false), make_peer_id(false));
}

TEST(GuestHello, Fields) {
  auto json = guest_hello("a94-0123", std::string("tok")).to_json();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"t":"hello","name":"app","role":"guest","v":1,"release":"app-0.8.0","os":"macos","client":"a94-0123","resume":"tok"})");
  // Without a token the key is left out altogether, not sent as null.
  auto plain = guest_hello("a94-0123", std::nullopt).to_json();
  EXPECT_EQ(plain->find("resume"), std::string::npos);
}

// At join only the password words count, whatever else the text holds; in
// a session "kicked" comes before "room closed", and the password words
// only get logged.
TEST(ServerError, ClassifiedByItsWordsWhereTheyArrive) {
  using K = ServerErrorKind;
  const struct {
    const char* text;
    K at_join;
    K in_session;
  } cases[] = {
      {"kicked", K::Other, K::Kicked},
      {"you were kicked by the host", K::Other, K::Kicked},
      {"room closed", K::Other, K::RoomClosed},
      {"kicked; room closed", K::Other, K::Kicked},
      {"room K7M2QX needs a password", K::PasswordWanted, K::Other},
      {"too many attempts, try later", K::PasswordWanted, K::Other},
      {"wrong password: kicked", K::PasswordWanted, K::Kicked},
      {"kicked after too many attempts", K::PasswordWanted, K::Kicked},
      {"room closed to guests without the password", K::PasswordWanted, K::RoomClosed},
      {"Password required", K::Other, K::Other},  // the tests are case-sensitive
      {"Kicked", K::Other, K::Other},
      {"timeout waiting for welcome from ws://x", K::Other, K::Other},
      {"room K7M2QX is full", K::Other, K::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_server_error(c.text, ServerErrorAt::Join), c.at_join) << c.text;
    EXPECT_EQ(classify_server_error(c.text, ServerErrorAt::Session), c.in_session) << c.text;
  }
}

TEST(RestartLimiter, ThreePerConnectedStateNeverTwoWithin20s) {
  RestartLimiter l;
  const auto t0 = RestartLimiter::Clock::now();
  EXPECT_TRUE(l.allow(t0));
  EXPECT_FALSE(l.allow(t0 + 19s));
  // Exactly 20 s after the last allowed restart is enough, and the refusal at 19 s did not start
  // the wait anew.
  EXPECT_TRUE(l.allow(t0 + 20s));
  EXPECT_TRUE(l.allow(t0 + 40s));
  // 20 s have passed since the restart at 40 s, so it is the count of three that refuses here.
  EXPECT_FALSE(l.allow(t0 + 60s));  // three sent
  EXPECT_FALSE(l.allow(t0 + 600s));
  l.connected();
  // connected() cleared the count, and the refusal one second earlier does not hold this one back.
  EXPECT_TRUE(l.allow(t0 + 601s));
}

TEST(UpnpCandidate, Line) {
  EXPECT_EQ(upnp_candidate({*base::IpAddr::parse("203.0.113.7"), 40000}, base::IpAddr::parse("192.168.1.20"), 51000),
            "candidate:upnp40000 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 192.168.1.20 rport 51000");
  EXPECT_EQ(upnp_candidate({*base::IpAddr::parse("203.0.113.7"), 40000}, std::nullopt, 51000),
            "candidate:upnp40000 1 udp 1694498815 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 51000");
}

}  // namespace
}  // namespace tavro::rtc::viewer
