// The host window's widgets driven by clicks under the offscreen platform:
// every element is found by its id.
#include "app/qt/host_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <deque>
#include <gtest/gtest.h>

#include "app/qt/style.h"

namespace tavro::qt {
namespace {

using E = ui::EngineEvent;
using ui::EngineCommand;

struct World {
  std::vector<EngineCommand> sent;
  std::deque<E> events;
  std::vector<ui::PrefsChoice> prefs;
  std::string live = "ABC123\n\n";
  std::vector<std::string> urls;
  int logs_opened = 0;

  HostWindowDeps deps() {
    HostWindowDeps d;
    d.env.send = [this](EngineCommand c) { sent.push_back(std::move(c)); };
    d.env.load_live = [this] { return ui::parse_live(live); };
    d.env.save_live = [this](const ui::LiveRoom& r) { live = ui::live_text(r); };
    d.env.save_prefs = [this](const ui::PrefsChoice& c) { prefs.push_back(c); };
    d.env.open_url = [this](const std::string& u) { urls.push_back(u); };
    d.env.signal_base = "https://sig.example";
    d.env.web_origin = "https://tavro.example";
    d.env.primary = {media::targets::CaptureTarget::display(0, 1), "Principal"};
    d.env.display_mode = [] { return std::optional(media::display::DisplayMode{1920, 1080, 60}); };
    d.drain_events = [this] {
      std::vector<E> out(events.begin(), events.end());
      events.clear();
      return out;
    };
    d.open_logs = [this] { ++logs_opened; };
    d.first_preview_ms = 3600000;
    return d;
  }
  template <class C>
  int count() const {
    int n = 0;
    for (auto& c : sent) n += c.get_if<C>() != nullptr;
    return n;
  }
};

template <class W = QWidget>
W* find(QWidget& root, const char* id) {
  auto* w = root.findChild<W*>(id);
  EXPECT_NE(w, nullptr) << id;
  return w;
}

void click(QWidget& root, const char* id) {
  auto* w = find<QAbstractButton>(root, id);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->isVisibleTo(&root)) << id;
  ASSERT_TRUE(w->isEnabled()) << id;
  QTest::mouseClick(w, Qt::LeftButton);
}

bool shown(QWidget& root, const char* id) {
  auto* w = root.findChild<QWidget*>(id);
  return w && w->isVisibleTo(&root);
}

class HostWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "host_window_test";
    static char* argv[] = {arg0, nullptr};
    if (!qApp) {
      new QApplication(argc, argv);
      install_theme();
    }
  }
};

TEST_F(HostWindowTest, GoConsentLiveViewersKickStop) {
  World world;
  HostWindow w(world.deps());
  w.show();

  EXPECT_TRUE(shown(w, "go"));
  EXPECT_FALSE(shown(w, "stop"));
  EXPECT_EQ(find<QLabel>(w, "summary")->text(), QString::fromUtf8("1080p · 30 fps · médio"));
  EXPECT_EQ(find<QLineEdit>(w, "link")->text(), "https://sig.example/ABC123");

  click(w, "go");
  EXPECT_TRUE(shown(w, "consent"));
  EXPECT_EQ(world.sent.size(), 0u);
  click(w, "consent-cancel");
  EXPECT_FALSE(shown(w, "consent"));
  click(w, "go");
  click(w, "consent-ok");
  EXPECT_EQ(world.count<EngineCommand::Start>(), 1);
  EXPECT_NE(world.live.find("\n1"), std::string::npos);  // consent remembered
  EXPECT_TRUE(shown(w, "stop"));
  EXPECT_EQ(find<QPushButton>(w, "stop")->text(), "cancelar");
  EXPECT_TRUE(shown(w, "starting"));
  EXPECT_FALSE(find<QLineEdit>(w, "link")->isEnabled());

  E::Published p;
  p.room = *core::id::RoomCode::parse("ABC123");
  p.token = "t";
  p.reachable = true;
  world.events.push_back(p);
  world.events.push_back(E::PeerJoined{"peer-1", "Bia", std::nullopt, core::protocol::Role::Guest});
  world.events.push_back(E::Connection{"peer-1", rtc::peer::ConnState::Connected});
  world.events.push_back(E::Viewers{1});
  w.pump();
  EXPECT_EQ(find<QPushButton>(w, "stop")->text(), "parar");
  EXPECT_TRUE(shown(w, "viewers"));
  EXPECT_EQ(find<QPushButton>(w, "viewers")->text(), "1");

  EXPECT_FALSE(shown(w, "viewers-pop"));
  w.host().hover_viewers_button(true);
  w.refresh();
  EXPECT_TRUE(shown(w, "viewers-pop"));
  EXPECT_TRUE(shown(w, "guest-peer-1"));
  click(w, "kick-peer-1");
  EXPECT_EQ(world.count<EngineCommand::Kick>(), 1);
  world.events.push_back(E::PeerLeft{"peer-1"});
  w.pump();
  EXPECT_FALSE(shown(w, "guest-peer-1"));

  click(w, "stop");
  EXPECT_EQ(world.count<EngineCommand::Stop>(), 1);
  EXPECT_TRUE(shown(w, "go"));
  EXPECT_FALSE(shown(w, "viewers"));
}

