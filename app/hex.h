// Lower-case hexadecimal text of bytes, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::hex {

// Accepts containers whose elements convert to a byte, such as std::string or std::span, and
// writes the high half first: 0x0A becomes "0a".
template <class Bytes>
std::string encode(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // Plain char may be signed; without this cast 0xFF would be -1 and index before the digit
    // table.
    auto v = static_cast<uint8_t>(b);
    out += kDigits[v >> 4];
    out += kDigits[v & 15];
  }
  return out;
}

// Even length, digits 0-9, a-f, A-F; nullopt otherwise.
inline std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Empty text passes and gives an empty vector, not nullopt.
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "fF" gives 15 << 4 | 15, which is 255.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tavro::hex
