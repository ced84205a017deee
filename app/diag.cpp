/*
 * Chooses the log file for the process, rotates it if it has grown too big, and records how the
 * process was started. start() finds the folder, readies the file and hands it to the logger
 * before it writes the first lines, so that they land in that file. A failure along the way leaves
 * it without a file but does not stop it.
 */
#include "app/diag.h"

#include "app/paths.h"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "base/log.h"
#include "base/settings.h"

namespace tavro::diag {
namespace fs = std::filesystem;

std::optional<fs::path> log_dir() {
  if (auto state = paths::state_dir()) return *state / "logs";
  return std::nullopt;
}

std::optional<fs::path> prepare_log_file(const fs::path& dir, std::string_view base) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  fs::path file = dir / (std::string(base) + ".log");
  // A missing file sets ec, so a first run skips the rotation. A file of exactly kRotateAbove
  // bytes stays; one byte more moves it.
  auto size = fs::file_size(file, ec);
  if (!ec && size > kRotateAbove) {
    fs::path old = file;
    old += ".1";
    fs::rename(file, old, ec);  // failing that, we append to the big file
  }
  return file;
}

namespace {

std::string debug_path(const std::optional<fs::path>& p) {
  if (!p) return "None";
  return fmt::format("Some(\"{}\")", p->string());
}

}  // namespace

void start(bool watch_process, const std::optional<core::id::RoomCode>& watch_room) {
  const std::string_view base = watch_process ? "tavro-watch" : "tavro";
  std::optional<fs::path> file;
  if (auto dir = log_dir()) {
    // The variable is set only once the logger has accepted the path, so the line below does not
    // name a file that was not opened.
    if (auto path = prepare_log_file(*dir, base); path && base::log::set_file(*path)) file = path;
  }
  if (file)
    TLOG_INFO("tavro::diag", "log file {}", file->string());
  else
    TLOG_WARN("tavro::diag", "no writable log directory; logs live in memory only");

  std::optional<fs::path> exe, cwd;
  std::error_code ec;
  if (auto p = fs::read_symlink("/proc/self/exe", ec); !ec) exe = p;
  if (auto p = fs::current_path(ec); !ec) cwd = p;
  TLOG_INFO("tavro", "Tavro {} start exe={} cwd={} watch={}", base::settings::kAppVersion, debug_path(exe),
            debug_path(cwd), watch_room ? fmt::format("Some({})", core::id::debug(*watch_room)) : "None");
}

}  // namespace tavro::diag
