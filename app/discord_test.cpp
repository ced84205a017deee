/*
 * Checks the frame bodies, the frame reader and the whole presence loop. The first two need no
 * client: bodies are compared as text, and frames go through a socket pair. The loop tests use
 * PresenceTest, which runs run_presence() on its own thread, mostly against a test client in a
 * temporary folder. As the loop works on another thread, tests that look at frames first wait for
 * a number of them to arrive. Those counts run on across reconnects, and a connection that shows a
 * presence starts with two frames, handshake and activity.
 */
#include "app/discord.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/testing/temp_home.h"
#include "base/log.h"
#include "base/testing/threads.h"
#include "tests/discord_peer/discord_peer.h"

namespace tavro::discord {
namespace {

using nlohmann::ordered_json;

constexpr const char* kIcon = "https://tavro.example/discord-icon.png";

// The body with the nonce and pid replaced by fixed values.
std::string fixed(ordered_json body) {
  body["nonce"] = "N";
  body["args"]["pid"] = 1;
  return body.dump();
}

TEST(DiscordBodiesTest, ActivityAndClearInTheirExactOrder) {
  Presence p{"https://watch.tavro.example/K7M2QX", "", 2, 1700000000};
  EXPECT_EQ(fixed(activity_body(p, kIcon)),
            R"({"cmd":"SET_ACTIVITY","nonce":"N","args":{"pid":1,"activity":{"type":0,"details":"Ao vivo",)"
            R"("state":"2 assistindo","timestamps":{"start":1700000000},"assets":{"large_image":")" +
                std::string(kIcon) +
                R"(","large_text":"Tavro"},"buttons":[{"label":"Assistir","url":"https://watch.tavro.example/K7M2QX"}]}}})");
  p.link = "http://127.0.0.1:8787/K7M2QX";
  EXPECT_FALSE(activity_body(p, kIcon)["args"]["activity"].contains("buttons"));
  p.link = "https://";
  EXPECT_FALSE(activity_body(p, kIcon)["args"]["activity"].contains("buttons"));
  EXPECT_EQ(fixed(clear_body()), R"({"cmd":"SET_ACTIVITY","nonce":"N","args":{"pid":1,"activity":null}})");
  EXPECT_EQ(handshake_body("123").dump(), R"({"v":1,"client_id":"123"})");
  EXPECT_EQ(viewers_text(0), "Sozinho");
  EXPECT_EQ(viewers_text(1), "1 assistindo");
  EXPECT_EQ(viewers_text(2), "2 assistindo");
  // The nonce counts every frame built.
  auto a = std::stoull(clear_body()["nonce"].get<std::string>());
  // Holds only while no other thread builds frames, as the counter is shared by the process.
  EXPECT_EQ(std::stoull(activity_body(p, kIcon)["nonce"].get<std::string>()), a + 1);
}

TEST(DiscordFramesTest, ReadLimitsAndErrors) {
  // The length is given apart from the body so that a header can announce more than what follows.
  auto frame = [](uint32_t op, uint32_t len, const std::string& body) {
    std::string out(8, '\0');
    for (int i = 0; i < 4; ++i) {
      out[i] = static_cast<char>((op >> (8 * i)) & 0xff);
      out[4 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    }
    return out + body;
  };
  // 65534 letters and two quotes make 65536 bytes, a valid JSON string right at the limit.
  std::string big = "\"" + std::string(65534, 'x') + "\"";
  struct Case {
    std::string bytes;
    bool ok;
    IoError::Kind kind;
    std::string text;
  };
  // The 9-byte case ends in two spaces, which count towards the length and do not upset the
  // parser. The short cases send 4 of 5 body bytes and 3 of 8 header bytes, and both end as
  // kClosed. "{} {}" is read whole but holds two values, so parsing refuses it.
  for (const Case& c : {
           Case{frame(3, 9, "{\"a\":1}  "), true, {}, ""},
           Case{frame(1, 65536, big), true, {}, ""},
           Case{frame(1, 65537, big + "x"), false, IoError::Kind::kInvalidData, "discord frame too large"},
           Case{frame(1, 5, "{\"a\""), false, IoError::Kind::kClosed, ""},
           Case{frame(1, 5, "{} {}"), false, IoError::Kind::kInvalidData, ""},
           Case{std::string("\x01\x00\x00", 3), false, IoError::Kind::kClosed, ""},
       }) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Writing from a second thread keeps a large frame from blocking before read_frame() starts to
    // drain it. Shutting down the write side gives the short cases an end of stream; with no
    // receive timeout here, they would otherwise wait forever.
    std::thread writer([&] {
      (void)!::write(sv[1], c.bytes.data(), c.bytes.size());
      ::shutdown(sv[1], SHUT_WR);
    });
    auto f = read_frame(sv[0]);
    writer.join();
    EXPECT_EQ(f.has_value(), c.ok) << c.bytes.substr(0, 20);
    if (!c.ok && !f) {
      EXPECT_EQ(f.error().kind, c.kind);
      if (!c.text.empty()) {
        EXPECT_EQ(f.error().text, c.text);
      }
    }
    ::close(sv[0]);
    ::close(sv[1]);
  }
  // Writing to a peer that is gone is an error, not a signal that ends the process.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  EXPECT_FALSE(write_frame(sv[0], kFrame, clear_body()));
  ::close(sv[0]);
}

