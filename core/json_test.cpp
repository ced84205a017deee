/*
 * Checks the parser's tree, its refusal of malformed text, the array and object writers, and a few
 * UTF-8 helpers from the base library. The parse cases look at members by position, because order
 * and duplicates are part of what the tree promises.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace tavro::core::json {
namespace {

TEST(JsonParseTest, KeepsDuplicateMembersInOrder) {
  auto v = parse(R"({"a":1,"b":[true,null,-2,1.5,"x"],"a":{"c":"d"}})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "a");
  EXPECT_EQ(v->members[2].key, "a");
  EXPECT_EQ(v->members[2].value.members[0].value.s, "d");
  const auto& b = v->members[1].value.items;
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].kind, Value::Kind::Bool);
  EXPECT_EQ(b[1].kind, Value::Kind::Null);
  EXPECT_EQ(b[2].kind, Value::Kind::Int);
  EXPECT_EQ(b[2].i, -2);
  EXPECT_EQ(b[3].kind, Value::Kind::Float);
  EXPECT_EQ(b[4].s, "x");
}

TEST(JsonParseTest, RejectsInvalidUtf8AndEscapes) {
  EXPECT_FALSE(parse("\"\xff\"").has_value());
  EXPECT_FALSE(parse(R"("\ud800")").has_value());
  auto ok = parse(R"("\u00e9\ud83d\ude00")");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->s, "\u00e9\U0001F600");
}

TEST(JsonWriteTest, Arrays) {
  // Returns a plain string, so array() does too; the object writer further down returns a Result
  // and selects the branch that can fail.
  auto number = [](int n) { return std::to_string(n); };
  EXPECT_EQ(array(std::vector<int>{}, number), "[]");
  EXPECT_EQ(array(std::vector<int>{1}, number), "[1]");
  EXPECT_EQ(array(std::vector<int>{1, 2, 3}, number), "[1,2,3]");

  auto object = [](const std::string& s) {
    ObjectWriter w;
    w.str("s", s);
    return std::move(w).finish();
  };
  const Result<std::string> ok = array(std::vector<std::string>{"a", "b"}, object);
  EXPECT_EQ(ok, R"([{"s":"a"},{"s":"b"}])");
  // array() returns at the second item, so the third is never written.
  const Result<std::string> bad = array(std::vector<std::string>{"a", "\xff", "\xfe"}, object);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "invalid UTF-8 in field `s`");
}

TEST(Utf8Test, TrimAndLossy) {
  EXPECT_EQ(base::utf8::trim("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(base::utf8::trim("\u2013x\u2013"), "\u2013x\u2013");
  // The literal is split because b is a hex digit and would otherwise join the \xff escape. The
  // cut-off sequence e2 82 gives one replacement character per byte.
  EXPECT_EQ(base::utf8::lossy("a\xff" "b\xe2\x82"), "a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(base::utf8::prefix_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

}  // namespace
}  // namespace tavro::core::json
