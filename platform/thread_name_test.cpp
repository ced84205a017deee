/*
 * Checks the cut on plain strings, then names a real thread to show that the kernel reports back
 * exactly what the cut returned.
 */
#include "platform/thread_name.h"

#include <thread>

#include <gtest/gtest.h>

namespace tavro::platform {
namespace {

TEST(ThreadName, LongNamesAreCutKeepingTheirPrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"tavro-svtav1-enc", "tavro-svtav1-en"},
      {"tavro.vt.encode", "tavro.vt.encode"},  // exactly 15 bytes
      {"tavro-watch-ABC123", "tavro-watch-ABC"},
      {"tavro-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "tavro-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // no half character
      {"", ""},
  };
  // In the accented case the prefix takes 6 bytes and five two-byte characters follow, 16 in all.
  // Byte 15 is a continuation byte, so the cut backs off to 14.
  for (const auto& c : cases) EXPECT_EQ(cut_thread_name(c.in), c.out) << c.in;
}

TEST(ThreadName, TheKernelKeepsTheCutName) {
  std::string seen, set;
  std::thread([&] {
    set = set_current_thread_name("tavro-svtav1-enc");
    seen = current_thread_name();
  }).join();
  EXPECT_EQ(set, "tavro-svtav1-en");
  EXPECT_EQ(seen, "tavro-svtav1-en") << "a 16-byte name would have been refused outright";
}

}  // namespace
}  // namespace tavro::platform