// Owns one loop thread and the sender that feeds it. start() may be called again in a test, but
// only after the earlier thread is joined, since assigning over a joinable std::thread ends the
// process.
class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", home_.path().c_str(), 1);
    // A 50 ms wait makes the idle ticks, and so pings and reconnects, come quickly.
    config_ = {"1187654321098765432", kIcon, std::chrono::milliseconds(50)};
  }
  void TearDown() override {
    // Dropping the sender closes the channel and lets run_presence() return; joining first could
    // hang.
    tx_.reset();
    if (thread_.joinable()) thread_.join();
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void start() {
    auto [tx, rx] = base::unbounded<PresenceUpdate>();
    tx_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { run_presence(std::move(rx), config_); });
  }
  void send(PresenceUpdate u) { ASSERT_EQ(tx_.try_push(u), base::PushStatus::Ok); }

  static ordered_json body(const discord_peer::Received& r) { return ordered_json::parse(r.body); }
  static std::string image(const discord_peer::Received& r) {
    return body(r)["args"]["activity"]["assets"]["large_image"];
  }

  testing::TempHome home_;
  Config config_;
  PresenceSender tx_;
  std::thread thread_;
};

TEST_F(PresenceTest, HandshakeActivityPingClearAndStop) {
  // The client is at discord-ipc-3: 0 to 2 do not answer.
  auto peer = discord_peer::DiscordPeer::start({home_.path(), 3, "https://signal.example/p/"});
  ASSERT_TRUE(peer);
  base::log::Capture log;
  start();
  // The spaces around the picture link must be trimmed before it is sent.
  Presence p{"https://watch.tavro.example/K7M2QX", "  https://signal.example/p/K7M2QX.jpg?v=5 ", 1, 1700000000};
  send(PresenceUpdate::set(p));
  // Handshake, the activity with the preview (refused), again with the icon.
  ASSERT_TRUE(peer->wait_received(3));
  auto got = peer->received();
  EXPECT_EQ(got[0].op, kHandshake);
  EXPECT_EQ(got[0].body, R"({"v":1,"client_id":"1187654321098765432"})");
  EXPECT_EQ(got[1].op, kFrame);
  EXPECT_EQ(image(got[1]), "https://signal.example/p/K7M2QX.jpg?v=5");
  EXPECT_EQ(fixed(body(got[2])), fixed(activity_body(p, kIcon)));
  EXPECT_EQ(log.count("discord presence connected"), 1u);
  EXPECT_EQ(log.count("discord presence image rejected, using icon"), 1u);

  // A ping while idle is answered with the same body.
  peer->send(kPing, R"({"x":[1,2]})");
  ASSERT_TRUE(peer->wait_received(4));
  EXPECT_EQ(peer->received()[3].op, kPong);
  EXPECT_EQ(peer->received()[3].body, R"({"x":[1,2]})");

  // Clear withdraws and disconnects; the next Set connects again.
  send(PresenceUpdate::clear());
  ASSERT_TRUE(peer->wait_received(5));
  EXPECT_EQ(fixed(body(peer->received()[4])), fixed(clear_body()));
  EXPECT_TRUE(peer->wait_disconnected());
  // Without a preview the icon goes out at once, so the reconnect adds two frames: 5 + 2 = 7.
  p.image = "";
  send(PresenceUpdate::set(p));
  ASSERT_TRUE(peer->wait_received(7));
  EXPECT_EQ(peer->connections(), 2);
  EXPECT_EQ(image(peer->received()[6]), kIcon);

  send(PresenceUpdate::stop());
  thread_.join();
  ASSERT_TRUE(peer->wait_received(8));
  EXPECT_TRUE(peer->wait_disconnected());
  EXPECT_EQ(fixed(body(peer->received()[7])), fixed(clear_body()));
}

// The window's handle on the thread: releasing it withdraws the activity and
// joins the thread, so nothing of it is left once the handle is gone.
TEST_F(PresenceTest, ReleasingTheThreadWithdrawsAndJoins) {
  const auto presence_threads = [] { return base::testing::threads_named("tavro-discord"); };
  auto peer = discord_peer::DiscordPeer::start({home_.path(), 0, ""});
  ASSERT_TRUE(peer);
  {
    PresenceThread presence(config_);
    presence.send(PresenceUpdate::set({"https://watch.tavro.example/K7M2QX", "", 2, 1}));
    ASSERT_TRUE(peer->wait_received(2));
    EXPECT_EQ(base::testing::settled(presence_threads, 1u), 1u);
  }
  EXPECT_EQ(base::testing::settled(presence_threads, 0u), 0u);
  ASSERT_TRUE(peer->wait_received(3));
  EXPECT_EQ(fixed(body(peer->received()[2])), fixed(clear_body()));
}

