#include "webrtc/pc/peer_connection.h"

#include <algorithm>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "base/watch.h"
#include "webrtc/mux/datagram_conn.h"
#include "webrtc/pc/api.h"
#include "webrtc/pc/runtime.h"

namespace tavro::webrtc::pc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "tavro::webrtc::pc";
constexpr auto kStunResolveLimit = std::chrono::seconds(2);

Instant now() { return std::chrono::steady_clock::now(); }

template <class F>
using Callback = std::shared_ptr<const std::function<F>>;

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl>, MediaWriter {
  struct Sink : mux::MuxSink {
    std::weak_ptr<Impl> impl;
    void on_datagram(std::span<const std::uint8_t> bytes, const base::SocketAddr& from,
                     const base::SocketAddr& local) override {
      if (auto i = impl.lock()) i->on_datagram(bytes, from, local);
    }
  };
  struct Path {
    std::shared_ptr<mux::UdpMux> mux;
    std::unique_ptr<mux::Endpoint> endpoint;
    base::SocketAddr local;
  };

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // used on the strand only

  mutable std::mutex mu;
  std::unique_ptr<Core> core;
  std::shared_ptr<MediaHandler> media;
  std::vector<Path> paths;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::optional<Instant> armed;
  std::vector<std::uint8_t> send_buf;
  bool closed = false;

  Callback<void(PeerConnectionState)> on_state;
  Callback<void(IceConnectionState)> on_ice_state;
  Callback<void(std::optional<IceCandidate>)> on_candidate;

  base::WatchSender<bool> gathered_tx;
  base::WatchReceiver<bool> gathered_rx;

  explicit Impl(asio::any_io_executor e) : ex(e), strand(asio::make_strand(e)), timer(strand) {
    auto [tx, rx] = base::watch<bool>(false);
    gathered_tx = std::move(tx);
    gathered_rx = std::move(rx);
  }

  // ---- everything below runs with `mu` held ----

  void send_locked(const base::SocketAddr& local, const base::SocketAddr& to, std::span<const std::uint8_t> bytes) {
    Path* path = nullptr;
    for (auto& p : paths) {
      if (p.local.port() == local.port() && p.local.is_v4() == local.is_v4()) {
        path = &p;
        break;
      }
    }
    if (!path && paths.size() == 1) path = &paths.front();
    if (!path || !path->endpoint) {
      TLOG_DEBUG(kLog, "no socket serves {}; datagram to {} dropped", local, to);
      return;
    }
    if (auto r = path->endpoint->send_to(bytes, to); !r) TLOG_DEBUG(kLog, "send to {}: {}", to, r.error());
  }

  // The callback is looked up when it runs, so that none starts once the
  // handle has been released (which clears them).
  template <class F, class... A>
  void post_callback(Callback<F> Impl::*which, A... args) {
    if (!(this->*which)) return;
    asio::post(strand, [w = weak_from_this(), which, args...] {
      auto self = w.lock();
      if (!self) return;
      Callback<F> cb;
      {
        std::lock_guard lock(self->mu);
        cb = (*self).*which;
      }
      if (cb && *cb) (*cb)(args...);
    });
  }

  void handle_event_locked(Event& e) {
    Instant t = now();
    if (auto* lc = std::get_if<LocalCandidateEvent>(&e)) {
      post_callback(&Impl::on_candidate, std::optional<IceCandidate>(lc->candidate));
    } else if (std::holds_alternative<GatheringCompleteEvent>(e)) {
      post_callback(&Impl::on_candidate, std::optional<IceCandidate>());
      gathered_tx.send(true);
    } else if (auto* is = std::get_if<IceStateEvent>(&e)) {
      post_callback(&Impl::on_ice_state, is->state);
    } else if (auto* st = std::get_if<StateEvent>(&e)) {
      TLOG_DEBUG(kLog, "connection state {}", to_string(st->state));
      post_callback(&Impl::on_state, st->state);
    } else if (auto* sp = std::get_if<SelectedPairEvent>(&e)) {
      if (sp->pair) {
        for (auto& p : paths) {
          if (p.endpoint && p.local.port() == sp->pair->local.port() && p.local.is_v4() == sp->pair->local.is_v4()) {
            p.endpoint->add_remote(sp->pair->remote);
          }
        }
        TLOG_DEBUG(kLog, "selected pair {} -> {}", sp->pair->local, sp->pair->remote);
      }
    } else if (auto* n = std::get_if<NegotiatedEvent>(&e)) {
      if (media) media->on_negotiated(t, n->sections, *this);
    } else if (std::holds_alternative<TransportReadyEvent>(e)) {
      if (media) media->on_transport_ready(t, *this);
    } else if (auto* r = std::get_if<RtpEvent>(&e)) {
      if (media) media->on_rtp(t, std::move(r->packet), *this);
    } else if (auto* c = std::get_if<RtcpEvent>(&e)) {
      if (media) media->on_rtcp(t, std::move(c->packet), *this);
    }
  }

  void drive_locked() {
    for (;;) {
      bool any = false;
      while (auto t = core->poll_transmit()) {
        any = true;
        send_locked(t->local, t->destination, t->bytes);
      }
      while (auto e = core->poll_event()) {
        any = true;
        handle_event_locked(*e);
      }
      if (!any) break;
    }
    arm_locked();
  }

  void arm_locked() {
    std::optional<Instant> next = closed ? std::nullopt : core->poll_timeout();
    if (media && !closed) {
      if (auto m = media->poll_timeout(); m && (!next || *m < *next)) next = m;
    }
    if (next == armed) return;
    armed = next;
    asio::post(strand, [w = weak_from_this(), next] {
      auto self = w.lock();
      if (!self) return;
      if (!next) {
        self->timer.cancel();
        return;
      }
      self->timer.expires_at(*next);
      self->timer.async_wait([w](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = w.lock()) s->on_timer();
      });
    });
  }

  void on_timer() {
    std::lock_guard lock(mu);
    if (closed) return;
    armed.reset();
    Instant t = now();
    core->handle_timeout(t);
    if (media) media->handle_timeout(t, *this);
    drive_locked();
  }

  void on_datagram(std::span<const std::uint8_t> bytes, const base::SocketAddr& from, const base::SocketAddr& local) {
    std::lock_guard lock(mu);
    if (closed) return;
    core->handle_datagram(now(), local, from, bytes);
    drive_locked();
  }

  // ---- MediaWriter (called with `mu` held) ----

  base::Result<void> send_protected(std::size_t len, bool rtcp) {
    auto out = rtcp ? core->protect_rtcp(send_buf, len) : core->protect_rtp(send_buf, len);
    if (!out) return std::unexpected(std::move(out.error()));
    send_locked(out->local, out->destination, std::span(send_buf).first(out->size));
    return {};
  }
  std::span<std::uint8_t> buffer_for(std::size_t len) {
    if (send_buf.size() < len + srtp::Session::kMaxTrailer) send_buf.resize(len + srtp::Session::kMaxTrailer);
    return std::span(send_buf).first(len);
  }
  base::Result<void> write_rtp(const rtp::Packet& packet) override {
    std::size_t len = packet.marshal_size();
    auto n = packet.marshal_to(buffer_for(len));
    if (!n) return std::unexpected(std::move(n.error()));
    return send_protected(*n, false);
  }
  base::Result<void> write_rtp(std::span<const std::uint8_t> plain) override {
    std::ranges::copy(plain, buffer_for(plain.size()).begin());
    return send_protected(plain.size(), false);
  }
  base::Result<void> write_rtcp(std::span<const std::uint8_t> plain) override {
    std::ranges::copy(plain, buffer_for(plain.size()).begin());
    return send_protected(plain.size(), true);
  }
  bool ready() const override {
    return !closed && core->state() == PeerConnectionState::Connected;
  }

  // ---- close ----

  void close() {
    std::vector<Path> dropped;
    std::shared_ptr<MediaHandler> m;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      core->close(now());
      drive_locked();  // close_notify and the closed states
      closed = true;
      m = media;
      dropped = std::move(paths);
      paths.clear();
      gathered_tx.send(true);
      armed.reset();
    }
    if (m) m->on_close();
    asio::post(strand, [w = weak_from_this()] {
      if (auto s = w.lock()) s->timer.cancel();
    });
    // Endpoints and own muxes go outside the lock: the mux may be about to
    // call our sink, which takes it.
    dropped.clear();
  }
};

