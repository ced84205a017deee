/*
 * Turns the TAVRO_STUN text into a list of host:port entries, dropping malformed ones, and falls
 * back to the built-in servers.
 */
#include "base/settings.h"
#include "base/text.h"

#include <cstdlib>

namespace tavro::base::settings {
namespace {

bool valid_entry(std::string_view e) {
  // The last colon separates the port, so "[::1]:3478" gives host "[::1]" and port "3478".
  auto colon = e.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = e.substr(0, colon), port = e.substr(colon + 1);
  if (host.front() == '[' && host.back() != ']') return false;
  unsigned v = 0;
  return parse_decimal(port, v) && v >= 1 && v <= 65535;
}

}  // namespace

std::vector<std::string> parse_stun_list(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view piece : base::split(value, ',')) {
    std::string_view e = base::trim_blanks(piece);
    if (valid_entry(e)) out.emplace_back(e);
  }
  return out;
}

std::vector<std::string> stun_hosts() {
  if (const char* env = std::getenv("TAVRO_STUN")) {
    if (base::trim_blanks(env) == "none") return {};
    auto list = parse_stun_list(env);
    // A value with no usable entry counts as unset; only "none" yields an empty list.
    if (!list.empty()) return list;
  }
  return {kStunHosts.begin(), kStunHosts.end()};
}

}  // namespace tavro::base::settings
