#include "core/urls.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/protocol.h"

namespace tavro::core::urls {
namespace {

const id::RoomCode kRoom = *id::RoomCode::parse("K7M2QX");

TEST(WatchOriginTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"wss://tavro.example", "https://tavro.example"},
      {"  wss://tavro.example//  ", "https://tavro.example"},
      {"wss://sig.test/sig", "https://sig.test/sig"},
      {"ws://sig.test:8080", "http://sig.test:8080"},
      {"https://sig.test/", "https://sig.test"},
      {"http://sig.test", "http://sig.test"},
      {"WSS://sig.test/", "WSS://sig.test"},
      {"ftp://sig.test", "ftp://sig.test"},
      {"", ""},
      {"   ", ""},
      {"///", ""},
      // User information never reaches an origin.
      {"wss://user:pw@sig.test/x", "https://sig.test/x"},
      {"ws://a@b@sig.test:9", "http://sig.test:9"},
      {"https://sig.test/p@th", "https://sig.test/p@th"},
  };
  for (const auto& c : cases) EXPECT_EQ(watch_origin(c.in), c.out) << c.in;
}

TEST(WatchUrlTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"wss://tavro.example", "https://watch.tavro.example/K7M2QX"},
      {"wss://tavro.example:8443", "https://watch.tavro.example/K7M2QX"},
      {"wss://www.tavro.example", "https://watch.tavro.example/K7M2QX"},
      {"wss://live.tavro.example/", "https://watch.tavro.example/K7M2QX"},
      {"wss://watch.tavro.example/sig", "https://watch.tavro.example/K7M2QX"},
      {"wss://TAVRO.example", "https://TAVRO.example/K7M2QX"},
      {"wss://api.tavro.example", "https://api.tavro.example/K7M2QX"},
      {"wss://sig.test:9000/base", "https://sig.test:9000/base/K7M2QX"},
      {"ws://127.0.0.1:8080", "http://127.0.0.1:8080/K7M2QX"},
      {"", "/K7M2QX"},
      {"wss://user:secret@sig.test", "https://sig.test/K7M2QX"},
  };
  for (const auto& c : cases) EXPECT_EQ(watch_url(c.in, kRoom), c.out) << c.in;
}

TEST(SignalUrlTest, ReadsTheEnvironment) {
  ::setenv("TAVRO_SIGNAL_URL", "  ws://127.0.0.1:9000 \n", 1);
  EXPECT_EQ(signal_url(), "ws://127.0.0.1:9000");
  ::setenv("TAVRO_SIGNAL_URL", "   ", 1);
  EXPECT_EQ(signal_url(), "wss://tavro.example");
  ::setenv("TAVRO_SIGNAL_URL", "wss://u:p@127.0.0.1:1/x", 1);
  EXPECT_EQ(signal_url(), "wss://127.0.0.1:1/x");
  ::unsetenv("TAVRO_SIGNAL_URL");
  EXPECT_EQ(signal_url(), "wss://tavro.example");
}

TEST(SanitizePassTest, Table) {
  using protocol::sanitize_pass;
  EXPECT_EQ(sanitize_pass("    "), std::nullopt);
  EXPECT_EQ(sanitize_pass("\x01\x02\x7f"), std::nullopt);
  EXPECT_EQ(sanitize_pass(""), std::nullopt);
  EXPECT_EQ(sanitize_pass("ab\tcd"), "abcd");
  EXPECT_EQ(sanitize_pass("  a b  "), "a b");
  EXPECT_EQ(sanitize_pass("a\u0085b"), "ab");  // C1 control

  std::string seventy(70, 'x');
  EXPECT_EQ(sanitize_pass(seventy), std::string(64, 'x'));
  std::string blank_at_64 = std::string(63, 'x') + " yyyyyy";
  EXPECT_EQ(sanitize_pass(blank_at_64), std::string(63, 'x'));
  // Dropped controls do not count toward the 64.
  std::string with_controls = std::string(10, '\x01') + std::string(64, 'z');
  EXPECT_EQ(sanitize_pass(with_controls), std::string(64, 'z'));

  std::string two_byte;
  for (int k = 0; k < 64; ++k) two_byte += "\u00e9";
  auto r = sanitize_pass(two_byte + "\u00e9\u00e9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 128u);
}

}  // namespace
}  // namespace tavro::core::urls
