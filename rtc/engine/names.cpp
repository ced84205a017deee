/*
 * Derives the encoder's name and hardware flag from the media probe, with `cpu` overriding it, and
 * joins notes into one bracketed text.
 */
#include "rtc/engine/names.h"

#include <fmt/format.h>

namespace tavro::rtc::engine {

std::string_view encoder_name(const media::probe::MediaProbe& probe, bool cpu) {
  if (cpu) return media::probe::display_name(media::probe::EncoderKind::SvtAv1);
  return media::probe::display_name(probe.encoder);
}

bool hardware_encoding(const media::probe::MediaProbe& probe, bool cpu) {
  return !cpu && media::probe::is_hardware(probe.encoder);
}

// An empty vector gives `[]`; the notes' own characters are copied unchanged.
std::string quoted_list(const std::vector<std::string>& notes) {
  std::string out = "[";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += notes[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace tavro::rtc::engine
