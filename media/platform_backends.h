// The display back end the media subsystem reads its lists and modes from.
#pragma once

namespace tavro::media {

// Installs the X11 display back end once per process, unless one (a test's
// synthetic back end) is already installed.
void ensure_display_backend();

}  // namespace tavro::media
