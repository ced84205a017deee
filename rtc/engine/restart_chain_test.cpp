/*
 * Checks the restart counter, the encoder values and the keyframe judgement with fixed inputs.
 * Times are offsets from one base instant, so no test sleeps.
 */
#include "rtc/engine/restart_chain.h"

#include <gtest/gtest.h>

namespace tavro::rtc::engine::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(RestartChain, FiveRestartsInAChainThenGiveUp) {
  const auto t0 = std::chrono::steady_clock::now();
  std::uint32_t restarts = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
  for (int i = 0; i < 5; ++i) {
    // Restarts at 0, 10, 20, 30 and 40 s stay in one chain, as each gap is 10 s.
    EXPECT_FALSE(count_restart(restarts, last, t0 + i * 10s));
    EXPECT_EQ(restarts, static_cast<std::uint32_t>(i + 1));
  }
  // The sixth restart, 10 s after the fifth, takes the counter past the limit of five.
  EXPECT_TRUE(count_restart(restarts, last, t0 + 50s));
  // 60 s after the previous one a new chain begins.
  EXPECT_FALSE(count_restart(restarts, last, t0 + 110s));
  EXPECT_EQ(restarts, 1u);
}

TEST(RestartChain, ConfigValues) {
  EXPECT_EQ(gop_for(0), 1u);
  EXPECT_EQ(gop_for(30), 60u);
  // Twice this value does not fit in 32 bits, so the result is capped.
  EXPECT_EQ(gop_for(0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(config_kbps(300), 500u);
  EXPECT_EQ(config_kbps(500), 500u);
  EXPECT_EQ(config_kbps(501), 501u);
}

TEST(RestartChain, KeyframeProfiles) {
  struct Case {
    const char* code;
    bool needs_cpu;
  };
  // Covers each accepted profile with and without its constraint bits, upper-case hex, a wrong
  // length, non-hex digits, and codes without the prefix, which give false.
  for (const Case& c : {Case{"encode_key:sps:42e01f", false}, Case{"encode_key:sps:58c01e", false},
                        Case{"encode_key:sps:4D801F", false}, Case{"encode_key:sps:42001f", true},
                        Case{"encode_key:sps:640028", true}, Case{"encode_key:sps:4d001f", true},
                        Case{"encode_key:sps:58001e", true}, Case{"encode_key:sps:zz", true},
                        Case{"encode_key:sps:zzzzzz", true}, Case{"encode_key:nosps", true},
                        Case{"encode_key", false}, Case{"layers:on", false}}) {
    EXPECT_EQ(h264_keyframe_needs_cpu(c.code), c.needs_cpu) << c.code;
  }
}

}  // namespace
}  // namespace tavro::rtc::engine::pipeline
