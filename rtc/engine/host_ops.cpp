#include "rtc/engine/host_ops.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "media/audio.h"
#include "media/svtav1/pipeline.h"
#include "media/vtenc.h"
#include "rtc/abr.h"
#include "rtc/engine/audio.h"
#include "rtc/engine/bitrate.h"
#include "rtc/engine/fanout.h"
#include "rtc/engine/housekeeping.h"
#include "rtc/engine/names.h"
#include "rtc/engine/peers.h"
#include "rtc/engine/restart_chain.h"
#include "rtc/peer.h"
#include "rtc/transport.h"
#include "rtc/video_out.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::rtc::engine {

namespace {

using core::protocol::ClientMsg;
using core::protocol::ServerMsg;
using media::probe::VideoCodec;
using TimePoint = Clock::time_point;

constexpr const char* kSigLog = "tavro_rtc::engine::signaling";
constexpr const char* kTransportLog = "tavro_rtc::transport";
constexpr const char* kPipelineLog = "tavro_rtc::engine::pipeline";
constexpr auto kRestartCooldown = std::chrono::seconds(20);
constexpr std::uint8_t kMaxIceRestarts = 3;
constexpr std::size_t kClientMatchBytes = 8;
constexpr auto kSrflxRefresh = std::chrono::seconds(15);

enum class RestartOutcome : std::uint8_t { Restarted = 0, Cooldown = 1, GivenUp = 2, Gone = 3 };

struct RestartRecord {
  std::uint8_t count = 0;
  TimePoint at{};
};

// What the live's WebRTC API objects, and so every offer, carry.
struct Offered {
  VideoCodec codec = VideoCodec::H264;
  bool main_first = true;  // hardware H.264: Main profile first
};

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

bool connected(const peer::Peer& p) {
  return p.pc && p.pc->connection_state() == webrtc::pc::PeerConnectionState::Connected;
}

std::string codec_text(std::optional<VideoCodec> c) { return c ? std::string(media::probe::display_name(*c)) : ""; }

// --- pipeline tasks ----------------------------------------------------------

void send_obs(base::Sender<PipelineObs>& tx, std::uint64_t generation, const pipeline::Row& r) {
  (void)tx.try_push(PipelineObs{generation, r.kind, r.code, r.detail});
}

asio::awaitable<void> stall_watchdog(std::uint64_t generation, base::Sender<PipelineObs> obs,
                                     std::shared_ptr<pipeline::StallCells> cells) {
  pipeline::StallCheck check(pipeline::Clock::now());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (cells->finished.load()) co_return;
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (cells->finished.load()) co_return;
    if (auto row = check.check(cells->last_unit_ms.load(), pipeline::Clock::now())) send_obs(obs, generation, *row);
  }
}

asio::awaitable<void> fan_out_task(std::uint64_t generation, base::Receiver<media::EncodedFrame> frames,
                                   base::WatchReceiver<VideoOutList> outs,
                                   std::shared_ptr<std::atomic<std::uint64_t>> gen_shared, EventSender events,
                                   base::Sender<PipelineObs> obs, std::uint8_t codec,
                                   std::shared_ptr<pipeline::StallCells> cells) {
  pipeline::FanOut fan(codec, pipeline::Clock::now(), cells);
  const VideoOutList none;
  for (;;) {
    std::optional<media::EncodedFrame> f = co_await frames.pop();
    if (!f) break;
    if (gen_shared->load(std::memory_order_relaxed) != generation) break;
    std::shared_ptr<const VideoOutList> list = outs.borrow();
    auto report = fan.on_unit(*f, list ? *list : none, pipeline::Clock::now());
    for (const auto& row : report.rows) send_obs(obs, generation, row);
    if (report.stats) emit(events, EngineEvent::Stats{report.stats->total, report.stats->window});
  }
  cells->finished.store(true);
  const bool current = gen_shared->load(std::memory_order_relaxed) == generation;
  if (auto row = fan.end_row(current, pipeline::Clock::now())) send_obs(obs, generation, *row);
}

struct CaptureArgs {
  media::probe::MediaProbe probe;
  media::video::VideoConfig config;
  std::uint64_t generation = 0;
  EventSender events;
  base::Sender<PipelineEvent> pipeline_events;
};

asio::awaitable<void> capture_task(std::shared_ptr<CaptureArgs> a) {
  emit(a->events, EngineEvent::Log{"capturando a tela…"});
  auto p = co_await media::video::VideoPipeline::spawn(a->probe, a->config);
  if (!p) {
    emit(a->events, EngineEvent::Log{fmt::format("captura falhou ({}); tentando testsrc", p.error())});
    a->config.target = media::targets::CaptureTarget::test_src();
    p = co_await media::video::VideoPipeline::spawn(a->probe, a->config);
  }
  PipelineEvent e;
  e.generation = a->generation;
  if (p) {
    e.what = std::make_shared<EncoderStarted>(std::move(*p));
  } else {
    e.what = PipelineEvent::Failed{p.error().to_string()};
  }
  (void)a->pipeline_events.try_push(std::move(e));
}

