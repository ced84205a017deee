// Tests install the back ends they need themselves.
#include "media/sck/capture_library.h"

namespace tavro::media::sck {
void ensure_platform() {}
}  // namespace tavro::media::sck
