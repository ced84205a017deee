// The stream settings (prefs.txt) and the last room (live.txt), kept in the
// program's config folder (app/paths.h). Both are small line files; what the
// values mean and which are valid is the host window's business.
//
// live.txt holds the room password, so it is written with mode 0600; both
// files are replaced whole through a temporary file and a rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/id.h"

namespace tavro::ui {

std::optional<std::filesystem::path> prefs_path();
std::optional<std::filesystem::path> live_path();

// What save_live_room writes: the password already cleaned, the room, and
// whether the user accepted the consent dialog.
struct LiveRoom {
  std::optional<std::string> password;
  core::id::RoomCode room;
  bool consent = false;
};

// What live.txt gives back: no room when the first line does not parse.
struct StoredLive {
  std::optional<core::id::RoomCode> room;
  std::optional<std::string> password;
  bool consent = false;
};

std::string live_text(const LiveRoom& record);
StoredLive parse_live(std::string_view text);

// Creates the folder and writes live.txt; every error is ignored.
void save_live_room(const LiveRoom& record);
// A missing or unreadable file reads as nothing stored.
StoredLive load_live_room();

// The settings panel's choices as they are saved; an empty choice is saved
// as its default ("1080p", "30", "GPU"; any quality other than "alto" or
// "baixo" as "médio").
struct PrefsChoice {
  std::string resolution;
  std::string frame_rate;
  std::string quality;
  std::string encoder;
  bool exclude_discord = true;
};

// prefs.txt as read: resolution and frame rate trimmed for the window to
// validate; quality already one of "alto", "baixo", "médio"; encoder trimmed,
// none when empty.
struct StoredPrefs {
  std::optional<std::string> resolution;
  std::optional<std::string> frame_rate;
  std::string quality = "médio";
  std::optional<std::string> encoder;
  bool exclude_discord = true;
  // Line 5 ends with ":codec". Older files meant by "GPU" what "GPU+" is now.
  bool current_format = false;
};

std::string prefs_text(const PrefsChoice& choice);
// gpu_plus_offered: whether the media probe offers "GPU+", which an older
// file's "GPU" then reads as.
StoredPrefs parse_prefs(std::string_view text, bool gpu_plus_offered);

void save_prefs(const PrefsChoice& choice);
// nullopt when there is no file (or no folder); the window keeps its defaults.
std::optional<StoredPrefs> load_prefs(bool gpu_plus_offered);

// The file's lines: split at line feeds, a carriage return before a line
// feed dropped, a last line without a line feed kept. Not UTF-8: nullopt.
std::optional<std::vector<std::string_view>> text_lines(std::string_view text);

}  // namespace tavro::ui
