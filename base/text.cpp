/*
 * Walks the text one scalar value at a time with utf8::next and copies the original bytes through
 * unless the value could break or disturb a line.
 */
#include "base/text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tavro::base {

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const auto c = utf8::next(s, pos);
    if (!c) {
      // next has moved on by a single byte here, so a broken sequence is escaped byte by byte: a
      // trailing E2 80 gives \xe2 and then \x80.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
      continue;
    }
    switch (*c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (*c < 0x20 || *c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(*c));
        } else if ((*c >= 0x80 && *c <= 0x9F) || *c == 0x2028 || *c == 0x2029) {
          // C1 controls and the Unicode line and paragraph separators end
          // lines for some readers too.
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(*c));
        } else {
          out.append(s.substr(at, pos - at));
        }
    }
  }
  return out;
}

}  // namespace tavro::base
