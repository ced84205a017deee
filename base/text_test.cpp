/*
 * Checks the text helpers at their edges by comparing literal inputs with literal results; the
 * cases share no state. parse_decimal is reached through an adapter that turns its bool and out
 * parameter into an optional, so a refused input compares equal to nullopt.
 */
#include "base/text.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

template <class T>
std::optional<T> decimal(std::string_view s) {
  T v{};
  if (!parse_decimal(s, v)) return std::nullopt;
  return v;
}

// With uint16_t the limit is 65535, so 65536 is refused, while leading zeros in 00080 do no harm.
// For 0x10 the number ends after the 0, and the characters left over make it fail.
TEST(Text, ParseDecimalTakesWholeNumbersThatFit) {
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> out;
  } cases[] = {
      {"0", 0},        {"65535", 65535},  {"00080", 80},      {"65536", std::nullopt},
      {"", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"1a", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal<std::uint16_t>(c.in), c.out) << '"' << c.in << '"';
  EXPECT_EQ(decimal<std::int32_t>("-12"), -12);
  // This is 2^64 - 1, the largest value that fits; one more must be refused, not wrapped to 0.
  EXPECT_EQ(decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(Text, BlanksAreSpacesAndTabsOnly) {
  EXPECT_EQ(trim_blanks(" \t a b\t "), "a b");
  EXPECT_EQ(trim_blanks("\na\r"), "\na\r");
  EXPECT_EQ(split_blanks("  a\tbb   c "), (std::vector<std::string_view>{"a", "bb", "c"}));
  EXPECT_TRUE(split_blanks(" \t ").empty());
}

TEST(Text, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("a,,b", ','), (V{"a", "", "b"}));
  EXPECT_EQ(split("", ','), (V{""}));
  EXPECT_EQ(split(",", ','), (V{"", ""}));
  EXPECT_EQ(split("/rooms/ABC/ws", '/'), (V{"", "rooms", "ABC", "ws"}));
}

TEST(Text, AsciiCaseFoldingLeavesOtherBytesAlone) {
  // The last two bytes encode U+0130, a letter that Unicode folding would change.
  EXPECT_EQ(ascii_lower("WSS://LocalHost-\xC4\xB0"), "wss://localhost-\xC4\xB0");
  EXPECT_TRUE(ascii_iequals("video/H264", "VIDEO/h264"));
  EXPECT_FALSE(ascii_iequals("video/H264", "video/H26"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5b and 0x7b differ by the case bit only
  EXPECT_TRUE(ascii_iequals("", ""));
}

TEST(Text, EscapeControlsKeepsPeerTextOnOneLine) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The view with the explicit length 5 keeps the NUL and the x after it, where a plain literal
  // would end at the NUL. In the overlong case C0 AF would decode to 0x2F, so both bytes are
  // escaped.
  for (const Case& c : {
           Case{"Ana", "Ana"},
           Case{"anfitriã 🎥", "anfitriã 🎥"},
           Case{"a\nstopped generation=1", "a\\nstopped generation=1"},
           Case{"a\r\n\tb", "a\\r\\n\\tb"},
           Case{"back\\slash", "back\\\\slash"},
           Case{std::string_view("nul\0x", 5), "nul\\x00x"},
           Case{"\x1b[2Jbell\x07\x7f", "\\x1b[2Jbell\\x07\\x7f"},
           Case{"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
           Case{"sep \xe2\x80\xa8 \xe2\x80\xa9", "sep \\u2028 \\u2029"},
           Case{"bad \xff \xc3 \xe2\x80", "bad \\xff \\xc3 \\xe2\\x80"},
           Case{"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
       }) {
    EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tavro::base