TEST_F(HostWindowTest, SettingsPanelSavesAndGoesBack) {
  World world;
  world.live = "ABC123\n\n1\n";
  HostWindow w(world.deps());
  w.show();
  click(w, "settings");
  EXPECT_TRUE(shown(w, "settings-panel"));
  EXPECT_FALSE(shown(w, "main-panel"));
  EXPECT_EQ(find<QPushButton>(w, "res")->text(), "1080p");

  click(w, "res");
  auto* menu = w.findChild<QMenu*>("res-menu");
  ASSERT_TRUE(menu);
  auto* a = menu->findChild<QAction*>("res:720p");
  ASSERT_TRUE(a);
  a->trigger();
  EXPECT_EQ(find<QPushButton>(w, "res")->text(), "720p");
  click(w, "exclude-discord");
  EXPECT_FALSE(w.host().exclude_discord());
  click(w, "settings-back");
  EXPECT_EQ(w.host().resolution_select().text(), "1080p");
  EXPECT_TRUE(w.host().exclude_discord());
  EXPECT_TRUE(world.prefs.empty());

  click(w, "settings");
  click(w, "rate");
  w.findChild<QMenu*>("rate-menu")->findChild<QAction*>("rate:alto")->trigger();
  click(w, "settings-save");
  ASSERT_EQ(world.prefs.size(), 1u);
  EXPECT_EQ(world.prefs[0].quality, "alto");
  EXPECT_TRUE(shown(w, "main-panel"));
  EXPECT_EQ(world.count<EngineCommand::ApplySettings>(), 0);
}

TEST_F(HostWindowTest, NoticesAppearAndClose) {
  World world;
  world.live = "ABC123\n\n1\n";
  HostWindow w(world.deps());
  w.show();
  click(w, "go");
  world.events.push_back(E::Error{"capture failed\ndetails"});
  w.pump();
  ASSERT_TRUE(shown(w, "error-notice"));
  click(w, "error-logs");
  EXPECT_EQ(world.logs_opened, 1);
  click(w, "error-dismiss");
  EXPECT_FALSE(shown(w, "error-notice"));

  click(w, "go");
  E::Published p;
  p.room = *core::id::RoomCode::parse("ABC123");
  p.reachable = false;
  world.events.push_back(p);
  w.pump();
  ASSERT_TRUE(shown(w, "nat-notice"));
  click(w, "nat-help");
  EXPECT_EQ(world.urls.back(), "https://tavro.example/roteador");
  click(w, "nat-dismiss");
  EXPECT_FALSE(shown(w, "nat-notice"));

  click(w, "stop");
  w.host().start_sharing();  // consent given: no dialog
  EXPECT_FALSE(shown(w, "consent"));
}

}  // namespace
}  // namespace tavro::qt