// --- the operations ----------------------------------------------------------

class HostOps;

// What bit-rate control reaches of the live through the operations.
class BitrateBridge final : public bitrate::Live {
 public:
  BitrateBridge(HostOps& ops, Session& s, EngineCtx& ctx) : ops_(ops), s_(s), ctx_(ctx) {}
  bool has_pipeline() const override;
  bitrate::Idr force_idr() override;
  bool set_encoder_kbps(std::uint32_t kbps) override;
  void start_pipeline() override;
  void log(std::string text) override { ctx_.emit(EngineEvent::Log{std::move(text)}); }
  void bitrate(std::uint32_t kbps, std::uint32_t max) override { ctx_.emit(EngineEvent::Bitrate{kbps, max}); }
  void isolated(const std::string& id, std::uint8_t on) override { ctx_.emit(EngineEvent::PeerIsolated{id, on}); }
  void obs(std::string_view kind, std::string_view code, std::string_view detail) override {
    s_.queue_obs(kind, code, detail);
  }

 private:
  HostOps& ops_;
  Session& s_;
  EngineCtx& ctx_;
};

class HostOps final : public LiveOps {
 public:
  // --- transport ---

  asio::awaitable<base::Result<void>> open_transport(Session&, EngineCtx&, VideoCodec codec,
                                                     bool main_first) override {
    auto t = co_await transport::HostTransport::open(codec, main_first);
    if (!t) co_return std::unexpected(t.error());
    transport_.emplace(std::move(*t));
    offered_ = {codec, main_first};
    co_return base::Result<void>{};
  }
  bool has_transport() const override { return transport_.has_value(); }
  std::string transport_diag() const override { return transport_ ? transport_->diag() : std::string(); }
  std::uint8_t nat_class() const override {
    return transport_ ? static_cast<std::uint8_t>(transport_->nat_class) : kNatNoStun;
  }
  std::optional<time_point> transport_refresh_at() const override {
    if (!transport_) return std::nullopt;
    return transport_->next_check;
  }
  asio::awaitable<void> refresh_transport(Session& s) override {
    if (transport_) co_await refresh_host_transport(*transport_, s);
  }
  asio::awaitable<void> release_transport() override {
    if (!transport_) co_return;
    auto t = std::move(*transport_);
    transport_.reset();
    co_await transport::HostTransport::release(std::move(t));
  }
  asio::awaitable<base::Result<void>> rebuild_apis(VideoCodec codec, bool main_first) override {
    offered_ = {codec, main_first};
    if (!transport_) co_return base::Result<void>{};
    auto api = transport::build_api(transport_->mux, codec, main_first);
    if (!api) co_return std::unexpected(api.error());
    transport_->api = *api;
    if (transport_->v6) {
      auto api6 = transport::build_api6(transport_->v6->mux, transport_->v6->addr, codec, main_first);
      if (!api6) co_return std::unexpected(api6.error());
      transport_->v6->api = *api6;
    }
    co_return base::Result<void>{};
  }

  // --- viewers ---

  void begin_session() override {
    ice_restarts_.clear();
    v6_viewers_.clear();
  }
  std::size_t connected_viewers() const override {
    std::size_t n = 0;
    for (const auto& [id, p] : peers_) n += connected(p) ? 1 : 0;
    return n;
  }
  std::size_t viewer_count() const override { return peers_.size(); }

  asio::awaitable<void> close_all_viewers(Session& s) override {
    std::vector<std::string> ids;
    for (const auto& [id, p] : peers_) ids.push_back(id);
    for (const auto& id : ids) {
      abr_.forget(id);
      co_await remove_viewer(id);
    }
    refresh_tracks(s);
  }

  asio::awaitable<void> drop_unconnected_viewers(Session& s, EngineCtx& ctx) override {
    std::vector<std::string> gone;
    for (const auto& [id, p] : peers_)
      if (!connected(p)) gone.push_back(id);
    co_await drop_viewers(s, ctx, gone);
    if (peers_.empty()) reset_abr(s, abr_.max);
    ctx.emit(EngineEvent::Viewers{connected_viewers()});
  }

  asio::awaitable<base::Result<void>> reoffer_all(Session& s, EngineCtx& ctx) override {
    std::vector<std::pair<std::string, std::optional<std::string>>> ids;
    for (const auto& [id, p] : peers_) ids.emplace_back(id, p.client);
    for (const auto& [id, client] : ids) co_await remove_viewer(id);
    refresh_tracks(s);
    for (const auto& [id, client] : ids) {
      // The new connection starts at full service.
      ctx.emit(EngineEvent::PeerIsolated{id, 0});
      auto r = co_await send_offer(s, ctx, id);
      if (!r) co_return r;
      if (auto it = peers_.find(id); it != peers_.end()) it->second.client = client;
    }
    co_return base::Result<void>{};
  }

