/*
 * Decodes and encodes UTF-8. The functions that read text loop over next, which moves their byte
 * position forward by at least one even on bad input, so the loops end. Each caller decides what a
 * failed decode means: valid stops, lossy substitutes, trim keeps the byte as text and
 * prefix_chars counts it as one.
 */
#include "base/utf8.h"

namespace tavro::base::utf8 {

// Needs pos < s.size(), since the first byte is read without a check.
std::optional<char32_t> next(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (pos + len > s.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, grows to 0x82 and ends as
    // 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this length, so longer spellings of smaller values are
  // refused, as are surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!next(s, pos)) return false;
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    if (next(s, pos)) {
      out.append(s.substr(at, pos - at));
    } else {
      // One replacement per bad byte, so a truncated E2 80 gives two.
      append(out, 0xFFFD);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t pos = begin;
    auto c = next(s, pos);
    if (!c || !is_white_space(*c)) break;
    begin = pos;
  }
  // Walk forward remembering where the last non-space character ended, so
  // multi-byte spaces at the end are found without decoding backwards.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < s.size()) {
    auto c = next(s, pos);
    // pos is already behind the character just read. For "a b " end becomes 1, then 3, and the
    // last space leaves it there.
    if (!c || !is_white_space(*c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string_view prefix_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next(s, pos);
  return s.substr(0, pos);
}

}  // namespace tavro::base::utf8
