// The host window's look on Qt: the embedded font, the dark palette, icons
// drawn from the embedded SVGs in any colour.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include "app/ui/host.h"

namespace tavro::qt {

inline constexpr const char* kFontFamily = "Departure Mono";

// Registers the embedded font and sets the palette, the font and the
// square-cornered style sheet of the application. A font that cannot be
// registered is ignored (the system's monospace font takes its place).
void install_theme();

QColor to_qcolor(ui::Rgb c);
QString css(ui::Rgb c);

// The icon at an asset path ("icons/eye.svg") drawn in `colour`, `px` logical
// pixels square; an empty pixmap for an unknown path.
QPixmap icon_pixmap(const char* path, int px, ui::Rgb colour);
QIcon icon(const char* path, int px, ui::Rgb colour);

}  // namespace tavro::qt
