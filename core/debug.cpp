/*
 * Quotes a text for the logs by decoding it one UTF-8 code point at a time: quotes, backslashes
 * and ASCII controls become escapes, other characters keep their original bytes.
 */
#include "core/debug.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tavro::core::debug {

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    auto c = base::utf8::next(s, pos);
    if (!c) {
      // Only the byte at `at` is shown, as \xff for 0xff; the loop needs next() to advance pos
      // here too.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[at]));
      continue;
    }
    switch (*c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (*c < 0x20 || *c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(*c));
        } else {
          out.append(s.substr(at, pos - at));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tavro::core::debug
