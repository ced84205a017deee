/*
 * Checks how ServerMsg::from_json reads text and how debug prints the result. The reading tests
 * are tables of JSON inputs, each paired with the message or the exact error text it must give, so
 * rewording an error in the reader or the JSON parser breaks them. Further tests cover the nesting
 * limit, error texts that must not repeat a token, and the masked debug form. The welcome cases
 * partly build on one minimal message, which welcome_with extends.
 */
#include <gtest/gtest.h>

#include "core/protocol.h"

namespace tavro::core::protocol {
namespace {

using M = ServerMsg;

// Carries just the required fields, with both lists empty. Removing any of them would make each
// case built on it fail for the wrong reason.
constexpr const char* kWelcome =
    R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[],"ice":{"ice_servers":[]}})";

// Takes off the closing brace, appends the extra members and closes the object again. `extra` must
// hold at least one member, or the added comma makes the JSON invalid. Repeating a key of kWelcome
// in it is how the duplicate `ice` case is made.
std::string welcome_with(const std::string& extra) {
  std::string w = kWelcome;
  w.pop_back();
  return w + "," + extra + "}";
}

TEST(ServerMsgReadTest, ReadsEveryVariant) {
  struct Case {
    std::string json;
    // Declared as ServerMsg, so the table can list plain alternatives such as M::Live and let the
    // converting constructor wrap them.
    ServerMsg want;
  };
  // The seven empty braces stand for no peers, no ICE servers and five absent optionals, in
  // declaration order.
  M::Welcome w_min{id::PeerId("p1"), *id::RoomCode::parse("K7M2QX"), Role::Host, {}, {}, {}, {}, {}, {}, {}};
  M::Welcome w_full = w_min;
  w_full.role = Role::Guest;
  // The JSON for this message spells the room "k7m-2qx", so the case also shows that letter case
  // and the dash do not matter.
  w_full.room = *id::RoomCode::parse("K7M2QX");
  // In the JSON the second peer lists its keys in another order and has an unknown nested `extra`,
  // yet must read the same.
  w_full.peers = {PeerInfo{id::PeerId("h"), "desk", Role::Host, std::nullopt},
                  PeerInfo{id::PeerId("g"), "app", Role::Guest, "a94-x"}};
  w_full.ice.ice_servers = {ice::IceServer{{"stun:127.0.0.1:3478", "turn:x"}, "u", "c"}};
  w_full.live = LiveInfo{60, 1920, 1080, 2};
  w_full.session = "s";
  // The largest 64-bit unsigned value, 2^64 - 1. A detour through double would round it, so this
  // proves that the number is read as an integer.
  w_full.started = 18446744073709551615ull;
  w_full.resume = "abc";
  w_full.resume_exp = 7;
  // Besides one or more inputs per tag, the table fixes the lenient side of the reader: null
  // equals absent for optional fields, unknown keys are ignored even when repeated, "t" need not
  // come first, and white space around the object is allowed.
  const Case cases[] = {
      {kWelcome, w_min},
      {R"({"t":"welcome","peer_id":"p1","room":"k7m-2qx","role":"guest","peers":[{"id":"h","name":"desk",)"
       R"("role":"host"},{"client":"a94-x","role":"guest","name":"app","id":"g","extra":[1,{"a":2}]}],)"
       R"("ice":{"ice_servers":[{"urls":["stun:127.0.0.1:3478","turn:x"],"username":"u","credential":"c"}]},)"
       R"("live":{"fps":60,"width":1920,"height":1080,"layers":2},"session":"s",)"
       R"("started":18446744073709551615,"resume":"abc","resume_exp":7})",
       w_full},
      {welcome_with(R"("live":null,"session":null,"x":{"y":[]},"x":1)"), w_min},
      {R"({"t":"live","fps":30,"width":1280,"height":720})", M::Live{30, 1280, 720, std::nullopt}},
      {R"({"t":"live","fps":30,"width":1280,"height":720,"layers":255})", M::Live{30, 1280, 720, 255}},
      {R"({"t":"peer_joined","peer":{"id":"g","name":"n","role":"guest","client":null}})",
       M::PeerJoined{PeerInfo{id::PeerId("g"), "n", Role::Guest, std::nullopt}}},
      {R"({"peer_id":"g","t":"peer_left"})", M::PeerLeft{id::PeerId("g")}},
      {R"({"t":"offer","from":"h","sdp":"v=0\r\n"})", M::Offer{id::PeerId("h"), "v=0\r\n"}},
      {R"({"t":"answer","from":"g","sdp":"x","to":"ignored"})", M::Answer{id::PeerId("g"), "x"}},
      {R"({"t":"ice","from":"g","candidate":"c","sdp_mline_index":65535})",
       M::Ice{id::PeerId("g"), "c", std::nullopt, 65535}},
      {R"({"t":"ice","from":"g","candidate":"c","sdp_mid":"0","sdp_mline_index":null})",
       M::Ice{id::PeerId("g"), "c", "0", std::nullopt}},
      {R"({"t":"ice_need","from":"g"})", M::IceNeed{id::PeerId("g"), std::nullopt}},
      {R"({"t":"ice_need","from":"g","why":"stuck"})", M::IceNeed{id::PeerId("g"), "stuck"}},
      {R"({"t":"view","from":"g","fps":"half"})", M::View{id::PeerId("g"), "half"}},
      {R"({"t":"view","from":"g","fps":"whatever"})", M::View{id::PeerId("g"), "whatever"}},
      {R"({"t":"error","message":"room full","retry_after":30})", M::Error{"room full", 30}},
      {" {\"t\":\"error\",\"message\":\"x\"} \n\t\r ", M::Error{"x", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = ServerMsg::from_json(c.json);
    // ASSERT ends the test here, because *r must not be read when there is no value; the streamed
    // text shows the input and the error.
    ASSERT_TRUE(r.has_value()) << c.json << " -> " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.json;
  }
}

TEST(ServerMsgReadTest, ErrorTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Must list the tags in the order of kServerTags, since the error text is built from that table.
  const std::string kTags =
      "one of `welcome`, `live`, `peer_joined`, `peer_left`, `offer`, `answer`, `ice`, `ice_need`, `view`, "
      "`error`";
  // Syntax errors give a position counted from 1. The complete error message
  // {"t":"error","message":"x"} is 27 characters long, so an x right behind it is reported at
  // column 28, and a second object after a space at column 29. For text that is cut off, the
  // column is that of the last character, or 1 for empty input. Numeric cases sit just outside the
  // range, such as 256 for u8 and 65536 for u16.
  const Case cases[] = {
      {R"({"t":"bye"})", "unknown variant `bye`, expected " + kTags},
      {R"({"t":"Welcome"})", "unknown variant `Welcome`, expected " + kTags},
      {R"({"peer_id":"x"})", "missing field `t`"},
      {R"({"t":"peer_left","t":"peer_left","peer_id":"x"})", "duplicate field `t`"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([1,2])", "invalid type: sequence, expected internally tagged enum ServerMsg"},
      {R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[]})", "missing field `ice`"},
      {R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","ice":{"ice_servers":[]}})",
       "missing field `peers`"},
      {welcome_with(R"("live":{"fps":1,"width":2})"), "missing field `height`"},
      {welcome_with(R"("resume":"a","resume":"b")"), "duplicate field `resume`"},
      {R"({"t":"welcome","peer_id":"p1","room":"ABCDEU","role":"host","peers":[],"ice":{"ice_servers":[]}})",
       "invalid room code"},
      {R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"admin","peers":[],"ice":{"ice_servers":[]}})",
       "unknown variant `admin`, expected `host` or `guest`"},
      {R"({"t":"peer_joined","peer":{"id":"g","name":"n","role":"admin"}})",
       "unknown variant `admin`, expected `host` or `guest`"},
      {R"({"t":"peer_joined","peer":{"id":"g","name":"n"}})", "missing field `role`"},
      {R"({"t":"peer_joined","peer":{"id":"g","id":"h","name":"n","role":"host"}})", "duplicate field `id`"},
      {R"({"t":"ice","from":"g","candidate":"c","sdp_mline_index":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"t":"ice","from":"g","candidate":"c","sdp_mline_index":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"t":"live","fps":30,"width":1,"height":1,"layers":256})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"live","fps":30.0,"width":1,"height":1})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"t":"live","fps":3e1,"width":1,"height":1})", "invalid type: floating point `3e1`, expected u32"},
      {R"({"t":"live","fps":99999999999999999999999,"width":1,"height":1})",
       "invalid value: integer `99999999999999999999999`, expected u32"},
      {R"({"t":"live","fps":"30","width":1,"height":1})", "invalid type: string, expected u32"},
      {R"({"t":"live","fps":true,"width":1,"height":1})", "invalid type: boolean `true`, expected u32"},
      {R"({"t":"view","from":"g","fps":30})", "invalid type: integer `30`, expected a string"},
      {R"({"t":"offer","from":null,"sdp":"x"})", "invalid type: null, expected a string"},
      {R"({"t":"error"})", "missing field `message`"},
      {welcome_with(R"("ice":{"ice_servers":[{"urls":"stun:x"}]})"), "duplicate field `ice`"},
      {R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[],"ice":{"ice_servers":[{"urls":"stun:x"}]}})",
       "invalid type: string, expected a sequence"},
      {R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[],"ice":{"ice_servers":[{"urls":[1]}]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[],"ice":{"ice_servers":[{}]}})",
       "missing field `urls`"},
      {R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[],"ice":{}})",
       "missing field `ice_servers`"},
      {R"({"t":"error","message":"x"} {"t":"error","message":"y"})", "trailing characters at line 1 column 29"},
      {R"({"t":"error","message":"x"}x)", "trailing characters at line 1 column 28"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {R"({"t":"error","message":"x")", "EOF while parsing a value at line 1 column 26"},
      {R"({"t":"error",)", "EOF while parsing a value at line 1 column 13"},
      {"{\n\"t\" x", "syntax error at line 2 column 5"},
  };
  for (const auto& c : cases) {
    auto r = ServerMsg::from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text, c.error) << c.json;
  }
}

