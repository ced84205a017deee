/*
 * Runs the connection core on real sockets and a timer, and joins it to the RTP session. Datagrams
 * and timeouts enter the core under `mu`; drive_locked() then empties it, sending datagrams,
 * posting callbacks to a strand and queueing media. pump_media() hands that media to the session
 * after the lock is released and arms the timer again. Outgoing media takes the opposite way, from
 * the session through Transport into the core's encryption and on to a socket. The session calls
 * back into code that takes `mu`, so calls that may make it send must not hold that lock.
 */
#include "webrtc/pc/peer_connection.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "base/task_group.h"
#include "base/watch.h"
#include "webrtc/mux/sockets.h"
#include "webrtc/pc/api.h"
#include "webrtc/pc/runtime.h"

namespace tavro::webrtc::pc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "tavro::webrtc::pc";

// The steady clock is also the one the asio timer runs on, so deadlines can be passed to it
// unchanged, and setting the system time does not disturb them.
Instant now() { return std::chrono::steady_clock::now(); }

// Shared, so that a caller can copy the pointer under the lock and run the function after
// unlocking, even if the handler is replaced in the meantime.
template <class F>
using Callback = std::shared_ptr<const std::function<F>>;

media::MediaKind media_kind_of(sdp::MediaKind k) {
  return k == sdp::MediaKind::Audio ? media::MediaKind::Audio : media::MediaKind::Video;
}

