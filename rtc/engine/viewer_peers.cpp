#include "rtc/engine/viewer_peers.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "rtc/engine/host_ops.h"
#include "rtc/engine/peers.h"
#include "rtc/nat.h"
#include "rtc/srflx/probe.h"
#include "rtc/video_out.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::rtc::engine {

// g++ 12 inlines Asio's coroutine-frame operator new into the coroutines
// below, sees its aligned_alloc, and then takes the frame's own operator
// delete (which frees it) for a mismatched one: a false report on Asio's
// matching pair.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using core::protocol::ClientMsg;
using core::protocol::ServerMsg;
using media::probe::VideoCodec;
using viewers::RestartOutcome;

constexpr std::string_view kSigLog = "tavro_rtc::engine::signaling";
constexpr std::string_view kTransportLog = "tavro_rtc::transport";
constexpr std::string_view kPeersLog = "tavro_rtc::engine::peers";
constexpr std::uint8_t kOfferProbeAttempts = 1;
constexpr std::uint32_t kOfferMapAttempts = 1;

webrtc::media::RtpCodecCapability video_capability(VideoCodec codec, bool cpu) {
  switch (codec) {
    case VideoCodec::Hevc: return {"video/H265", 90000, 0, "profile-id=1", {}};
    case VideoCodec::Av1: return {"video/AV1", 90000, 0, "profile-id=0", {}};
    case VideoCodec::H264: break;
  }
  return {"video/H264", 90000, 0,
          cpu ? "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"
              : "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
          {}};
}

std::string codec_text(std::optional<VideoCodec> c) { return c ? std::string(media::probe::display_name(*c)) : ""; }

}  // namespace

bool ViewerPeers::is_connected(const peer::Peer& p) {
  return p.pc && p.pc->connection_state() == webrtc::pc::PeerConnectionState::Connected;
}

void ViewerPeers::begin_session() {
  restarts_.clear();
  paths_.clear();
  checks_.clear();
  budgets_.clear();
  deferred_.clear();
  no_video_.clear();
  replaced_.clear();
}

std::size_t ViewerPeers::connected() const {
  std::size_t n = 0;
  for (const auto& [id, p] : peers_) n += is_connected(p) ? 1 : 0;
  return n;
}

void ViewerPeers::reset_timelines() {
  for (auto& [id, p] : peers_) p.video_out->reset_timeline();
}

void ViewerPeers::clear_half_rate() {
  for (auto& [id, p] : peers_) p.video_out->half_fps.store(false);
}

void ViewerPeers::refresh_tracks(Session& s) {
  VideoOutList video;
  AudioTrackList audio;
  for (const auto& [id, p] : peers_) {
    video.push_back(p.video_out);
    audio.push_back(p.audio_track);
  }
  s.publish_tracks(std::move(video), std::move(audio));
}

// --- leaving ---------------------------------------------------------------------

asio::awaitable<void> ViewerPeers::remove(const std::string& id) {
  // The offer a deferred restart was to replace goes with the connection.
  deferred_.cancel(id);
  auto it = peers_.find(id);
  if (it == peers_.end()) co_return;
  peer::Peer p = std::move(it->second);
  peers_.erase(it);
  checks_.forget(id);
  budgets_.insert_or_assign(id, p.remote_budget);
  // The writer ends with its channel.
  if (p.video_out) p.video_out->close();
  co_await p.close();
}

asio::awaitable<void> ViewerPeers::forget(const std::string& id) {
  live_.forget_loss(id);
  restarts_.forget(id);
  errors_.forget(id);
  no_video_.erase(id);
  infos_.erase(id);
  co_await remove(id);
  budgets_.erase(id);
}

asio::awaitable<void> ViewerPeers::drop(Session& s, EngineCtx& ctx, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    co_await forget(id);
    ctx.emit(EngineEvent::PeerLeft{id});
  }
  if (!ids.empty()) refresh_tracks(s);
}

