// Screen capture on an X11 display: displays are RandR monitors, windows the
// top-level windows; a capture polls the screen at the configured frame
// interval and delivers a picture whenever the content, the cursor or the
// window's place changed.
//
// What X11 cannot give is answered plainly: a window is captured as what the
// screen shows in its rectangle (without a compositor, a covered window shows
// what covers it), and excluded applications are not cut out of a display.
#pragma once

#include <memory>

#include "platform/screen_capture.h"

namespace tavro::platform::linux_backend {

class X11CaptureBackend : public screen_capture::Backend {
 public:
  void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                             screen_capture::ShareableContentHandler handler) override;
  std::unique_ptr<screen_capture::FrameSource> make_frame_source(
      const screen_capture::ContentFilter& filter, const screen_capture::StreamConfiguration& config) override;
};

// The shareable content, read synchronously.
std::optional<screen_capture::ShareableContent> read_shareable_content(bool on_screen_windows_only,
                                                                       screen_capture::Error* error);

}  // namespace tavro::platform::linux_backend
