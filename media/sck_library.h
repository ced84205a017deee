// Finding and opening the capture library file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavro::media {

// The capture library: TAVRO_SCK_LIB when it is an absolute path naming a
// regular file, else "libtavro_sck.so" then "tavro_sck.so" in the
// executable's folder and, with `search_parent`, in that folder's parent
// (each name in the executable's folder before the parent). A relative
// TAVRO_SCK_LIB is ignored: it would depend on the working directory.
std::optional<std::filesystem::path> find_sck_library(bool search_parent);

// The executable's folder, from /proc/self/exe.
std::optional<std::filesystem::path> executable_folder();

// dlopen(RTLD_NOW | RTLD_LOCAL); on failure the loader's text is logged as
// "<what> (<text>)" under `log_target` and nullptr returned.
void* open_sck_library(const std::filesystem::path& path, std::string_view log_target, std::string_view what);

}  // namespace tavro::media