asio::awaitable<void> ViewerPeers::let_go(Session& s, EngineCtx& ctx, const std::string& id) {
  const std::vector<std::string> gone{id};
  co_await drop(s, ctx, gone);
  ctx.emit(EngineEvent::Viewers{connected()});
  co_await live_.sync_delivery(s, ctx);
}

asio::awaitable<void> ViewerPeers::close_all(Session& s) {
  std::vector<std::string> ids;
  for (const auto& [id, p] : peers_) ids.push_back(id);
  for (const auto& id : ids) co_await forget(id);
  // Also those of viewers set aside and not offered again.
  budgets_.clear();
  replaced_.clear();
  refresh_tracks(s);
}

asio::awaitable<void> ViewerPeers::drop_unconnected(Session& s, EngineCtx& ctx) {
  std::vector<std::string> gone;
  for (const auto& [id, p] : peers_)
    if (!is_connected(p)) gone.push_back(id);
  co_await drop(s, ctx, gone);
}

asio::awaitable<std::vector<viewers::ViewerClient>> ViewerPeers::set_aside_all(Session& s) {
  std::vector<viewers::ViewerClient> out;
  for (const auto& [id, p] : peers_) out.emplace_back(id, p.client);
  for (const auto& [id, client] : out) co_await remove(id);
  refresh_tracks(s);
  co_return out;
}

asio::awaitable<void> ViewerPeers::refresh_for_offers(Session& s, EngineCtx& ctx) {
  co_await ensure_transport(s);
  co_await refresh_before_offer(s, ctx);
}

asio::awaitable<base::Result<void>> ViewerPeers::offer_again(Session& s, EngineCtx& ctx, const std::string& id,
                                                             std::optional<std::string> client) {
  auto r = co_await send_offer(s, ctx, id, false);
  if (!r) {
    // A connection built before the failure was never offered.
    co_await forget(id);
    refresh_tracks(s);
    co_return r;
  }
  if (auto it = peers_.find(id); it != peers_.end()) it->second.client = std::move(client);
  co_return base::Result<void>{};
}

// --- joining -----------------------------------------------------------------------

