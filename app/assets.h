// The program's own pictures and font, kept inside the executable.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

class Assets {
 public:
  struct Entry {
    std::string_view path;
    std::span<const unsigned char> bytes;
  };

  // The bytes stored under exactly this path ("icons/eye.svg"), else nothing.
  static std::optional<std::span<const unsigned char>> load(std::string_view path);
  // The "Departure Mono" font file (OpenType, CFF).
  static std::span<const unsigned char> font();
  // No listing is offered.
  static std::vector<std::string> list(std::string_view prefix);

 private:
  static const std::vector<Entry>& entries();
};

}  // namespace tavro
