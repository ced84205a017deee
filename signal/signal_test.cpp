#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "signal/reader.h"
#include "signal/signal.h"
#include "signal/telemetry.h"

namespace tavro::signal {
namespace {

using core::protocol::ServerMsg;

const core::id::RoomCode kRoom = *core::id::RoomCode::parse("ABC123");

TEST(RoomWsUrlTest, Table) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"https://sig.test", "wss://sig.test/rooms/ABC123/ws"},
      {"http://sig.test/", "ws://sig.test/rooms/ABC123/ws"},
      {"wss://sig.test/api/", "wss://sig.test/api/rooms/ABC123/ws"},
      {"wss://sig.test/custom/ws", "wss://sig.test/custom/ws"},
      {"wss://sig.test/custom/ws/", "wss://sig.test/custom/ws"},
      {"wss://sig.test/news", "wss://sig.test/news/rooms/ABC123/ws"},
      {"  wss://sig.test\n", "wss://sig.test/rooms/ABC123/ws"},
      {"ws://127.0.0.1:8787", "ws://127.0.0.1:8787/rooms/ABC123/ws"},
      {"wss://sig.test/x?a=1", "wss://sig.test/x/rooms/ABC123/ws?a=1"},
      {"HTTPS://sig.test", "wss://sig.test/rooms/ABC123/ws"},
      {"ws://[::1]:9/", "ws://[::1]:9/rooms/ABC123/ws"},
      {"wss://user:secret@sig.test", "wss://sig.test/rooms/ABC123/ws"},
  };
  for (const auto& c : cases) {
    auto u = room_ws_url(c.base, kRoom);
    ASSERT_TRUE(u.has_value()) << c.base << " " << u.error().message();
    EXPECT_EQ(u->buffer(), c.url) << c.base;
  }
}

TEST(RoomWsUrlTest, Errors) {
  auto ftp = room_ws_url("ftp://sig.test", kRoom);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, ErrorKind::Protocol);
  EXPECT_EQ(ftp.error().message(), "protocol: unsupported scheme ftp");
  for (const char* bad : {"", "sig.test/x", "   "}) {
    auto r = room_ws_url(bad, kRoom);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Url);
    EXPECT_TRUE(r.error().message().starts_with("invalid signaling url: ")) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string_view("invalid signaling url: ").size());
  }
}

TEST(ObsBatchTest, LocalHostsDoNotBatch) {
  struct Case {
    const char* url;
    bool enabled;
  };
  const Case cases[] = {
      {"ws://localhost:1/rooms/ABC123/ws", false},  {"ws://LocalHost/x", false},
      {"ws://127.0.0.1/x", false},                  {"ws://127.9.8.7:5/x", false},
      {"ws://[::1]:5/x", false},                    {"ws://localhost.example/x", true},
      {"ws://localhostx/x", true},                  {"wss://tavro.example/x", true},
      {"ws://128.0.0.1/x", true},                   {"ws://[::2]/x", true},
  };
  for (const auto& c : cases) {
    auto u = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(telemetry::ObsBatch::for_url(*u).enabled, c.enabled) << c.url;
  }
}

TEST(ReadFrameTest, KeepAliveTextsAreIgnored) {
  EXPECT_FALSE(read_frame("ping"));
  EXPECT_FALSE(read_frame("pong"));
  auto m = read_frame(R"({"t":"peer_left","peer_id":"g"})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is<ServerMsg::PeerLeft>());
}

TEST(ReadFrameTest, BadTextBecomesAnErrorAndARedactedWarning) {
  base::log::Capture cap;
  const std::string frame =
      R"({"t":"welcome","resume":"TOKEN123","ice":{"ice_servers":[{"urls":["turn:x"],"credential" : "CRED456"}]}})";
  auto m = read_frame(frame);
  ASSERT_TRUE(m);
  const auto* e = m->get_if<ServerMsg::Error>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "bad signaling json: missing field `peer_id`");
  EXPECT_EQ(e->retry_after, std::nullopt);
  ASSERT_EQ(cap.count("signaling ignore frame: missing field `peer_id` raw="), 1u);
  for (const auto& line : cap.lines()) {
    EXPECT_EQ(line.find("TOKEN123"), std::string::npos) << line;
    EXPECT_EQ(line.find("CRED456"), std::string::npos) << line;
  }
}

TEST(RedactFrameTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"resume":"abc"})", R"({"resume":"<redacted>"})"},
      {R"({"pass" :  "a\"b","x":1})", R"({"pass" :  "<redacted>","x":1})"},
      {R"({"token":"unterminated)", R"({"token":"<redacted>)"},
      {R"({"resume":null,"credential":5})", R"({"resume":null,"credential":5})"},
      {"line\nbreak\x01", "line\\x0abreak\\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_frame(c.in), c.out) << c.in;
  const std::string long_text(5000, 'x');
  const std::string shown = redact_frame(long_text);
  EXPECT_EQ(shown, std::string(256, 'x') + "...(5000 bytes)");
}

TEST(SignalErrorTest, DisplayTexts) {
  EXPECT_EQ(make_error(ErrorKind::WebSocket, "Connection refused").message(), "websocket: Connection refused");
  EXPECT_EQ(make_error(ErrorKind::Io, "x").message(), "io: x");
  EXPECT_EQ(make_error(ErrorKind::Protocol, "room full").message(), "protocol: room full");
}

}  // namespace
}  // namespace tavro::signal