// ---------------------------------------------------------------------------

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerConnection::~PeerConnection() {
  impl_->close();
  std::lock_guard lock(impl_->mu);
  impl_->on_state.reset();
  impl_->on_ice_state.reset();
  impl_->on_candidate.reset();
}

base::Result<SessionDescription> PeerConnection::create_offer() {
  std::lock_guard lock(impl_->mu);
  return impl_->core->create_offer();
}

base::Result<SessionDescription> PeerConnection::create_answer() {
  std::lock_guard lock(impl_->mu);
  return impl_->core->create_answer();
}

base::Result<void> PeerConnection::set_local_description(const SessionDescription& d) {
  std::lock_guard lock(impl_->mu);
  auto r = impl_->core->set_local_description(now(), d);
  impl_->drive_locked();
  return r;
}

base::Result<void> PeerConnection::set_remote_description(const SessionDescription& d) {
  std::lock_guard lock(impl_->mu);
  auto r = impl_->core->set_remote_description(now(), d);
  impl_->drive_locked();
  return r;
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->local_description();
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->remote_description();
}

base::Result<void> PeerConnection::add_ice_candidate(const IceCandidateInit& c) {
  std::lock_guard lock(impl_->mu);
  auto r = impl_->core->add_ice_candidate(c);
  impl_->drive_locked();
  return r;
}

