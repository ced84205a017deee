/*
 * Installs the X11 display back end on the first call; later calls do nothing, even if the back
 * end has been removed since.
 */
#include "media/platform_backends.h"

#include <memory>
#include <mutex>

#include "platform/displays.h"
#include "platform/linux/x11_displays.h"

namespace tavro::media {

void ensure_display_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!tavro::platform::displays::backend()) {
      tavro::platform::displays::set_backend(std::make_shared<tavro::platform::linux_backend::X11Displays>());
    }
  });
}

}  // namespace tavro::media
