// The network side of one live on the host: one dual-stack UDP port shared
// by every viewer's peer connection behind the stack's UDP mux, the WebRTC
// API objects built for it (IPv4, and IPv6 when the machine has a global
// address), the gateway port mapping, the STUN picture and the
// server-reflexive address advertised to viewers.
//
// The engine owns the transport and uses it from one task at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/net.h"
#include "base/task_group.h"
#include "core/ice.h"
#include "media/video_codec.h"
#include "rtc/nat.h"
#include "rtc/srflx/classify.h"
#include "rtc/srflx/probe.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/mux/udp_mux.h"
#include "webrtc/pc/api.h"

namespace tavro::rtc::transport {

inline constexpr std::string_view kLog = "tavro_rtc::transport";

using Socket = std::shared_ptr<boost::asio::ip::udp::socket>;
using Instant = std::chrono::steady_clock::time_point;
using srflx::classify::MappingClass;

// --- the shared socket --------------------------------------------------------

// An IPv6 UDP socket that also carries IPv4 (IPV6_V6ONLY off) on [::]:port,
// registered with the calling coroutine's executor.
base::Result<Socket> bind_dual_stack(const boost::asio::any_io_executor& ex, std::uint16_t port);
// Dual-stack first, plain IPv4 on 0.0.0.0:port as the fallback.
base::Result<Socket> bind_ice_udp(const boost::asio::any_io_executor& ex, std::uint16_t port);

// The live socket as the mux sees it: IPv4 peers without the mapped form,
// and the probe's STUN answers handed to the gate before the mux sees them.
class DualStackConn : public webrtc::mux::DatagramConn {
 public:
  DualStackConn(Socket socket, std::shared_ptr<srflx::probe::ProbeGate> gate);

  // Never used on the shared socket: connecting it would cut every other
  // peer off. Always an error.
  boost::asio::awaitable<base::Result<void>> connect(base::SocketAddr remote) override;
  boost::asio::awaitable<base::Result<std::size_t>> receive(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::Result<webrtc::mux::Received>> receive_from(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<base::Result<std::size_t>> send(std::span<const std::uint8_t> bytes) override;
  base::Result<std::size_t> send_to(std::span<const std::uint8_t> bytes, const base::SocketAddr& to) override;
  std::size_t send_many(std::span<const webrtc::mux::OutDatagram> datagrams) override;
  // Always IPv4: 0.0.0.0 with the port for a dual-stack socket.
  base::Result<base::SocketAddr> local_addr() const override;
  std::optional<base::SocketAddr> remote_addr() const override { return std::nullopt; }
  // Nothing: the socket closes when its last holder lets go of it.
  base::Result<void> close() override { return {}; }
  std::optional<webrtc::mux::Received> next_in_run(std::span<std::uint8_t> buf) override;

  const Socket& socket() const { return socket_; }
  const std::shared_ptr<srflx::probe::ProbeGate>& gate() const { return gate_; }

 private:
  Socket socket_;
  std::shared_ptr<srflx::probe::ProbeGate> gate_;
  bool v6_ = false;  // read once: every send needs it
  std::atomic<bool> gso_{true};
  webrtc::mux::SocketReceiver receiver_;  // the receive loop's only
};

// --- API objects --------------------------------------------------------------

// The program's usable IPv4 addresses for ICE: not 0/32, 255.255.255.255,
// 127/8, 169.254/16, 224/4, 25/8 or 26/8.
bool usable_ipv4(const base::IpAddr& a);

base::Result<std::shared_ptr<webrtc::pc::Api>> build_api(std::shared_ptr<webrtc::mux::UdpMux> mux,
                                                         media::probe::VideoCodec codec, bool main_first);
base::Result<std::shared_ptr<webrtc::pc::Api>> build_api6(std::shared_ptr<webrtc::mux::UdpMux> mux,
                                                          const base::IpAddr& addr, media::probe::VideoCodec codec,
                                                          bool main_first);
// The IPv4 filter of build_api: pinned to `pinned` when it is usable.
std::function<bool(const base::IpAddr&)> ipv4_filter(std::optional<base::IpAddr> pinned);
std::function<bool(const base::IpAddr&)> ipv6_filter(base::IpAddr addr);

// --- the transport --------------------------------------------------------------

struct Srflx {
  std::string_view source;  // "stun", "upnp", "natpmp"
  base::IpAddr ip;
  std::uint16_t port = 0;
  MappingClass cls = MappingClass::Unknown;
};

struct V6Path {
  std::shared_ptr<webrtc::mux::UdpMux> mux;
  std::shared_ptr<webrtc::pc::Api> api;
  base::IpAddr addr;
};

struct Igd {
  std::string_view kind;
  base::IpAddr external_ip;
  std::uint16_t external_port = 0;
};

// The port of the last live that ended with a gateway mapping (0: none).
extern std::atomic<std::uint16_t> LAST_MUX_PORT;

class HostTransport {
 public:
  std::vector<srflx::probe::ProbeEntry> entries;
  std::optional<nat::PortMapping> mapping;
  Instant discovered_at{};
  Instant next_check{};
  std::optional<Srflx> srflx;
  std::shared_ptr<webrtc::pc::Api> api;
  std::shared_ptr<webrtc::mux::UdpMux> mux;
  Socket socket;
  std::shared_ptr<srflx::probe::ProbeGate> gate;
  std::optional<V6Path> v6;
  std::optional<Igd> igd;
  std::optional<std::string_view> nat_reason;
  std::uint16_t mux_port = 0;
  MappingClass nat_class = MappingClass::Unknown;
  std::uint8_t queried = 0, sent = 0, answered = 0;
  // Where background work of the transport runs (removal of a mapping that
  // a fold replaced), and its owner; release waits for it.
  boost::asio::any_io_executor ex;
  std::shared_ptr<base::TaskGroup> background = std::make_shared<base::TaskGroup>();

  // Binds the port (the remembered one first), maps it and probes it
  // together, moves to a fresh port when the old one's NAT state is stale,
  // and builds the mux and the API objects.
  static boost::asio::awaitable<base::Result<HostTransport>> open(media::probe::VideoCodec codec, bool main_first);
  // Removes the mapping (at most 2 s), closes the muxes and waits (at most
  // 500 ms) until the port can be bound again.
  static boost::asio::awaitable<void> release(HostTransport t);

  // Folds a mapping result and a probe report in. A mapping that is not
  // kept is removed from its gateway in the background.
  void fold_discovery(nat::PortMapResult r, srflx::probe::ProbeReport p);
  // A STUN re-probe through the mux (answers come through the gate).
  boost::asio::awaitable<void> refresh_srflx(std::uint8_t attempts);
  // The configured servers while nothing is advertised, else none.
  std::vector<core::ice::IceServer> initial_ice(const std::vector<core::ice::IceServer>& servers) const;

  std::vector<webrtc::pc::IceCandidateInit> srflx_candidates() const;
  std::string diag() const;

  // What fold_discovery and refresh_srflx do, on the given clock (tests).
  void fold_discovery_at(Instant now, nat::PortMapResult r, srflx::probe::ProbeReport p);
  void fold_refresh_at(Instant now, srflx::probe::ProbeReport p);
};

// The machine's global IPv6 address (2000::/3) as the system would use it
// towards the internet; sends nothing.
std::optional<base::IpAddr> primary_ipv6();

}  // namespace tavro::rtc::transport
