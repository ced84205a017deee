// Prints what this process binds of the capture library, so that a test can
// run it from folders of its choosing: the binding searches relative to the
// executable and happens once per process.
#include <cstdio>
#include <string>

#include "media/platform/macos/sck_video.h"
#include "media/probe.h"
#include "media/vtenc.h"

int main() {
  namespace m = tavro::media;
  const auto* vt = m::vtenc::load_sck();
  const auto* again = m::vtenc::load_sck();
  const auto* pv = m::platform::macos::load_sck_video();
  m::platform::macos::load_sck_video();
  const auto p = m::probe::probe();
  std::printf("vt=%d i420=%d same=%d preview=%d rgb=%d encoder=%s notes=%zu\n", vt != nullptr,
              vt && vt->i420_start && vt->i420_stop, vt == again, pv != nullptr, pv && pv->preview_rgb,
              std::string(m::probe::display_name(p.encoder)).c_str(), p.notes.size());
  return 0;
}
