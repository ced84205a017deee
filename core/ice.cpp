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
  std::string urls = "[";
  for (std::size_t k = 0; k < s.urls.size(); ++k) {
    if (k) urls += ", ";
    urls += debug::quote(s.urls[k]);
  }
  urls += "]";
  return "IceServer { urls: " + urls + ", username: " + debug::opt_str(s.username) +
         ", credential: " + debug::opt_secret(s.credential) + " }";
}

std::string debug(const IceServers& s) {
  std::string list = "[";
  for (std::size_t k = 0; k < s.ice_servers.size(); ++k) {
    if (k) list += ", ";
    list += debug(s.ice_servers[k]);
  }
  return "IceServers { ice_servers: " + list + "] }";
}

}  // namespace tavro::core::ice
