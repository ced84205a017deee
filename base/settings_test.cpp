/*
 * Checks the entry parser on its own, then the choice between environment, "none" and built-in
 * servers.
 */
#include "base/settings.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tavro::base::settings {
namespace {

TEST(Settings, StunListParsing) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_stun_list("127.0.0.1:3478"), V{"127.0.0.1:3478"});
  // 65535 is the highest port accepted. The outer parentheses keep the comma inside V from
  // splitting the macro's arguments.
  EXPECT_EQ(parse_stun_list(" a:1 , b:65535,"), (V{"a:1", "b:65535"}));
  EXPECT_EQ(parse_stun_list("[::1]:3478"), V{"[::1]:3478"});
  EXPECT_EQ(parse_stun_list("nohost,:5,h:0,h:70000,h:x,h:"), V{});
}

TEST(Settings, StunHostsFromEnvironment) {
  ::setenv("TAVRO_STUN", "127.0.0.1:4000,127.0.0.1:4001", 1);
  EXPECT_EQ(stun_hosts(), (std::vector<std::string>{"127.0.0.1:4000", "127.0.0.1:4001"}));
  ::setenv("TAVRO_STUN", "none", 1);
  EXPECT_TRUE(stun_hosts().empty());
  ::setenv("TAVRO_STUN", "  ", 1);
  // Blanks alone name no server, unlike "none", so the four built-in ones return.
  EXPECT_EQ(stun_hosts().size(), 4u);
  ::unsetenv("TAVRO_STUN");
  auto d = stun_hosts();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_TRUE(d[0].ends_with(":3478"));
  EXPECT_TRUE(d[1].ends_with(":19302"));
  EXPECT_TRUE(d[2].ends_with(":19302"));
  EXPECT_TRUE(d[3].ends_with(":3478"));
}

}  // namespace
}  // namespace tavro::base::settings
