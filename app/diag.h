// Logging set-up of the program: where the log file lives, its one-time
// rotation at start, and the first lines every process writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/id.h"

namespace tavro::diag {

inline constexpr std::uintmax_t kRotateAbove = 4194304;

// $XDG_STATE_HOME/tavro/logs, or ~/.local/state/tavro/logs; nothing without
// either variable (a relative XDG_STATE_HOME is ignored, as the XDG rules say).
std::optional<std::filesystem::path> log_dir();

// Creates `dir`, moves an oversize "{base}.log" aside to "{base}.log.1" and
// returns the path to append to, or nothing when the folder cannot be made.
std::optional<std::filesystem::path> prepare_log_file(const std::filesystem::path& dir, std::string_view base);

// Sends log records to standard error and, when it can be opened, to the log
// file of this kind of process ("tavro" or "tavro-watch"), then writes the
// "log file" line (or the in-memory warning) and the start line.
void start(bool watch_process, const std::optional<core::id::RoomCode>& watch_room);

}  // namespace tavro::diag