  void reset_video_timelines() override {
    for (auto& [id, p] : peers_) p.video_out->reset_timeline();
  }
  void clear_half_rate() override {
    for (auto& [id, p] : peers_) p.video_out->half_fps.store(false);
  }

  asio::awaitable<base::Result<void>> welcome_viewers(Session& s, EngineCtx& ctx,
                                                      const ServerMsg::Welcome& w) override {
    std::vector<std::string> gone;
    for (const auto& [id, p] : peers_) {
      bool listed = false;
      for (const auto& info : w.peers) listed = listed || info.id.str() == id;
      if (!listed) gone.push_back(id);
    }
    co_await drop_viewers(s, ctx, gone);
    for (const auto& info : w.peers) {
      auto r = co_await add_viewer(s, ctx, info);
      if (!r) co_return r;
    }
    if (!gone.empty()) co_await sync_delivery(s, ctx);
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> viewer_message(Session& s, EngineCtx& ctx, ServerMsg msg) override {
    if (auto* m = msg.get_if<ServerMsg::PeerJoined>()) co_return co_await add_viewer(s, ctx, m->peer);
    if (auto* m = msg.get_if<ServerMsg::PeerLeft>()) {
      const std::string id = m->peer_id.str();
      abr_.forget(id);
      co_await remove_viewer(id);
      refresh_tracks(s);
      ctx.emit(EngineEvent::PeerLeft{id});
      ctx.emit(EngineEvent::Viewers{connected_viewers()});
      co_await sync_delivery(s, ctx);
      co_return base::Result<void>{};
    }
    if (auto* m = msg.get_if<ServerMsg::Answer>()) {
      co_await on_answer(s, ctx, m->from.str(), m->sdp);
      co_return base::Result<void>{};
    }
    if (auto* m = msg.get_if<ServerMsg::Ice>()) co_return co_await on_ice(*m);
    if (auto* m = msg.get_if<ServerMsg::IceNeed>()) {
      co_await on_ice_need(s, ctx, m->from.str(), m->why);
      co_return base::Result<void>{};
    }
    if (auto* m = msg.get_if<ServerMsg::View>()) {
      on_view(s, ctx, m->from.str(), m->fps);
      co_await sync_delivery_if(s, ctx);
      co_return base::Result<void>{};
    }
    co_return base::Result<void>{};
  }

  asio::awaitable<std::string> ice_snapshot(const std::string& viewer) override {
    auto it = peers_.find(viewer);
    if (it == peers_.end()) co_return std::string();
    co_return co_await it->second.ice_snapshot();
  }
  void viewer_connected(Session& s, EngineCtx& ctx, const std::string& viewer) override {
    ice_restarts_.erase(viewer);
    // The new viewer starts at a keyframe (see build_viewer_peer): ask for
    // one now rather than after the browser's own request comes back.
    if (peers_.contains(viewer)) request_keyframe(s, ctx);
  }

  asio::awaitable<base::Result<void>> restart_ice(Session& s, EngineCtx& ctx, const std::string& viewer,
                                                  const std::string& reason) override {
    auto r = co_await restart(s, ctx, viewer, reason);
    if (!r) co_return std::unexpected(r.error());
    co_return base::Result<void>{};
  }

  // --- capture and encoder ---

  asio::awaitable<void> start_pipeline(Session& s, EngineCtx& ctx) override {
    start_pipeline_now(s, ctx);
    co_return;
  }

  void start_pipeline_now(Session& s, EngineCtx& ctx) {
    const std::uint64_t gen = s.raise_pipeline_generation();
    reset_video_timelines();
    s.restart_pending = true;
    s.encoder_kbps = s.kbps;
    abr_.applied = s.kbps;
    abr_.target_kbps = s.kbps;
    auto a = std::make_shared<CaptureArgs>();
    a->probe = s.probe;
    a->config.target = s.testsrc ? media::targets::CaptureTarget::test_src() : s.target;
    a->config.width = s.width;
    a->config.height = s.height;
    a->config.fps = s.fps;
    a->config.kbps = pipeline::config_kbps(s.kbps);
    a->config.gop = pipeline::gop_for(s.fps);
    a->config.force_av1 = s.cpu || s.codec == VideoCodec::Av1;
    a->generation = gen;
    a->events = ctx.events;
    a->pipeline_events = ctx.pipeline_tx;
    asio::co_spawn(ctx.workers, capture_task(std::move(a)), asio::detached);
  }

  asio::awaitable<void> stop_pipeline(Session&) override {
    if (!pipeline_) co_return;
    auto p = std::move(*pipeline_);
    pipeline_.reset();
    co_await media::video::VideoPipeline::shutdown(std::move(p));
  }

  asio::awaitable<void> switch_capture(Session& s, EngineCtx& ctx, media::targets::CaptureTarget target) override {
    if (s.live == LiveState::Idle || target == s.target) co_return;
    s.target = target;
    ctx.emit(EngineEvent::Log{"trocando a captura…"});
    start_pipeline_now(s, ctx);
  }

  asio::awaitable<void> encoder_started(Session& s, EngineCtx& ctx, std::shared_ptr<EncoderStarted> started) override {
    co_await stop_pipeline(s);
    auto& p = started->pipeline;
    const std::string enc(media::probe::display_name(p.encoder()));
    const std::string codec(media::probe::display_name(p.codec()));
    const std::string capture(media::probe::display_name(p.capture()));
    ctx.emit(EngineEvent::Log{fmt::format("encode started {} {} / {}", enc, codec, capture)});
    if (!s.testsrc && p.capture() == media::probe::CaptureBackend::TestSrc) {
      s.queue_obs("capture_fail", "capture_fail:testsrc", "fell back to testsrc");
    }
    const bool vt = p.kind() == media::video::VideoPipeline::Kind::Vt;
    const char* props = vt ? "realtime,allow-frame-reordering=false,cabac=true,profile=main"
                           : "rtc=1,preset=13,rc=2(cbr),pred-struct=1(low-delay),lookahead=0,irefresh-type=2(idr)";
    s.queue_obs("encode_ok", s.encoder_started ? "encode_ok:respawn" : "encode_ok",
                fmt::format("{} {} {} {} {}x{}@{} {}k gop={} props={}", enc, codec, capture, element(p), s.width,
                            s.height, s.fps, s.encoder_kbps, pipeline::gop_for(s.fps), props));
    s.encoder_started = true;
    s.queue_obs("encode_args", "encode_args", p.encode_args());
    const VideoCodec sent = p.codec();
    pipeline_.emplace(std::move(p));
    s.restart_pending = false;
    reset_video_timelines();
    request_keyframe(s, ctx);
    spawn_video_writer(s, ctx);
    co_await follow_pipeline_codec(s, ctx, sent);
    if (s.parked_kbps) {
      const std::uint32_t parked = *s.parked_kbps;
      s.parked_kbps.reset();
      if (parked != s.encoder_kbps) co_await retarget_bitrate(s, ctx, parked, parked < abr_.applied);
    }
  }

  // A pipeline that sends another codec than the viewers were offered (the
  // hardware encoder could not start and AV1 took over, or it is back):
  // the offers follow what is sent, by the road of a codec change.
  asio::awaitable<void> follow_pipeline_codec(Session& s, EngineCtx& ctx, VideoCodec sent) {
    if (sent == offered_.codec) co_return;
    const std::string was(media::probe::display_name(offered_.codec));
    const std::string now(media::probe::display_name(sent));
    TLOG_WARN(kPipelineLog, "encoder sends {}; viewers were offered {}: offering {}", now, was, now);
    ctx.emit(EngineEvent::Log{fmt::format("vídeo em {} (oferecido {}); viewers reconectam", now, was)});
    auto r = co_await rebuild_apis(sent, sent == VideoCodec::H264 && !s.cpu);
    if (r) r = co_await reoffer_all(s, ctx);
    if (!r) {
      ctx.emit(EngineEvent::Error{r.error().message()});
      co_return;
    }
    ctx.emit(EngineEvent::Viewers{connected_viewers()});
  }

  asio::awaitable<void> discard_encoder(std::shared_ptr<EncoderStarted> started) override {
    co_await media::video::VideoPipeline::shutdown(std::move(started->pipeline));
  }

  std::string describe_with_encoder(Session&, const std::string& kind, const std::string& detail) override {
    if (!pipeline_) return detail;
    if (!((kind.size() > 6 && kind.starts_with("encode_")) || kind == "rtp_fail")) return detail;
    std::string text = fmt::format("{} | {}", detail, pipeline_->progress().label());
    if (kind != "encode_key") {
      if (auto* svt = pipeline_->svt(); svt && !svt->stderr_tail().empty()) text += " | " + svt->stderr_tail();
    }
    return text;
  }

  asio::awaitable<void> restart_dead_encoder(Session& s, EngineCtx& ctx, bool zero_copy_dead) override {
    if (s.live == LiveState::Idle) co_return;
    if (zero_copy_dead && !s.download_path && pipeline_ && pipeline_->zero_copy()) {
      s.download_path = true;
      s.queue_obs("encode_restart", "encode_restart:no_gpu", "zero-copy produced no frames; taking the download path");
    }
    if (pipeline::count_restart(s.restarts, s.last_restart, s.clock().now())) {
      s.queue_obs("encode_fail", "encode_fail:restart_loop",
                  fmt::format("{} restarts within {}s", s.restarts, pipeline::kRestartChain.count()));
      ctx.emit(EngineEvent::Error{"a captura da tela caiu várias vezes seguidas"});
      co_return;
    }
    s.queue_obs("encode_restart", "encode_restart", fmt::format("attempt {}", s.restarts));
    ctx.emit(EngineEvent::Log{"a captura caiu; reiniciando o encoder"});
    start_pipeline_now(s, ctx);
  }

  std::optional<PipelineProgress> pipeline_progress() const override {
    if (!pipeline_) return std::nullopt;
    auto p = pipeline_->progress();
    return PipelineProgress{p.frames, p.speed};
  }
  std::optional<std::string> pipeline_label() const override {
    if (!pipeline_) return std::nullopt;
    return fmt::format("{} {}", element(*pipeline_), media::probe::display_name(pipeline_->codec()));
  }
  bool keyframe_needs_cpu(const std::string& code) const override { return pipeline::h264_keyframe_needs_cpu(code); }
  void serve_keyframe(Session& s, EngineCtx& ctx, const std::string& pli_from) override {
    BitrateBridge bridge(*this, s, ctx);
    auto c = ctl(s, bridge);
    bitrate::force_keyframe(c, pli_from);
  }
  // Every forced key frame but a picture-loss report's goes through here,
  // under the same spacing.
  void request_keyframe(Session& s, EngineCtx& ctx) {
    BitrateBridge bridge(*this, s, ctx);
    auto c = ctl(s, bridge);
    bitrate::request_keyframe(c);
  }

  // --- system audio ---

  asio::awaitable<void> start_audio(Session& s, EngineCtx& ctx) override {
    stop_audio(s);
    if (std::getenv("TAVRO_NO_AUDIO")) {
      ctx.emit(EngineEvent::Log{"audio disabled (TAVRO_NO_AUDIO)"});
      ctx.emit(EngineEvent::Audio{false});
      co_return;
    }
    auto p = media::audio::AudioPipeline::spawn(s.exclude_discord);
    if (!p) {
      const std::string err = p.error().to_string();
      s.queue_obs("audio_fail", "audio_fail", err);
      ctx.emit(EngineEvent::Log{fmt::format("audio off ({})", err)});
      ctx.emit(EngineEvent::Audio{false});
      co_return;
    }
    ctx.emit(EngineEvent::Log{fmt::format("audio started {}", (*p)->source())});
    ctx.emit(EngineEvent::Audio{true});
    asio::co_spawn(ctx.workers, audio::audio_pump(std::move((*p)->packets()), s.audio_tracks_reader()), asio::detached);
    audio_ = std::move(*p);
  }
  // Releasing the pipeline kills and reaps its capture process; the pump
  // ends with its packet channel.
  void stop_audio(Session&) override { audio_.reset(); }

  // --- bitrate ---

  void reset_abr(Session& s, std::uint32_t ceiling) override {
    abr_ = abr::Abr::fresh(ceiling);
    s.kbps = abr_.max;
  }
  std::uint32_t abr_ceiling() const override { return abr_.max; }

  asio::awaitable<void> retarget_bitrate(Session& s, EngineCtx& ctx, std::uint32_t kbps, bool allow) override {
    BitrateBridge bridge(*this, s, ctx);
    auto c = ctl(s, bridge);
    bitrate::retarget_bitrate(c, kbps, allow);
    co_return;
  }
  asio::awaitable<void> apply_rtcp(Session& s, EngineCtx& ctx, peer::RtcpHint hint) override {
    bitrate::Hint h;
    h.viewer = std::move(hint.peer);
    if (auto* loss = std::get_if<peer::Loss>(&hint.hint)) {
      h.kind = bitrate::Hint::Kind::Loss;
      h.fraction = loss->fraction;
    } else if (std::holds_alternative<peer::Pli>(hint.hint)) {
      h.kind = bitrate::Hint::Kind::Pli;
    }
    BitrateBridge bridge(*this, s, ctx);
    auto c = ctl(s, bridge);
    bitrate::apply_rtcp(c, h);
    co_return;
  }
  asio::awaitable<void> sync_delivery(Session& s, EngineCtx& ctx) override {
    BitrateBridge bridge(*this, s, ctx);
    auto c = ctl(s, bridge);
    bitrate::sync_delivery(c);
    co_return;
  }
  std::optional<time_point> bitrate_hold_at(const Session& s) const override {
    return bitrate::hold_until(abr_, s.clock().now());
  }

  // --- for the bridge ---

  bool has_pipeline() const { return pipeline_.has_value(); }
  bitrate::Idr force_idr() {
    if (!pipeline_) return bitrate::Idr::NoPipeline;
    if (auto* vt = pipeline_->vt()) return vt->force_idr() ? bitrate::Idr::Forced : bitrate::Idr::Refused;
    if (auto* svt = pipeline_->svt()) {
      svt->request_keyframe();
      return bitrate::Idr::Forced;
    }
    return bitrate::Idr::Refused;
  }
  bool set_encoder_kbps(std::uint32_t kbps) {
    if (!pipeline_) return false;
    if (auto* vt = pipeline_->vt()) return vt->set_bitrate(kbps);
    if (auto* svt = pipeline_->svt()) {
      svt->set_target_kbps(kbps);
      return true;
    }
    return false;
  }

 private:
  static std::string element(const media::video::VideoPipeline& p) {
    return p.kind() == media::video::VideoPipeline::Kind::Vt ? "vtenc_h264" : "svtav1enc";
  }

  bitrate::Ctl ctl(Session& s, bitrate::Live& live) {
    std::vector<bitrate::Viewer> viewers;
    for (const auto& [id, p] : peers_) viewers.push_back({id, connected(p), p.video_out});
    return bitrate::Ctl{abr_,      s.kbps,         s.encoder_kbps,     s.keyframes, s.parked_kbps,
                        s.live != LiveState::Idle, s.restart_pending, s.layered, std::move(viewers),
                        live,      s.clock().now()};
  }

  void spawn_video_writer(Session& s, EngineCtx& ctx) {
    auto cells = std::make_shared<pipeline::StallCells>();
    const std::uint64_t gen = s.pipeline_generation;
    asio::co_spawn(ctx.workers, stall_watchdog(gen, ctx.obs_tx, cells), asio::detached);
    asio::co_spawn(ctx.workers,
                   fan_out_task(gen, pipeline_->take_frames(), s.video_outs_reader(), s.pipeline_gen_shared(),
                                ctx.events, ctx.obs_tx, static_cast<std::uint8_t>(pipeline_->codec()), cells),
                   asio::detached);
  }

  void refresh_tracks(Session& s) {
    VideoOutList video;
    AudioTrackList audio;
    for (const auto& [id, p] : peers_) {
      video.push_back(p.video_out);
      audio.push_back(p.audio_track);
    }
    s.publish_tracks(std::move(video), std::move(audio));
  }

  // Viewers gone for good: their loss-book entries, restart records and
  // records go, each announced with PeerLeft; then the lists are republished.
  asio::awaitable<void> drop_viewers(Session& s, EngineCtx& ctx, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      abr_.forget(id);
      ice_restarts_.erase(id);
      co_await remove_viewer(id);
      ctx.emit(EngineEvent::PeerLeft{id});
    }
    if (!ids.empty()) refresh_tracks(s);
  }