std::vector<media::RtpCodecParameters> codec_parameters(sdp::MediaKind kind, const std::vector<sdp::Codec>& codecs) {
  std::vector<media::RtpCodecParameters> out;
  for (const auto& c : codecs) {
    media::RtpCodecParameters p;
    p.payload_type = c.payload_type;
    // The kind and the codec name form the MIME type, for example "video/H264".
    p.capability.mime_type = std::string(sdp::to_string(kind)) + "/" + c.name;
    p.capability.clock_rate = c.clock_rate;
    p.capability.channels = c.channels;
    p.capability.sdp_fmtp_line = c.fmtp;
    for (const auto& fb : c.feedback) p.capability.rtcp_feedback.push_back({fb.type, fb.parameter});
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<media::RtpHeaderExtensionParameters> extension_parameters(const std::vector<sdp::Extmap>& exts) {
  std::vector<media::RtpHeaderExtensionParameters> out;
  for (const auto& e : exts) {
    // The target field holds one byte. An id outside 1 to 255 is left out rather than cut down;
    // 256 would otherwise turn into 0.
    if (e.id >= 1 && e.id <= 255) out.push_back({e.uri, static_cast<std::uint8_t>(e.id)});
  }
  return out;
}

// The SSRC of the media stream itself: the first one that is not the
// repair stream of an FID group.
std::optional<std::uint32_t> primary_ssrc(const sdp::NegotiatedSection& s) {
  // In an FID group the first SSRC is the media and the later ones repair it. With SSRCs 20 and 10
  // and the group "FID 10 20", 20 is passed over and 10 returned. The result is empty if no SSRC
  // was announced or all of them are repair streams.
  for (auto ssrc : s.remote_ssrcs) {
    bool repair = std::any_of(s.remote_ssrc_groups.begin(), s.remote_ssrc_groups.end(), [&](const sdp::SsrcGroup& g) {
      return g.semantics == "FID" && g.ssrcs.size() >= 2 && std::find(g.ssrcs.begin() + 1, g.ssrcs.end(), ssrc) != g.ssrcs.end();
    });
    if (!repair) return ssrc;
  }
  return std::nullopt;
}

}  // namespace

// Posted handlers, the sink and the transport refer to this object weakly, so none of them keeps a
// dropped connection alive. `mu` guards the core, the maps, the paths, the send buffer and the
// media queue. The session has its own lock, which may be taken while holding `mu`, but not the
// other way round.
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  struct Sink : mux::MuxSink {
    std::weak_ptr<Impl> impl;
    void on_datagram(std::span<const std::uint8_t> bytes, const base::SocketAddr& from,
                     const base::SocketAddr& local) override {
      if (auto i = impl.lock()) i->on_datagram(bytes, from, local);
    }
    void on_datagrams(std::span<const std::span<const std::uint8_t>> datagrams, const base::SocketAddr& from,
                      const base::SocketAddr& local) override {
      if (auto i = impl.lock()) i->on_datagrams(datagrams, from, local);
    }
  };
  // The RTP session's way out; it holds the connection weakly.
  struct Transport : media::RtpTransport {
    std::weak_ptr<Impl> impl;
    base::Result<void> send_rtp(const rtp::Packet& packet) override {
      auto i = impl.lock();
      if (!i) return std::unexpected(base::Error("the peer connection is gone"));
      return i->send_rtp(packet);
    }
    base::Result<void> send_rtcp(std::span<const rtcp::Packet> compound) override {
      auto i = impl.lock();
      if (!i) return std::unexpected(base::Error("the peer connection is gone"));
      return i->send_rtcp(compound);
    }
  };
  // The order of the members matters: they are destroyed from last to first, so the endpoint goes
  // before the mux that opened it.
  struct Path {
    std::shared_ptr<mux::UdpMux> mux;
    std::unique_ptr<mux::Endpoint> endpoint;
    base::SocketAddr local;
  };
  using MediaItem = std::variant<NegotiatedEvent, RtpEvent, RtcpEvent>;

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // used on the strand only
  // Keeps the Api alive, whose media engine apply_negotiation() reads.
  std::shared_ptr<const Api> api;

  mutable std::mutex mu;
  std::unique_ptr<Core> core;
  std::shared_ptr<media::RtpSession> session;
  // Keyed by the local SSRC, which the core also reports in a negotiated section, so a section
  // leads back to its sender.
  std::map<std::uint32_t, std::shared_ptr<media::RtpSender>> senders;
  std::map<std::string, std::shared_ptr<media::RtpReceiver>> receivers;  // by mid
  std::vector<Path> paths;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<Transport> transport = std::make_shared<Transport>();
  // The deadline last posted to the timer, or empty if none is pending. arm_locked() compares
  // against it to avoid needless posts.
  std::optional<Instant> armed;
  // Reused for outgoing media and only ever enlarged. A packet is marshalled, encrypted and sent
  // from it under one hold of `mu`, so two writers cannot mix their bytes.
  std::vector<std::uint8_t> send_buf;
  // Set once in close() and never cleared.
  bool closed = false;
  // Gathering's server lookups: cancelled at close, with the Impl at the
  // latest.
  base::TaskGroup tasks;

  // Media work runs outside `mu`, one caller at a time, in event order.
  std::deque<MediaItem> media_queue;
  // True while some thread works through media_queue. Others then just leave their items there,
  // which keeps the order of events.
  bool pumping = false;

  Callback<void(PeerConnectionState)> on_state;
  Callback<void(IceConnectionState)> on_ice_state;
  Callback<void(std::optional<IceCandidate>)> on_candidate;

  // Becomes true when gathering completes and also at close, so that a task in
  // gathering_complete() does not wait for an event that can no longer come.
  base::WatchSender<bool> gathered_tx;
  base::WatchReceiver<bool> gathered_rx;

  // The weak pointers in sink and transport cannot be set here, as no shared_ptr owns the object
  // yet; new_peer_connection() fills them in afterwards.
  explicit Impl(asio::any_io_executor e) : ex(e), strand(asio::make_strand(e)), timer(strand) {
    auto [tx, rx] = base::watch<bool>(false);
    gathered_tx = std::move(tx);
    gathered_rx = std::move(rx);
  }

  // ---- with `mu` held ----

  void send_locked(const base::SocketAddr& local, const base::SocketAddr& to, std::span<const std::uint8_t> bytes) {
    Path* path = nullptr;
    for (auto& p : paths) {
      if (p.local.port() == local.port() && p.local.is_v4() == local.is_v4()) {
        path = &p;
        break;
      }
    }
    // With a single socket there is nothing to choose, so it is used even if the port differs.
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
    // Posted and never called from here: `mu` is held, and a handler that called a method of the
    // connection would lock it a second time.
    asio::post(strand, [w = weak_from_this(), which, args...] {
      auto self = w.lock();
      if (!self) return;
      Callback<F> cb;
      {
        std::lock_guard lock(self->mu);
        cb = (*self).*which;
      }
      // The second test covers a handler that was registered as an empty std::function.
      if (cb && *cb) (*cb)(args...);
    });
  }

  void handle_event_locked(Event& e) {
    if (auto* lc = std::get_if<LocalCandidateEvent>(&e)) {
      post_callback(&Impl::on_candidate, std::optional<IceCandidate>(lc->candidate));
    } else if (std::holds_alternative<GatheringCompleteEvent>(e)) {
      // An empty candidate tells the application that no more will follow.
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
      // Media is queued instead of handled here because the session may answer by sending, and
      // send_rtp() and send_rtcp() take `mu`.
      media_queue.emplace_back(std::move(*n));
    } else if (auto* r = std::get_if<RtpEvent>(&e)) {
      media_queue.emplace_back(std::move(*r));
    } else if (auto* c = std::get_if<RtcpEvent>(&e)) {
      media_queue.emplace_back(std::move(*c));
    }
  }

  // Alternates between datagrams and events until one round finds neither, since polling one may
  // leave something for the other. It has to run after a change to the core before `mu` is
  // released, or replies would wait for the next input.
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
  }

  void arm_locked() {
    // The earlier deadline of core and session wins, as one timer serves both. Once closed, the
    // value stays empty, which cancels a pending wait.
    std::optional<Instant> next;
    if (!closed) {
      next = core->poll_timeout();
      // The session's own lock only; it never waits for ours while holding it.
      if (auto m = session->poll_timeout(); m && (!next || *m < *next)) next = m;
    }
    // With the deadline unchanged the timer is already right; most datagrams end here without a
    // post.
    if (next == armed) return;
    armed = next;
    asio::post(strand, [w = weak_from_this(), next] {
      auto self = w.lock();
      if (!self) return;
      if (!next) {
        self->timer.cancel();
        return;
      }
      // Setting a new expiry cancels the wait before it. That handler then runs with an error code
      // and returns, so a replaced deadline does not fire.
      self->timer.expires_at(*next);
      self->timer.async_wait([w](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = w.lock()) s->on_timer();
      });
    });
  }

  // ---- without `mu` ----

  void on_timer() {
    Instant t = now();
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // The wait has been used up. If `armed` kept its value and the next deadline were the same
      // instant, arm_locked() would see no change and the timer would never start again.
      armed.reset();
      core->handle_timeout(t);
      drive_locked();
    }
    // Called after the lock is released, since the session may send reports or packets from here
    // and these take `mu`.
    session->handle_timeout(t);
    pump_media();
  }

  void on_datagram(std::span<const std::uint8_t> bytes, const base::SocketAddr& from, const base::SocketAddr& local) {
    const std::span<const std::uint8_t> one[] = {bytes};
    on_datagrams(one, from, local);
  }

  // A run of datagrams from one sender: taken under one lock, driven once,
  // its media pumped once.
  void on_datagrams(std::span<const std::span<const std::uint8_t>> datagrams, const base::SocketAddr& from,
                    const base::SocketAddr& local) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // One reading of the clock serves the whole run, so all its datagrams count as having
      // arrived together.
      const Instant t = now();
      for (const auto& d : datagrams) core->handle_datagram(t, local, from, d);
      drive_locked();
    }
    pump_media();
  }

  // Follows every drive_locked() but close's: the timer is armed here, once
  // the session has seen the new media too. A pump already running arms it
  // when it finds the queue empty, under `mu`, so it sees our changes.
  void pump_media() {
    std::unique_lock lock(mu);
    // The running pump looks at the queue under `mu` before it stops, so it finds what was queued
    // before this call. The same test ends a nested call made from within handle_media(), instead
    // of starting a second pump.
    if (pumping) return;
    pumping = true;
    for (;;) {
      // After close the remaining items are dropped. The timer is armed in the same hold of the
      // lock that clears `pumping`, so no other caller can slip in between.
      if (media_queue.empty() || closed) {
        media_queue.clear();
        pumping = false;
        arm_locked();
        return;
      }
      MediaItem item = std::move(media_queue.front());
      media_queue.pop_front();
      lock.unlock();
      // The lock is open during the session's work, but `pumping` stays set, so items are still
      // handled one after another.
      handle_media(std::move(item));
      lock.lock();
    }
  }

  // Takes the item by value: it is released here, outside `mu`.
  void handle_media(MediaItem item) {
    Instant t = now();
    if (auto* r = std::get_if<RtpEvent>(&item)) {
      session->handle_rtp(t, r->packet);
    } else if (auto* c = std::get_if<RtcpEvent>(&item)) {
      session->handle_rtcp(t, c->packet);
    } else if (auto* n = std::get_if<NegotiatedEvent>(&item)) {
      apply_negotiation(n->sections);
    }
  }

  // Reached only through the media pump, so two negotiations are never applied at once and packets
  // queued behind one see its result. Codecs and header extensions are first narrowed to what the
  // media engine supports for the kind.
  void apply_negotiation(const std::vector<sdp::NegotiatedSection>& sections) {
    const auto& engine = api->media_engine();
    for (const auto& s : sections) {
      auto kind = media_kind_of(s.kind);
      auto codecs = engine.negotiate_codecs(kind, codec_parameters(s.kind, s.codecs));
      auto exts = engine.negotiate_header_extensions(kind, extension_parameters(s.extensions));
      if (s.local && sdp::sends(s.direction)) {
        std::shared_ptr<media::RtpSender> sender;
        {
          std::lock_guard lock(mu);
          // The lock covers just the lookup. The copied shared_ptr keeps the sender alive if
          // remove_track() erases it meanwhile.
          if (auto it = senders.find(s.local->ssrc); it != senders.end()) sender = it->second;
        }
        if (sender) {
          auto r = session->bind_sender(sender, codecs, exts);
          // A sender that cannot be bound costs its own m-line only; the loop goes on with the
          // others.
          if (!r) TLOG_WARN(kLog, "m-line {}: track \"{}\" not sent: {}", s.mid, s.local->track_id, r.error());
        }
      }
      if (sdp::receives(s.direction)) {
        {
          std::lock_guard lock(mu);
          // A mid gets its receiver once. A later negotiation finds it here and leaves it as it
          // is. Looking up and inserting under separate locks works because this is the one place
          // that inserts, and it does not run twice at a time.
          if (receivers.contains(s.mid)) continue;
        }
        media::ReceiverParams p;
        p.kind = kind;
        p.codecs = codecs;
        p.header_extensions = exts;
        p.ssrc = primary_ssrc(s);
        if (s.remote_msid) {
          p.track_id = s.remote_msid->track_id;
          p.stream_id = s.remote_msid->stream_id;
        }
        auto receiver = session->add_receiver(std::move(p));
        std::lock_guard lock(mu);
        receivers[s.mid] = std::move(receiver);
      }
    }
  }

  // ---- the RTP session's transport (any thread, takes `mu`) ----

  std::span<std::uint8_t> buffer_for(std::size_t len) {
    // Makes room for the trailer that encryption adds but returns just the plain part, so
    // marshalling cannot use the spare bytes. A 1200-byte packet gets a span of 1200 in a buffer
    // of at least 1200 + kMaxTrailer.
    if (send_buf.size() < len + srtp::Session::kMaxTrailer) send_buf.resize(len + srtp::Session::kMaxTrailer);
    return std::span(send_buf).first(len);
  }

  // Expects `mu` to be held and the plain packet at the start of send_buf. Encryption happens in
  // place, and the core also names the addresses to send between.
  base::Result<void> send_protected(std::size_t len, bool rtcp) {
    auto out = rtcp ? core->protect_rtcp(send_buf, len) : core->protect_rtp(send_buf, len);
    if (!out) return std::unexpected(std::move(out.error()));
    send_locked(out->local, out->destination, std::span(send_buf).first(out->size));
    return {};
  }

  base::Result<void> send_rtp(const rtp::Packet& packet) {
    std::lock_guard lock(mu);
    if (closed) return std::unexpected(base::Error("the peer connection is closed"));
    if (!core->media_ready()) return {};  // not secured yet: dropped
    auto n = packet.marshal_to(buffer_for(packet.marshal_size()));
    if (!n) return std::unexpected(std::move(n.error()));
    return send_protected(*n, false);
  }

  base::Result<void> send_rtcp(std::span<const rtcp::Packet> compound) {
    std::lock_guard lock(mu);
    if (closed) return std::unexpected(base::Error("the peer connection is closed"));
    // As in send_rtp(), a compound written before the transport is ready is dropped and reported
    // as success, whereas a closed connection gives an error.
    if (!core->media_ready()) return {};
    auto n = rtcp::marshal_to(compound, buffer_for(rtcp::marshal_size(compound)));
    if (!n) return std::unexpected(std::move(n.error()));
    return send_protected(*n, true);
  }

  // ---- close ----

  void close() {
    // Takes the paths out of the object so that they outlive the locked block below.
    std::vector<Path> dropped;
    {
      std::lock_guard lock(mu);
      // Makes a second close harmless; the destructor calls it even after an explicit close().
      if (closed) return;
      core->close(now());
      // Has to come before the paths are moved away, since the last datagrams still need a socket.
      drive_locked();  // close_notify and the closed states
      closed = true;
      media_queue.clear();
      dropped = std::move(paths);
      paths.clear();
      // Wakes tasks that wait in gathering_complete().
      gathered_tx.send(true);
      armed.reset();
    }
    session->close();
    tasks.stop();
    // The timer may be touched on the strand only, so even the cancel is posted.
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

// A running handler may hold the Impl a little longer than this handle lives. Clearing the
// callbacks under the lock makes those already posted find nothing to call.
PeerConnection::~PeerConnection() {
  impl_->close();
  std::lock_guard lock(impl_->mu);
  impl_->on_state.reset();
  impl_->on_ice_state.reset();
  impl_->on_candidate.reset();
}

namespace {

// Runs `f` on the core under the lock, then the media work it queued.
template <class F>
auto with_core(const std::shared_ptr<PeerConnection::Impl>& impl, F&& f) {
  // The lambda limits the lock to the call and the driving; pump_media() takes the same mutex and
  // would deadlock inside it. The core is driven even when `f` returned an error.
  auto r = [&] {
    std::lock_guard lock(impl->mu);
    auto out = f(*impl->core);
    impl->drive_locked();
    return out;
  }();
  impl->pump_media();
  return r;
}

}  // namespace

base::Result<SessionDescription> PeerConnection::create_offer() {
  return with_core(impl_, [](Core& c) { return c.create_offer(); });
}

base::Result<SessionDescription> PeerConnection::create_answer() {
  return with_core(impl_, [](Core& c) { return c.create_answer(); });
}

base::Result<void> PeerConnection::set_local_description(const SessionDescription& d) {
  return with_core(impl_, [&](Core& c) { return c.set_local_description(now(), d); });
}

base::Result<void> PeerConnection::set_remote_description(const SessionDescription& d) {
  return with_core(impl_, [&](Core& c) { return c.set_remote_description(now(), d); });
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
  return with_core(impl_, [&](Core& core) { return core.add_ice_candidate(c); });
}

base::Result<std::shared_ptr<media::RtpSender>> PeerConnection::add_track(std::shared_ptr<media::TrackLocal> track) {
  if (!track) return std::unexpected(base::Error("add track: no track"));
  auto kind = track->kind() == media::MediaKind::Audio ? sdp::MediaKind::Audio : sdp::MediaKind::Video;
  std::lock_guard lock(impl_->mu);
  // The core chooses the SSRC and the session's sender is created with the same one, so the
  // packets match what the SDP announces. The track is bound to codecs later, when a negotiation
  // names that SSRC.
  auto info = impl_->core->add_track(kind, track->id(), track->stream_id());
  if (!info) return std::unexpected(std::move(info.error()));
  // add_sender only takes the session's lock.
  auto sender = impl_->session->add_sender(std::move(track), info->ssrc);
  impl_->senders[info->ssrc] = sender;
  return sender;
}

base::Result<void> PeerConnection::remove_track(const std::shared_ptr<media::RtpSender>& sender) {
  if (!sender) return std::unexpected(base::Error("remove track: no sender"));
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->senders.find(sender->ssrc());
    // Comparing the pointer as well catches a sender of another connection that happens to have
    // the same SSRC.
    if (it == impl_->senders.end() || it->second != sender) {
      return std::unexpected(base::Error("remove track: the sender is not this connection's"));
    }
    // If the core refuses, the map is left untouched and the sender stays in use.
    if (auto r = impl_->core->remove_track(sender->track()->id()); !r) return r;
    impl_->senders.erase(it);
  }
  impl_->session->remove_sender(sender);
  return {};
}

