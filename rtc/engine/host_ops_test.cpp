/*
 * Table-driven checks of two decisions: which remote candidates are skipped and which picks
 * restart the capture. Each row gives the inputs and the expected answer, and its text or name is
 * printed on a mismatch so the failing row can be found.
 */
#include "rtc/engine/host_ops.h"

#include <gtest/gtest.h>

namespace tavro::rtc::engine {
namespace {

TEST(HostOps, UnusableRemoteCandidatesAreSkipped) {
  struct Case {
    const char* text;
    bool unusable;
  };
  // Letter case must not matter, hence the row with `UDP` and `.LOCAL`, and an `a=` prefix leaves
  // a usable candidate usable.
  for (const Case& c : {
           Case{"", true},
           Case{"   ", true},
           Case{"candidate:1 1 udp 2122260223 3f1c2a9e-0b7d-4f55-9c1e-6f1d0a1b2c3d.local 54321 typ host", true},
           Case{"candidate:1 1 UDP 2122260223 Host-1.LOCAL 54321 typ host", true},
           Case{"candidate:2 1 tcp 1518280447 10.77.0.1 9 typ host tcptype active", true},
           Case{"candidate:3 1 udp 2122260223 10.77.0.1 54321 typ host generation 0", false},
           Case{"a=candidate:3 1 UDP 1686052607 203.0.113.9 40000 typ srflx raddr 10.0.0.2 rport 5000", false},
           Case{"candidate:broken", false},  // left to the stack, which reports it
       }) {
    EXPECT_EQ(unusable_remote_candidate(c.text), c.unusable) << c.text;
  }
}

TEST(HostOps, WhichPicksRestartTheCapture) {
  using media::targets::CaptureTarget;
  const auto d0 = CaptureTarget::display(0, 1), d1 = CaptureTarget::display(1, 2), w = CaptureTarget::window(0x600001);
  const auto test = CaptureTarget::test_src();
  struct Case {
    const char* name;
    CaptureTarget picked, current;
    std::optional<CaptureTarget> running;
    bool pending, want;
  };
  // `running` can differ from `current` after a fallback: picking d0 with d0 current gives true
  // while the test source runs. With nothing running the same pick gives true, but false once
  // `pending` is set.
  for (const Case& c : {
           Case{"the display being captured", d0, d0, d0, false, false},
           Case{"another display", d1, d0, d0, false, true},
           Case{"its capture fell back to the test source", d0, d0, test, false, true},
           Case{"no pipeline running", d0, d0, std::nullopt, false, true},
           Case{"a restart for it under way", d0, d0, std::nullopt, true, false},
           Case{"the window being captured", w, w, w, false, false},
           Case{"that window's capture fell back to the test source", w, w, test, false, true},
           Case{"a window while a display runs", w, d0, d0, false, true},
       }) {
    EXPECT_EQ(capture_restart_wanted(c.picked, c.current, c.running, c.pending), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavro::rtc::engine
