/*
 * Tests the update manifest code from its canonical bytes and key parsing up to signature checks
 * and fetching over HTTP. The helpers sign with the same canonical and write_compact functions the
 * program uses, so the literal strings in the first test are what pins the format itself. The
 * public keys and the manifest address reach the code through TAVRO_UPDATE_PUBKEY and
 * TAVRO_UPDATE_URL. A guard that sets one of them must therefore stay alive until the call under
 * test has returned.
 */
#include "app/update/manifest.h"

#include <gtest/gtest.h>

#include "app/testing/signing.h"
#include "app/testing/temp_home.h"
#include "base/log.h"
#include "tests/update_server/update_server.h"

namespace tavro::update::manifest {
namespace {

using ojson = nlohmann::ordered_json;

// The true flag leaves out the top-level "signature", so a document gives the same bytes before
// and after it is signed.
std::string signed_bytes(std::string_view text) { return write_compact(canonical(ojson::parse(text), true)); }

// The document with its "signature" member set to the key's signature.
std::string sign(std::string_view text, const testing::TestKey& key) {
  auto doc = ojson::parse(text);
  // Assigning by key adds the member or replaces one already in the text; neither changes the
  // bytes that were signed.
  doc["signature"] = key.sign_hex(signed_bytes(text));
  return doc.dump();
}

using EnvGuard = testing::ScopedEnv;

TEST(ManifestCanonicalTest, SortsBytewiseDropsOnlyTheTopSignatureAndWritesCompactly) {
  struct Case {
    const char* doc;
    const char* bytes;
  };
  // The number cases fix when the form changes: 1e15 is written out with ".0" but 1e16 keeps its
  // exponent, and 0.00001 stays decimal while 0.000001 becomes 1e-6. The integer -0 loses its sign
  // and -0.0 keeps it. 18446744073709551615 still fits an unsigned 64-bit integer; one more turns
  // into a double. Of a repeated member the last value counts.
  for (const Case& c : {
           // Byte order puts "B" (0x42) before "a" (0x61), and "a" before "ab" because a prefix
           // sorts first.
           Case{R"({"b":1, "ab":2, "a":3, "B":4, "signature":"x"})", R"({"B":4,"a":3,"ab":2,"b":1})"},
           Case{R"({"z":{"signature":"kept","c":[{"y":1,"x":2}]}})", R"({"z":{"c":[{"x":2,"y":1}],"signature":"kept"}})"},
           Case{R"({"s":"q\"b\\s/\u00e9\u0001\u001f\b\t\n\f\r"})",
                "{\"s\":\"q\\\"b\\\\s/\xc3\xa9\\u0001\\u001f\\b\\t\\n\\f\\r\"}"},
           Case{R"({"n":[1.0, 1e20, 1.5e-7, 0.001, 123.456, -0, -0.0, 1e16, 1e15, 0.00001, 0.000001, 1e300]})",
                R"({"n":[1.0,1e20,1.5e-7,0.001,123.456,0,-0.0,1e16,1000000000000000.0,0.00001,1e-6,1e300]})"},
           Case{R"({"i":[18446744073709551615, -9223372036854775808, 18446744073709551616]})",
                R"({"i":[18446744073709551615,-9223372036854775808,1.8446744073709552e19]})"},
           Case{R"({"k":1,"j":true,"k":false,"l":null})", R"({"j":true,"k":false,"l":null})"},
       }) {
    EXPECT_EQ(signed_bytes(c.doc), c.bytes) << c.doc;
  }
}

TEST(ManifestKeysTest, SplitsAtWhiteSpaceAndCommasAndKeepsOnly32ByteHex) {
  std::string a(64, 'a'), b(64, 'B');
  // Pieces in order: "zz", 64 digits, empty ones around the no-break space and commas, 64 digits,
  // 62 digits, 65 digits. Two have exactly the 64 digits that make 32 bytes.
  auto keys = split_keys(" zz," + a + "\u00a0,, " + b + "\n" + a.substr(2) + " " + a + "0");
  ASSERT_EQ(keys.size(), 2u);
  // The keys keep their order in the text, and upper-case digits decode like lower-case ones.
  EXPECT_EQ(keys[0][0], 0xaa);
  EXPECT_EQ(keys[1][31], 0xbb);
  EXPECT_TRUE(split_keys("xyz, 12").empty());
}

