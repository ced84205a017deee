#include "app/watch.h"

namespace tavro::watch {

bool picture_usable(const VideoFrame& f) {
  // 64-bit arithmetic: 32-bit sizes multiplied by 4 can exceed 32 bits.
  const unsigned __int128 need = static_cast<unsigned __int128>(f.width) * f.height * 4;
  return f.width > 0 && f.height > 0 && need <= f.data.size();
}

WatchView render(const WatchState& s) {
  WatchView v;
  v.status_box = !s.status.empty() || !s.picture;
  v.status_text = s.status.empty() ? std::string(kConnecting) : s.status;
  v.status_colour = s.ended ? ui::Rgb{224, 32, 32} : ui::Rgb{216, 216, 216};
  return v;
}

}  // namespace tavro::watch
