/*
 * Saves and loads two line-based text files, where a value is known only by its line number.
 * Saving builds the whole text and hands it to one atomic write; loading reads the file, splits it
 * with text_lines and parses by position. The text functions do no file access, so the formats can
 * be exercised without a disk. Without a config folder, saving does nothing and loading finds
 * nothing stored.
 */
#include "app/ui/settings_files.h"

#include <system_error>

#include "app/paths.h"
#include "core/protocol.h"
#include "base/utf8.h"

namespace tavro::ui {

namespace {

// Octal permission bits: 0600 lets only the owner read or write, 0644 lets others read as well.
constexpr unsigned kLiveMode = 0600;
constexpr unsigned kPrefsMode = 0644;

std::optional<std::filesystem::path> in_config(const char* name) {
  auto dir = paths::config_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

void save(const std::optional<std::filesystem::path>& path, std::string_view bytes, unsigned mode) {
  if (!path) return;
  std::error_code ec;
  // The error_code overload reports a failure without throwing filesystem_error; the write is
  // attempted regardless.
  std::filesystem::create_directories(path->parent_path(), ec);
  paths::write_file_atomic(*path, bytes, mode);
}

// Keeps a missing line (nullopt) distinct from one that is present but empty.
std::optional<std::string_view> line(const std::vector<std::string_view>& lines, std::size_t i) {
  if (i < lines.size()) return lines[i];
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> prefs_path() { return in_config("prefs.txt"); }
std::optional<std::filesystem::path> live_path() { return in_config("live.txt"); }

// The returned views point into the argument, so its buffer must outlive them. Empty text gives no
// lines, and "a\n" gives one, not two.
std::optional<std::vector<std::string_view>> text_lines(std::string_view text) {
  if (!base::utf8::valid(text)) return std::nullopt;
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto l = text.substr(0, end);
    if (end != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    // Without this break, npos + 1 would wrap to 0 and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string live_text(const LiveRoom& r) {
  std::string out = r.room.to_string() + "\n";
  if (r.password) out += *r.password + "\n";
  // Consent has to be the third line, so an empty second line stands in for an absent password.
  if (r.consent) out += (r.password ? "" : "\n") + std::string("1\n");
  return out;
}

// Lines are judged separately: a room that does not parse still leaves password and consent to be
// read.
StoredLive parse_live(std::string_view text) {
  StoredLive out;
  auto lines = text_lines(text);
  if (!lines) return out;
  if (auto l = line(*lines, 0))
    if (auto room = core::id::RoomCode::parse(base::utf8::trim(*l))) out.room = *room;
  if (auto l = line(*lines, 1)) out.password = core::protocol::sanitize_pass(*l);
  if (auto l = line(*lines, 2)) out.consent = base::utf8::trim(*l) == "1";
  return out;
}

void save_live_room(const LiveRoom& record) { save(live_path(), live_text(record), kLiveMode); }

StoredLive load_live_room() {
  auto path = live_path();
  if (!path) return {};
  auto text = paths::read_file(*path);
  return text ? parse_live(*text) : StoredLive{};
}

// Line order must match the indexes in parse_prefs. All-default choices give "1080p", "30",
// "médio", "GPU" and "1:codec".
std::string prefs_text(const PrefsChoice& c) {
  auto or_default = [](const std::string& v, std::string_view d) { return v.empty() ? std::string(d) : v; };
  std::string quality = c.quality == "alto" || c.quality == "baixo" ? c.quality : "médio";
  return or_default(c.resolution, "1080p") + "\n" + or_default(c.frame_rate, "30") + "\n" + quality + "\n" +
         or_default(c.encoder, "GPU") + "\n" + (c.exclude_discord ? "1:codec" : "0:codec") + "\n";
}

StoredPrefs parse_prefs(std::string_view text, bool gpu_plus_offered) {
  StoredPrefs out;
  auto lines = text_lines(text);
  if (!lines) return out;
  auto trimmed = [&](std::size_t i) -> std::optional<std::string> {
    if (auto l = line(*lines, i)) return std::string(base::utf8::trim(*l));
    return std::nullopt;
  };
  out.resolution = trimmed(0);
  out.frame_rate = trimmed(1);
  // Compared untrimmed, unlike the other lines, so "alto" followed by a space reads as "médio".
  if (auto l = line(*lines, 2); l && (*l == "alto" || *l == "baixo")) out.quality = std::string(*l);
  if (auto e = trimmed(3); e && !e->empty()) out.encoder = *e;
  if (auto s = trimmed(4)) {
    // Only a leading 0 turns this off; an empty line counts as on.
    out.exclude_discord = !s->starts_with('0');
    out.current_format = s->ends_with(":codec");
  }
  // "GPU" with a fifth line of "1", or none, becomes "GPU+" when offered; with "1:codec" it stays
  // "GPU".
  if (!out.current_format && out.encoder == "GPU" && gpu_plus_offered) out.encoder = "GPU+";
  return out;
}

void save_prefs(const PrefsChoice& choice) { save(prefs_path(), prefs_text(choice), kPrefsMode); }

std::optional<StoredPrefs> load_prefs(bool gpu_plus_offered) {
  auto path = prefs_path();
  if (!path) return std::nullopt;
  auto text = paths::read_file(*path);
  // Checked here because parse_prefs answers invalid UTF-8 with default settings, which the caller
  // could not tell from a stored file.
  if (!text || !base::utf8::valid(*text)) return std::nullopt;
  return parse_prefs(*text, gpu_plus_offered);
}

}  // namespace tavro::ui