  // Takes a viewer's record out and closes it; its writer ends with it.
  asio::awaitable<void> remove_viewer(const std::string& id) {
    auto it = peers_.find(id);
    if (it == peers_.end()) co_return;
    peer::Peer p = std::move(it->second);
    peers_.erase(it);
    if (p.video_out) p.video_out->close();
    co_await p.close();
  }

  bool use_v6(const std::string& id) const {
    auto it = v6_viewers_.find(id);
    return it != v6_viewers_.end() && it->second && transport_ && transport_->v6.has_value();
  }

  asio::awaitable<base::Result<void>> add_viewer(Session& s, EngineCtx& ctx, const core::protocol::PeerInfo& info) {
    const std::string id = info.id.str();
    if (s.peer_id && *s.peer_id == id) co_return base::Result<void>{};
    ctx.emit(EngineEvent::PeerJoined{id, info.name, info.client, info.role});
    const std::string client = info.client.value_or(std::string());
    if (client.starts_with("a96-")) v6_viewers_.try_emplace(id, true);
    if (client.size() >= kClientMatchBytes) {
      std::vector<std::string> former;
      for (const auto& [other, p] : peers_)
        if (other != id && p.client && *p.client == client) former.push_back(other);
      co_await drop_viewers(s, ctx, former);
    }
    if (auto it = peers_.find(id); it != peers_.end()) {
      if (connected(it->second)) {
        it->second.client = info.client;
        ctx.emit(EngineEvent::Viewers{connected_viewers()});
        co_return base::Result<void>{};
      }
      co_await remove_viewer(id);
      refresh_tracks(s);
    }
    auto r = co_await send_offer(s, ctx, id);
    if (!r) co_return r;
    if (auto it = peers_.find(id); it != peers_.end()) it->second.client = info.client;
    ctx.emit(EngineEvent::Viewers{connected_viewers()});
    co_return base::Result<void>{};
  }

