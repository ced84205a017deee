// What the media subsystem reads about the running process: environment
// values that must be valid UTF-8 text, and the folder of the executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::media {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The running executable's path (/proc/self/exe), when it can be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace tavro::media
