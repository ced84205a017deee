/*
 * Pins the exact text that client messages turn into, both as JSON for the wire and as debug
 * output for people. The JSON tests build messages, pass them through to_json and compare whole
 * strings, so a change in key order, spacing or the treatment of absent fields fails them. Further
 * cases cover string escaping and the refusal of text that is not UTF-8. The debug tests check
 * that secrets stay out of the output and that absent fields and lists are spelled out.
 */
#include <gtest/gtest.h>

#include "core/protocol.h"

namespace tavro::core::protocol {
namespace {

using M = ClientMsg;

// A failed conversion is recorded as a test failure with the error's text, and the empty string
// returned then lets the caller's loop go on to its remaining cases.
std::string json_of(const ClientMsg& m) {
  auto r = m.to_json();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r.value_or("");
}

// Optional fields that are unset leave no key behind, not even a null. Values that are set but
// zero or empty still appear: an sdp_mline_index of 0 is written as 0, and an empty list of rows
// as [].
TEST(ClientMsgJsonTest, GoldenForEveryVariant) {
  M::Hello hello_min{.name = "desk", .role = Role::Host, .v = 1};
  M::Hello hello_full{.name = "desk",
                      .role = Role::Guest,
                      .v = 1,
                      .pass = "pw",
                      .fps = 60,
                      .width = 1920,
                      .height = 1080,
                      .layers = 2,
                      .session = "s1",
                      .release = "0.8.0",
                      .os = "macos",
                      .client = "a94-x",
                      .resume = "abc"};
  // Fields set in another order still come out in declaration order.
  M::Hello hello_some;
  // v is not assigned here although the expected text has "v":1, so this case also pins the
  // default of that field.
  hello_some.layers = 2;
  hello_some.fps = 30;
  hello_some.pass = "p";
  hello_some.name = "desk";
  hello_some.role = Role::Host;

  struct Case {
    ClientMsg msg;
    const char* json;
  };
  const Case cases[] = {
      {hello_min, R"({"t":"hello","name":"desk","role":"host","v":1})"},
      {hello_some, R"({"t":"hello","name":"desk","role":"host","v":1,"pass":"p","fps":30,"layers":2})"},
      {hello_full,
       R"({"t":"hello","name":"desk","role":"guest","v":1,"pass":"pw","fps":60,"width":1920,"height":1080,)"
       R"("layers":2,"session":"s1","release":"0.8.0","os":"macos","client":"a94-x","resume":"abc"})"},
      {M::Live{30, 1280, 720, std::nullopt}, R"({"t":"live","fps":30,"width":1280,"height":720})"},
      {M::Live{30, 1280, 720, 3}, R"({"t":"live","fps":30,"width":1280,"height":720,"layers":3})"},
      {M::Obs{"s", "e", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"({"t":"obs","session":"s","event":"e"})"},
      {M::Obs{"s", "e", "f", "m", "0.8.0", "macos"},
       R"({"t":"obs","session":"s","event":"e","fingerprint":"f","msg":"m","release":"0.8.0","os":"macos"})"},
      {M::ObsBatch{"s", {}, std::nullopt, std::nullopt}, R"({"t":"obs_batch","session":"s","rows":[]})"},
      {M::ObsBatch{"s", {{"a", std::nullopt, "x"}, {"b", "fp", std::nullopt}}, "1", "macos"},
       R"({"t":"obs_batch","session":"s","rows":[{"event":"a","msg":"x"},{"event":"b","fingerprint":"fp"}],)"
       R"("release":"1","os":"macos"})"},
      {M::Offer{id::PeerId("p1"), "v=0"}, R"({"t":"offer","to":"p1","sdp":"v=0"})"},
      {M::Answer{id::PeerId("p1"), "v=0\r\n"}, R"({"t":"answer","to":"p1","sdp":"v=0\r\n"})"},
      {M::Ice{id::PeerId("p1"), "candidate:1", std::nullopt, 0},
       R"({"t":"ice","to":"p1","candidate":"candidate:1","sdp_mline_index":0})"},
      {M::Ice{id::PeerId("p1"), "c", "0", 65535},
       R"({"t":"ice","to":"p1","candidate":"c","sdp_mid":"0","sdp_mline_index":65535})"},
      {M::Ice{id::PeerId("p1"), "c", std::nullopt, std::nullopt}, R"({"t":"ice","to":"p1","candidate":"c"})"},
      {M::IceNeed{id::PeerId("h"), std::nullopt}, R"({"t":"ice_need","to":"h"})"},
      {M::IceNeed{id::PeerId("h"), "stuck"}, R"({"t":"ice_need","to":"h","why":"stuck"})"},
      {M::View{id::PeerId("h"), "half"}, R"({"t":"view","to":"h","fps":"half"})"},
      {M::Bye{}, R"({"t":"bye"})"},
      {M::Kick{id::PeerId("p1")}, R"({"t":"kick","peer_id":"p1"})"},
  };
  // The tag names the variant on failure; variants with several cases share one tag, so the
  // compared strings tell those apart.
  for (const auto& c : cases) EXPECT_EQ(json_of(c.msg), c.json) << c.msg.tag();
}

TEST(ClientMsgJsonTest, StringEscapes) {
  struct Case {
    // A std::string because one case holds a NUL byte, at which a plain C string would end.
    std::string name;
    const char* json_name;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"/\x7f", "\"/\x7f\""},
      {"S\u00e3o Jo\u00e3o \U0001F600", "\"S\u00e3o Jo\u00e3o \U0001F600\""},
  };
  for (const auto& c : cases) {
    M::Hello h{.name = c.name, .role = Role::Host, .v = 1};
    EXPECT_EQ(json_of(h), std::string(R"({"t":"hello","name":)") + c.json_name + R"(,"role":"host","v":1})");
  }
}

TEST(ClientMsgJsonTest, TextThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff occurs nowhere in valid UTF-8, and the error has to name the field that holds
  // it.
  M::Offer o{id::PeerId("p1"), "v=0\xff"};
  auto r = ClientMsg(o).to_json();
  // Must stop the test here, since the next line reads the error, which exists only if the
  // conversion failed.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "invalid UTF-8 in field `sdp`");
  // 0xc3 opens a two-byte sequence that never gets its second byte. It sits in an optional field
  // of a row, so nested text has to be checked too.
  M::ObsBatch b{"s", {{"e", std::nullopt, "\xc3"}}, std::nullopt, std::nullopt};
  EXPECT_FALSE(ClientMsg(b).to_json().has_value());
}

TEST(ClientMsgDebugTest, SecretsAreNotShown) {
  M::Hello h{.name = "desk", .role = Role::Host, .v = 1, .pass = "hunter2", .resume = "deadbeef"};
  const std::string d = debug(ClientMsg(h));
  EXPECT_EQ(d.find("hunter2"), std::string::npos);
  EXPECT_EQ(d.find("deadbeef"), std::string::npos);
  // That a password was set remains visible; only its value is replaced.
  EXPECT_NE(d.find("pass: Some(<redacted>)"), std::string::npos);
  EXPECT_EQ(debug(ClientMsg(M::Bye{})), "Bye");
}

TEST(ClientMsgDebugTest, Lists) {
  // Unlike the JSON, the debug form prints unset fields, as None.
  M::ObsBatch b{"s", {{"a", std::nullopt, "x"}, {"b", "fp", std::nullopt}}, std::nullopt, "linux"};
  EXPECT_EQ(debug(ClientMsg(b)),
            "ObsBatch { session: \"s\", rows: [ObsRow { event: \"a\", fingerprint: None, msg: Some(\"x\") }, "
            "ObsRow { event: \"b\", fingerprint: Some(\"fp\"), msg: None }], release: None, os: Some(\"linux\") }");
  b.rows.clear();
  EXPECT_EQ(debug(ClientMsg(b)), "ObsBatch { session: \"s\", rows: [], release: None, os: Some(\"linux\") }");
  // The second server has no urls but carries both a username and a credential: the username is
  // printed as it is, the credential is redacted.
  const ice::IceServers ice{{{{"stun:a", "stun:b"}, std::nullopt, std::nullopt}, {{}, "u", "c"}}};
  EXPECT_EQ(ice::debug(ice),
            "IceServers { ice_servers: [IceServer { urls: [\"stun:a\", \"stun:b\"], username: None, credential: "
            "None }, IceServer { urls: [], username: Some(\"u\"), credential: Some(<redacted>) }] }");
  EXPECT_EQ(ice::debug(ice::IceServers{}), "IceServers { ice_servers: [] }");
}

}  // namespace
}  // namespace tavro::core::protocol