  base::Result<peer::Peer*> build_viewer_peer(Session& s, EngineCtx& ctx, const std::string& id) {
    if (auto it = peers_.find(id); it != peers_.end()) return &it->second;
    if (!transport_) return std::unexpected(base::Error("ice transport not ready"));
    peers::ViewerPeerSpec spec;
    spec.id = id;
    spec.api = use_v6(id) ? transport_->v6->api : transport_->api;
    spec.ice_servers = peer::webrtc_ice_servers(core::ice::IceServers{transport_->initial_ice(s.ice_servers.ice_servers)});
    auto out = video_out::VideoOut::create(video_capability(offered_.codec, !offered_.main_first),
                                           offered_.codec == VideoCodec::Hevc);
    // Delta frames before the first keyframe cannot be decoded by the viewer.
    out->need_keyframe.store(true);
    spec.video_out = out;
    spec.video_track = out->track();
    // Tracks go in while idle too: an offer without media sections would
    // have nothing for ICE to run on.
    spec.live = true;
    auto p = peers::build_viewer_peer(spec, ctx, ctx.workers);
    if (!p) return std::unexpected(p.error());
    video_out::VideoOut::spawn_writer(out, ctx.writer_executor());
    auto [it, inserted] = peers_.insert_or_assign(id, std::move(*p));
    refresh_tracks(s);
    return &it->second;
  }

