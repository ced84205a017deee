// The host window live against the local signalling server and the real
// engine on the synthetic source (offscreen); a watch window of the same
// process joins as the viewer that the host then kicks.
#include <gtest/gtest.h>

#include "app/qt/live_fixture.h"

namespace tavro::qt {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::shown;
using testing::wait_until;

TEST(LiveWindow, GoConsentLiveViewerKickStop) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace of tests/run_in_lan.sh";
  setenv("TAVRO_TESTSRC", "", 1);
  testing::LiveFixture live;
  ASSERT_TRUE(live.ok());

  HostWindow w(live.deps());
  w.show();
  click(w, "go");
  ASSERT_TRUE(shown(w, "consent"));
  click(w, "consent-ok");
  ASSERT_TRUE(wait_until([&] { return w.host().live(); }, 20s)) << "published";
  EXPECT_EQ(w.findChild<QPushButton*>("stop")->text(), "parar");
  ASSERT_TRUE(w.host().room());

  // A viewer: this process's own watch window for the live's link.
  auto* watch = open_watch_window(WatchLink{*w.host().room(), std::nullopt});
  ASSERT_TRUE(wait_until([&] { return !w.host().connected().empty(); }, 30s)) << "the viewer connected";
  ASSERT_TRUE(wait_until([&] { return watch->state().picture != nullptr; }, 15s)) << "pictures reach the viewer";
  const std::string id = *w.host().connected().begin();

  w.host().hover_viewers_button(true);
  w.refresh();
  ASSERT_TRUE(shown(w, "viewers-pop"));
  ASSERT_TRUE(shown(w, "guest-" + id));
  click(w, ("kick-" + id).c_str());
  ASSERT_TRUE(wait_until([&] { return !shown(w, "guest-" + id); }, 10s)) << "the kicked viewer's row goes";
  ASSERT_TRUE(wait_until([&] { return watch->state().ended; }, 10s));
  EXPECT_EQ(watch->state().status, "o host tirou você da live");
  watch->close();

  click(w, "stop");
  EXPECT_TRUE(shown(w, "go"));
  EXPECT_FALSE(w.host().requested());
}

}  // namespace
}  // namespace tavro::qt

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  tavro::qt::install_theme();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
