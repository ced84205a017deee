// Unicode text handling of window titles.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::media::text {

// Valid UTF-8, invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Unicode white space cut from both ends (the text must be valid UTF-8).
std::string_view trim_unicode(std::string_view s);
// Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view s);
// The first n scalar values of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n);

// A window list string as the system hands it over: missing gives the empty
// text, one that needs more than 255 bytes does too (it does not fit the
// 256-byte buffer with its NUL), else the bytes up to the first NUL as
// UTF-8 with invalid sequences replaced.
std::string cfstring_to_string(const std::optional<std::string>& s);

}  // namespace tavro::media::text
