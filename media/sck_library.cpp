/*
 * Chooses a shared library file by probing candidates in a fixed order, then loads it in a
 * separate step. Filesystem errors during the search count as "not found" instead of being thrown.
 */
#include "media/sck_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "base/log.h"
#include "media/text.h"

namespace tavro::media {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<fs::path> find_sck_library(bool search_parent) {
  if (const char* env = std::getenv("TAVRO_SCK_LIB"); env && *env) {
    const fs::path p(env);
    if (p.is_absolute() && is_file(p)) return p;
  }
  const auto dir = executable_folder();
  if (!dir) return std::nullopt;
  const fs::path parent = dir->parent_path();
  for (const char* name : {"libtavro_sck.so", "tavro_sck.so"}) {
    if (is_file(*dir / name)) return *dir / name;
    // At the filesystem root parent_path() gives the same folder back, so the comparison avoids
    // probing each name twice.
    if (search_parent && parent != *dir && is_file(parent / name)) return parent / name;
  }
  return std::nullopt;
}

void* open_sck_library(const fs::path& path, std::string_view log_target, std::string_view what) {
  const std::string text = text::lossy_utf8(path.native());
  // dlopen stops at the first NUL, so an embedded one would open a different, shorter path. This
  // refusal logs nothing.
  if (text.find('\0') != std::string::npos) return nullptr;
  void* h = dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror() clears the message it returns, so it is called once.
    const char* err = dlerror();
    TLOG_WARN(log_target, "{} ({})", what, err ? err : "unknown error");
  }
  return h;
}

}  // namespace tavro::media