asio::awaitable<base::Result<void>> ViewerPeers::welcome(Session& s, EngineCtx& ctx, const ServerMsg::Welcome& w) {
  // Those the server still lists are offered again below.
  replaced_.clear();
  std::vector<std::string> gone;
  for (const auto& [id, p] : peers_) {
    bool listed = false;
    for (const auto& info : w.peers) listed = listed || info.id.str() == id;
    if (!listed) gone.push_back(id);
  }
  co_await drop(s, ctx, gone);
  for (const auto& info : w.peers) {
    auto r = co_await add_viewer(s, ctx, info);
    if (!r) co_return r;
  }
  if (!gone.empty()) co_await live_.sync_delivery(s, ctx);
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> ViewerPeers::add_viewer(Session& s, EngineCtx& ctx,
                                                            const core::protocol::PeerInfo& info) {
  const std::string id = info.id.str();
  if (s.peer_id && *s.peer_id == id) co_return base::Result<void>{};
  ctx.emit(EngineEvent::PeerJoined{id, info.name, info.client, info.role});
  replaced_.erase(id);
  paths_.joined(id, info.client.value_or(std::string()));
  std::vector<viewers::ViewerClient> known;
  for (const auto& [other, p] : peers_) known.emplace_back(other, p.client);
  for (const auto& former : viewers::former_connections(id, info.client, known)) {
    if (checks_.checking(former)) continue;
    auto& pc = *peers_.at(former).pc;
    const auto state = pc.connection_state();
    const bool has_path = state == webrtc::pc::PeerConnectionState::Connected ||
                          state == webrtc::pc::PeerConnectionState::Disconnected;
    checks_.begin({former, id, pc.probe()}, has_path, s.clock().now());
  }
  if (auto it = peers_.find(id); it != peers_.end()) {
    if (is_connected(it->second)) {
      it->second.client = info.client;
      infos_.insert_or_assign(id, info);
      ctx.emit(EngineEvent::Viewers{connected()});
      co_return base::Result<void>{};
    }
    co_await remove(id);
    refresh_tracks(s);
  }
  auto r = co_await send_offer(s, ctx, id);
  if (!r) co_return r;
  if (auto it = peers_.find(id); it != peers_.end()) it->second.client = info.client;
  infos_.insert_or_assign(id, info);
  ctx.emit(EngineEvent::Viewers{connected()});
  co_return base::Result<void>{};
}

// --- offers --------------------------------------------------------------------------

bool ViewerPeers::use_v6(const std::string& id) const {
  return paths_.wants_v6(id) && transport_ && transport_->v6.has_value();
}

base::Result<peer::Peer*> ViewerPeers::build(Session& s, EngineCtx& ctx, const std::string& id) {
  if (auto it = peers_.find(id); it != peers_.end()) return &it->second;
  if (!transport_) return std::unexpected(base::Error("ice transport not ready"));
  peers::ViewerPeerSpec spec;
  spec.id = id;
  spec.api = use_v6(id) ? transport_->v6->api : transport_->api;
  spec.ice_servers =
      peer::webrtc_ice_servers(core::ice::IceServers{transport_->initial_ice(s.ice_servers.ice_servers)});
  auto out = video_out::VideoOut::create(video_capability(offered_.codec, !offered_.main_first),
                                         offered_.codec == VideoCodec::Hevc);
  // Delta frames before the first keyframe cannot be decoded by the viewer.
  out->need_keyframe.store(true);
  spec.video_out = out;
  spec.video_track = out->track();
  // Tracks go in while idle too: an offer without media sections would
  // have nothing for ICE to run on.
  spec.live = true;
  auto p = peers::build_viewer_peer(spec, ctx);
  if (!p) return std::unexpected(p.error());
  if (auto it = budgets_.find(id); it != budgets_.end()) {
    p->remote_budget = it->second;
    budgets_.erase(it);
  }
  video_out::VideoOut::spawn_writer(out, ctx.writer_executor(), *ctx.tasks);
  auto [it, inserted] = peers_.insert_or_assign(id, std::move(*p));
  refresh_tracks(s);
  return &it->second;
}

// A live whose transport could not be re-opened gets another attempt at the
// next offer or restart, instead of staying without one until Stop.
asio::awaitable<void> ViewerPeers::ensure_transport(Session& s) {
  if (transport_ || s.live == LiveState::Idle) co_return;
  auto t = co_await transport::HostTransport::open(offered_.codec, offered_.main_first);
  if (t) {
    transport_.emplace(std::move(*t));
  } else {
    TLOG_WARN(kTransportLog, "transport re-open failed: {:#}", t.error());
  }
}

asio::awaitable<void> ViewerPeers::refresh_before_offer(Session& s, EngineCtx& ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (!transport_) co_return;
  transport::HostTransport& t = *transport_;
  switch (viewers::offer_refresh(t.nat_class, t.mapping.has_value(), t.discovered_at, s.clock().now())) {
    case viewers::OfferRefresh::None: co_return;
    case viewers::OfferRefresh::Reprobe: co_await t.refresh_srflx(kOfferProbeAttempts); co_return;
    case viewers::OfferRefresh::Discover: break;
  }
  // Nothing came back through the socket yet: map the port and probe it
  // together, as the transport did when it opened, and fold both in.
  auto mapping = nat::map_port(t.mux_port, kOfferMapAttempts);
  auto probe = srflx::probe::reprobe(t.socket, t.gate, t.mux_port, kOfferProbeAttempts);
  auto both = std::move(mapping) && std::move(probe);
  auto [mapped, probed] = co_await std::move(both);
  t.fold_discovery_at(s.clock().now(), std::move(mapped), std::move(probed));
  const std::string line = t.diag();
  if (t.nat_class == transport::MappingClass::NoAnswer) {
    TLOG_INFO(kTransportLog, "candidates still missing {}", line);
    co_return;
  }
  TLOG_INFO(kTransportLog, "candidates refreshed {}", line);
  s.queue_obs("ice", "ice:nat", line);
  ctx.emit(EngineEvent::Log{fmt::format("ice {}", line)});
  ctx.emit(EngineEvent::Nat{true});
}

asio::awaitable<base::Result<void>> ViewerPeers::send_offer(Session& s, EngineCtx& ctx, const std::string& id,
                                                            bool refresh) {
  co_await ensure_transport(s);
  if (refresh) co_await refresh_before_offer(s, ctx);
  std::vector<webrtc::pc::IceCandidateInit> srflx;
  if (use_v6(id)) {
    s.queue_obs("ice", "ice:offer_v6", id);
  } else if (transport_) {
    srflx = transport_->srflx_candidates();
  }
  auto built = build(s, ctx, id);
  if (!built) co_return std::unexpected(built.error());
  peer::Peer& p = **built;
  for (const auto& c : srflx) p.remember_trickle(c);
  auto offer = p.pc->create_offer();
  if (!offer) co_return std::unexpected(offer.error());
  if (auto r = p.pc->set_local_description(*offer); !r) co_return std::unexpected(r.error());
  auto local = p.pc->local_description();
  if (!local) co_return std::unexpected(base::Error("missing local description"));
  std::string sdp = local->sdp;
  for (const auto& c : srflx) sdp = peer::embed_ice_candidate(sdp, c.candidate);
  // Messages are built before the co_await: g++ 12 destroys aggregate
  // temporaries inside a co_await expression twice.
  ClientMsg offer_msg = ClientMsg::Offer{core::id::PeerId(id), std::move(sdp)};
  auto sent = co_await s.send_signal(std::move(offer_msg));
  if (!sent) co_return sent;
  for (const auto& c : srflx) {
    auto init = peer::with_defaults(c);
    ClientMsg ice = ClientMsg::Ice{core::id::PeerId(id), init.candidate, init.sdp_mid, init.sdp_mline_index};
    (void)co_await s.send_signal(std::move(ice));
  }
  co_return base::Result<void>{};
}

// --- joins that repeat a viewer's client text -----------------------------------------

asio::awaitable<void> ViewerPeers::settle_checks(Session& s, EngineCtx& ctx) {
  std::vector<std::string> gone;
  for (const auto& c : checks_.take_due(s.clock().now())) {
    auto it = peers_.find(c.id);
    if (it == peers_.end()) continue;
    if (it->second.pc->heard_since(c.mark)) {
      TLOG_INFO(kPeersLog, "viewer {} still answers; {} joined with its client text and does not replace it",
                base::escape_controls(c.id), base::escape_controls(c.by));
      continue;
    }
    TLOG_INFO(kPeersLog, "viewer {} replaced by {}, which joined with its client text: it did not answer",
              base::escape_controls(c.id), base::escape_controls(c.by));
    gone.push_back(c.id);
  }
  if (gone.empty()) co_return;
  for (const auto& id : gone)
    if (auto it = infos_.find(id); it != infos_.end()) replaced_.insert_or_assign(id, it->second);
  co_await drop(s, ctx, gone);
  ctx.emit(EngineEvent::Viewers{connected()});
  co_await live_.sync_delivery(s, ctx);
}

// --- restarts ------------------------------------------------------------------------

bool ViewerPeers::reached_connected(const std::string& id) {
  restarts_.forget(id);
  deferred_.cancel(id);
  no_video_.erase(id);
  return peers_.contains(id);
}

asio::awaitable<base::Result<RestartOutcome>> ViewerPeers::restart(Session& s, EngineCtx& ctx, const std::string& id,
                                                                  const std::string& why) {
  if (!peers_.empty() && peers_.contains(id)) co_await ensure_transport(s);
  if (s.live == LiveState::Idle || !transport_ || peers_.empty() || !peers_.contains(id)) {
    co_return RestartOutcome::Gone;
  }
  const std::string line = transport_->diag();
  auto with_line = [&](const std::string& text) { return line.empty() ? text : fmt::format("{} {}", text, line); };
  const auto decision = restarts_.ask(id, s.clock().now());
  if (decision.outcome == RestartOutcome::GivenUp) {
    s.queue_obs("ice_fail", "ice_fail:restart_giveup", with_line(why));
    co_return RestartOutcome::GivenUp;
  }
  if (decision.outcome == RestartOutcome::Cooldown) co_return RestartOutcome::Cooldown;
  paths_.restarted(id);
  const std::optional<std::string> client = peers_.at(id).client;
  co_await remove(id);
  if (decision.count > 1 && peers_.empty() && !transport_->mapping) {
    // A fresh port: the viewer's NAT may have given up on the old one.
    auto old = std::move(*transport_);
    transport_.reset();
    co_await transport::HostTransport::release(std::move(old));
    auto t = co_await transport::HostTransport::open(offered_.codec, offered_.main_first);
    if (!t) {
      // Its connection is closed and no offer will follow: gone, or it
      // would be counted without ever being served.
      co_await let_go(s, ctx, id);
      co_return std::unexpected(t.error());
    }
    transport_.emplace(std::move(*t));
  } else {
    co_await transport_->refresh_srflx(kOfferProbeAttempts);
  }
  s.queue_obs("ice", fmt::format("ice:restart:{}", decision.count), with_line(why));
  auto r = co_await send_offer(s, ctx, id);
  if (!r) {
    // As above; a connection built before the failure was never offered.
    co_await let_go(s, ctx, id);
    co_return std::unexpected(r.error());
  }
  if (auto it = peers_.find(id); it != peers_.end()) it->second.client = client;
  // No event tells of a restart, and a viewer that stopped answering cannot
  // show its new offer either: without this line it is seen nowhere here.
  TLOG_INFO(kPeersLog, "ice restart {} of {}: new offer sent ({})", decision.count, base::escape_controls(id),
            base::escape_controls(why));
  co_return RestartOutcome::Restarted;
}

// --- the viewers' messages -------------------------------------------------------------

bool ViewerPeers::report_error(Session& s, const std::string& id, std::string_view kind, std::string& text) {
  const auto verdict = errors_.admit(id, kind, s.clock().now());
  if (!verdict.report) return false;
  if (verdict.suppressed) text += fmt::format(" (and {} more within a second)", verdict.suppressed);
  return true;
}

asio::awaitable<base::Result<void>> ViewerPeers::message(Session& s, EngineCtx& ctx, ServerMsg msg) {
  if (auto* m = msg.get_if<ServerMsg::PeerJoined>()) co_return co_await add_viewer(s, ctx, m->peer);
  if (auto* m = msg.get_if<ServerMsg::PeerLeft>()) {
    const std::string id = m->peer_id.str();
    replaced_.erase(id);
    co_await forget(id);
    refresh_tracks(s);
    ctx.emit(EngineEvent::PeerLeft{id});
    ctx.emit(EngineEvent::Viewers{connected()});
    co_await live_.sync_delivery(s, ctx);
    co_return base::Result<void>{};
  }
  if (auto* m = msg.get_if<ServerMsg::Answer>()) {
    co_await on_answer(s, ctx, m->from.str(), m->sdp);
    co_return base::Result<void>{};
  }
  if (auto* m = msg.get_if<ServerMsg::Ice>()) co_return co_await on_ice(s, *m);
  if (auto* m = msg.get_if<ServerMsg::IceNeed>()) {
    co_await on_ice_need(s, ctx, m->from.str(), m->why);
    co_return base::Result<void>{};
  }
  if (auto* m = msg.get_if<ServerMsg::View>()) {
    const std::string from = m->from.str();
    auto it = peers_.find(from);
    if (it == peers_.end() || !viewers::apply_view(*it->second.video_out, m->fps)) co_return base::Result<void>{};
    s.queue_obs("view", fmt::format("view:{}", m->fps), from);
    co_await live_.sync_delivery(s, ctx);
  }
  co_return base::Result<void>{};
}

asio::awaitable<void> ViewerPeers::on_answer(Session& s, EngineCtx& ctx, const std::string& from,
                                             const std::string& sdp) {
  const std::string ufrags = viewers::answer_ufrags(sdp);
  auto it = peers_.find(from);
  if (it == peers_.end()) co_return;
  peer::Peer& p = it->second;
  auto offer = p.pc->local_description();
  if (auto refusal = viewers::unusable_answer(offer ? offer->sdp : std::string(), sdp, codec_text(offered_.codec))) {
    co_await refuse_answer(s, ctx, from, *refusal, ufrags);
    co_return;
  }
  const auto selected = peer::Peer::parse_selected_video_codec(sdp);
  for (std::string_view line : base::split(sdp, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto o = peer::parse_srflx_ipv4_port(line)) p.record_remote_srflx(o->first, o->second);
  }
  // Its own candidates count against what the viewer may make us check.
  std::string kept = peer::limit_sdp_candidates(sdp, p.remote_budget);
  auto r = p.pc->set_remote_description({webrtc::pc::SdpType::Answer, std::move(kept)});
  if (!r) {
    co_await refuse_answer(s, ctx, from, {r.error().chain(), false}, ufrags);
    co_return;
  }
  // The viewer takes the offer it holds: nothing to replace it for.
  deferred_.cancel(from);
  no_video_.erase(from);
  // Named only once it is applied: the codec that is sent.
  ctx.emit(EngineEvent::Log{fmt::format("viewer codec {}", codec_text(selected))});
  p.video_codec = selected;
  co_await p.flush_ice();
  for (const auto& c : p.trickled_candidates()) {
    ClientMsg ice = ClientMsg::Ice{core::id::PeerId(from), c.candidate, c.sdp_mid, c.sdp_mline_index};
    (void)co_await s.send_signal(std::move(ice));
  }
}

asio::awaitable<void> ViewerPeers::refuse_answer(Session& s, EngineCtx& ctx, const std::string& from,
                                                 const viewers::AnswerRefusal& refusal, const std::string& ufrags) {
  // A browser without the live's codec answers every offer alike: one more
  // offer covers an answer made in a passing state, more would only hold
  // the viewer, counted and served nothing, until its restarts run out.
  const bool last = refusal.takes_no_video && !no_video_.insert(from).second;
  // The peer's words stay as they are until written: the warning escapes
  // them here, the window where it logs the Error, and the observation
  // drops control characters on its own.
  const std::string& why = refusal.why;
  const std::string error = fmt::format("set remote answer: {}", why);
  std::string held;  // how many were held back, when any
  // The last refusal of a viewer is always told: it says why the viewer went.
  if (last || report_error(s, from, "answer", held)) {
    s.queue_obs("ice_fail", "ice_fail:answer", fmt::format("{}{} | answer ufrags={}", error, held, ufrags));
    TLOG_WARN(kSigLog, "viewer {} answer refused: {}{}", base::escape_controls(from), base::escape_controls(why), held);
    // The event names the failure of the step, then the error text, which
    // starts with that step too.
    ctx.emit(EngineEvent::Error{fmt::format("set remote answer: {}{}", error, held)});
  }
  if (last) {
    TLOG_INFO(kPeersLog, "viewer {} let go: its answer to the new offer takes no video either",
              base::escape_controls(from));
    co_await let_go(s, ctx, from);
    co_return;
  }
  co_await retry_answer(s, ctx, from);
}

asio::awaitable<void> ViewerPeers::retry_answer(Session& s, EngineCtx& ctx, const std::string& id) {
  const std::string reason = fmt::format("{} answer_rejected", id);
  auto rr = co_await restart(s, ctx, id, reason);
  if (!rr) {
    ctx.emit(EngineEvent::Log{fmt::format("answer retry failed: {}", rr.error().chain())});
  } else if (*rr == RestartOutcome::Restarted) {
    s.queue_obs("ice", "ice:answer_retry", id);
  } else if (*rr == RestartOutcome::GivenUp) {
    // No new offer will come, and no answer to the last one could be used.
    co_await let_go(s, ctx, id);
  } else if (*rr == RestartOutcome::Cooldown) {
    // The viewer holds an offer it cannot use and will not ask for another.
    if (auto at = restarts_.cooldown_ends(id)) {
      deferred_.defer(id, *at);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*at - s.clock().now());
      TLOG_INFO(kPeersLog, "viewer {} is offered again when its restart cooldown ends, in {} ms",
                base::escape_controls(id), wait.count());
    }
  }
}

