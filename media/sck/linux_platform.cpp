// The library on this machine captures X11 displays and windows and encodes
// with OpenH264.
#include <mutex>

#include "media/sck/capture_library.h"
#include "platform/compression.h"
#include "platform/linux/openh264_session.h"
#include "platform/linux/x11_capture.h"
#include "platform/screen_capture.h"

namespace tavro::media::sck {

void ensure_platform() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!platform::screen_capture::backend()) {
      platform::screen_capture::set_backend(std::make_shared<platform::linux_backend::X11CaptureBackend>());
    }
    if (!platform::compression::backend()) {
      platform::compression::set_backend(std::make_shared<platform::linux_backend::OpenH264Backend>());
    }
  });
}

}  // namespace tavro::media::sck
