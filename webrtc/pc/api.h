// The API object peer connections are made from: a setting engine (network,
// ports, filters), the media engine (codecs, feedback, header extensions)
// and the interceptor registry. Every peer connection made from one API
// object inherits them.
//
//   media::MediaEngine me;  me.register_codec(...);
//   interceptor::Registry ir;  media::register_default_interceptors(me, ir);
//   SettingEngine se;  se.set_udp_mux(mux);  se.set_network_types({NetworkType::Udp4});
//   auto api = ApiBuilder{}.with_media_engine(me).with_interceptor_registry(ir).with_setting_engine(se).build();
//   auto pc = api->new_peer_connection(Configuration{});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "base/net.h"
#include "webrtc/dtls/endpoint.h"
#include "webrtc/ice/agent.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/media/media_engine.h"
#include "webrtc/mux/udp_mux.h"
#include "webrtc/sdp/jsep.h"

namespace tavro::webrtc::pc {

class PeerConnection;

enum class NetworkType { Udp4, Udp6 };

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Configuration {
  // Only "stun:" URLs are used (TURN is not supported); host names are
  // resolved before gathering starts, at most 2 s each.
  std::vector<IceServer> ice_servers;
};

class SettingEngine {
 public:
  // Every peer connection gathers on this mux's socket and sends through it.
  void set_udp_mux(std::shared_ptr<mux::UdpMux> mux) { mux_ = std::move(mux); }
  void set_network_types(std::vector<NetworkType> types);
  void set_interface_filter(std::function<bool(std::string_view)> f) { filter_.interface_filter = std::move(f); }
  void set_ip_filter(std::function<bool(const base::IpAddr&)> f) { filter_.ip_filter = std::move(f); }
  // Without a mux: the ports each peer connection's own sockets bind from
  // (IPv4 and IPv6 take the same port when they can). 0, 0: any free port.
  base::Result<void> set_ephemeral_udp_port_range(std::uint16_t min, std::uint16_t max);
  // Where peer connections run their timers and callbacks; by default the
  // stack's own thread.
  void set_executor(boost::asio::any_io_executor ex) { executor_ = std::move(ex); }
  // Loopback addresses as host candidates (tests on one machine).
  void set_include_loopback_candidate(bool on) { filter_.include_loopback = on; }
  // ICE timers and caps; role and credentials are the peer connection's.
  void set_ice_config(ice::AgentConfig cfg) { ice_ = std::move(cfg); }
  void set_dtls_config(dtls::Config cfg) { dtls_ = std::move(cfg); }

  const std::shared_ptr<mux::UdpMux>& udp_mux() const { return mux_; }
  const mux::NetworkFilter& network_filter() const { return filter_; }
  std::pair<std::uint16_t, std::uint16_t> port_range() const { return {port_min_, port_max_}; }
  const std::optional<boost::asio::any_io_executor>& executor() const { return executor_; }
  const ice::AgentConfig& ice_config() const { return ice_; }
  const dtls::Config& dtls_config() const { return dtls_; }

 private:
  std::shared_ptr<mux::UdpMux> mux_;
  mux::NetworkFilter filter_;
  std::uint16_t port_min_ = 0, port_max_ = 0;
  std::optional<boost::asio::any_io_executor> executor_;
  ice::AgentConfig ice_;
  dtls::Config dtls_;
};

// What SDP offers for a media engine: codecs by encoding name, feedback,
// header extensions with the engine's ids.
sdp::Capabilities capabilities_of(const media::MediaEngine& engine);

class Api : public std::enable_shared_from_this<Api> {
 public:
  base::Result<std::shared_ptr<PeerConnection>> new_peer_connection(const Configuration& config);

  const SettingEngine& setting_engine() const { return settings_; }
  const media::MediaEngine& media_engine() const { return media_; }
  const interceptor::Registry& interceptors() const { return interceptors_; }
  const sdp::Capabilities& capabilities() const { return caps_; }

 private:
  friend class ApiBuilder;
  Api() = default;
  SettingEngine settings_;
  media::MediaEngine media_;
  interceptor::Registry interceptors_;
  sdp::Capabilities caps_;
};

class ApiBuilder {
 public:
  ApiBuilder& with_setting_engine(SettingEngine s) {
    settings_ = std::move(s);
    return *this;
  }
  ApiBuilder& with_media_engine(media::MediaEngine m) {
    media_ = std::move(m);
    return *this;
  }
  ApiBuilder& with_interceptor_registry(interceptor::Registry r) {
    interceptors_ = std::move(r);
    return *this;
  }
  std::shared_ptr<Api> build();

 private:
  SettingEngine settings_;
  media::MediaEngine media_;
  interceptor::Registry interceptors_;
};

}  // namespace tavro::webrtc::pc
