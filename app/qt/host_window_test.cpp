// The host window's widgets driven by clicks under the offscreen platform:
// every element is found by its id. The watch window's, fed by a stand-in
// of its viewer.
#include "app/qt/host_window.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "app/qt/application.h"
#include "app/qt/command_port.h"
#include "app/qt/picker_popup.h"
#include "app/qt/style.h"
#include "app/qt/wait_until.h"
#include "app/qt/watch_window.h"
#include "app/testing/temp_home.h"
#include "rtc/engine/engine.h"
#include "tests/support/scoped_env.h"

namespace tavro::qt {
namespace {

using E = ui::EngineEvent;
using testing::wait_until;
using ui::EngineCommand;

struct World {
  std::vector<EngineCommand> sent;
  std::deque<E> events;
  std::vector<ui::PrefsChoice> prefs;
  std::string live = "ABC123\n\n";
  std::vector<std::string> urls;
  std::vector<media::targets::CaptureSource> sources;
  int logs_opened = 0;

  HostWindowDeps deps() {
    HostWindowDeps d;
    d.env.send = [this](EngineCommand c) { sent.push_back(std::move(c)); };
    d.env.load_live = [this] { return ui::parse_live(live); };
    d.env.save_live = [this](const ui::LiveRoom& r) { live = ui::live_text(r); };
    d.env.save_prefs = [this](const ui::PrefsChoice& c) { prefs.push_back(c); };
    d.env.open_url = [this](const std::string& u) { urls.push_back(u); };
    d.env.list_sources = [this] { return sources; };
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

// Opens the picker behind `trigger` and returns its popup, shown.
PickerPopup* open_picker(QWidget& root, const char* trigger, const char* popup) {
  click(root, trigger);
  auto* p = root.findChild<PickerPopup*>(popup);
  EXPECT_NE(p, nullptr) << popup;
  if (p) {
    EXPECT_TRUE(wait_until([&] { return p->isVisible(); }, std::chrono::seconds(5))) << popup;
  }
  return p;
}

// The row's place in the list's viewport when the whole row shows there.
std::optional<QRect> row_on_screen(PickerPopup& p, const QString& id) {
  const int row = p.row_of(id);
  if (row < 0) return std::nullopt;
  const QRect r = p.list()->visualItemRect(p.list()->item(row));
  if (!p.list()->viewport()->rect().contains(r)) return std::nullopt;
  return r;
}

// Clicks the row where the popup shows it; false when it does not show.
bool click_row(PickerPopup& p, const QString& id) {
  auto r = row_on_screen(p, id);
  if (!r) return false;
  QTest::mouseClick(p.list()->viewport(), Qt::LeftButton, {}, r->center());
  return true;
}

// The application object lives in main(), around every test.
class HostWindowTest : public ::testing::Test {};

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
  auto deps = world.deps();
  deps.env.can_exclude_discord_audio = false;
  HostWindow w(deps);
  w.show();
  click(w, "settings");
  EXPECT_TRUE(shown(w, "settings-panel"));
  EXPECT_FALSE(shown(w, "main-panel"));
  EXPECT_EQ(find<QPushButton>(w, "res")->text(), "1080p");
  // Where the audio capture cannot leave Discord out, the switch says so.
  EXPECT_EQ(find<QLabel>(w, "exclude-discord-hint")->text(), QString::fromUtf8("neste sistema não silencia"));

  auto* menu = open_picker(w, "res", "res-menu");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(click_row(*menu, "res:720p"));
  EXPECT_EQ(find<QPushButton>(w, "res")->text(), "720p");
  click(w, "exclude-discord");
  EXPECT_FALSE(w.host().exclude_discord());
  click(w, "settings-back");
  EXPECT_EQ(w.host().resolution_select().text(), "1080p");
  EXPECT_TRUE(w.host().exclude_discord());
  EXPECT_TRUE(world.prefs.empty());

  click(w, "settings");
  menu = open_picker(w, "rate", "rate-menu");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(click_row(*menu, "rate:alto"));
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

QString output_file(const char* name) {
  QDir().mkpath(TAVRO_TEST_OUTPUT_DIR);
  return QString(TAVRO_TEST_OUTPUT_DIR) + "/" + name;
}

// Whether any pixel of `area` in `shot` differs clearly from the colour at
// its top-left corner: something is drawn there.
bool drawn(const QImage& shot, QRect area) {
  area = area.intersected(shot.rect());
  if (area.isEmpty()) return false;
  const QRgb ground = shot.pixel(area.topLeft());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      QRgb p = shot.pixel(x, y);
      if (std::abs(qRed(p) - qRed(ground)) + std::abs(qGreen(p) - qGreen(ground)) + std::abs(qBlue(p) - qBlue(ground)) >
          120)
        return true;
    }
  return false;
}

TEST_F(HostWindowTest, SourceMenuShowsItsHeadings) {
  using media::targets::CaptureTarget;
  struct Case {
    const char* name;
    std::vector<media::targets::CaptureSource> sources;
    std::vector<const char*> headings;
    int separators;
  };
  const std::vector<Case> cases = {
      {"both",
       {{CaptureTarget::display(0, 1), "Principal"},
        {CaptureTarget::display(1, 2), "Monitor 2"},
        {CaptureTarget::window(7), "editor — notas.txt"},
        {CaptureTarget::window(9), "navegador"}},
       {"monitores", "janelas"},
       1},
      {"displays only", {{CaptureTarget::display(0, 1), "Principal"}}, {"monitores"}, 0},
      {"windows only", {{CaptureTarget::window(7), "editor"}}, {"janelas"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.sources = c.sources;
    HostWindow w(world.deps());
    w.show();
    auto* menu = open_picker(w, "screen", "screen-menu");
    ASSERT_TRUE(menu);
    QListWidget* list = menu->list();
    const QImage shot = list->viewport()->grab().toImage();
    int separators = 0;
    std::vector<QString> entries;  // one per source, in list order
    for (int row = 0; row < list->count(); ++row) {
      separators += menu->kind_at(row) == PickerPopup::RowKind::Separator;
      if (menu->id_at(row).startsWith("source-")) entries.push_back(list->item(row)->text());
    }
    EXPECT_EQ(separators, c.separators);
    for (const char* heading : {"monitores", "janelas"}) {
      const int row = menu->row_of(QString("section-") + heading);
      const bool wanted = std::find(c.headings.begin(), c.headings.end(), std::string_view(heading)) != c.headings.end();
      ASSERT_EQ(row >= 0, wanted) << heading;
      if (row < 0) continue;
      EXPECT_EQ(menu->kind_at(row), PickerPopup::RowKind::Heading) << heading;
      EXPECT_EQ(list->item(row)->text(), heading);
      // The heading's text is on the screen.
      EXPECT_TRUE(row_on_screen(*menu, QString("section-") + heading)) << heading;
      EXPECT_TRUE(drawn(shot, list->visualItemRect(list->item(row)))) << heading;
    }
    ASSERT_EQ(entries.size(), c.sources.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].toStdString(), c.sources[i].name);
    if (c.headings.size() == 2) {
      EXPECT_TRUE(shot.save(output_file("source-menu.png")));
    }
    menu->close();
  }
}

// More windows than the source menu's 148 pixels hold: the last one is out
// of sight at first and is reached and picked by the wheel and a click, by
// the keys alone, or by the scroll bar and a click. Its name shows as it
// is, in the menu and on the trigger, where "&" makes no shortcut.
TEST_F(HostWindowTest, SourceMenuScrollsToItsLastWindow) {
  using media::targets::CaptureTarget;
  enum class Way { Wheel, Keys, ScrollBar };
  const std::pair<Way, const char*> ways[] = {
      {Way::Wheel, "wheel"}, {Way::Keys, "keys"}, {Way::ScrollBar, "scroll bar"}};
  for (const auto& [way, name] : ways) {
    SCOPED_TRACE(name);
    World world;
    world.sources = {{CaptureTarget::display(0, 1), "Principal"}};
    for (std::uint32_t i = 1; i <= 4; ++i) {
      world.sources.push_back({CaptureTarget::window(i), "janela " + std::to_string(i)});
    }
    world.sources.push_back({CaptureTarget::window(5), "notas & contas"});
    HostWindow w(world.deps());
    w.show();
    QPointer<PickerPopup> menu = open_picker(w, "screen", "screen-menu");
    ASSERT_TRUE(menu);
    EXPECT_LE(menu->height(), 148);
    EXPECT_EQ(menu->width(), 358);
    const QString last = "source-5";
    ASSERT_EQ(menu->list()->item(menu->row_of(last))->text(), "notas & contas");
    ASSERT_FALSE(row_on_screen(*menu, last)) << "the menu holds every row without scrolling";
    QScrollBar* bar = menu->list()->verticalScrollBar();
    EXPECT_TRUE(bar->isVisible());

    switch (way) {
      case Way::Wheel:
        for (int i = 0; i < 10 && !row_on_screen(*menu, last); ++i) {
          QWidget* port = menu->list()->viewport();
          const QPointF at = port->rect().center();
          QWheelEvent notch(at, port->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                            Qt::NoScrollPhase, false);
          QApplication::sendEvent(port, &notch);
        }
        ASSERT_TRUE(row_on_screen(*menu, last));
        EXPECT_TRUE(menu->grab().save(output_file("scrolled-menu.png")));
        ASSERT_TRUE(click_row(*menu, last));
        break;
      case Way::Keys:
        // Down from the top goes through the six sources, over the headings
        // and the separator.
        for (int i = 0; i < 6; ++i) QTest::keyClick(menu->list(), Qt::Key_Down);
        ASSERT_TRUE(row_on_screen(*menu, last));
        EXPECT_EQ(menu->list()->currentRow(), menu->row_of(last));
        QTest::keyClick(menu->list(), Qt::Key_Return);
        break;
      case Way::ScrollBar:
        // Clicks on the bar's groove below its handle.
        for (int i = 0; i < 10 && !row_on_screen(*menu, last); ++i)
          QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() - 2));
        ASSERT_TRUE(click_row(*menu, last));
        break;
    }
    EXPECT_EQ(w.host().capture_source().name, "notas & contas");
    QString trigger = find<QPushButton>(w, "screen")->text();
    EXPECT_TRUE(QKeySequence::mnemonic(trigger).isEmpty()) << trigger.toStdString();
    EXPECT_EQ(trigger.replace("&&", "&"), "notas & contas");
    EXPECT_TRUE(wait_until([&] { return menu.isNull() || !menu->isVisible(); }, std::chrono::seconds(5)));
  }
}

// Whether a label shows `text` as it is: a markup text that Qt would take
// for rich text shows its tags.
void expect_plain(QLabel* label, const std::string& text) {
  ASSERT_TRUE(label);
  ASSERT_TRUE(Qt::mightBeRichText(QString::fromStdString(text)));
  EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
  EXPECT_EQ(label->text().toStdString(), text) << label->objectName().toStdString();
}

// A guest's name and an engine error (whose text can quote a server or a
// peer) carrying markup are shown as text: nothing of them styles the
// window or loads a picture.
TEST_F(HostWindowTest, PeerAndServerTextsShowAsPlainText) {
  const std::string markup = "<b>x</b><img src=\"file:///etc/hostname\"><a href=\"https://x.example\">y</a>";
  World world;
  world.live = "ABC123\n\n1\n";
  HostWindow w(world.deps());
  w.show();

  click(w, "go");
  E::Published p;
  p.room = *core::id::RoomCode::parse("ABC123");
  p.reachable = true;
  world.events.push_back(p);
  world.events.push_back(E::PeerJoined{"peer-1", markup, std::nullopt, core::protocol::Role::Guest});
  world.events.push_back(E::Connection{"peer-1", rtc::peer::ConnState::Connected});
  w.pump();
  w.host().hover_viewers_button(true);
  w.refresh();
  auto* row = find(w, "guest-peer-1");
  ASSERT_TRUE(row);
  expect_plain(row->findChild<QLabel*>("guest-name"), markup);

  click(w, "stop");
  world.events.push_back(E::Error{markup});
  w.pump();
  ASSERT_TRUE(shown(w, "error-notice"));
  expect_plain(find<QLabel>(w, "error-text"), markup);
}

struct FakeFeed : WatchFeed {
  std::deque<rtc::viewer::ViewerEvent> events;
  std::optional<rtc::viewer::ViewerEvent> try_event() override {
    if (events.empty()) return std::nullopt;
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  std::uint64_t frame_count() const override { return 0; }
  std::optional<rtc::viewer::VideoFrame> take_frame() override { return std::nullopt; }
};

// The viewer's status and final texts show as they are, whole, inside the
// window; the title names the room.
TEST(WatchWindowTest, StatusAndTitleShowAsPlainText) {
  using rtc::viewer::ViewerEvent;
  auto owned = std::make_unique<FakeFeed>();
  FakeFeed& feed = *owned;
  WatchWindow w(std::move(owned), *core::id::RoomCode::parse("ABC123"));
  w.resize(320, 180);
  w.show();
  EXPECT_EQ(w.windowTitle(), QString::fromUtf8("tavro · ABC123"));
  auto* status = w.findChild<QLabel*>("status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->isVisible());
  EXPECT_EQ(status->text(), QString::fromUtf8("conectando…"));

  const std::string markup = "<b>x</b><img src=\"file:///etc/hostname\"> " + std::string(60, 'w') + " <i>z</i>";
  for (const auto& e : {ViewerEvent::status(markup), ViewerEvent::ended(markup)}) {
    feed.events.push_back(e);
    w.pump();
    expect_plain(status, markup);
    EXPECT_TRUE(status->isVisible());
    // Wrapped inside the smallest window, every line of it.
    EXPECT_TRUE(w.rect().contains(status->geometry()))
        << status->geometry().width() << "x" << status->geometry().height();
    EXPECT_GE(status->height(), status->heightForWidth(status->width()));
  }
}

// A start that fails before the live is published: the window shows the
// engine's error, sends Stop, and the Stopped that the engine answers with
// leaves the notice on screen. The real engine, with no encoder that can
// start: the capture library is missing and the AV1 library found first is
// some other library.
TEST_F(HostWindowTest, AFailedStartKeepsItsNoticeAfterTheEngineStops) {
  tavro::testing::TempHome home;
  const std::filesystem::path libs = home.path() / "libs";
  std::filesystem::create_directories(libs);
  std::error_code ec;
  std::filesystem::create_symlink("/lib/x86_64-linux-gnu/libz.so.1", libs / "libSvtAv1Enc.so.1", ec);
  ASSERT_FALSE(ec) << ec.message();
  tavro::testing::ScopedEnv av1("TAVRO_GST_ROOT", libs.string());
  tavro::testing::ScopedEnv sck("TAVRO_SCK_LIB", "/nonexistent/libtavro_sck.so");
  // No signalling server: the live cannot be published before the failure.
  tavro::testing::ScopedEnv signal("TAVRO_SIGNAL_URL", "ws://127.0.0.1:9");
  tavro::testing::ScopedEnv update("TAVRO_UPDATE_URL", "http://127.0.0.1:9/updates/latest.json");
  tavro::testing::ScopedEnv no_audio("TAVRO_NO_AUDIO", "1");
  tavro::testing::ScopedEnv testsrc("TAVRO_TESTSRC", "");

  auto engine = rtc::engine::Engine::start();
  CommandPort port(engine.commands());
  auto deps = production_deps(engine, port);
  deps.first_preview_ms = 3600000;
  deps.env.load_live = [] { return ui::parse_live("ABC123\n\n1\n"); };
  std::vector<std::string> applied;  // the live's events, as the window took them
  deps.drain_events = [&engine, &applied] {
    std::vector<E> out;
    while (auto ev = engine.try_event()) {
      if (ev->get_if<E::Started>()) applied.push_back("started");
      if (ev->get_if<E::Error>()) applied.push_back("error");
      if (ev->get_if<E::Stopped>()) applied.push_back("stopped");
      out.push_back(std::move(*ev));
    }
    return out;
  };
  {
    HostWindow w(deps);
    w.resize(390, 370);
    w.show();
    click(w, "go");
    ASSERT_TRUE(wait_until([&] { return shown(w, "error-notice"); }, std::chrono::seconds(30)))
        << "events: " << applied.size();
    ASSERT_TRUE(wait_until([&] { return std::ranges::count(applied, "stopped") > 0; }, std::chrono::seconds(10)));
    // A few more pump ticks after the Stopped.
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(applied, (std::vector<std::string>{"started", "error", "stopped"}));
    EXPECT_TRUE(shown(w, "error-notice"));
    EXPECT_TRUE(shown(w, "go"));
    auto* text = find<QLabel>(w, "error-text");
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->text().isEmpty());
    EXPECT_EQ(text->text().toStdString(), *w.host().error_notice());
    EXPECT_TRUE(w.grab().save(output_file("failed-start.png")));

    click(w, "error-dismiss");
    EXPECT_FALSE(shown(w, "error-notice"));
  }
}

}  // namespace
}  // namespace tavro::qt

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tavro::qt::install_theme();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
