// The WebRTC API object behind every peer connection of the viewer: its
// codec table (payload types matching the host's offers), the stack's default
// interceptors (receiver reports, NACK), UDP over IPv4 and IPv6 on the given
// port, and the interface and address filters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/net.h"
#include "webrtc/pc/api.h"

namespace tavro::rtc::viewer {

// Port 0: each peer connection binds ephemeral ports; otherwise exactly
// that port, for IPv4 and IPv6 alike. The connections run on `executor`
// (the viewer's runtime) when one is given.
base::Result<std::shared_ptr<webrtc::pc::Api>> build_api(
    std::uint16_t port, std::optional<boost::asio::any_io_executor> executor = std::nullopt);

// Local addresses offered to ICE: global unicast IPv6 (2000::/3) only; IPv4
// except unspecified, broadcast, loopback, link-local, multicast and 25/8,
// 26/8 (networks that tunnelling software hands out).
bool viewer_ip_allowed(const base::IpAddr& ip);

}  // namespace tavro::rtc::viewer