std::vector<TransceiverInfo> PeerConnection::transceivers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->transceivers();
}

void PeerConnection::on_peer_connection_state_change(std::function<void(PeerConnectionState)> f) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier handler. Notifications already posted look the handler up when they run
  // and so reach the new one.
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

void PeerConnection::on_track(media::TrackHandler f) { impl_->session->on_track(std::move(f)); }

asio::awaitable<void> PeerConnection::gathering_complete() {
  base::WatchReceiver<bool> rx;
  {
    std::lock_guard lock(impl_->mu);
    // The task waits on its own copy of the receiver, with the lock released and without needing
    // the connection object any further.
    rx = impl_->gathered_rx;
  }
  // The value is tested before the first wait, so a call after gathering has finished returns at
  // once. It also ends when changed() reports false.
  while (!*rx.borrow()) {
    if (!co_await rx.changed()) break;
  }
}

std::uint64_t PeerConnection::probe() {
  return with_core(impl_, [](Core& c) { return c.probe(now()); });
}

bool PeerConnection::heard_since(std::uint64_t mark) const {
  std::lock_guard lock(impl_->mu);
  return impl_->core->heard_since(mark);
}

base::Result<void> PeerConnection::write_rtcp(std::span<const rtcp::Packet> compound) {
  // Runs without `mu`, because the session sends through send_rtcp(), which takes it. The timer is
  // looked at again afterwards, as writing may have moved the session's next deadline.
  auto r = impl_->session->write_rtcp(compound);
  std::lock_guard lock(impl_->mu);
  impl_->arm_locked();
  return r;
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
  StatsReport report;
  std::vector<TransceiverInfo> transceivers;
  {
    // Statistics and transceivers are read under one lock, so the mids looked up below belong to
    // the same state.
    std::lock_guard lock(impl_->mu);
    report = impl_->core->stats();
    transceivers = impl_->core->transceivers();
  }
  // The RTP session counts the streams (payload bytes, as the W3C stats do).
  std::erase_if(report.entries, [](const StatsEntry& e) { return std::holds_alternative<RtpStreamStats>(e); });
  // Finds the m-line by SSRC, among the senders for outbound streams and among the announced
  // remote SSRCs for inbound ones. The mid is empty if none matches, as for an SSRC the peer never
  // announced.
  auto mid_of = [&](std::uint32_t ssrc, bool outbound) {
    for (const auto& t : transceivers) {
      if (outbound && t.sender && t.sender->ssrc == ssrc) return t.mid;
      if (!outbound && std::count(t.remote_ssrcs.begin(), t.remote_ssrcs.end(), ssrc)) return t.mid;
    }
    return std::string();
  };
  auto rs = impl_->session->stats();
  for (const auto& o : rs.outbound) {
    report.entries.push_back(RtpStreamStats{fmt::format("outbound-rtp-{}", o.ssrc), std::string(media::to_string(o.kind)),
                                            true, o.ssrc, mid_of(o.ssrc, true), o.packets_sent, o.bytes_sent});
  }
  for (const auto& i : rs.inbound) {
    report.entries.push_back(RtpStreamStats{fmt::format("inbound-rtp-{}", i.ssrc), std::string(media::to_string(i.kind)),
                                            false, i.ssrc, mid_of(i.ssrc, false), i.packets_received,
                                            i.bytes_received});
  }
  return report;
}

