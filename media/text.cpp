/*
 * Cleans, trims, counts and cuts UTF-8 text by whole characters. The loops all step through the
 * bytes with decode, which reports how far to move on even for broken input, so each one ends.
 * Trimming and cutting return views into the caller's text, which must outlive them, while the
 * cleaning functions return new strings.
 */
#include "media/text.h"

#include <cstdint>

namespace tavro::media::text {

namespace {

// Decodes one scalar value at s[i]; its length in *len, or 0 when the bytes
// there are not valid UTF-8 (then *len is the number of bytes to replace).
char32_t decode(std::string_view s, std::size_t i, std::size_t* len) {
  // No bounds check here: callers pass i inside s, and the loop below tests k against left before
  // reading.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::uint8_t c = b(0);
  const std::size_t left = s.size() - i;
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  std::size_t n;
  char32_t v;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are refused, as they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    // The narrowed second byte shuts out overlong forms after E0 and surrogates after ED; below,
    // F0 and F4 likewise bar overlong forms and values past U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *len = 1;
    return 0xFFFFFFFF;
  }
  // A broken sequence is replaced as one unit up to the first byte that
  // cannot continue it (the maximal-subpart rule).
  for (std::size_t k = 1; k < n; ++k) {
    if (k >= left) {
      *len = k;
      return 0xFFFFFFFF;
    }
    const std::uint8_t cb = b(k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cb < l || cb > h) {
      *len = k;
      return 0xFFFFFFFF;
    }
    // Each continuation byte adds six bits: C3 A1 gives 3, then 3 x 64 + 33 = 225, which is á.
    v = (v << 6) | (cb & 0x3F);
  }
  *len = n;
  return v;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len;
    const char32_t c = decode(bytes, i, &len);
    if (c == 0xFFFFFFFF) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    if (!is_white_space(decode(s, begin, &len))) break;
    begin += len;
  }
  std::size_t end = begin;
  // Scans forward because decode cannot step backwards; end stays just past the last character
  // that is not white space.
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len;
    const char32_t c = decode(s, i, &len);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len;
    decode(s, i, &len);
    i += len;
  }
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t len;
    decode(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

std::string cfstring_to_string(const std::optional<std::string>& s) {
  // The size is tested before the cut at NUL, so a 300-byte string is dropped even if a NUL comes
  // early.
  if (!s || s->size() > 255) return {};
  std::string_view v(*s);
  v = v.substr(0, v.find('\0'));
  return lossy_utf8(v);
}

}  // namespace tavro::media::text
