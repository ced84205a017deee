#include "rtc/engine/host_ops.h"

#include <gtest/gtest.h>

namespace tavro::rtc::engine {
namespace {

TEST(HostOps, UnusableRemoteCandidatesAreSkipped) {
  struct Case {
    const char* text;
    bool unusable;
  };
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

}  // namespace
}  // namespace tavro::rtc::engine
