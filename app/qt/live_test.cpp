// The host window live against the local signalling server and the real
// engine on the synthetic source (offscreen); a watch window of the same
// process joins as the viewer that the host then kicks. A watch window on a
// live of a host made from our WebRTC stack.
#include <QDir>
#include <QLabel>
#include <gtest/gtest.h>

#include "app/qt/live_fixture.h"
#include "platform/synthetic/null_audio_output.h"
#include "rtc/viewer/media/tracks.h"
#include "tests/viewer/host_standin.h"
#include "tests/viewer/watch_fixture.h"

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

// An AV1 live: the window shows the notice asking for H.264 in place of the
// picture for as long as the connection lasts, whether the connected state
// comes before the track (the host's media starts a second after its
// connection) or after it (an outage takes the connection to disconnected
// and back, long after the track).
TEST(WatchWindowLive, Av1NoticeStaysWhateverComesFirst) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace of tests/run_in_lan.sh";
  auto server = signal_dev::Server::start({});
  ASSERT_TRUE(server) << server.error().message();
  const auto room = core::id::RoomCode::generate();
  tests::viewer::StandInOptions host_options{(*server)->base_url(), room, std::nullopt, true};
  host_options.media_delay = 1s;
  auto host = tests::viewer::StandInHost::start(std::move(host_options));
  ASSERT_TRUE(host) << host.error().message();

  rtc::viewer::WatchOptions options;
  options.audio = std::make_shared<platform::synthetic::NullAudioBackend>();
  auto viewer = rtc::viewer::Viewer::start((*server)->base_url(), room, std::nullopt, options);
  {
    WatchWindow w(viewer_feed(std::move(viewer)), room);
    w.show();
    auto* status = w.findChild<QLabel*>("status");
    ASSERT_TRUE(status);
    const QString notice = QString::fromUtf8(rtc::viewer::media::kAv1Text.data(),
                                             static_cast<qsizetype>(rtc::viewer::media::kAv1Text.size()));
    auto showing = [&] { return status->isVisible() ? status->text().toStdString() : std::string("(none)"); };
    // What the window shows a second after the status changed last.
    auto settled = [&] {
      wait_until([] { return false; }, 1s);
      return showing();
    };

    ASSERT_TRUE(wait_until([&] { return status->isVisible() && status->text() == notice; }, 30s)) << showing();
    EXPECT_EQ(settled(), notice.toStdString());

    const std::string oscillated = "a conexão oscilou…";
    {
      tests::viewer::UdpOutage outage;
      if (!outage.ok()) GTEST_SKIP() << "needs nft (nftables)";
      ASSERT_TRUE(wait_until([&] { return w.state().status == oscillated; }, 25s)) << showing();
    }
    ASSERT_TRUE(wait_until([&] { return w.state().status != oscillated; }, 20s)) << showing();
    EXPECT_EQ(settled(), notice.toStdString());
    EXPECT_FALSE(w.state().picture);

    QDir().mkpath(TAVRO_TEST_OUTPUT_DIR);
    EXPECT_TRUE(w.grab().save(QString(TAVRO_TEST_OUTPUT_DIR) + "/av1-notice.png"));
  }
  host->reset();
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
