// Where the program keeps its files: the XDG base folders, each with a
// "tavro" folder of its own.
//
//   config: $XDG_CONFIG_HOME/tavro, else ~/.config/tavro   (settings, last room)
//   cache:  $XDG_CACHE_HOME/tavro,  else ~/.cache/tavro    (staged updates)
//   state:  $XDG_STATE_HOME/tavro,  else ~/.local/state/tavro (logs under "logs")
//
// An XDG variable counts only when it holds an absolute path. Without it and
// without HOME there is no folder. Nothing is created here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavro::paths {

std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> cache_dir();
std::optional<std::filesystem::path> state_dir();

// Creates `path` only if nothing is there (a link planted there is not
// followed), with exactly `mode`, and writes `bytes`; the error's text on
// failure, and then no file is left.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                unsigned mode, bool sync = false);

// Replaces `path` with `bytes` through a fresh file beside it and a rename,
// so a reader sees the old or the new contents and never a mixture, and a
// link planted at the temporary name is never followed. The file gets
// exactly `mode`.
bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// The whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = 1 << 20);

// 2n lower-case hex digits from the system's random source.
std::string random_hex(std::size_t n);

}  // namespace tavro::paths
