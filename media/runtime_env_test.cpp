/*
 * Tries the UTF-8 rules one broken sequence at a time, then env_text with a valid, an invalid and
 * an unset variable, and last the name of the running executable.
 */
#include "media/runtime_env.h"

#include <gtest/gtest.h>

namespace tavro::media {
namespace {

TEST(RuntimeEnv, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain /usr/lib", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(RuntimeEnv, EnvTextRefusesInvalidUtf8) {
  setenv("TAVRO_TEST_ENV_TEXT", "ok", 1);
  EXPECT_EQ(env_text("TAVRO_TEST_ENV_TEXT"), "ok");
  setenv("TAVRO_TEST_ENV_TEXT", "bad\xFF", 1);
  EXPECT_EQ(env_text("TAVRO_TEST_ENV_TEXT"), std::nullopt);
  // Covers the missing variable and also keeps the value from reaching later tests.
  unsetenv("TAVRO_TEST_ENV_TEXT");
  EXPECT_EQ(env_text("TAVRO_TEST_ENV_TEXT"), std::nullopt);
  ASSERT_TRUE(executable_path());
  // Holds only while the test binary is built under this name.
  EXPECT_EQ(executable_path()->filename(), "svtav1_test");
}

}  // namespace
}  // namespace tavro::media
