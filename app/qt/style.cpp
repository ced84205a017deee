/*
 * Gives the application its look from embedded assets and the shared ui colours. install_theme
 * sets font, palette and style sheet on the whole application, so a QApplication must exist before
 * it is called. The icon functions recolour an SVG's source text and then rasterise it for the
 * screen's pixel density.
 */
#include "app/qt/style.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include "app/assets.h"

namespace tavro::qt {

QColor to_qcolor(ui::Rgb c) { return QColor(c.r, c.g, c.b); }

// Two padded digits per channel keep the form valid for small values: (0, 10, 255) gives #000aff.
QString css(ui::Rgb c) { return QString::asprintf("#%02x%02x%02x", c.r, c.g, c.b); }

QPixmap icon_pixmap(const char* path, int px, ui::Rgb colour) {
  auto bytes = Assets::load(path);
  if (!bytes) return {};
  QByteArray svg(reinterpret_cast<const char*>(bytes->data()), static_cast<qsizetype>(bytes->size()));
  // Recolours by text replacement, so only black spelled exactly this way changes; other colours
  // in the SVG stay.
  svg.replace("#000000", css(colour).toLatin1());
  QSvgRenderer renderer(svg);
  const qreal dpr = qApp ? qApp->devicePixelRatio() : 1.0;
  // The pixmap is sized in device pixels: 16 logical pixels at a ratio of 2 give 32 by 32.
  QPixmap pm(static_cast<int>(px * dpr), static_cast<int>(px * dpr));
  // Set before painting so that the painter works in logical pixels and the px square below fills
  // the whole pixmap.
  pm.setDevicePixelRatio(dpr);
  // A new pixmap's contents are undefined, so it is cleared before the drawing goes on top.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  renderer.render(&p, QRectF(0, 0, px, px));
  return pm;
}

QIcon icon(const char* path, int px, ui::Rgb colour) { return QIcon(icon_pixmap(path, px, colour)); }

void install_theme() {
  auto font = Assets::font();
  QByteArray data(reinterpret_cast<const char*>(font.data()), static_cast<qsizetype>(font.size()));
  // Registration comes before the family is looked up by name below. Its result isn't checked,
  // since the monospace hint covers a failure.
  QFontDatabase::addApplicationFontFromData(data);

  QFont f(kFontFamily);
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(14);
  QApplication::setFont(f);

  using namespace ui::colour;
  QPalette pal;
  pal.setColor(QPalette::Window, to_qcolor(kGround));
  pal.setColor(QPalette::WindowText, to_qcolor(kText));
  pal.setColor(QPalette::Base, to_qcolor(kRaised));
  pal.setColor(QPalette::AlternateBase, to_qcolor(kRaised));
  pal.setColor(QPalette::Text, to_qcolor(kText));
  pal.setColor(QPalette::Button, QColor(43, 43, 43));
  pal.setColor(QPalette::ButtonText, to_qcolor(kText));
  pal.setColor(QPalette::Highlight, QColor(43, 43, 43));
  pal.setColor(QPalette::HighlightedText, to_qcolor(kText));
  pal.setColor(QPalette::PlaceholderText, to_qcolor(kDim));
  pal.setColor(QPalette::ToolTipBase, to_qcolor(kRaised));
  pal.setColor(QPalette::ToolTipText, to_qcolor(kText));
  QApplication::setPalette(pal);

  qApp->setStyleSheet(QStringLiteral(
      "* { border-radius: 0px; }"
      "QLineEdit { background: #1e1e1e; border: 1px solid #3c3c3c; padding: 4px 6px; color: #e4e4e4; }"
      "QLineEdit:disabled { color: #8a8a8a; }"
      "QMenu { background: #1e1e1e; border: 1px solid #3c3c3c; color: #e4e4e4; }"
      "QMenu::item:selected { background: #2b2b2b; }"
      "QMenu::separator { height: 1px; background: #3c3c3c; }"
      "QToolButton { background: transparent; border: none; padding: 4px; }"
      "QToolButton:hover { background: #2b2b2b; }"
      "QToolButton:disabled { opacity: 0.4; }"));
}

}  // namespace tavro::qt