// The limit belongs to parsing, so it holds even for `deep`, a key that no reader asks for.
TEST(ServerMsgReadTest, NestingIsLimited) {
  // Puts `depth` arrays inside each other: 2 gives [[]]. The surrounding object adds one more
  // level.
  auto nested = [](int depth) {
    std::string inner;
    for (int k = 0; k < depth; ++k) inner += "[";
    for (int k = 0; k < depth; ++k) inner += "]";
    return R"({"t":"error","message":"x","deep":)" + inner + "}";
  };
  // 127 arrays plus the object make 128 levels, the deepest input accepted; one more array must
  // fail.
  EXPECT_TRUE(ServerMsg::from_json(nested(127)).has_value());
  auto r = ServerMsg::from_json(nested(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "recursion limit exceeded");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_FALSE(ServerMsg::from_json(nested(200000)).has_value());
}

TEST(ServerMsgReadTest, ErrorTextsDoNotQuoteSecrets) {
  // Three ways to break the text around the token: the string is never closed, a stray x follows
  // it, or a raw control character stands inside it. In each case the parser has already passed
  // the token when it fails.
  const char* inputs[] = {
      R"({"t":"welcome","resume":"SECRET-TOKEN)",
      R"({"t":"welcome","resume":"SECRET-TOKEN" x})",
      "{\"t\":\"welcome\",\"resume\":\"SECRET-TOKEN\x01\"}",
  };
  for (const char* in : inputs) {
    auto r = ServerMsg::from_json(in);
    ASSERT_FALSE(r.has_value());
    // Searches for the end of the token alone, so a message that quotes just the last part of it
    // is caught too.
    EXPECT_EQ(r.error().text.find("TOKEN"), std::string::npos) << r.error().text;
  }
}

