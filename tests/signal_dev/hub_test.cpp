/*
 * Drives the hub with plain calls instead of sockets and checks which connection gets which
 * message. The fixture opens connections, feeds them JSON and sorts the returned actions by
 * receiver, parsing each reply back into a message, so the hub tests exercise the codec as well.
 * Time for the host's grace is a made-up value that the tests advance by hand. The codec tests at
 * the end use no hub and check round trips, exact bytes and error wording.
 */
#include "tests/signal_dev/hub.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "tests/signal_dev/codec.h"

namespace tavro::signal_dev {
namespace {

using core::protocol::ClientMsg;
using core::protocol::Role;
using core::protocol::ServerMsg;
using namespace std::chrono_literals;

// Dereferenced without a check while the program starts, so the literal must be a valid room code.
// Some expected error texts below repeat it.
const core::id::RoomCode kRoom = *core::id::RoomCode::parse("K7M2QX");

// A host's hello also carries 30 fps at 1280x720, since the hub stores live facts from a hello
// only if all three figures are there. A guest's hello leaves them out.
std::string hello_json(Role role, std::string name, std::optional<std::string> pass = {},
                       std::optional<std::string> resume = {}) {
  ClientMsg::Hello h;
  h.name = std::move(name);
  h.role = role;
  h.pass = std::move(pass);
  h.resume = std::move(resume);
  if (role == Role::Host) {
    h.fps = 30;
    h.width = 1280;
    h.height = 720;
  }
  return ClientMsg(h).to_json().value();
}

// Wraps one message alternative in ClientMsg, which is what knows how to write the type tag.
template <class M>
std::string json(M m) {
  return ClientMsg(std::move(m)).to_json().value();
}

// What one connection got from a batch of actions.
struct Got {
  std::vector<ServerMsg> msgs;
  bool closed = false;
};

// Each test gets a fresh hub, so peer ids restart at p1 and connection numbers can be reused
// between tests. A limit of two guests and a grace of five seconds keep the limit cases short.
class HubTest : public ::testing::Test {
 protected:
  HubTest() : hub(options()) {}
  static HubOptions options() {
    HubOptions o;
    o.max_guests = 2;
    o.host_grace = 5s;
    return o;
  }

  // Sorts actions by connection, keeping the order within each one but not between connections,
  // and ignoring delays. A receiver appears in the map only if it got a message or a close, so an
  // empty map means that nothing was sent except perhaps a pong.
  std::map<ConnId, Got> run(const std::vector<Action>& actions) {
    std::map<ConnId, Got> out;
    for (const auto& a : actions) {
      if (a.kind == Action::Kind::Close) {
        out[a.conn].closed = true;
      } else if (a.text != "pong") {
        auto m = ServerMsg::from_json(a.text);
        EXPECT_TRUE(m.has_value()) << a.text;
        if (m) out[a.conn].msgs.push_back(*m);
      }
    }
    return out;
  }
  std::map<ConnId, Got> say(ConnId c, const std::string& text) { return run(hub.text(c, text)); }

  // Opens a socket and joins; returns the welcome.
  ServerMsg::Welcome join(ConnId c, Role role, std::string name, std::optional<std::string> pass = {},
                          std::optional<std::string> resume = {}) {
    // Only this connection's replies are looked at; what the others received, such as peer_joined,
    // is dropped. Tests that need those messages call open and say themselves. A failed join
    // returns a default welcome, so later checks on its fields fail as well.
    hub.open(c, kRoom);
    auto got = say(c, hello_json(role, std::move(name), std::move(pass), std::move(resume)));
    EXPECT_FALSE(got[c].msgs.empty());
    if (got[c].msgs.empty() || !got[c].msgs[0].is<ServerMsg::Welcome>()) return {};
    return *got[c].msgs[0].get_if<ServerMsg::Welcome>();
  }

