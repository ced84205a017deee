/*
 * Checks the text that errors produce: the order of the chain, the two fmt forms, the errno
 * wording and the filling of templates for a small local enum.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

TEST(Error, ChainRendersOutermostFirst) {
  Error e = Error::msg("bind :: {}", 50000);
  e = std::move(e).context("ice udp");
  EXPECT_EQ(e.message(), "ice udp");
  EXPECT_EQ(e.chain(), "ice udp: bind :: 50000");
  EXPECT_EQ(fmt::format("{}", e), "ice udp");
  EXPECT_EQ(fmt::format("{:#}", e), "ice udp: bind :: 50000");
  EXPECT_EQ(fmt::format("x ({:#})", Error("alone")), "x (alone)");
}

TEST(Error, FromErrnoLooksLikeAnOsError) {
  // The number 98 and the wording are those of Linux with glibc.
  EXPECT_EQ(Error::from_errno(EADDRINUSE).message(), "Address already in use (os error 98)");
}

TEST(Error, WithContextLeavesValuesAlone) {
  Result<int> ok = 3;
  EXPECT_EQ(with_context(ok, "ctx").value(), 3);
  Result<int> bad = std::unexpected(Error("cause"));
  EXPECT_EQ(with_context(bad, "outer").error().chain(), "outer: cause");
}

enum class Kind { Invalid, Full, Protocol };
// CodedError::message() finds this by argument-dependent lookup, so it must stay in the namespace
// of Kind.
std::string_view error_template(Kind k) {
  switch (k) {
    case Kind::Invalid: return "invalid room code";
    case Kind::Full: return "room {} is full";
    case Kind::Protocol: return "protocol: {}";
  }
  return "";
}

// A kind without a placeholder ignores its detail. A detail that itself contains "{}" comes
// through unchanged, because only the template is searched for the placeholder.
TEST(CodedError, FillsTheTemplate) {
  struct Case {
    CodedError<Kind> e;
    const char* text;
  } cases[] = {
      {{Kind::Invalid, ""}, "invalid room code"},
      {{Kind::Invalid, "ignored"}, "invalid room code"},
      {{Kind::Full, "K7M2QX"}, "room K7M2QX is full"},
      {{Kind::Protocol, "a {} b"}, "protocol: a {} b"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    EXPECT_EQ(c.e.to_error().message(), c.text);
  }
}

}  // namespace
}  // namespace tavro::base