// Goes through from_json, so the token and the credential take the same path as in a real message
// before they are printed.
TEST(ServerMsgDebugTest, RecordForms) {
  auto w = ServerMsg::from_json(
      R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[{"id":"g","name":"n","role":"guest"}],)"
      R"("ice":{"ice_servers":[{"urls":["turn:x"],"username":"u","credential":"CRED"}]},"resume":"TOKEN"})");
  ASSERT_TRUE(w.has_value());
  // A masked field still tells present from absent: Some(<redacted>) against None. The username is
  // printed in full; only the credential and the resume token are hidden.
  EXPECT_EQ(debug(*w),
            "Welcome { peer_id: PeerId(\"p1\"), room: RoomCode(\"K7M2QX\"), role: Host, peers: [PeerInfo { id: "
            "PeerId(\"g\"), name: \"n\", role: Guest, client: None }], ice: IceServers { ice_servers: [IceServer { "
            "urls: [\"turn:x\"], username: Some(\"u\"), credential: Some(<redacted>) }] }, live: None, session: "
            "None, started: None, resume: Some(<redacted>), resume_exp: None }");
  // These two print a number inside an optional, once present as Some(30) and once absent as None.
  EXPECT_EQ(debug(ServerMsg(M::Error{"room full", 30})), "Error { message: \"room full\", retry_after: Some(30) }");
  EXPECT_EQ(debug(ServerMsg(M::Live{30, 2, 3, std::nullopt})), "Live { fps: 30, width: 2, height: 3, layers: None }");
}

}  // namespace
}  // namespace tavro::core::protocol