TEST(ManifestKeysTest, CurvePointCheck) {
  testing::TestKey key;
  EXPECT_TRUE(is_curve_point(key.public_key()));
  Key y2{};
  // The encoding is little-endian, so byte 0 is the lowest one and this is y = 2.
  y2[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(is_curve_point(y2));
  Key y1{};
  y1[0] = 1;  // the neutral point (x = 0)
  EXPECT_TRUE(is_curve_point(y1));
  // p is 2^255 - 19, in little-endian bytes ed, thirty times ff, then 7f. Reduced it would be y =
  // 0, which does lie on the curve, so a check that reduced first would wrongly accept it.
  Key p{};  // y = p is not a canonical encoding
  p.fill(0xff);
  p[0] = 0xed;
  p[31] = 0x7f;
  EXPECT_FALSE(is_curve_point(p));
}

class ManifestVerifyTest : public ::testing::Test {
 protected:
  // Must stay above keys_: members are initialised in declaration order, and keys_ reads
  // key_.public_hex().
  testing::TestKey key_, other_;
  std::optional<EnvGuard> keys_{std::in_place, "TAVRO_UPDATE_PUBKEY", key_.public_hex()};
  // Carries a null member, a nested "signature" that counts as signed content, and a letter
  // outside ASCII.
  static constexpr const char* kDoc =
      R"({"version":"0.9.1","macos_app":{"url":"https://u.example/T.tar.gz","sha256":"ab"},"pubkey_hint":null,
          "meta":{"signature":"inner","notes":"ça"}})";
};

TEST_F(ManifestVerifyTest, AcceptsTheSignedDocumentInAnyLayout) {
  auto signed_doc = ojson::parse(sign(kDoc, key_));
  auto m = verify_body(signed_doc.dump());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.9.1");
  ASSERT_TRUE(m->macos_app);
  EXPECT_EQ(m->macos_app->url, "https://u.example/T.tar.gz");
  EXPECT_FALSE(m->macos);
  // A null member reads the same as an absent one.
  EXPECT_FALSE(m->pubkey_hint);

  // Members re-ordered, blanks between tokens, the signature upper-cased and padded.
  ojson reordered;
  std::string upper = signed_doc["signature"];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  reordered["signature"] = "  " + upper + " ";
  // Walks backwards to reverse the order, and skips the signature because its plain form would
  // overwrite the padded upper-case one set above.
  for (auto it = signed_doc.rbegin(); it != signed_doc.rend(); ++it)
    if (it.key() != "signature") reordered[it.key()] = it.value();
  EXPECT_TRUE(verify_body(reordered.dump(2))) << reordered.dump(2);

  // A second, malformed key piece before the good key is skipped.
  EnvGuard keys("TAVRO_UPDATE_PUBKEY", "nothex, " + key_.public_hex());
  EXPECT_TRUE(verify_body(signed_doc.dump()));
}

