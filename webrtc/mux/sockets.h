// Sockets a peer connection opens for itself when it has no shared mux
// (the viewer's side), and the addresses of its STUN servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/net.h"
#include "webrtc/mux/udp_mux.h"

namespace tavro::webrtc::mux {

// One mux over an IPv4 socket (0.0.0.0) and one over an IPv6-only socket
// ([::]), as the families ask. With min_port = max_port both use that one
// port; 0-0 gives ephemeral ports; a wider range tries for the same port
// in both families first. The IPv6 socket is skipped (logged at debug) when
// the machine cannot make one while IPv4 works; any other failure is an
// error and nothing stays open.
base::Result<std::vector<std::shared_ptr<UdpMux>>> open_udp_muxes(const asio::any_io_executor& ex, bool udp4,
                                                                  bool udp6, std::uint16_t min_port,
                                                                  std::uint16_t max_port);

// The addresses of the "stun:" URLs among `urls` (others are skipped), in
// order, without duplicates: IP literals as they are, host names through
// the system resolver with a time limit per name. Names that fail or time
// out are skipped (logged at debug).
asio::awaitable<std::vector<base::SocketAddr>> resolve_stun_servers(
    std::vector<std::string> urls, std::chrono::milliseconds limit_per_name = std::chrono::milliseconds(2000));

}  // namespace tavro::webrtc::mux
