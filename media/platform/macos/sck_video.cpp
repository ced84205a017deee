/*
 * Binds the capture library's exports at run time through dlopen and dlsym, so a missing library
 * gives nullptr instead of a failed program start. load_sck_video does the binding once and hands
 * each caller the same pointer.
 */
#include "media/platform/macos/sck_video.h"

#include <dlfcn.h>

#include "base/log.h"
#include "media/sck_library.h"

namespace tavro::media::platform::macos {

namespace {

constexpr std::string_view kLog = "tavro_media::platform::macos::sck_video";

const SckPreviewApi* bind_preview() {
  const auto path = find_sck_library(/*search_parent=*/false);
  if (!path) return nullptr;
  void* h = open_sck_library(*path, kLog, "dlopen sck");
  if (!h) return nullptr;
  SckPreviewApi api;
  api.sck_start = reinterpret_cast<TavroSckStartFn>(dlsym(h, "tavro_sck_start"));
  api.sck_stop = reinterpret_cast<TavroSckStopFn>(dlsym(h, "tavro_sck_stop"));
  api.preview_rgb = reinterpret_cast<TavroSckPreviewRgbFn>(dlsym(h, "tavro_sck_preview_rgb"));
  if (!api.sck_start || !api.sck_stop) {
    TLOG_WARN(kLog, "dlsym tavro_sck_start/stop missing");
    return nullptr;
  }
  // Kept for the life of the process, with the handle left open, because the function pointers are
  // valid only while the library stays loaded.
  return new SckPreviewApi(api);
}

}  // namespace

const SckPreviewApi* load_sck_video() {
  static const SckPreviewApi* const api = bind_preview();
  return api;
}

}  // namespace tavro::media::platform::macos
