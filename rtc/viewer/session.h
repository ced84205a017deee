// One signalling session of the viewer, from a successful join until the
// signalling connection drops, the watch must end or the owner stops it. The
// viewer is a passive guest: it answers each offer of the host with a fresh
// peer connection, trickles candidates both ways, advertises its router
// mapping as an extra candidate, and asks the host for an ICE restart when
// the path fails or never comes up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/net.h"
#include "core/ice.h"
#include "core/protocol.h"
#include "rtc/viewer/viewer.h"
#include "signal/signal.h"
#include "webrtc/pc/api.h"

namespace tavro::webrtc::pc {
class PeerConnection;
}

namespace tavro::rtc::viewer {

inline constexpr std::string_view kRelease = "app-0.8.0";
inline constexpr std::string_view kOs = "macos";

enum class SessionEnd {
  End,     // the watch is over
  Rejoin,  // join again at once
};

// The router mapping's external address, advertised as a candidate.
using UpnpAddr = std::pair<base::IpAddr, std::uint16_t>;

struct SessionArgs {
  std::optional<UpnpAddr> upnp;
  ViewerShared shared;
  signal::Connection conn;
  core::ice::IceServers ice;
  std::string nat_line;
  std::string session_id;
  std::uint16_t local_port = 0;
};

boost::asio::awaitable<SessionEnd> run_session(SessionArgs args, StopReceiver& stop);

struct OpenedConnection {
  std::shared_ptr<webrtc::pc::PeerConnection> connection;
  bool on_port = false;  // on the port asked for (false: an ephemeral one)
};
// A peer connection of the viewer on `port` (0: ephemeral ports), retried
// for half a second while the port is still held (by the connection just
// closed, whose sockets close on its runtime), then on an ephemeral port.
boost::asio::awaitable<base::Result<OpenedConnection>> open_connection(std::uint16_t port,
                                                                       webrtc::pc::Configuration config);

// One observation, offered without waiting; dropped when the queue is full
// or closed.
void send_obs(const std::string& session_id, base::Sender<core::protocol::ClientMsg>& tx, std::string_view kind,
              std::string_view code, std::string detail);

// The limits of the viewer's ICE restart requests: at most three until the
// next connected state, never two within 20 s.
class RestartLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // True when a request may go out now (and counts it).
  bool allow(Clock::time_point now);
  void connected() { sent_ = 0; }

 private:
  std::uint32_t sent_ = 0;
  std::optional<Clock::time_point> last_;
};

// "candidate:upnp{port} 1 udp 1694498815 {ip} {port} typ srflx raddr {local} rport {local port}".
std::string upnp_candidate(const UpnpAddr& upnp, const std::optional<base::IpAddr>& local_ip,
                           std::uint16_t local_port);

// "v6" or "v4" for the local candidate of the nominated pair, "?" without one.
std::string selected_family(const webrtc::pc::PeerConnection& pc);

}  // namespace tavro::rtc::viewer
