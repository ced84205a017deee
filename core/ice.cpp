/*
 * Builds the default STUN configuration and writes ICE settings as log text, the list form using
 * the single-server form for each entry.
 */
#include "core/ice.h"

#include "base/settings.h"
#include "core/debug.h"

namespace tavro::core::ice {

IceServers IceServers::stun_only() {
  IceServer s;
  for (std::string_view host : base::settings::kStunHosts) s.urls.push_back("stun:" + std::string(host));
  IceServers out;
  out.ice_servers.push_back(std::move(s));
  return out;
}

std::string debug(const IceServer& s) {
  // `debug::` still finds the namespace inside a function named debug, because lookup before ::
  // ignores functions.
  return "IceServer { urls: " + debug::list(s.urls, debug::quote) + ", username: " + debug::opt_str(s.username) +
         ", credential: " + debug::opt_secret(s.credential) + " }";
}

std::string debug(const IceServers& s) {
  return "IceServers { ice_servers: " + debug::list(s.ice_servers, [](const IceServer& x) { return debug(x); }) +
         " }";
}

}  // namespace tavro::core::ice