base::Result<SenderInfo> PeerConnection::add_track(sdp::MediaKind kind, std::string track_id, std::string stream_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->core->add_track(kind, std::move(track_id), std::move(stream_id));
}

base::Result<void> PeerConnection::remove_track(const std::string& track_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->core->remove_track(track_id);
}

std::vector<TransceiverInfo> PeerConnection::transceivers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->transceivers();
}

void PeerConnection::on_peer_connection_state_change(std::function<void(PeerConnectionState)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_state = std::make_shared<const std::function<void(PeerConnectionState)>>(std::move(f));
}

void PeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_ice_state = std::make_shared<const std::function<void(IceConnectionState)>>(std::move(f));
}

void PeerConnection::on_ice_candidate(std::function<void(std::optional<IceCandidate>)> f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_candidate = std::make_shared<const std::function<void(std::optional<IceCandidate>)>>(std::move(f));
}

asio::awaitable<void> PeerConnection::gathering_complete() {
  base::WatchReceiver<bool> rx;
  {
    std::lock_guard lock(impl_->mu);
    rx = impl_->gathered_rx;
  }
  while (!*rx.borrow()) {
    if (!co_await rx.changed()) break;
  }
}

PeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->state();
}

IceConnectionState PeerConnection::ice_connection_state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->ice_state();
}

IceGatheringState PeerConnection::ice_gathering_state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->gathering_state();
}

SignalingState PeerConnection::signaling_state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->signaling_state();
}

StatsReport PeerConnection::get_stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->stats();
}

void PeerConnection::close() { impl_->close(); }

asio::any_io_executor PeerConnection::executor() const { return impl_->ex; }

PeerConnection::MediaAccess::MediaAccess(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)), lock_(impl_->mu), now_(now()) {}

PeerConnection::MediaAccess::~MediaAccess() {
  if (impl_ && lock_.owns_lock() && !impl_->closed) impl_->drive_locked();
}

MediaHandler* PeerConnection::MediaAccess::handler() const { return impl_->media.get(); }
MediaWriter& PeerConnection::MediaAccess::writer() const { return *impl_; }

PeerConnection::MediaAccess PeerConnection::media() { return MediaAccess(impl_); }

// ---------------------------------------------------------------------------