TEST_F(ManifestVerifyTest, Refusals) {
  auto good = ojson::parse(sign(kDoc, key_));
  // Changes a copy made after signing, so the old signature stays on the altered document.
  auto with = [&](auto change) {
    auto d = good;
    change(d);
    return d.dump();
  };
  std::string sig = good["signature"];
  Key not_point{};
  not_point[0] = 2;
  // An empty error means that only the position in the parser's text is checked; logged tells
  // whether one refusal line is expected in the log.
  struct Case {
    std::string name;
    std::string body;
    std::string keys;
    std::string error;
    bool logged;
  };
  // The signature is 128 hex digits, 64 bytes. Cutting two digits leaves 63 whole bytes, a length
  // error; cutting one leaves an odd count that cannot be decoded, an encoding error. With an
  // off-curve key listed first, the good key after it does not rescue the document.
  std::vector<Case> cases = {
      {"changed version", with([](ojson& d) { d["version"] = "9.9.9"; }), key_.public_hex(), "manifest signature mismatch", true},
      {"changed nested signature", with([](ojson& d) { d["meta"]["signature"] = "other"; }), key_.public_hex(),
       "manifest signature mismatch", true},
      {"added member", with([](ojson& d) { d["extra"] = 1; }), key_.public_hex(), "manifest signature mismatch", true},
      {"wrong key", good.dump(), other_.public_hex(), "manifest signature mismatch", true},
      {"key not on the curve, before the good one", good.dump(), testing::TestKey::hex(not_point) + "," + key_.public_hex(),
       "signature error: Cannot decompress Edwards point", true},
      {"only malformed keys", good.dump(), "abc, 1234", "no update pubkey configured (TAVRO_UPDATE_PUBKEY)", true},
      {"126 hex digits", with([&](ojson& d) { d["signature"] = sig.substr(2); }), key_.public_hex(),
       "bad manifest signature length", true},
      {"127 hex digits", with([&](ojson& d) { d["signature"] = sig.substr(1); }), key_.public_hex(),
       "bad manifest signature encoding", true},
      {"not hex", with([&](ojson& d) { d["signature"] = "zz" + sig.substr(2); }), key_.public_hex(),
       "bad manifest signature encoding", true},
      {"array", "[1,2]", key_.public_hex(), "manifest missing signature", true},
      {"string", "\"text\"", key_.public_hex(), "manifest missing signature", true},
      {"number signature", with([](ojson& d) { d["signature"] = 5; }), key_.public_hex(), "manifest missing signature", true},
      {"blank signature", with([](ojson& d) { d["signature"] = " \t"; }), key_.public_hex(), "manifest missing signature", true},
      {"nested past any manifest (the signed form would exhaust the stack)",
       "{\"signature\":\"" + sig + "\",\"a\":" + std::string(300000, '[') + std::string(300000, ']') + "}",
       key_.public_hex(), "manifest nested too deeply", true},
      {"not json", "{\"a\":\n  tru}", key_.public_hex(), "", false},
      {"number beyond a double", "{\"n\":[1e400]}", key_.public_hex(), "number overflow parsing '1e400'", false},
  };
  for (const auto& c : cases) {
    EnvGuard keys("TAVRO_UPDATE_PUBKEY", c.keys);
    // Created anew for each case, so the counts below belong to this body alone.
    base::log::Capture log;
    auto r = verify_body(c.body);
    ASSERT_FALSE(r) << c.name;
    if (c.error.empty()) {
      EXPECT_NE(r.error().find(" at line 2 column "), std::string::npos) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // A missing signature has its own log text, other refusals carry the reason. Adding both
    // counts accepts either form but not two lines for one refusal.
    auto logged = log.count("update manifest missing signature; refusing") +
                  log.count("update manifest signature invalid: " + c.error + "; refusing");
    EXPECT_EQ(logged, c.logged ? 1u : 0u) << c.name;
  }
}

TEST_F(ManifestVerifyTest, RecordErrorsComeAfterTheSignatureAndAreNotLoggedHere) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // These documents are properly signed, so the failure comes from reading the record's fields.
  for (const Case& c : {Case{R"({"macos":null})", "missing field `version`"},
                        Case{R"({"version":5})", "invalid type: integer `5`, expected a string"},
                        Case{R"({"version":"1","macos":"x"})", "invalid type: string \"x\", expected struct Asset"},
                        Case{R"({"version":"1","macos":{"url":"u"}})", "missing field `sha256`"},
                        Case{R"({"version":"1","macos":{"url":true,"sha256":""}})",
                             "invalid type: boolean `true`, expected a string"}}) {
    base::log::Capture log;
    auto r = verify_body(sign(c.doc, key_));
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.error);
    // Reporting is left to the caller; run_updater in update.cpp logs the text of a failed pass.
    EXPECT_EQ(log.lines().size(), 0u);
  }
  // No macOS asset at all is fine here.
  EXPECT_TRUE(verify_body(sign(R"({"version":"1.0.0","windows_zip":{"url":"u","sha256":""}})", key_)));
}

TEST_F(ManifestVerifyTest, FetchesFromTheConfiguredAddress) {
  auto server = update_server::UpdateServer::start();
  server->set("/m.json", {200, sign(kDoc, key_)});
  // Nothing is set up at /gone, so following the redirect ends in a 404.
  server->set("/moved", update_server::redirect("/gone"));
  {
    // The blanks and the newline around the address must be trimmed for the request to work.
    EnvGuard url("TAVRO_UPDATE_URL", "  " + server->base_url() + "/m.json \n");
    auto m = fetch_verified();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "0.9.1");
  }
  {
    EnvGuard url("TAVRO_UPDATE_URL", server->base_url() + "/moved");
    // The text names the address that failed first, then the configured one.
    EXPECT_EQ(fetch_verified().error(), server->base_url() + "/gone: status code 404 (redirected from " +
                                            server->base_url() + "/moved)");
  }
  // A value of blanks counts as not set and gives the built-in address.
  EnvGuard blank("TAVRO_UPDATE_URL", "   ");
  EXPECT_EQ(manifest_url(), "https://tavro.example/updates/latest.json");
}

}  // namespace
}  // namespace tavro::update::manifest
