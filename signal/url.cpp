/*
 * Builds the WebSocket address of one room from a base address, and tells whether an address names
 * this machine, which decides if observations are batched. room_ws_url trims and parses the base,
 * maps its scheme, drops the user information and then fits the path; a query or fragment in the
 * base stays as it was.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"
#include "core/urls.h"
#include "base/utf8.h"
#include "signal/signal.h"
#include "signal/telemetry.h"

namespace tavro::signal {

std::expected<boost::urls::url, Error> room_ws_url(std::string_view base, const core::id::RoomCode& room) {
  const std::string_view trimmed = base::utf8::trim(base);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::unexpected(Error{ErrorKind::Url, parsed.error().message()});
  boost::urls::url url(*parsed);
  const std::string scheme = base::ascii_lower(url.scheme());
  if (scheme == "http") {
    url.set_scheme("ws");
  } else if (scheme == "https") {
    url.set_scheme("wss");
  } else if (scheme == "ws" || scheme == "wss") {
    url.set_scheme(scheme);
  } else {
    return std::unexpected(Error{ErrorKind::Protocol, "unsupported scheme " + scheme});
  }
  // The client sends no Authorization header, so user information would
  // only travel into logs and error texts.
  url.remove_userinfo();
  // The path is edited in its encoded form, so escapes are neither decoded nor doubled. For room
  // R, "/" becomes "/rooms/R/ws" and "/api/" becomes "/api/rooms/R/ws", while "/x/ws/" counts as
  // complete and only loses its last slash.
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) {
    path = "/rooms/" + room.to_string() + "/ws";
  } else if (!path.ends_with("/ws")) {
    path += "/rooms/" + room.to_string() + "/ws";
  }
  url.set_encoded_path(path);
  return url;
}

namespace telemetry {

bool is_local_host(boost::urls::url_view url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: return base::ascii_iequals(url.host(), "localhost");
    default: return false;
  }
}

}  // namespace telemetry
}  // namespace tavro::signal
