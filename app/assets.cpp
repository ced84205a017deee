/*
 * Finds embedded files by scanning the entry table for an exact path; load() turns the font's path
 * away, and font() is the way to its bytes.
 */
#include "app/assets.h"

namespace tavro {

namespace {
constexpr std::string_view kFontPath = "fonts/DepartureMono-Regular.otf";
}

std::optional<std::span<const unsigned char>> Assets::load(std::string_view path) {
  if (path == kFontPath) return std::nullopt;  // the font is registered at start, not an asset
  for (const auto& e : entries())
    if (e.path == path) return e.bytes;
  return std::nullopt;
}

std::span<const unsigned char> Assets::font() {
  for (const auto& e : entries())
    if (e.path == kFontPath) return e.bytes;
  // An empty span means the table has no font entry.
  return {};
}

std::vector<std::string> Assets::list(std::string_view) { return {}; }

}  // namespace tavro