  Hub hub;
  // An arbitrary starting point for the grace deadlines. Start time and resume expiry come from
  // the system clock and do not follow it.
  Clock::time_point now = Clock::time_point{} + 100h;
};

TEST_F(HubTest, WelcomeThenPeerJoinedToTheOthers) {
  auto host = join(1, Role::Host, "desk");
  EXPECT_EQ(host.role, Role::Host);
  EXPECT_EQ(host.room, kRoom);
  EXPECT_TRUE(host.peers.empty());
  EXPECT_TRUE(host.ice.ice_servers.empty());
  ASSERT_TRUE(host.resume);
  // 16 random bytes written as two digits each.
  EXPECT_EQ(host.resume->size(), 32u);
  ASSERT_TRUE(host.live);
  EXPECT_EQ(host.live->fps, 30u);

  hub.open(2, kRoom);
  // Said directly instead of through join(), because the host's side of the same batch is checked
  // too.
  auto got = say(2, hello_json(Role::Guest, "app"));
  const auto& w = *got[2].msgs.at(0).get_if<ServerMsg::Welcome>();
  ASSERT_EQ(w.peers.size(), 1u);
  EXPECT_EQ(w.peers[0].id, host.peer_id);
  EXPECT_EQ(w.peers[0].role, Role::Host);
  ASSERT_TRUE(w.live);
  ASSERT_EQ(got[1].msgs.size(), 1u);
  const auto* joined = got[1].msgs[0].get_if<ServerMsg::PeerJoined>();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->peer.id, w.peer_id);
  EXPECT_EQ(joined->peer.name, "app");
}

// First each allowed direction, with the sender's id filled in by the hub, then the same kinds of
// message sent the wrong way.
TEST_F(HubTest, RelaysOnlyAlongTheAllowedDirections) {
  auto host = join(1, Role::Host, "desk");
  auto g1 = join(2, Role::Guest, "a");
  auto g2 = join(3, Role::Guest, "b");
  (void)say(1, "ping");

  auto got = say(1, json(ClientMsg::Offer{g1.peer_id, "v=0"}));
  ASSERT_EQ(got[2].msgs.size(), 1u);
  EXPECT_EQ(*got[2].msgs[0].get_if<ServerMsg::Offer>(), (ServerMsg::Offer{host.peer_id, "v=0"}));
  EXPECT_TRUE(got[3].msgs.empty());

  got = say(2, json(ClientMsg::Answer{host.peer_id, "ans"}));
  EXPECT_EQ(*got[1].msgs.at(0).get_if<ServerMsg::Answer>(), (ServerMsg::Answer{g1.peer_id, "ans"}));
  got = say(2, json(ClientMsg::Ice{host.peer_id, "c", "0", 0}));
  EXPECT_EQ(*got[1].msgs.at(0).get_if<ServerMsg::Ice>(), (ServerMsg::Ice{g1.peer_id, "c", "0", 0}));
  got = say(1, json(ClientMsg::Ice{g2.peer_id, "h", std::nullopt, std::nullopt}));
  EXPECT_EQ(got[3].msgs.size(), 1u);
  got = say(3, json(ClientMsg::IceNeed{host.peer_id, "stuck"}));
  EXPECT_EQ(*got[1].msgs.at(0).get_if<ServerMsg::IceNeed>(), (ServerMsg::IceNeed{g2.peer_id, "stuck"}));
  got = say(3, json(ClientMsg::View{host.peer_id, "half"}));
  EXPECT_EQ(*got[1].msgs.at(0).get_if<ServerMsg::View>(), (ServerMsg::View{g2.peer_id, "half"}));
  // Shows that the five kinds relayed above were all delivered, so the count checked at the end
  // comes from the refused ones alone.
  EXPECT_EQ(hub.dropped_relays(), 0u);

  // Wrong directions and unknown targets go nowhere.
  EXPECT_TRUE(say(2, json(ClientMsg::Offer{host.peer_id, "x"})).empty());
  EXPECT_TRUE(say(2, json(ClientMsg::Offer{g2.peer_id, "x"})).empty());
  // A guest may send ICE, so this one passes the check on the sender and fails on the target,
  // which is not a host.
  EXPECT_TRUE(say(2, json(ClientMsg::Ice{g2.peer_id, "x", std::nullopt, std::nullopt})).empty());
  EXPECT_TRUE(say(1, json(ClientMsg::Answer{g1.peer_id, "x"})).empty());
  EXPECT_TRUE(say(1, json(ClientMsg::View{g1.peer_id, "x"})).empty());
  EXPECT_TRUE(say(1, json(ClientMsg::Offer{core::id::PeerId("nobody"), "x"})).empty());
  // Three messages from a guest and three from the host: wrong sender, wrong target role or
  // unknown target, each counted once.
  EXPECT_EQ(hub.dropped_relays(), 6u);
}

TEST_F(HubTest, LiveIsStoredAndForwarded) {
  join(1, Role::Host, "desk");
  auto got = say(1, json(ClientMsg::Live{60, 1920, 1080, 2}));
  // No guest is present yet, and the host gets no echo of its own message.
  EXPECT_TRUE(got.empty());
  join(2, Role::Guest, "a");
  hub.open(3, kRoom);
  got = say(3, hello_json(Role::Guest, "b"));
  // The late guest sees the figures from the live message, which replaced the 1280x720 of the
  // host's hello.
  EXPECT_EQ(got[3].msgs.at(0).get_if<ServerMsg::Welcome>()->live, (core::protocol::LiveInfo{60, 1920, 1080, 2}));
  got = say(1, json(ClientMsg::Live{30, 640, 480, std::nullopt}));
  EXPECT_EQ(got[2].msgs.size(), 1u);
  EXPECT_EQ(got[3].msgs.size(), 1u);
  EXPECT_TRUE(say(2, json(ClientMsg::Live{1, 1, 1, std::nullopt})).empty());  // guests cannot
}

TEST_F(HubTest, KickByeAndClose) {
  auto host = join(1, Role::Host, "desk");
  auto g1 = join(2, Role::Guest, "a");
  auto g2 = join(3, Role::Guest, "b");

  // Ignored without a reply, and the target stays in the room, as the host's kick and bye further
  // down show.
  EXPECT_TRUE(say(2, json(ClientMsg::Kick{g2.peer_id})).empty());  // only the host kicks
  auto got = say(1, json(ClientMsg::Kick{g1.peer_id}));
  EXPECT_EQ(got[2].msgs.at(0).get_if<ServerMsg::Error>()->message, "kicked");
  EXPECT_TRUE(got[2].closed);
  EXPECT_EQ(*got[1].msgs.at(0).get_if<ServerMsg::PeerLeft>(), ServerMsg::PeerLeft{g1.peer_id});
  EXPECT_EQ(got[3].msgs.size(), 1u);
  // The kick already announced the departure, so the socket closing afterwards must add nothing.
  EXPECT_TRUE(run(hub.closed(2, now)).empty());

  got = say(1, json(ClientMsg::Bye{}));
  EXPECT_EQ(got[3].msgs.at(0).get_if<ServerMsg::Error>()->message, "room closed");
  EXPECT_TRUE(got[3].closed);
  EXPECT_TRUE(got[1].closed);
  // The bye cleared the token and the room was forgotten, so the old host could not resume it.
  EXPECT_FALSE(hub.host_token(kRoom));
  (void)host;
}

// A guest has no grace period: a bye and a dropped socket both announce it at once, the bye also
// closing the socket.
TEST_F(HubTest, GuestByeAndSocketCloseAnnounceTheDeparture) {
  join(1, Role::Host, "desk");
  auto g1 = join(2, Role::Guest, "a");
  auto g2 = join(3, Role::Guest, "b");
  auto got = say(2, json(ClientMsg::Bye{}));
  EXPECT_TRUE(got[2].closed);
  EXPECT_EQ(*got[1].msgs.at(0).get_if<ServerMsg::PeerLeft>(), ServerMsg::PeerLeft{g1.peer_id});
  got = run(hub.closed(3, now));
  EXPECT_EQ(*got[1].msgs.at(0).get_if<ServerMsg::PeerLeft>(), ServerMsg::PeerLeft{g2.peer_id});
}

TEST_F(HubTest, HostRejoinWithItsTokenIsInvisibleToGuests) {
  auto host = join(1, Role::Host, "desk");
  auto g = join(2, Role::Guest, "a");
  // No peer_left yet: the host's id is held until the deadline, which is also why the next host is
  // refused.
  EXPECT_TRUE(run(hub.closed(1, now)).empty());  // away, not gone

  // Without the token nobody takes the host's place meanwhile.
  hub.open(3, kRoom);
  auto got = say(3, hello_json(Role::Host, "other"));
  EXPECT_EQ(got[3].msgs.at(0).get_if<ServerMsg::Error>()->message, "room K7M2QX already has a host");

  auto back = join(4, Role::Host, "desk", std::nullopt, host.resume);
  // The same id and token come back, and the guest is still listed, so the room went on without a
  // break.
  EXPECT_EQ(back.peer_id, host.peer_id);
  EXPECT_EQ(back.resume, host.resume);
  ASSERT_EQ(back.peers.size(), 1u);
  EXPECT_EQ(back.peers[0].id, g.peer_id);
  // The rejoin cleared the deadline; had it stayed, this tick, long after the five seconds, would
  // announce the host as gone.
  EXPECT_TRUE(run(hub.tick(now + 1h)).empty());
}

TEST_F(HubTest, HostAwayTooLongLeaves) {
  auto host = join(1, Role::Host, "desk");
  join(2, Role::Guest, "a");
  run(hub.closed(1, now));
  // The deadline is the closing time plus five seconds: four seconds is too early, and exactly
  // five is enough.
  EXPECT_TRUE(run(hub.tick(now + 4s)).empty());
  auto got = run(hub.tick(now + 5s));
  EXPECT_EQ(*got[2].msgs.at(0).get_if<ServerMsg::PeerLeft>(), ServerMsg::PeerLeft{host.peer_id});
  // The token still resumes the room, announced this time.
  hub.open(3, kRoom);
  got = say(3, hello_json(Role::Host, "desk", std::nullopt, host.resume));
  ASSERT_TRUE(got[3].msgs.at(0).is<ServerMsg::Welcome>());
  // The host's id was given up when the grace ended, so the rejoin gets a new one and the guest
  // sees an arrival.
  EXPECT_TRUE(got[2].msgs.at(0).is<ServerMsg::PeerJoined>());
}

TEST_F(HubTest, PasswordRooms) {
  join(1, Role::Host, "desk", "s3cret");
  struct Case {
    std::optional<std::string> pass;
    const char* error;
  };
  const Case cases[] = {{std::nullopt, "password required"}, {"nope", "wrong password"}};
  ConnId c = 10;
  for (const auto& k : cases) {
    hub.open(c, kRoom);
    auto got = say(c, hello_json(Role::Guest, "a", k.pass));
    EXPECT_EQ(got[c].msgs.at(0).get_if<ServerMsg::Error>()->message, k.error);
    // The rule that clients depend on is that the error names the password, so the word is checked
    // apart from the full text.
    EXPECT_NE(std::string(k.error).find("password"), std::string::npos);
    EXPECT_TRUE(got[c].closed);
    ++c;
  }
  // The refused attempts never became members, so they do not use up the two guest places.
  auto ok = join(20, Role::Guest, "a", "s3cret");
  ASSERT_TRUE(ok.resume);
  // The guest's resume token skips the check later; a made-up one does not.
  auto again = join(21, Role::Guest, "a", std::nullopt, ok.resume);
  // A valid token is handed back unchanged instead of being replaced, even while the first
  // connection that holds it is still open.
  EXPECT_EQ(again.resume, ok.resume);
  hub.open(22, kRoom);
  auto got = say(22, hello_json(Role::Guest, "a", std::nullopt, "0123"));
  EXPECT_TRUE(got[22].msgs.at(0).is<ServerMsg::Error>());
}

TEST_F(HubTest, RoomFullAboveTheLimit) {
  join(1, Role::Host, "desk");
  join(2, Role::Guest, "a");
  join(3, Role::Guest, "b");
  hub.open(4, kRoom);
  auto got = say(4, hello_json(Role::Guest, "c"));
  const auto* e = got[4].msgs.at(0).get_if<ServerMsg::Error>();
  ASSERT_TRUE(e);
  // Three members less the host make two guests, which already meets the limit. This refusal alone
  // carries a retry time.
  EXPECT_EQ(e->message, "room K7M2QX is full");
  EXPECT_EQ(e->retry_after, 30u);
  EXPECT_TRUE(got[4].closed);
}

TEST_F(HubTest, HelloFirstAndObservationsRecorded) {
  hub.open(1, kRoom);
  auto got = say(1, "ping");
  // A ping is answered even before hello, and run() leaves the pong out.
  EXPECT_TRUE(got.empty());  // "pong" only
  got = say(1, json(ClientMsg::Bye{}));
  EXPECT_EQ(got[1].msgs.at(0).get_if<ServerMsg::Error>()->message, "expected hello");
  EXPECT_TRUE(got[1].closed);

  join(2, Role::Host, "desk");
  say(2, json(ClientMsg::Obs{"s", "boot", std::nullopt, "m", std::nullopt, std::nullopt}));
  say(2, R"({"t":"obs_batch","session":"s","rows":[{"event":"a"},{"event":"b","msg":"x"}]})");
  // A batch counts as one observation however many rows it has, so the single message and the
  // batch make two.
  ASSERT_EQ(hub.observations().size(), 2u);
  EXPECT_TRUE(hub.observations()[0].msg.is<ClientMsg::Obs>());
  EXPECT_EQ(hub.observations()[1].msg.get_if<ClientMsg::ObsBatch>()->rows.size(), 2u);
}

// What a peer names (a target, an unknown message type) reaches the log
// escaped, so that it can neither forge nor hide lines.
TEST_F(HubTest, APeersWordsAreLoggedEscaped) {
  base::log::Capture logs;
  join(1, Role::Host, "desk");
  join(2, Role::Guest, "a");
  // The length is given because the text contains a zero byte, which would otherwise end it: 1 + 1
  // + 3 + 1 + 3 = 9 bytes.
  const std::string raw("\r\x1b[2J\0\xe2\x80\xa8", 9);
  const std::string shown = "\\r\\x1b[2J\\x00\\u2028";
  // Reaches the log through the dropped relay, which names the unknown target. The next message
  // gets there through the parser's error, which quotes the unknown type in backticks.
  EXPECT_TRUE(say(2, json(ClientMsg::Ice{core::id::PeerId("to" + raw), "c", std::nullopt, std::nullopt})).empty());
  (void)say(2, nlohmann::json{{"t", "t" + raw}}.dump());
  EXPECT_EQ(logs.count("to" + shown), 1u);
  EXPECT_EQ(logs.count("`t" + shown + "`"), 1u);
  for (const auto& line : logs.lines()) {
    // The zero byte needs its explicit length: without it the view would be empty, and an empty
    // text is found in every line.
    for (std::string_view bad : {std::string_view("\r"), std::string_view("\x1b"), std::string_view("\0", 1),
                                 std::string_view("\xe2\x80\xa8")}) {
      EXPECT_EQ(line.find(bad), std::string::npos) << line;
    }
  }
}

TEST_F(HubTest, ScriptedFaults) {
  hub.faults().withhold_welcome = true;
  hub.open(1, kRoom);
  // The hello is swallowed before any room is made, so the second host below does not run into a
  // taken place.
  EXPECT_TRUE(say(1, hello_json(Role::Host, "desk")).empty());
  hub.faults() = Faults{};
  hub.faults().answer_hello = ServerMsg(ServerMsg::Error{"room full", 30});
  hub.open(2, kRoom);
  auto got = say(2, hello_json(Role::Host, "desk"));
  EXPECT_EQ(*got[2].msgs.at(0).get_if<ServerMsg::Error>(), (ServerMsg::Error{"room full", 30}));
  EXPECT_TRUE(got[2].closed);
}

TEST(CodecTest, ServerJsonRoundTrips) {
  ServerMsg::Welcome w;
  w.peer_id = core::id::PeerId("p1");
  w.room = kRoom;
  w.role = Role::Guest;
  // The quote inside the name checks that text is escaped on the way out and restored on the way
  // in.
  w.peers = {core::protocol::PeerInfo{core::id::PeerId("h"), "d\"esk", Role::Host, "c"}};
  w.ice.ice_servers = {core::ice::IceServer{{"stun:127.0.0.1:3478"}, "u", "p"}};
  w.live = core::protocol::LiveInfo{30, 2, 3, std::nullopt};
  w.resume = "t";
  const ServerMsg msgs[] = {ServerMsg(w),
                            ServerMsg::Live{1, 2, 3, 4},
                            ServerMsg::PeerLeft{core::id::PeerId("x")},
                            ServerMsg::Ice{core::id::PeerId("x"), "c", std::nullopt, 65535},
                            ServerMsg::IceNeed{core::id::PeerId("x"), std::nullopt},
                            ServerMsg::Error{"e", std::nullopt}};
  for (const auto& m : msgs) {
    auto back = ServerMsg::from_json(server_json(m));
    ASSERT_TRUE(back.has_value()) << server_json(m);
    EXPECT_EQ(*back, m);
  }
}

// Pins key order and the treatment of gaps: an unset optional leaves out its key, while an empty
// list is still written as [].
TEST(CodecTest, WelcomeJsonBytes) {
  ServerMsg::Welcome w;
  w.peer_id = core::id::PeerId("p3");
  w.room = kRoom;
  w.role = Role::Guest;
  w.peers = {core::protocol::PeerInfo{core::id::PeerId("h"), "desk", Role::Host, std::nullopt},
             core::protocol::PeerInfo{core::id::PeerId("p2"), "g", Role::Guest, "c"}};
  w.ice.ice_servers = {core::ice::IceServer{{"stun:a", "stun:b"}, std::nullopt, std::nullopt},
                       core::ice::IceServer{{}, "u", "p"}};
  EXPECT_EQ(server_json(w),
            R"({"t":"welcome","peer_id":"p3","room":"K7M2QX","role":"guest","peers":[{"id":"h","name":"desk",)"
            R"("role":"host"},{"id":"p2","name":"g","role":"guest","client":"c"}],"ice":{"ice_servers":[{"urls":)"
            R"(["stun:a","stun:b"]},{"urls":[],"username":"u","credential":"p"}]}})");
  w.peers.clear();
  w.ice.ice_servers.clear();
  EXPECT_EQ(server_json(w),
            R"({"t":"welcome","peer_id":"p3","room":"K7M2QX","role":"guest","peers":[],"ice":{"ice_servers":[]}})");
}

TEST(CodecTest, ClientJsonRoundTrips) {
  ClientMsg::Hello h;
  h.name = "n";
  h.role = Role::Host;
  h.pass = "p";
  h.layers = 2;
  const ClientMsg msgs[] = {ClientMsg(h), ClientMsg::Bye{}, ClientMsg::Kick{core::id::PeerId("x")},
                            ClientMsg::ObsBatch{"s", {{"e", "f", std::nullopt}}, "r", std::nullopt}};
  for (const auto& m : msgs) {
    auto back = client_from_json(m.to_json().value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
  }
  // A hello with only type, name and role is refused; the valid ones above come from to_json(),
  // which adds what is missing here.
  EXPECT_FALSE(client_from_json(R"({"t":"hello","name":"x","role":"host"})"));
}

// The wording matters because the hub sends it back to the peer after "bad message: ". The number
// 256 is one above the largest u8.
TEST(CodecTest, ClientJsonErrors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1]", "invalid type: sequence, expected internally tagged enum ClientMsg"},
      {R"({"name":"x"})", "missing field `t`"},
      {R"({"t":"bye","t":"bye"})", "duplicate field `t`"},
      {R"({"t":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"t":"nope"})", "unknown variant `nope`, expected one of `hello`, `live`, `obs`, `obs_batch`, `offer`, "
                          "`answer`, `ice`, `ice_need`, `view`, `bye`, `kick`"},
      {R"({"t":"hello","name":"x","role":"host","v":1,"layers":256})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"offer","sdp":"x"})", "missing field `to`"},
      {R"({"t":"ice","to":"p1","candidate":"c","sdp_mid":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [text, error] : cases) {
    auto got = client_from_json(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().text, error) << text;
  }
}

}  // namespace
}  // namespace tavro::signal_dev
