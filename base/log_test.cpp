/*
 * Pins the exact layout of a log line, the filter's grammar and the way from the TLOG macros
 * through the filter to a capture.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace tavro::base::log {
namespace {

using namespace std::chrono;

// Takes milliseconds since the Unix epoch, so the expected timestamps don't depend on the clock.
system_clock::time_point at(long long ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(Log, GoldenLine) {
  // 2026-12-17T10:04:05.007Z
  auto t = at(1797501845007LL);
  // INFO and WARN are padded to five characters, so the targets line up with those after ERROR and
  // DEBUG.
  EXPECT_EQ(format_line(t, Level::Info, "tavro_rtc::engine", "live started"),
            "[2026-12-17T10:04:05.007Z INFO  tavro_rtc::engine] live started");
  EXPECT_EQ(format_line(t, Level::Warn, "tavro::ui", "x"), "[2026-12-17T10:04:05.007Z WARN  tavro::ui] x");
  EXPECT_EQ(format_line(t, Level::Error, "t", "x"), "[2026-12-17T10:04:05.007Z ERROR t] x");
  EXPECT_EQ(format_line(t, Level::Debug, "t", "x"), "[2026-12-17T10:04:05.007Z DEBUG t] x");
}

TEST(Log, ContinuationLinesAreIndented) {
  EXPECT_EQ(format_line(at(0), Level::Info, "t", "one\ntwo\nthree"),
            "[1970-01-01T00:00:00.000Z INFO  t] one\n    two\n    three");
}

// The cases cover matching on segment borders ("tavro_rtc::peers" is not under "tavro_rtc::peer"),
// the longer target winning although it is written later, and targets left Off when no bare level
// is given.
TEST(Log, FilterSpecifications) {
  struct Case {
    const char* spec;
    const char* target;
    Level expect;
  } cases[] = {
      {"", "tavro_rtc::engine", Level::Info},
      {"garbage=nonsense", "x", Level::Info},
      {"debug", "tavro_rtc::engine", Level::Debug},
      {"info,tavro_rtc::peer=debug", "tavro_rtc::peer", Level::Debug},
      {"info,tavro_rtc::peer=debug", "tavro_rtc::peer::x", Level::Debug},
      {"info,tavro_rtc::peer=debug", "tavro_rtc::peers", Level::Info},
      {"info,tavro_rtc::peer=debug", "tavro_rtc::engine", Level::Info},
      {"tavro_rtc=warn,tavro_rtc::engine=debug", "tavro_rtc::engine", Level::Debug},
      {"tavro_rtc=warn,tavro_rtc::engine=debug", "tavro_rtc::peer", Level::Warn},
      {"tavro_rtc=warn", "tavro::ui", Level::Off},
      {" WARN , tavro::ui = DEBUG ", "tavro::ui", Level::Debug},
      {"off", "x", Level::Off},
      {"tavro_signal", "tavro_signal", Level::Debug},
      {"trace", "x", Level::Debug},
  };
  for (auto& c : cases)
    EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.expect) << c.spec << " / " << c.target;
}

TEST(Log, CaptureSeesFilteredLines) {
  Capture cap;
  set_filter(Filter::parse("info,test::quiet=error"));
  TLOG_INFO("test::loud", "hello {}", 1);
  TLOG_DEBUG("test::loud", "not shown");
  TLOG_WARN("test::quiet", "not shown either");
  TLOG_ERROR("test::quiet", "shown");
  auto lines = cap.lines();
  // Two of the four pass: Debug is above the highest level in the filter, and Warn is above the
  // Error limit of test::quiet.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO  test::loud] hello 1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR test::quiet] shown")) << lines[1];
  // The filter is process-wide, so the one set by this test must not stay in force for later
  // tests.
  set_filter(Filter::parse(""));
}

}  // namespace
}  // namespace tavro::base::log