asio::awaitable<void> ViewerPeers::restart_due(Session& s, EngineCtx& ctx) {
  for (const auto& id : deferred_.take_due(s.clock().now())) {
    // A connection that got through while its state was still on its way
    // to the loop needs no new offer.
    auto it = peers_.find(id);
    if (it == peers_.end() || is_connected(it->second)) continue;
    co_await retry_answer(s, ctx, id);
  }
}

asio::awaitable<base::Result<void>> ViewerPeers::on_ice(Session& s, const ServerMsg::Ice& m) {
  const std::string from = m.from.str();
  auto it = peers_.find(from);
  if (it == peers_.end()) co_return base::Result<void>{};
  if (unusable_remote_candidate(m.candidate)) co_return base::Result<void>{};
  peer::CandidateInit c;
  c.candidate = m.candidate;
  c.sdp_mid = m.sdp_mid;
  c.sdp_mline_index = m.sdp_mline_index;
  auto r = co_await it->second.add_remote_candidate(std::move(c));
  if (!r) {
    std::string text = r.error().chain();
    if (report_error(s, from, "ice", text)) co_return std::unexpected(base::Error(std::move(text)));
    co_return base::Result<void>{};
  }
  if (*r == peer::RemoteAdd::Dropped) {
    std::string text = fmt::format("remote candidates of {} over the limit of {}; dropped {} so far",
                                   base::escape_controls(from), peer::kMaxRemoteCandidates,
                                   it->second.remote_budget.refused());
    if (report_error(s, from, "ice_limit", text)) TLOG_WARN(kSigLog, "{}", text);
  }
  co_return base::Result<void>{};
}

