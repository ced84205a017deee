/*
 * Renders an error as text, prefixing only the I/O kind.
 */
#include "media/media.h"

namespace tavro::media {

std::string Error::to_string() const {
  if (kind_ == Kind::Io) return "io: " + io_.message();
  return text_;
}

}  // namespace tavro::media
