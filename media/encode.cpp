/*
 * Formats the encoder counters as one status line, leaving out optional parts that carry nothing.
 */
#include "media/encode.h"

#include <fmt/format.h>

namespace tavro::media::encode {

std::string Progress::label() const {
  if (frames_in == 0) return "encoder reported no progress";
  std::string s = fmt::format("n={} fps={:.1f} speed={:.2f}x kbps={}", frames, fps, speed, kbps);
  // Either time being nonzero prints both: 1500 and 0 give cap=1.50ms enc=0.00ms.
  if (cap_us != 0 || enc_us != 0) s += fmt::format(" cap={:.2f}ms enc={:.2f}ms", cap_us / 1000.0, enc_us / 1000.0);
  if (max_us != 0) s += fmt::format(" max={:.1f}ms", max_us / 1000.0);
  if (load) s += fmt::format(" load={}%", *load);
  if (qvs) s += fmt::format(" qvs={}", *qvs);
  // An absent flag prints nothing, unlike false.
  if (zero_copy) s += *zero_copy ? " zc=1" : " zc=0";
  if (skip != 0) s += fmt::format(" skip={}", skip);
  s += fmt::format(" drop={} dup={}", drop, dup);
  return s;
}

}  // namespace tavro::media::encode
