// The capture library's preview binding.
#pragma once

#include "media/sck/tavro_sck.h"

namespace tavro::media::platform::macos {

// tavro_sck_start and tavro_sck_stop are required (looked up, never called);
// the preview export may be absent.
struct SckPreviewApi {
  TavroSckStartFn sck_start = nullptr;
  TavroSckStopFn sck_stop = nullptr;
  TavroSckPreviewRgbFn preview_rgb = nullptr;
};

// The process-wide binding, made on the first call: the library found
// through TAVRO_SCK_LIB or next to the executable (not in its parent
// folder). nullptr when missing or incomplete; never retried.
const SckPreviewApi* load_sck_video();

}  // namespace tavro::media::platform::macos
