/*
 * Checks where the live-room and preference files are placed, which bytes they hold and how their
 * text is read back. Tests that touch the disk first make a TempHome, so the paths resolve under
 * home.path(); they save, compare the file's exact bytes, then load. The reading-rule tests skip
 * the disk and hand text straight to parse_live or parse_prefs. Both formats go by line position,
 * so an empty field before a filled one still needs its line.
 */
#include "app/ui/settings_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/paths.h"
#include "app/testing/temp_home.h"

namespace tavro::ui {
namespace {

// value() throws when the text does not parse, so a mistyped literal fails the test instead of
// passing an empty room along.
core::id::RoomCode room(std::string_view text) { return core::id::RoomCode::parse(text).value(); }

void write(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the caller goes on.
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(SettingsFilesTest, PathsFollowXdgAndNeedAHome) {
  testing::TempHome home;
  EXPECT_EQ(*live_path(), home.path() / ".config/tavro/live.txt");
  EXPECT_EQ(*prefs_path(), home.path() / ".config/tavro/prefs.txt");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
  EXPECT_EQ(*live_path(), home.path() / "cfg/tavro/live.txt");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the path falls back to HOME.
  EXPECT_EQ(*live_path(), home.path() / ".config/tavro/live.txt");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(live_path());
  save_live_room({"pw", room("K7M2QX"), true});  // nowhere to go: nothing happens
  EXPECT_FALSE(load_live_room().room);
}

TEST(SettingsFilesTest, LiveFileRoundTripsEveryCaseWithMode0600) {
  testing::TempHome home;
  struct Case {
    std::optional<std::string> password;
    bool consent;
    std::string bytes;
  };
  // Trailing empty lines are dropped, but consent without a password keeps a blank second line so
  // that "1" stays on the third.
  for (const Case& c : {Case{std::nullopt, false, "K7M2QX\n"}, Case{"s3cret", false, "K7M2QX\ns3cret\n"},
                        Case{std::nullopt, true, "K7M2QX\n\n1\n"}, Case{"s3cret", true, "K7M2QX\ns3cret\n1\n"}}) {
    // Each round overwrites the file of the last. The third text (10 bytes) is shorter than the
    // second (14), so leftover bytes would show up in the comparison.
    save_live_room({c.password, room("K7M2QX"), c.consent});
    EXPECT_EQ(paths::read_file(*live_path()), c.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(live_path()->c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto back = load_live_room();
    EXPECT_EQ(back.room, room("K7M2QX"));
    EXPECT_EQ(back.password, c.password);
    EXPECT_EQ(back.consent, c.consent);
  }
  // Nothing but live.txt is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(live_path()->parent_path()), {}), 1);
}

TEST(SettingsFilesTest, LiveFileReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> room;
    std::optional<std::string> password;
    bool consent;
  };
  // Lines are trimmed at the ends only, so "pass word" keeps its inner space. A blank password
  // counts as absent, consent needs exactly "1", and a bad room does not discard the password
  // after it.
  for (const Case& c : {
           Case{"k7m2qx\r\ns3cret\r\n1\r\n", "K7M2QX", "s3cret", true},
           Case{" K7M2QX \n  pass word \n 1 ", "K7M2QX", "pass word", true},  // last line without a line feed
           Case{"K7M2QX\n   \n2\n", "K7M2QX", std::nullopt, false},
           Case{"not a room\npw\n", std::nullopt, "pw", false},
           Case{"", std::nullopt, std::nullopt, false},
           Case{"K7M2QX\n\xff\xfe\n1\n", std::nullopt, std::nullopt, false},  // not UTF-8: as if missing
       }) {
    auto got = parse_live(c.text);
    EXPECT_EQ(got.room ? std::optional(got.room->to_string()) : std::nullopt, c.room) << c.text;
    EXPECT_EQ(got.password, c.password) << c.text;
    EXPECT_EQ(got.consent, c.consent) << c.text;
  }
}

TEST(SettingsFilesTest, PrefsWriteDefaultsAndRoundTrip) {
  testing::TempHome home;
  // With no file yet the result is empty, which a caller can tell apart from stored defaults.
  EXPECT_FALSE(load_prefs(true));
  // Empty fields and an unknown quality are replaced on writing, so the file holds usable values.
  save_prefs({"", "", "anything", "", false});
  EXPECT_EQ(paths::read_file(*prefs_path()), "1080p\n30\nmédio\nGPU\n0:codec\n");
  save_prefs({"720p", "60", "alto", "GPU+", true});
  EXPECT_EQ(paths::read_file(*prefs_path()), "720p\n60\nalto\nGPU+\n1:codec\n");
  auto back = load_prefs(true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->resolution, "720p");
  EXPECT_EQ(back->frame_rate, "60");
  EXPECT_EQ(back->quality, "alto");
  EXPECT_EQ(back->encoder, "GPU+");
  EXPECT_TRUE(back->exclude_discord);
  EXPECT_TRUE(back->current_format);
}

TEST(SettingsFilesTest, PrefsReadingRules) {
  struct Case {
    std::string text;
    bool plus_offered;
    std::string quality;
    std::optional<std::string> encoder;
    bool exclude_discord;
    bool current;
  };
  // The ":codec" suffix marks the current format. Without it a stored "GPU" becomes "GPU+" if that
  // is offered; with it "GPU" stays. A missing flag line reads as true. The quality "alto " keeps
  // its trailing space, matches no known name and becomes "médio".
  for (const Case& c : {
           Case{"1080p\n30\nbaixo\nGPU\n", true, "baixo", "GPU+", true, false},  // older file: GPU meant GPU+
           Case{"1080p\n30\nbaixo\nGPU\n", false, "baixo", "GPU", true, false},
           Case{"1080p\r\n30\r\nalto \r\nGPU\r\n1:codec\r\n", true, "médio", "GPU", true, true},
           Case{"1080p\n30\nalto\nCPU\n0:codec", true, "alto", "CPU", false, true},
           Case{"1080p\n30\nalto\nGPU\n0\n", true, "alto", "GPU+", false, false},
           Case{"1080p\n30\nalto\n  \n\n", true, "alto", std::nullopt, true, false},
       }) {
    auto got = parse_prefs(c.text, c.plus_offered);
    EXPECT_EQ(got.quality, c.quality) << c.text;
    EXPECT_EQ(got.encoder, c.encoder) << c.text;
    EXPECT_EQ(got.exclude_discord, c.exclude_discord) << c.text;
    EXPECT_EQ(got.current_format, c.current) << c.text;
  }
  EXPECT_EQ(parse_prefs(" 1440p \n 60\n", true).resolution, "1440p");
  EXPECT_EQ(parse_prefs(" 1440p \n 60\n", true).frame_rate, "60");
}

TEST(SettingsFilesTest, WritesReplaceALinkInsteadOfFollowingIt) {
  testing::TempHome home;
  auto target = home.path() / "elsewhere.txt";
  write(target, "keep");
  std::filesystem::create_directories(live_path()->parent_path());
  // The link sits where the file belongs. Opening that path for writing would change the target,
  // while renaming a finished file over it replaces the link itself.
  std::filesystem::create_symlink(target, *live_path());
  save_live_room({"pw", room("K7M2QX"), false});
  EXPECT_EQ(paths::read_file(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(*live_path()));
  EXPECT_EQ(paths::read_file(*live_path()), "K7M2QX\npw\n");
}

}  // namespace
}  // namespace tavro::ui
