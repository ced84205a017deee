// UTF-8 walking for the text rules of the room protocol (room codes,
// passwords, observation details), which count Unicode scalar values, and
// for the escaping of peer text in logs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::base::utf8 {

// Decodes the scalar value at `pos` and advances `pos` past it. An invalid
// or truncated sequence yields nullopt and advances by one byte.
std::optional<char32_t> next(std::string_view s, std::size_t& pos);

void append(std::string& out, char32_t c);

bool valid(std::string_view s);

// Every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims Unicode white space at both ends. Invalid bytes count as non-space.
std::string_view trim(std::string_view s);

// The first `n` scalar values of a valid UTF-8 text (the whole text when it
// has fewer).
std::string_view prefix_chars(std::string_view s, std::size_t n);

}  // namespace tavro::base::utf8
