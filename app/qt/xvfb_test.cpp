// The windows on a real X display: the host shares an Xvfb display that
// shows a known picture, and a watch window opened from the live's link
// shows that picture; the host shares a window that closes and opens again.
// Screenshots of the windows are kept as PNG files.
#include <QDir>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QPointer>
#include <cmath>
#include <gtest/gtest.h>

#include "app/qt/live_fixture.h"
#include "app/qt/picker_popup.h"
#include "platform/linux/x11_painter.h"
#include "platform/linux/xvfb.h"

namespace tavro::qt {
namespace {

using namespace std::chrono_literals;
using platform::linux_backend::make_test_pattern;
using testing::click;
using testing::wait_until;

constexpr int kPatternW = 960, kPatternH = 540;

// Luma PSNR of the watched picture's top-left quarter (where the pattern
// window sits on the shared display) against the pattern.
double pattern_psnr(const rtc::viewer::VideoFrame& f, const std::vector<uint8_t>& bgrx) {
  const double sx = static_cast<double>(f.width) / 1920.0, sy = static_cast<double>(f.height) / 1080.0;
  double se = 0;
  std::size_t n = 0;
  for (int y = 8; y < kPatternH - 8; y += 2) {
    for (int x = 8; x < kPatternW - 8; x += 2) {
      auto fx = static_cast<std::size_t>(x * sx), fy = static_cast<std::size_t>(y * sy);
      const uint8_t* p = &f.data[(fy * f.width + fx) * 4];
      const uint8_t* q = &bgrx[(static_cast<std::size_t>(y) * kPatternW + x) * 4];
      auto luma = [](const uint8_t* b) { return 0.114 * b[0] + 0.587 * b[1] + 0.299 * b[2]; };
      double d = luma(p) - luma(q);
      se += d * d;
      ++n;
    }
  }
  double mse = se / static_cast<double>(n);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A host on this display: the real engine behind a host window in the
// bottom-right quarter of the screen, sharing what is on it (not the
// synthetic picture).
struct SharingHost {
  struct RealSource {
    RealSource() { unsetenv("TAVRO_TESTSRC"); }
  } real_source;
  testing::LiveFixture live;
  HostWindow window{live.deps()};
  SharingHost() {
    window.move(1000, 600);
    window.show();
  }
};

// Goes live from the host window and opens a watch window on its room, in
// the top-right quarter of the screen; nullptr when the live did not start.
WatchWindow* go_live_and_watch(HostWindow& host) {
  click(host, "go");
  click(host, "consent-ok");
  if (!wait_until([&] { return host.host().live(); }, 20s)) return nullptr;
  auto* watch = open_watch_window(WatchLink{*host.host().room(), std::nullopt});
  watch->move(960, 0);
  watch->resize(960, 540);
  return watch;
}

TEST(XvfbWindows, WatchWindowShowsTheHostsPicture) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace of tests/run_in_lan.sh";
  platform::linux_backend::X11Painter painter;
  ASSERT_TRUE(painter.ok());
  auto pattern = make_test_pattern(kPatternW, kPatternH);
  auto pw = painter.create_window(0, 0, kPatternW, kPatternH, "pattern", "pattern", getpid());
  painter.paint(pw, pattern, kPatternW, kPatternH);
  painter.warp_pointer(1900, 1060);

  SharingHost sharing;
  ASSERT_TRUE(sharing.live.ok());
  HostWindow& host = sharing.window;
  auto* watch = go_live_and_watch(host);
  ASSERT_NE(watch, nullptr) << "the live did not start";
  // Pictures come, and the status box goes once connected. Without a
  // compositor nothing keeps what a window covered: the pattern is drawn
  // again after the watch window moved off it.
  auto last_paint = std::chrono::steady_clock::now();
  painter.paint(pw, pattern, kPatternW, kPatternH);
  const bool shown = wait_until(
      [&] {
        if (std::chrono::steady_clock::now() - last_paint > 500ms) {
          painter.paint(pw, pattern, kPatternW, kPatternH);
          last_paint = std::chrono::steady_clock::now();
        }
        auto& s = watch->state();
        return s.picture && s.status.empty() && pattern_psnr(*s.picture, pattern) > 25.0;
      },
      30s);
  QDir().mkpath(TAVRO_TEST_OUTPUT_DIR);
  if (auto p = watch->state().picture) {
    QImage(p->data.data(), static_cast<int>(p->width), static_cast<int>(p->height), static_cast<int>(p->width) * 4,
           QImage::Format_ARGB32)
        .save(QString(TAVRO_TEST_OUTPUT_DIR) + "/watched-picture.png");
  }
  ASSERT_TRUE(shown) << "watch status: " << watch->state().status << ", picture "
                     << (watch->state().picture ? std::to_string(pattern_psnr(*watch->state().picture, pattern)) + " dB"
                                                : std::string("none"));
  const double psnr = pattern_psnr(*watch->state().picture, pattern);
  EXPECT_GT(psnr, 25.0);

  // What the window shows: the picture scaled into it, without the status
  // box. Its top-left quarter is the pattern scaled down.
  wait_until([] { return false; }, 300ms);
  QImage shot = watch->grab().toImage().convertToFormat(QImage::Format_RGB32);
  QImage host_shot = host.grab().toImage();
  EXPECT_TRUE(shot.save(QString(TAVRO_TEST_OUTPUT_DIR) + "/watch-window.png"));
  EXPECT_TRUE(host_shot.save(QString(TAVRO_TEST_OUTPUT_DIR) + "/host-window.png"));
  int matched = 0, probes = 0;
  for (int y = 40; y < kPatternH - 40; y += 50) {
    for (int x = 40; x < kPatternW - 40; x += 50) {
      const uint8_t* q = &pattern[(static_cast<std::size_t>(y) * kPatternW + x) * 4];
      QRgb p = shot.pixel(x * shot.width() / 1920, y * shot.height() / 1080);
      int d = std::abs(qRed(p) - q[2]) + std::abs(qGreen(p) - q[1]) + std::abs(qBlue(p) - q[0]);
      matched += d < 60;
      ++probes;
    }
  }
  EXPECT_GT(matched, probes * 8 / 10) << matched << " of " << probes << " probes match, luma PSNR " << psnr;
  std::printf("watch window: luma PSNR %.1f dB of the shared picture, %d of %d window probes match\n", psnr, matched,
              probes);
  watch->close();
  click(host, "stop");
}

struct Colour {
  double r = 0, g = 0, b = 0;
  bool green() const { return g > 120 && r < 80 && b < 80; }
  bool blue() const { return b > 120 && r < 80 && g < 80; }
  // Neither window: the synthetic picture, grey throughout.
  bool grey() const { return std::abs(r - g) < 24 && std::abs(g - b) < 24; }
};

// The mean colour of the middle of the watched picture.
Colour middle_colour(const rtc::viewer::VideoFrame& f) {
  Colour c;
  int n = 0;
  for (std::size_t y = f.height / 4; y < f.height * 3 / 4; y += 4) {
    for (std::size_t x = f.width / 4; x < f.width * 3 / 4; x += 4) {
      const uint8_t* p = &f.data[(y * f.width + x) * 4];
      c.b += p[0];
      c.g += p[1];
      c.r += p[2];
      ++n;
    }
  }
  if (n > 0) c = Colour{c.r / n, c.g / n, c.b / n};
  return c;
}

// Picks a capture source by its name in the host window's source menu, as
// a click on its row does.
void pick_source(HostWindow& host, const std::string& name) {
  click(host, "screen");
  QPointer<PickerPopup> menu = host.findChild<PickerPopup*>("screen-menu");
  ASSERT_TRUE(menu);
  ASSERT_TRUE(wait_until([&] { return menu->isVisible(); }, 5s));
  QListWidget* list = menu->list();
  QListWidgetItem* entry = nullptr;
  std::string names;
  for (int row = 0; row < list->count(); ++row) {
    if (menu->kind_at(row) != PickerPopup::RowKind::Choice || !menu->id_at(row).startsWith("source-")) continue;
    names += " [" + list->item(row)->text().toStdString() + "]";
    if (list->item(row)->text().toStdString() == name) entry = list->item(row);
  }
  ASSERT_NE(entry, nullptr) << name << " is not among" << names;
  list->scrollToItem(entry);
  const QRect at = list->visualItemRect(entry);
  ASSERT_TRUE(list->viewport()->rect().contains(at)) << name << " does not show in the menu";
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at.center());
  ASSERT_TRUE(wait_until([&] { return menu.isNull(); }, 5s));
}

// A shared window closes while live: the live notices (the capture falls
// back to the synthetic picture instead of freezing on the window's last
// one), and a window opened under the same X id, picked in the source menu,
// is what the viewer sees next.
TEST(XvfbWindows, AClosedWindowIsNoticedAndItsSuccessorCanBePicked) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace of tests/run_in_lan.sh";
  platform::linux_backend::X11Painter painter;
  ASSERT_TRUE(painter.ok());
  constexpr int kW = 640, kH = 360;
  // Another program's windows, which the window manager would place.
  constexpr pid_t kOwner = 4242;
  const uint32_t id = painter.create_window(0, 600, kW, kH, "janela verde", "editor", kOwner, false);
  painter.fill(id, kW, kH, 0, 200, 0);