TEST_F(PresenceTest, ReconnectsAndResendsAfterThePeerGoesAwayOrMisbehaves) {
  auto peer = discord_peer::DiscordPeer::start({home_.path(), 0, ""});
  start();
  Presence p{"https://watch.tavro.example/K7M2QX", "", 0, 1};
  send(PresenceUpdate::set(p));
  ASSERT_TRUE(peer->wait_received(2));
  // No new update follows. The loop notices the end of stream on an idle tick, and a later tick
  // connects and sends the remembered presence.
  peer->drop();
  ASSERT_TRUE(peer->wait_connections(2));
  ASSERT_TRUE(peer->wait_received(4));
  EXPECT_EQ(peer->received()[2].op, kHandshake);
  EXPECT_EQ(fixed(body(peer->received()[3])), fixed(activity_body(p, kIcon)));

  // A frame announcing more than 64 KiB drops the connection.
  peer->send_raw(std::string("\x01\x00\x00\x00\x01\x00\x01\x00", 8));
  ASSERT_TRUE(peer->wait_connections(3));
  ASSERT_TRUE(peer->wait_received(6));
  EXPECT_EQ(peer->received()[5].op, kFrame);
}

TEST_F(PresenceTest, NoClientLogsOnceAtInfo) {
  // Repeated failures are logged at debug, so the filter must let them through to be counted.
  base::log::set_filter(base::log::Filter::parse("tavro::discord=debug"));
  base::log::Capture log;
  start();
  send(PresenceUpdate::set({"https://x.example/K7M2QX", "", 0, 1}));
  // Several rounds of ten attempts: wait for the debug lines that follow the first.
  for (int i = 0; i < 500 && log.count("discord presence: ") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto lines = log.lines();
  base::log::set_filter(base::log::Filter::parse(""));
  std::size_t info = 0, debug = 0;
  for (auto& l : lines) {
    if (l.find("discord presence: ") == std::string::npos) continue;
    (l.find(" INFO ") != std::string::npos ? info : debug)++;
  }
  // The first failure gives the one info line, so three lines in total leave at least two at
  // debug.
  EXPECT_EQ(info, 1u);
  EXPECT_GE(debug, 2u);
}

TEST_F(PresenceTest, RefusedHandshakes) {
  struct Case {
    uint32_t op;
    std::string body;
    std::string logged;
  };
  // The third reply has no message, so the fixed text "handshake error" is logged.
  for (const Case& c : {Case{kClose, R"({"code":4000,"message":"bye"})", "discord presence: discord handshake close"},
                        Case{kFrame, R"({"evt":"ERROR","data":{"code":4000,"message":"Invalid Client ID"}})",
                             "discord presence: Invalid Client ID"},
                        Case{kFrame, R"({"evt":"ERROR","data":{"code":4000}})", "discord presence: handshake error"}}) {
    discord_peer::Options o{home_.path(), 0, ""};
    o.handshake_answer = {c.op, c.body};
    auto peer = discord_peer::DiscordPeer::start(o);
    base::log::Capture log;
    start();
    send(PresenceUpdate::set({"https://x.example/K7M2QX", "", 0, 1}));
    ASSERT_TRUE(peer->wait_received(1));
    // The peer has the handshake before the loop has read the answer, so the log line is waited
    // for, up to 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && log.count(c.logged) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log.count(c.logged), 1u) << c.body;
    EXPECT_EQ(log.count("discord presence connected"), 0u);
    send(PresenceUpdate::stop());
    thread_.join();
  }
}

TEST_F(PresenceTest, AnUnusableIdentifierNeverConnects) {
  auto peer = discord_peer::DiscordPeer::start({home_.path(), 0, ""});
  // One has 16 digits, one short of the minimum; the other is long enough at 19 characters but
  // holds a letter.
  for (const char* id : {"1234567890123456", "11876543210987654x2"}) {
    config_.client_id = id;
    start();
    send(PresenceUpdate::set({"https://x.example/K7M2QX", "", 0, 1}));
    send(PresenceUpdate::stop());
    thread_.join();
  }
  // Every sender gone ends the thread too.
  start();
  // The last unusable identifier is still set, so this covers the loop that only drains the queue.
  tx_.reset();
  thread_.join();
  EXPECT_EQ(peer->connections(), 0);
}

}  // namespace
}  // namespace tavro::discord
