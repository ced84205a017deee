/*
 * Checks the table behind Assets: a list of icons is present and whole, the font is kept apart
 * from the pictures, and near-miss paths find nothing. Icons are read through text_of(), so
 * presence and content are checked together.
 */
#include "app/assets.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

// A path that is not found becomes an empty string, which then fails the content checks.
std::string text_of(std::string_view path) {
  auto b = Assets::load(path);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

TEST(Assets, IconsAndFontAreEmbedded) {
  const char* icons[] = {"eye", "eye-off", "fps", "copy", "kick", "close", "back", "stop", "link", "lock", "codec",
                         "reload", "screen", "viewers", "monitor", "bitrate", "discord", "quality", "settings",
                         "resolution", "chevron"};
  for (const char* name : icons) {
    std::string svg = text_of(std::string("icons/") + name + ".svg");
    SCOPED_TRACE(name);
    EXPECT_TRUE(svg.starts_with("<svg")) << svg;
    EXPECT_NE(svg.find("viewBox=\"0 0 24 24\""), std::string::npos);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
  }
  // These two pairs hold the same drawing under two names, so changing one file means changing its
  // twin.
  EXPECT_EQ(text_of("icons/close.svg"), text_of("icons/kick.svg"));
  EXPECT_EQ(text_of("icons/settings.svg"), text_of("icons/quality.svg"));
  EXPECT_NE(text_of("icons/resolution.svg"), text_of("icons/quality.svg"));
  EXPECT_NE(text_of("icons/tavro.svg").find("viewBox=\"0 0 16 16\""), std::string::npos);
  EXPECT_TRUE(text_of("icons/tavro.png").starts_with("\x89PNG"));
  EXPECT_EQ(Assets::font().size(), 84480u);
  EXPECT_FALSE(Assets::load("fonts/DepartureMono-Regular.otf"));
  // Exact paths only; the widget toolkit's own icon names find nothing.
  EXPECT_FALSE(Assets::load("icons/eye"));
  EXPECT_FALSE(Assets::load("icons/unknown.svg"));
  EXPECT_TRUE(Assets::list("icons/").empty());
}

}  // namespace
}  // namespace tavro