  SharingHost sharing;
  ASSERT_TRUE(sharing.live.ok());
  HostWindow& host = sharing.window;
  pick_source(host, "janela verde");
  auto* watch = go_live_and_watch(host);
  ASSERT_NE(watch, nullptr) << "the live did not start";
  auto watched = [&](auto pred, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          auto p = watch->state().picture;
          return p && pred(middle_colour(*p));
        },
        limit);
  };
  auto seen = [&] {
    auto p = watch->state().picture;
    if (!p) return std::string("no picture");
    const Colour c = middle_colour(*p);
    return "rgb " + std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b);
  };
  ASSERT_TRUE(watched([](Colour c) { return c.green(); }, 30s)) << seen();

  painter.destroy_window(id);
  EXPECT_TRUE(watched([](Colour c) { return c.grey(); }, 30s))
      << "the closed window's last picture stayed on: " << seen();

  painter.reopen_window(id, 0, 600, kW, kH, "janela azul", "editor", kOwner, false);
  painter.fill(id, kW, kH, 0, 0, 220);
  pick_source(host, "janela azul");
  const bool blue = watched([](Colour c) { return c.blue(); }, 30s);
  QDir().mkpath(TAVRO_TEST_OUTPUT_DIR);
  if (auto p = watch->state().picture) {
    QImage(p->data.data(), static_cast<int>(p->width), static_cast<int>(p->height), static_cast<int>(p->width) * 4,
           QImage::Format_ARGB32)
        .save(QString(TAVRO_TEST_OUTPUT_DIR) + "/repicked-picture.png");
  }
  wait_until([] { return false; }, 300ms);
  EXPECT_TRUE(watch->grab().toImage().save(QString(TAVRO_TEST_OUTPUT_DIR) + "/repicked-window.png"));
  EXPECT_TRUE(blue) << "the window picked again is not what the viewer sees: " << seen();
  watch->close();
  click(host, "stop");
  painter.destroy_window(id);
}

}  // namespace
}  // namespace tavro::qt

int main(int argc, char** argv) {
  std::string error;
  auto server = tavro::platform::linux_backend::XvfbServer::start(1920, 1080, &error);
  if (!server) {
    std::fprintf(stderr, "no Xvfb: %s\n", error.c_str());
    return 77;
  }
  setenv("DISPLAY", server->display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  tavro::qt::install_theme();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