asio::awaitable<void> ViewerPeers::on_ice_need(Session& s, EngineCtx& ctx, const std::string& from,
                                               const std::optional<std::string>& why) {
  if (auto it = replaced_.find(from); it != replaced_.end() && !peers_.contains(from)) {
    // Only the viewer's own socket speaks with its id: it is there after
    // all, and its connection was taken for a reloaded page's.
    const core::protocol::PeerInfo info = std::move(it->second);
    replaced_.erase(it);
    TLOG_INFO(kPeersLog, "viewer {} asks for a connection after it was replaced; it is offered a new one",
              base::escape_controls(from));
    if (auto r = co_await add_viewer(s, ctx, info); !r) {
      ctx.emit(EngineEvent::Log{fmt::format("ice_need restart failed: {}", r.error().chain())});
    }
    co_return;
  }
  const std::string word = why && *why == "stuck" ? "stuck" : "failed";
  // A viewer asks at most every 20 s; a stream of asks would only hold the
  // loop in snapshots.
  std::string ignored;
  if (!report_error(s, from, "ice_need", ignored)) co_return;
  std::string snapshot;
  if (auto it = peers_.find(from); it != peers_.end()) snapshot = co_await it->second.ice_snapshot();
  const std::string line = transport_ ? transport_->diag() : std::string();
  s.queue_obs("ice", fmt::format("ice:need_snap:{}", word), fmt::format("{} {} {}", from, snapshot, line));
  ctx.emit(EngineEvent::ViewerUnreachable{from});
  const std::string reason = fmt::format("{} ice_need:{}", from, word);
  s.queue_obs("ice", fmt::format("ice:need:{}", word), reason);
  auto r = co_await restart(s, ctx, from, reason);
  if (!r) {
    ctx.emit(EngineEvent::Log{fmt::format("ice_need restart failed: {}", r.error().chain())});
  } else if (*r == RestartOutcome::Cooldown) {
    s.queue_obs("ice", "ice:need:cooldown", reason);
  } else if (*r == RestartOutcome::Gone) {
    s.queue_obs("ice", "ice:need:gone", reason);
  }
}

asio::awaitable<std::string> ViewerPeers::ice_snapshot(const std::string& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) co_return std::string();
  co_return co_await it->second.ice_snapshot();
}

#pragma GCC diagnostic pop

}  // namespace tavro::rtc::engine
