/*
 * Pins down how room codes are read, generated and shown, and the message texts of the library's
 * errors. Accepted and rejected inputs sit in tables that are run through RoomCode::parse();
 * generated codes are fed back through the same parser, which ties the two ways of making a code
 * together.
 */
#include "core/id.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/error.h"

namespace tavro::core::id {
namespace {

TEST(RoomCodeTest, ParsesAndNormalises) {
  struct Case {
    const char* input;
    const char* code;
  };
  const Case cases[] = {
      {" k7m-2qx ", "K7M2QX"},
      {"K7M 2QX", "K7M2QX"},
      {"k7m\t2qx", "K7M2QX"},
      {"--K7M2QX--", "K7M2QX"},
      {"ilo234", "110234"},
      {"ILO234", "110234"},
      {"K7M\u00A02QX", "K7M2QX"},  // no-break space
      {"K7M\u30002QX", "K7M2QX"},  // ideographic space
      {"\u2028K7M2QX\u0085", "K7M2QX"},
  };
  for (const auto& c : cases) {
    auto r = RoomCode::parse(c.input);
    // ASSERT ends the whole test at the first refused input, since r-> below needs a value; the
    // streamed input tells which row it was.
    ASSERT_TRUE(r.has_value()) << c.input;
    EXPECT_EQ(r->str(), c.code) << c.input;
  }
}

TEST(RoomCodeTest, RejectsWithOneError) {
  // The rows fail at different steps: K7M2Q is too short, K7M2QXY overflows at its seventh byte,
  // and K7M2QU has the right length but U is not in the alphabet.
  const char* bad[] = {
      "K7M2Q", "K7M2QXY", "", "   ", "K7M2QU", "K7M2Q#",
      "K7M\u20132QX",     // an en dash is not a hyphen
      "\u00C4K7M2Q",      // A with diaeresis stays, two bytes, not a symbol
      "K7M2Q\xff",        // invalid UTF-8
      "k7m-2qx-k7m-2qx",  // long inputs fail too
  };
  for (const char* input : bad) {
    auto r = RoomCode::parse(input);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_EQ(r.error().kind, error::Kind::InvalidRoomCode);
    EXPECT_EQ(r.error().message(), "invalid room code");
  }
}

TEST(RoomCodeTest, GeneratedCodesRoundTripAndCoverTheAlphabet) {
  std::set<char> seen[6];
  for (int k = 0; k < 4000; ++k) {
    RoomCode c = RoomCode::generate();
    for (std::size_t i = 0; i < 6; ++i) {
      ASSERT_NE(kRoomAlphabet.find(c.str()[i]), std::string_view::npos);
      seen[i].insert(c.str()[i]);
    }
    // Parsing must leave a generated code unchanged. This holds because the alphabet has no I, L
    // or O for parse() to rewrite.
    auto back = RoomCode::parse(c.to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
  // 4000 draws miss a given symbol at a given position with probability
  // (31/32)^4000, about 1e-55.
  for (const auto& s : seen) EXPECT_EQ(s.size(), 32u);
}

TEST(RoomCodeTest, DisplayAndDebugForms) {
  RoomCode c = *RoomCode::parse("k7m2qx");
  EXPECT_EQ(fmt::format("{}", c), "K7M2QX");
  EXPECT_EQ(debug(c), "RoomCode(\"K7M2QX\")");
  EXPECT_EQ(debug_pretty(c), "RoomCode(\n    \"K7M2QX\",\n)");
  PeerId p("a\"b");
  EXPECT_EQ(fmt::format("{}", p), "a\"b");
  EXPECT_EQ(debug(p), "PeerId(\"a\\\"b\")");
}

TEST(CoreErrorTest, DisplayTexts) {
  using error::Kind;
  EXPECT_EQ((error::Error{Kind::RoomFull, "K7M2QX"}.message()), "room K7M2QX is full");
  EXPECT_EQ((error::Error{Kind::Protocol, "bad hello"}.message()), "protocol: bad hello");
  // This kind's template has no {}, so the message is the fixed text alone.
  EXPECT_EQ((error::Error{Kind::InvalidPeerId, ""}.message()), "invalid peer id");
  EXPECT_EQ((error::Error{Kind::Json, "missing field `t`"}.message()), "missing field `t`");
}

}  // namespace
}  // namespace tavro::core::id