namespace {

// Resolves STUN server names off the caller's path; the connection gathers
// once they are known (or after kStunResolveLimit).
void resolve_stun_servers(std::weak_ptr<PeerConnection::Impl> weak, asio::any_io_executor ex,
                          std::vector<std::pair<std::string, std::uint16_t>> names,
                          std::vector<base::SocketAddr> known);

}  // namespace

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(const Configuration& config) {
  const auto& se = settings_;
  asio::any_io_executor ex = se.executor() ? *se.executor() : default_executor();

  std::vector<base::SocketAddr> stun;
  std::vector<std::pair<std::string, std::uint16_t>> names;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      auto hp = parse_stun_url(url);
      if (!hp) {
        TLOG_DEBUG(kLog, "ICE server {} skipped: only stun: URLs are supported", url);
        continue;
      }
      if (auto ip = base::IpAddr::parse(hp->first)) {
        stun.emplace_back(*ip, hp->second);
      } else {
        names.push_back(std::move(*hp));
      }
    }
  }

  auto cert = dtls::Certificate::generate();
  if (!cert) return std::unexpected(std::move(cert.error()).context("new peer connection"));
  CoreConfig cc{*cert, caps_, se.ice_config(), se.dtls_config(), ice::system_random(), stun, !names.empty()};
  cc.ice.udp4 = se.network_filter().udp4;
  cc.ice.udp6 = se.network_filter().udp6;
  auto core = Core::create(std::move(cc));
  if (!core) return std::unexpected(std::move(core.error()).context("new peer connection"));

  auto impl = std::make_shared<PeerConnection::Impl>(ex);
  impl->core = std::move(*core);
  impl->sink->impl = impl;

  std::vector<std::shared_ptr<mux::UdpMux>> muxes;
  if (se.udp_mux()) {
    muxes.push_back(se.udp_mux());
  } else {
    auto [min, max] = se.port_range();
    std::optional<base::Error> first_error;
    auto bind = [&](base::IpAddr any) {
      auto conn = mux::UdpSocketConn::bind_range(ex, any, min, max);
      if (!conn) {
        TLOG_DEBUG(kLog, "no {} socket: {:#}", any.is_v4() ? "IPv4" : "IPv6", conn.error());
        if (!first_error) first_error = std::move(conn.error());
        return;
      }
      auto m = mux::UdpMux::create(ex, std::move(*conn));
      if (!m) {
        if (!first_error) first_error = std::move(m.error());
        return;
      }
      muxes.push_back(std::move(*m));
    };
    if (se.network_filter().udp4) bind(base::IpAddr::v4(0, 0, 0, 0));
    if (se.network_filter().udp6) bind(*base::IpAddr::parse("::"));
    if (muxes.empty()) {
      base::Error e = first_error ? std::move(*first_error) : base::Error("no network type enabled");
      return std::unexpected(std::move(e).context("new peer connection: no UDP socket"));
    }
  }
  for (auto& m : muxes) {
    PeerConnection::Impl::Path p;
    p.mux = m;
    p.local = m->local_addr();
    p.endpoint = m->open(impl->sink);
    p.endpoint->add_ufrag(impl->core->local_ufrag());
    for (const auto& b : m->host_bases(se.network_filter())) impl->core->add_host_base(b);
    impl->paths.push_back(std::move(p));
  }

  if (media_factory_) {
    auto m = media_factory_(interceptors_);
    if (!m) return std::unexpected(std::move(m.error()).context("new peer connection"));
    impl->media = std::move(*m);
  }
  if (!names.empty()) resolve_stun_servers(impl, ex, std::move(names), {});
  return std::make_shared<PeerConnection>(std::move(impl));
}

namespace {

struct Resolution {
  std::weak_ptr<PeerConnection::Impl> weak;
  std::mutex mu;
  std::vector<base::SocketAddr> found;
  std::size_t pending = 0;
  bool done = false;
  std::shared_ptr<asio::ip::udp::resolver> resolver;
  std::shared_ptr<asio::steady_timer> limit;

  void finish() {
    std::vector<base::SocketAddr> servers;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      servers = found;
    }
    limit->cancel();
    resolver->cancel();
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mu);
      if (impl->closed) return;
      impl->core->release_gathering(now(), servers);
      impl->drive_locked();
    }
  }
};

void resolve_stun_servers(std::weak_ptr<PeerConnection::Impl> weak, asio::any_io_executor ex,
                          std::vector<std::pair<std::string, std::uint16_t>> names,
                          std::vector<base::SocketAddr> known) {
  auto r = std::make_shared<Resolution>();
  r->weak = std::move(weak);
  r->found = std::move(known);
  r->pending = names.size();
  r->resolver = std::make_shared<asio::ip::udp::resolver>(ex);
  r->limit = std::make_shared<asio::steady_timer>(ex, kStunResolveLimit);
  r->limit->async_wait([r](const boost::system::error_code& ec) {
    if (!ec) r->finish();
  });
  for (auto& [host, port] : names) {
    r->resolver->async_resolve(host, std::to_string(port),
                               [r, host](const boost::system::error_code& ec,
                                         asio::ip::udp::resolver::results_type results) {
                                 bool last;
                                 {
                                   std::lock_guard lock(r->mu);
                                   if (!ec) {
                                     for (const auto& e : results) {
                                       auto ep = e.endpoint();
                                       if (auto sa = base::SocketAddr::from_sockaddr(ep.data())) {
                                         r->found.push_back(*sa);
                                       }
                                     }
                                   } else {
                                     TLOG_DEBUG(kLog, "STUN server {}: {}", host, ec.message());
                                   }
                                   last = --r->pending == 0;
                                 }
                                 if (last) r->finish();
                               });
  }
}

}  // namespace

}  // namespace tavro::webrtc::pc
