// ICE server configuration as the signalling server hands it out in welcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavro::core::ice {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

struct IceServers {
  std::vector<IceServer> ice_servers;
  bool operator==(const IceServers&) const = default;

  // One entry with the four built-in public STUN servers, no credentials.
  static IceServers stun_only();
};

// The debug forms never show a credential's text.
std::string debug(const IceServer& s);
std::string debug(const IceServers& s);

}  // namespace tavro::core::ice
