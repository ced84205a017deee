#include "app/qt/watch_window.h"

#include <QFontMetrics>
#include <QPainter>

#include "app/qt/style.h"
#include "base/log.h"
#include "core/urls.h"

namespace tavro::qt {

WatchWindow::WatchWindow(rtc::viewer::Viewer viewer, const core::id::RoomCode& room, QWidget* parent)
    : QWidget(parent), viewer_(std::move(viewer)) {
  setObjectName("watch");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString("tavro · " + room.to_string()));
  setMinimumSize(320, 180);
  resize(960, 540);
  connect(&timer_, &QTimer::timeout, this, [this] { pump(); });
  timer_.start(8);
}

void WatchWindow::pump() {
  if (!watch::pump_once(state_, viewer_)) return;
  if (state_.picture) {
    const auto& f = *state_.picture;
    // The picture is B, G, R, A bytes: on a little-endian machine that is
    // Qt's 32-bit ARGB word. The image shares the frame's bytes.
    image_ = QImage(f.data.data(), static_cast<int>(f.width), static_cast<int>(f.height),
                    static_cast<qsizetype>(f.width) * 4, QImage::Format_ARGB32);
  }
  update();
}

void WatchWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (!image_.isNull()) {
    QSize s = image_.size().scaled(size(), Qt::KeepAspectRatio);
    QRect target(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
  }
  auto view = watch::render(state_);
  if (!view.status_box) return;
  QFont font = p.font();
  font.setPixelSize(14);
  p.setFont(font);
  QFontMetrics fm(font);
  QString text = QString::fromStdString(view.status_text);
  QRect box = fm.boundingRect(text).adjusted(-12, -4, 12, 4);
  box.moveCenter(rect().center());
  p.fillRect(box, QColor(22, 22, 22));
  p.setPen(to_qcolor(view.status_colour));
  p.drawText(box, Qt::AlignCenter, text);
}

WatchWindow* open_watch_window(const WatchLink& link) {
  TLOG_INFO("tavro::watch", "watch open {}", link.room.str());
  auto viewer = rtc::viewer::Viewer::start(core::urls::signal_url(), link.room, link.resume);
  auto* w = new WatchWindow(std::move(viewer), link.room);
  w->show();
  return w;
}

}  // namespace tavro::qt
