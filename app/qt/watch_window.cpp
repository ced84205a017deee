/*
 * Shows one watched room: a timer drains the feed into the window's watch state, which supplies
 * both the newest picture and the status text. A tick that changes something rewraps the picture
 * as an image, refreshes the status box and asks for a repaint; painting then reads only the
 * stored image. The window owns its feed, and the feed owns the viewer, so deleting the window
 * releases the whole chain.
 */
#include "app/qt/watch_window.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <algorithm>

#include "app/qt/style.h"
#include "base/log.h"
#include "core/urls.h"

namespace tavro::qt {
namespace {

// Holds the viewer by value and forwards to it, so the window depends only on WatchFeed and can be
// given another feed.
class ViewerFeed : public WatchFeed {
 public:
  explicit ViewerFeed(rtc::viewer::Viewer v) : viewer_(std::move(v)) {}
  std::optional<rtc::viewer::ViewerEvent> try_event() override { return viewer_.try_event(); }
  std::uint64_t frame_count() const override { return viewer_.frame_count(); }
  std::optional<rtc::viewer::VideoFrame> take_frame() override { return viewer_.take_frame(); }

 private:
  rtc::viewer::Viewer viewer_;
};

// How near the status box comes to the window's edges.
constexpr int kStatusMargin = 8;

}  // namespace

std::unique_ptr<WatchFeed> viewer_feed(rtc::viewer::Viewer viewer) {
  return std::make_unique<ViewerFeed>(std::move(viewer));
}

WatchWindow::WatchWindow(std::unique_ptr<WatchFeed> feed, const core::id::RoomCode& room, QWidget* parent)
    : QWidget(parent), feed_(std::move(feed)) {
  setObjectName("watch");
  // Closing deletes the window, so it has to be made with new, and a pointer kept by a caller
  // dangles after the close.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QString::fromStdString("tavro · " + room.to_string()));
  setMinimumSize(320, 180);
  resize(960, 540);

  // The status is the viewer's text, shown as it is.
  status_ = new QLabel(this);
  status_->setObjectName("status");
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  status_->setAlignment(Qt::AlignCenter);
  status_->setContentsMargins(12, 4, 12, 4);
  QFont font = status_->font();
  font.setPixelSize(14);
  status_->setFont(font);
  show_status();

  connect(&timer_, &QTimer::timeout, this, [this] { pump(); });
  timer_.start(8);
}

void WatchWindow::pump() {
  // False means nothing changed, so ticks without news cost no repaint.
  if (!watch::pump_once(state_, *feed_)) return;
  if (state_.picture) {
    // This has to stay a reference into state_: QImage neither copies nor frees the buffer it is
    // given, so a local copy of the frame could leave image_ pointing at freed memory. Rows are
    // packed: 1280 pixels take 5120 bytes.
    const auto& f = *state_.picture;
    // The picture is B, G, R, A bytes: on a little-endian machine that is
    // Qt's 32-bit ARGB word. The image shares the frame's bytes.
    image_ = QImage(f.data.data(), static_cast<int>(f.width), static_cast<int>(f.height),
                    static_cast<qsizetype>(f.width) * 4, QImage::Format_ARGB32);
  }
  show_status();
  update();
}

void WatchWindow::show_status() {
  const auto view = watch::render(state_);
  status_->setVisible(view.status_box);
  if (!view.status_box) return;
  status_->setText(QString::fromStdString(view.status_text));
  status_->setStyleSheet(QStringLiteral("QLabel { background: #161616; color: %1; }").arg(css(view.status_colour)));
  // Comes after setText because the box is measured from the label's current text.
  place_status();
}

void WatchWindow::place_status() {
  // One line when it fits, wrapped to the window's width otherwise; centred.
  const int room = std::max(0, width() - 2 * kStatusMargin);
  const QMargins m = status_->contentsMargins();
  // The margins count towards the label's width, and the extra pixel gives a single line slack
  // before it wraps. In a 320 pixel window the room is 304, so a natural width of 500 becomes 304,
  // starting at x = 8.
  const int natural = QFontMetrics(status_->font()).horizontalAdvance(status_->text()) + m.left() + m.right() + 1;
  const int w = std::min(natural, room);
  const int h = std::min(status_->heightForWidth(w), std::max(0, height() - 2 * kStatusMargin));
  status_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void WatchWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The width decides the wrapping, so the box is measured again on each resize.
  place_status();
}

void WatchWindow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Black fills what the picture leaves free: 1920x1080 in a 960x600 window scales to 960x540,
  // with a 30 pixel bar above and below.
  p.fillRect(rect(), Qt::black);
  if (image_.isNull()) return;
  QSize s = image_.size().scaled(size(), Qt::KeepAspectRatio);
  QRect target(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, image_);
}

WatchWindow* open_watch_window(const WatchLink& link) {
  TLOG_INFO("tavro::watch", "watch open {}", link.room.str());
  auto viewer = rtc::viewer::Viewer::start(core::urls::signal_url(), link.room, link.resume);
  auto* w = new WatchWindow(viewer_feed(std::move(viewer)), link.room);
  w->show();
  return w;
}

}  // namespace tavro::qt
