// The library's only way of explaining itself: single lines on standard
// error, each written with one write call so lines of different threads
// never interleave.
#pragma once

#include <string_view>

namespace tavro::media::sck {

inline constexpr std::string_view kVtencPrefix = "vtenc: ";
inline constexpr std::string_view kVtencSckPrefix = "vtenc-sck: ";
inline constexpr std::string_view kI420Prefix = "sck-i420: ";
inline constexpr std::string_view kVideoPrefix = "sck-video: ";

void write_stderr_line(std::string_view prefix, std::string_view text);

}  // namespace tavro::media::sck