void PeerConnection::close() { impl_->close(); }

asio::any_io_executor PeerConnection::executor() const { return impl_->ex; }

// ---------------------------------------------------------------------------

namespace {

// Resolves the STUN servers, then lets the connection gather.
asio::awaitable<void> resolve_then_gather(std::weak_ptr<PeerConnection::Impl> weak, std::vector<std::string> urls) {
  // Holds the connection only weakly during the lookup, so a slow server does not keep a dropped
  // connection alive.
  auto servers = co_await mux::resolve_stun_servers(std::move(urls));
  auto impl = weak.lock();
  if (!impl) co_return;
  {
    std::lock_guard lock(impl->mu);
    // The connection may have been closed during the lookup; its paths are gone by then.
    if (impl->closed) co_return;
    impl->core->release_gathering(now(), servers);
    impl->drive_locked();
  }
  impl->pump_media();
}

}  // namespace

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(const Configuration& config) {
  auto fail = [](base::Error e) { return std::unexpected(std::move(e).context("new peer connection")); };
  const auto& se = settings_;
  asio::any_io_executor ex = se.executor() ? *se.executor() : default_executor();

  std::vector<std::string> stun_urls;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      // A URL that does not parse as STUN, such as a turn: one, is skipped with a log line and
      // does not fail the connection.
      if (ice::parse_stun_url(url)) {
        stun_urls.push_back(url);
      } else {
        TLOG_DEBUG(kLog, "ICE server {} skipped: only stun: URLs are used", url);
      }
    }
  }

  auto cert = dtls::Certificate::generate();
  if (!cert) return fail(std::move(cert.error()));
  // The last field makes the core hold back gathering while there are STUN servers to resolve;
  // resolve_then_gather() releases it. Without servers nothing is held back.
  CoreConfig cc{*cert, caps_, se.ice_config(), se.dtls_config(), ice::system_random(), {}, !stun_urls.empty()};
  cc.ice.udp4 = se.network_filter().udp4;
  cc.ice.udp6 = se.network_filter().udp6;
  auto core = Core::create(std::move(cc));
  if (!core) return fail(std::move(core.error()));

  auto impl = std::make_shared<PeerConnection::Impl>(ex);
  impl->api = shared_from_this();
  impl->core = std::move(*core);
  // Must be set before m->open() hands out the sink, or datagrams arriving early would find no
  // connection and be dropped.
  impl->sink->impl = impl;
  impl->transport->impl = impl;
  auto session = media::RtpSession::create(impl->transport, interceptors_);
  if (!session) return fail(std::move(session.error()));
  impl->session = std::move(*session);

  std::vector<std::shared_ptr<mux::UdpMux>> muxes;
  // A configured mux is shared with its owner and used alone; otherwise the connection opens
  // sockets of its own within the port range, which go away with its paths.
  if (se.udp_mux()) {
    muxes.push_back(se.udp_mux());
  } else {
    auto [min, max] = se.port_range();
    auto own = mux::open_udp_muxes(ex, se.network_filter().udp4, se.network_filter().udp6, min, max);
    if (!own) return fail(std::move(own.error()));
    muxes = std::move(*own);
  }
  for (auto& m : muxes) {
    PeerConnection::Impl::Path p;
    p.mux = m;
    p.local = m->local_addr();
    p.endpoint = m->open(impl->sink);
    // The local ICE username fragment appears in the peer's connectivity checks, which lets a mux
    // shared by several connections tell whose check it has received.
    p.endpoint->add_ufrag(impl->core->local_ufrag());
    for (const auto& b : m->host_bases(se.network_filter())) impl->core->add_host_base(b);
    impl->paths.push_back(std::move(p));
  }
  if (!stun_urls.empty()) {
    // The task group belongs to the Impl and is stopped at close, so the lookup cannot run on past
    // it.
    impl->tasks.spawn(ex, resolve_then_gather(impl, std::move(stun_urls)));
  }
  return std::make_shared<PeerConnection>(std::move(impl));
}

}  // namespace tavro::webrtc::pc