  // A live whose transport could not be re-opened gets another attempt at
  // the next offer or restart, instead of staying without one until Stop.
  asio::awaitable<void> ensure_transport(Session& s) {
    if (transport_ || s.live == LiveState::Idle) co_return;
    auto t = co_await transport::HostTransport::open(offered_.codec, offered_.main_first);
    if (t) {
      transport_.emplace(std::move(*t));
    } else {
      TLOG_WARN(kTransportLog, "transport re-open failed: {:#}", t.error());
    }
  }

  asio::awaitable<base::Result<void>> send_offer(Session& s, EngineCtx& ctx, const std::string& id) {
    co_await ensure_transport(s);
    if (transport_) {
      if (transport_->nat_class == transport::MappingClass::NoAnswer) {
        co_await transport_->refresh_srflx(1);
        const std::string line = transport_->diag();
        if (transport_->nat_class == transport::MappingClass::NoAnswer) {
          TLOG_INFO(kTransportLog, "candidates still missing {}", line);
        } else {
          TLOG_INFO(kTransportLog, "candidates refreshed {}", line);
          s.queue_obs("ice", "ice:nat", line);
          ctx.emit(EngineEvent::Log{fmt::format("ice {}", line)});
          ctx.emit(EngineEvent::Nat{true});
        }
      } else if (!transport_->mapping && s.clock().now() - transport_->discovered_at >= kSrflxRefresh) {
        co_await transport_->refresh_srflx(1);
      }
    }
    std::vector<webrtc::pc::IceCandidateInit> srflx;
    if (use_v6(id)) {
      s.queue_obs("ice", "ice:offer_v6", id);
    } else if (transport_) {
      srflx = transport_->srflx_candidates();
    }
    auto built = build_viewer_peer(s, ctx, id);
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

  asio::awaitable<base::Result<RestartOutcome>> restart(Session& s, EngineCtx& ctx, const std::string& id,
                                                        const std::string& why) {
    if (!peers_.empty() && peers_.contains(id)) co_await ensure_transport(s);
    if (s.live == LiveState::Idle || !transport_ || peers_.empty() || !peers_.contains(id)) {
      co_return RestartOutcome::Gone;
    }
    const TimePoint now = s.clock().now();
    const std::string line = transport_->diag();
    auto with_line = [&](const std::string& text) { return line.empty() ? text : fmt::format("{} {}", text, line); };
    std::uint8_t prev = 0;
    if (auto it = ice_restarts_.find(id); it != ice_restarts_.end()) {
      if (it->second.count >= kMaxIceRestarts) {
        s.queue_obs("ice_fail", "ice_fail:restart_giveup", with_line(why));
        co_return RestartOutcome::GivenUp;
      }
      if (now - it->second.at < kRestartCooldown) co_return RestartOutcome::Cooldown;
      prev = it->second.count;
    }
    ice_restarts_[id] = RestartRecord{static_cast<std::uint8_t>(prev + 1), now};
    if (auto it = v6_viewers_.find(id); it != v6_viewers_.end()) it->second = !it->second;
    const std::optional<std::string> client = peers_.at(id).client;
    co_await remove_viewer(id);
    if (prev > 0 && peers_.empty() && !transport_->mapping) {
      // A fresh port: the viewer's NAT may have given up on the old one.
      co_await release_transport();
      auto t = co_await transport::HostTransport::open(offered_.codec, offered_.main_first);
      if (!t) {
        refresh_tracks(s);
        co_return std::unexpected(t.error());
      }
      transport_.emplace(std::move(*t));
    } else {
      co_await transport_->refresh_srflx(1);
    }
    s.queue_obs("ice", fmt::format("ice:restart:{}", prev + 1), with_line(why));
    auto r = co_await send_offer(s, ctx, id);
    if (!r) {
      refresh_tracks(s);
      co_return std::unexpected(r.error());
    }
    if (auto it = peers_.find(id); it != peers_.end()) it->second.client = client;
    co_return RestartOutcome::Restarted;
  }

  asio::awaitable<void> on_answer(Session& s, EngineCtx& ctx, const std::string& from, const std::string& sdp) {
    const std::string ufrags = answer_ufrags(sdp);
    auto it = peers_.find(from);
    if (it == peers_.end()) co_return;
    peer::Peer& p = it->second;
    const auto selected = peer::Peer::parse_selected_video_codec(sdp);
    ctx.emit(EngineEvent::Log{fmt::format("viewer codec {}", codec_text(selected))});
    for (std::string_view line : base::split(sdp, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto o = peer::parse_srflx_ipv4_port(line)) p.record_remote_srflx(o->first, o->second);
    }
    auto r = p.pc->set_remote_description({webrtc::pc::SdpType::Answer, sdp});
    if (r) {
      p.remote_set.set();
      co_await p.flush_ice();
      co_await p.add_predicted_srflx();
      p.video_codec = selected;
      for (const auto& c : p.trickled_candidates()) {
        ClientMsg ice = ClientMsg::Ice{core::id::PeerId(from), c.candidate, c.sdp_mid, c.sdp_mline_index};
        (void)co_await s.send_signal(std::move(ice));
      }
      co_return;
    }
    const std::string err = fmt::format("set remote answer: {}", r.error().chain());
    s.queue_obs("ice_fail", "ice_fail:answer", fmt::format("{} | answer ufrags={}", err, ufrags));
    ctx.emit(EngineEvent::Error{fmt::format("set remote answer: {}", err)});
    const std::string why = fmt::format("{} answer_rejected", from);
    auto rr = co_await restart(s, ctx, from, why);
    if (!rr) {
      ctx.emit(EngineEvent::Log{fmt::format("answer retry failed: {}", rr.error().chain())});
    } else if (*rr == RestartOutcome::Restarted) {
      s.queue_obs("ice", "ice:answer_retry", from);
    }
  }

  asio::awaitable<base::Result<void>> on_ice(const ServerMsg::Ice& m) {
    auto it = peers_.find(m.from.str());
    if (it == peers_.end()) co_return base::Result<void>{};
    peer::Peer& p = it->second;
    const std::string& cand = m.candidate;
    if (unusable_remote_candidate(cand)) co_return base::Result<void>{};
    bool fresh = false;
    if (auto o = peer::parse_srflx_ipv4_port(cand)) fresh = p.record_remote_srflx(o->first, o->second);
    peer::CandidateInit c;
    c.candidate = cand;
    c.sdp_mid = m.sdp_mid;
    c.sdp_mline_index = m.sdp_mline_index;
    auto r = co_await p.add_remote_candidate(std::move(c));
    if (!r) co_return r;
    if (fresh && p.remote_set.get()) co_await p.add_predicted_srflx();
    co_return base::Result<void>{};
  }

  asio::awaitable<void> on_ice_need(Session& s, EngineCtx& ctx, const std::string& from,
                                    const std::optional<std::string>& why) {
    const std::string word = why && *why == "stuck" ? "stuck" : "failed";
    std::string snapshot;
    if (auto it = peers_.find(from); it != peers_.end()) snapshot = co_await it->second.ice_snapshot();
    s.queue_obs("ice", fmt::format("ice:need_snap:{}", word), fmt::format("{} {} {}", from, snapshot, transport_diag()));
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

  void on_view(Session& s, EngineCtx&, const std::string& from, const std::string& fps) {
    view_changed_ = false;
    const std::uint8_t mode = video_out::parse_view_mode(fps);
    if (mode == 3) return;
    auto it = peers_.find(from);
    if (it == peers_.end()) return;
    auto& out = *it->second.video_out;
    std::uint8_t prev = out.view_mode.exchange(mode);
    if (prev != 1 && prev != 2) prev = 0;
    if (mode != 0) out.half_fps.store(false);
    if (prev != mode) {
      s.queue_obs("view", fmt::format("view:{}", fps), from);
      view_changed_ = true;
    }
  }
  asio::awaitable<void> sync_delivery_if(Session& s, EngineCtx& ctx) {
    if (view_changed_) co_await sync_delivery(s, ctx);
  }

  static std::string answer_ufrags(const std::string& sdp) {
    std::vector<std::string> out;
    for (std::string_view line : base::split(sdp, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("a=ice-ufrag:")) out.emplace_back(line.substr(12));
    }
    return fmt::format("{}", fmt::join(out, ","));
  }

  std::optional<transport::HostTransport> transport_;
  Offered offered_;
  std::map<std::string, peer::Peer> peers_;
  std::map<std::string, RestartRecord> ice_restarts_;
  std::map<std::string, bool> v6_viewers_;
  abr::Abr abr_;
  std::optional<media::video::VideoPipeline> pipeline_;
  std::unique_ptr<media::audio::AudioPipeline> audio_;
  bool view_changed_ = false;
};

bool BitrateBridge::has_pipeline() const { return ops_.has_pipeline(); }
bitrate::Idr BitrateBridge::force_idr() { return ops_.force_idr(); }
bool BitrateBridge::set_encoder_kbps(std::uint32_t kbps) { return ops_.set_encoder_kbps(kbps); }
void BitrateBridge::start_pipeline() { ops_.start_pipeline_now(s_, ctx_); }

}  // namespace

std::unique_ptr<LiveOps> make_host_ops() { return std::make_unique<HostOps>(); }

bool unusable_remote_candidate(std::string_view candidate) {
  const auto fields = base::split_blanks(candidate);
  if (fields.empty()) return true;
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
  if (fields.size() >= 5) {
    if (!base::ascii_iequals(fields[2], "udp")) return true;
    if (base::ascii_lower(fields[4]).ends_with(".local")) return true;
  }
  return false;
}

}  // namespace tavro::rtc::engine
