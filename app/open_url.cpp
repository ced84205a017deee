/*
 * Hands a URL or folder to the desktop by running xdg-open through setsid. open_url resolves both
 * programs with find_program, then gives process::run an argument list and judges success by the
 * exit status it returns.
 */
#include "app/open_url.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/process.h"
#include "base/log.h"
#include "base/text.h"

namespace tavro {
namespace {

// The program's path through PATH; relative pieces are skipped, since they
// would depend on the working directory.
std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (auto dir : base::split(path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    auto candidate = std::filesystem::path(dir) / name;
    // The first executable match wins, in PATH order.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

}  // namespace

bool open_url(const std::string& target) {
  // Both programs are looked up before anything starts, so a missing xdg-open is reported here and
  // not lost in the detached session.
  auto setsid = find_program("setsid");
  auto xdg_open = find_program("xdg-open");
  if (!setsid || !xdg_open) {
    TLOG_DEBUG("tavro::ui", "open {}: {} not found", target, !setsid ? "setsid" : "xdg-open");
    return false;
  }
  auto status = process::run({*setsid, "--fork", *xdg_open, target});
  if (!status || *status != 0) {
    TLOG_DEBUG("tavro::ui", "open {}: xdg-open could not be started", target);
    return false;
  }
  return true;
}

}  // namespace tavro
