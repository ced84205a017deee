/*
 * Carries out the run loop's operations on a live and owns what they act on: transport, viewers,
 * video and audio pipelines and bit-rate state. Starting video only spawns a capture task; its
 * result returns as a pipeline event carrying its generation, and `encoder_started` then installs
 * the pipeline and spawns the fan-out and its watchdog. Raising the generation is what retires an
 * older fan-out. Bit-rate decisions are made elsewhere, on a `Ctl` built for the call, and reach
 * back into the live through `BitrateBridge`.
 */
#include "rtc/engine/host_ops.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
#include "rtc/engine/codec_change.h"
#include "rtc/engine/fanout.h"
#include "rtc/engine/housekeeping.h"
#include "rtc/engine/names.h"
#include "rtc/engine/restart_chain.h"
#include "rtc/engine/viewer_peers.h"
#include "rtc/transport.h"
#include "rtc/video_out.h"

namespace tavro::rtc::engine {

namespace {

using core::protocol::ServerMsg;
using media::probe::VideoCodec;

constexpr const char* kPipelineLog = "tavro_rtc::engine::pipeline";

// --- pipeline tasks ----------------------------------------------------------

void send_obs(base::Sender<PipelineObs>& tx, std::uint64_t generation, const pipeline::Row& r) {
  (void)tx.try_push(PipelineObs{generation, r.kind, r.code, r.detail});
}

// Wakes once a second and compares the fan-out's last arrival with the clock. Arrival times count
// from the fan-out's start and the check from this task's own, so the two tasks have to be spawned
// together.
asio::awaitable<void> stall_watchdog(std::uint64_t generation, base::Sender<PipelineObs> obs,
                                     std::shared_ptr<pipeline::StallCells> cells) {
  pipeline::StallCheck check(pipeline::Clock::now());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (cells->finished.load()) co_return;
    timer.expires_after(std::chrono::seconds(1));
    // An aborted wait ends up in `ec` instead of being thrown out of the coroutine.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Looked at again after the sleep, so that a pipeline which closed meanwhile is not reported
    // as stalled. The task may thus outlive the fan-out by about a second.
    if (cells->finished.load()) co_return;
    if (auto row = check.check(cells->last_unit_ms.load(), pipeline::Clock::now())) send_obs(obs, generation, *row);
  }
}

// Runs until the pipeline closes its frame channel or a newer generation takes over, whichever it
// notices first. It alone feeds the viewers' outputs from this pipeline.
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
    // Tested after the pop, so the frame in hand is discarded when the generation has moved on. A
    // retired task that gets no more frames ends only when its channel closes.
    if (gen_shared->load(std::memory_order_relaxed) != generation) break;
    // Borrowed anew for each frame, so a viewer who joins or leaves counts from the next one.
    // Holding the shared pointer keeps this list alive through `on_unit`, even if a new one is
    // published.
    std::shared_ptr<const VideoOutList> list = outs.borrow();
    auto report = fan.on_unit(*f, list ? *list : none, pipeline::Clock::now());
    for (const auto& row : report.rows) send_obs(obs, generation, row);
    // Stats is not a blocking event, so a window that falls behind cannot hold up the video here.
    if (report.stats) emit(events, EngineEvent::Stats{report.stats->total, report.stats->window});
  }
  // Releases the watchdog, which has no other way to end by itself.
  cells->finished.store(true);
  // Read afresh, because the loop may also have ended on a closed channel: a current pipeline that
  // closed without a frame deserves a row, a replaced one does not.
  const bool current = gen_shared->load(std::memory_order_relaxed) == generation;
  if (auto row = fan.end_row(current, pipeline::Clock::now())) send_obs(obs, generation, *row);
}

// Holds what the capture task needs by value, with no reference to the session or to `HostOps`,
// both of which may change while the spawn is awaited.
struct CaptureArgs {
  media::probe::MediaProbe probe;
  media::video::VideoConfig config;
  std::uint64_t generation = 0;
  EventSender events;
  base::Sender<PipelineEvent> pipeline_events;
};

// Tries the chosen target, then the test source once if that fails. Either way one pipeline event
// goes out with the generation the attempt was started for, and if both attempts fail it carries
// the second error.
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
    // Ownership of the running pipeline passes into the event. From there `encoder_started`
    // installs it or `discard_encoder` shuts it down.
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
  // Holds references only. It is built on the stack for a single call into bit-rate control and
  // must not be kept beyond it.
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

// The run loop sees this class as `LiveOps`. `ViewerPeers::Live` is a private base, so only the
// class itself can hand the viewers that second face, as the initialiser of `viewers_` does.
class HostOps final : public LiveOps, ViewerPeers::Live {
 public:
  // --- transport ---

  asio::awaitable<base::Result<void>> open_transport(Session&, EngineCtx&, VideoCodec codec,
                                                     bool main_first) override {
    auto t = co_await transport::HostTransport::open(codec, main_first);
    if (!t) co_return std::unexpected(t.error());
    // The transport and the offered codec change only after the open succeeded; a failure leaves
    // both as they were.
    transport_.emplace(std::move(*t));
    viewers_.offer_codec({codec, main_first});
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
    // Moved out and cleared before the wait, so `has_transport` already answers false while the
    // release is in progress.
    auto t = std::move(*transport_);
    transport_.reset();
    co_await transport::HostTransport::release(std::move(t));
  }
  asio::awaitable<base::Result<void>> rebuild_apis(VideoCodec codec, bool main_first) override {
    // Recorded first, so the codec holds for later offers even with no transport. In that case
    // there is nothing to rebuild and the call succeeds.
    viewers_.offer_codec({codec, main_first});
    if (!transport_) co_return base::Result<void>{};
    // The new API sits on the mux the transport already has, so a codec change does not open the
    // transport again.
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

  void begin_session() override { viewers_.begin_session(); }
  std::size_t connected_viewers() const override { return viewers_.connected(); }
  std::size_t viewer_count() const override { return viewers_.count(); }
  asio::awaitable<void> close_all_viewers(Session& s) override { co_await viewers_.close_all(s); }
  asio::awaitable<void> drop_unconnected_viewers(Session& s, EngineCtx& ctx) override {
    co_await viewers_.drop_unconnected(s, ctx);
    // With nobody left, the bit rate starts afresh under the same ceiling instead of keeping what
    // the departed viewers' losses had made of it.
    if (viewers_.count() == 0) reset_abr(s, abr_.max);
    ctx.emit(EngineEvent::Viewers{viewers_.connected()});
  }
  asio::awaitable<std::vector<std::pair<std::string, std::optional<std::string>>>> set_aside_viewers(
      Session& s) override {
    co_return co_await viewers_.set_aside_all(s);
  }
  asio::awaitable<void> refresh_candidates(Session& s, EngineCtx& ctx) override {
    co_await viewers_.refresh_for_offers(s, ctx);
  }
  asio::awaitable<base::Result<void>> offer_viewer(Session& s, EngineCtx& ctx, const std::string& id,
                                                   std::optional<std::string> client) override {
    co_return co_await viewers_.offer_again(s, ctx, id, std::move(client));
  }
  void reset_video_timelines() override { viewers_.reset_timelines(); }
  void clear_half_rate() override { viewers_.clear_half_rate(); }
  asio::awaitable<base::Result<void>> welcome_viewers(Session& s, EngineCtx& ctx,
                                                      const ServerMsg::Welcome& w) override {
    co_return co_await viewers_.welcome(s, ctx, w);
  }
  asio::awaitable<base::Result<void>> viewer_message(Session& s, EngineCtx& ctx, ServerMsg msg) override {
    co_return co_await viewers_.message(s, ctx, std::move(msg));
  }
  asio::awaitable<std::string> ice_snapshot(const std::string& viewer) override {
    co_return co_await viewers_.ice_snapshot(viewer);
  }
  void viewer_connected(Session& s, EngineCtx& ctx, const std::string& viewer) override {
    // The new viewer starts at a keyframe (see ViewerPeers::build): ask for
    // one now rather than after the browser's own request comes back.
    if (viewers_.reached_connected(viewer)) request_keyframe(s, ctx);
  }
  asio::awaitable<base::Result<void>> restart_ice(Session& s, EngineCtx& ctx, const std::string& viewer,
                                                  const std::string& reason) override {
    auto r = co_await viewers_.restart(s, ctx, viewer, reason);
    if (!r) co_return std::unexpected(r.error());
    co_return base::Result<void>{};
  }
  std::optional<time_point> viewer_checks_at() const override { return viewers_.checks_due(); }
  asio::awaitable<void> settle_viewer_checks(Session& s, EngineCtx& ctx) override {
    co_await viewers_.settle_checks(s, ctx);
  }
  std::optional<time_point> viewer_restarts_at() const override { return viewers_.restarts_due(); }
  asio::awaitable<void> restart_due_viewers(Session& s, EngineCtx& ctx) override {
    co_await viewers_.restart_due(s, ctx);
  }

  // --- what the viewers reach of the live ---

  void forget_loss(const std::string& id) override { abr_.forget(id); }

  // --- capture and encoder ---

  asio::awaitable<void> start_pipeline(Session& s, EngineCtx& ctx) override {
    start_pipeline_now(s, ctx);
    co_return;
  }

  // Starts a capture without waiting for it, which lets the bridge call it from plain,
  // non-coroutine code. The pipeline already in `pipeline_` is left running; `encoder_started`
  // shuts it down once the successor is there.
  void start_pipeline_now(Session& s, EngineCtx& ctx) {
    // From here on the running fan-out is out of date and stops at its next frame, so viewers get
    // no new video until the new pipeline is installed.
    const std::uint64_t gen = s.raise_pipeline_generation();
    reset_video_timelines();
    // Stays set until `encoder_started`. Meanwhile picking the same target again does not start a
    // second capture.
    s.restart_pending = true;
    // The new encoder is configured from `s.kbps`, so all three records of its rate must begin
    // there; otherwise later retargeting would compare against the old encoder's rate.
    s.encoder_kbps = s.kbps;
    abr_.applied = s.kbps;
    abr_.target_kbps = s.kbps;
    auto a = std::make_shared<CaptureArgs>();
    a->probe = s.probe;
    // A session asked to use the synthetic source keeps it, whatever target has been picked.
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
    ctx.spawn(capture_task(std::move(a)));
  }

  asio::awaitable<void> stop_pipeline(Session&) override {
    if (!pipeline_) co_return;
    // Taken out before the wait, so anything that runs during the shutdown finds no pipeline
    // instead of one being torn down.
    auto p = std::move(*pipeline_);
    pipeline_.reset();
    co_await media::video::VideoPipeline::shutdown(std::move(p));
  }

  asio::awaitable<void> switch_capture(Session& s, EngineCtx& ctx, media::targets::CaptureTarget target) override {
    if (s.live == LiveState::Idle || !capture_change(s, target)) co_return;
    s.target = target;
    ctx.emit(EngineEvent::Log{"trocando a captura…"});
    start_pipeline_now(s, ctx);
  }

  // Puts a freshly spawned pipeline into service. The order matters: the old one goes first, the
  // descriptions are read while `p` still holds the pipeline, and the keyframe request and the
  // writer come after it is stored.
  asio::awaitable<void> encoder_started(Session& s, EngineCtx& ctx, std::shared_ptr<EncoderStarted> started) override {
    co_await stop_pipeline(s);
    // A reference into `started`; it is moved from at the emplace below, so everything read
    // through it has to come before that.
    auto& p = started->pipeline;
    const std::string enc(media::probe::display_name(p.encoder()));
    const std::string codec(media::probe::display_name(p.codec()));
    const std::string capture(media::probe::display_name(p.capture()));
    ctx.emit(EngineEvent::Log{fmt::format("encode started {} {} / {}", enc, codec, capture)});
    // The test source is running although nobody asked for it, which means the real capture failed
    // and `capture_task` fell back.
    if (!s.testsrc && p.capture() == media::probe::CaptureBackend::TestSrc) {
      s.queue_obs("capture_fail", "capture_fail:testsrc", "fell back to testsrc");
    }
    const bool vt = p.kind() == media::video::VideoPipeline::Kind::Vt;
    const char* props = vt ? "realtime,allow-frame-reordering=false,cabac=true,profile=main"
                           : "rtc=1,preset=13,rc=2(cbr),pred-struct=1(low-delay),lookahead=0,irefresh-type=2(idr)";
    // Reads the flag before it is set below: the session's first encoder reports "encode_ok",
    // later ones "encode_ok:respawn".
    s.queue_obs("encode_ok", s.encoder_started ? "encode_ok:respawn" : "encode_ok",
                fmt::format("{} {} {} {} {}x{}@{} {}k gop={} props={}", enc, codec, capture, element(p), s.width,
                            s.height, s.fps, s.encoder_kbps, pipeline::gop_for(s.fps), props));
    s.encoder_started = true;
    s.queue_obs("encode_args", "encode_args", p.encode_args());
    const VideoCodec sent = p.codec();
    pipeline_.emplace(std::move(p));
    // Cleared before the keyframe request, because `ctl` hands this flag to bit-rate control.
    s.restart_pending = false;
    reset_video_timelines();
    // The new fan-out passes nothing on until it has seen a keyframe.
    request_keyframe(s, ctx);
    spawn_video_writer(s, ctx);
    co_await follow_pipeline_codec(s, ctx, sent);
    // A rate set aside earlier is applied now. It is taken out of the session first, since `ctl`
    // passes the same field to the code that may park a rate. With 8000 applied and 6000 parked,
    // `allow` is true; with 9000 parked it is false.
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
    const VideoCodec offered = viewers_.offered().codec;
    // The usual case: the encoder sends what was offered and no viewer is disturbed.
    if (sent == offered) co_return;
    const std::string was(media::probe::display_name(offered));
    const std::string now(media::probe::display_name(sent));
    TLOG_WARN(kPipelineLog, "encoder sends {}; viewers were offered {}: offering {}", now, was, now);
    ctx.emit(EngineEvent::Log{fmt::format("vídeo em {} (oferecido {}); viewers reconectam", now, was)});
    auto r = co_await change_viewers_codec(s, ctx, *this, {sent, sent == VideoCodec::H264 && !s.cpu});
    if (!r) ctx.emit(EngineEvent::Error{r.error().message()});
  }

  // For a pipeline that will not be used: it is shut down directly, and the installed one in
  // `pipeline_` is not touched.
  asio::awaitable<void> discard_encoder(std::shared_ptr<EncoderStarted> started) override {
    co_await media::video::VideoPipeline::shutdown(std::move(started->pipeline));
  }

  std::string describe_with_encoder(Session&, const std::string& kind, const std::string& detail) override {
    if (!pipeline_) return detail;
    // Only encoder rows and "rtp_fail" are extended, with the encoder's progress and, for SVT, the
    // tail of its stderr. An "encode_key" row gets the progress alone. Without a pipeline the
    // detail stays as it is.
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
    // `count_restart` updates the chain kept in the session and answers true when it has grown too
    // long. No further pipeline is started then, which keeps a capture that dies at once from
    // being restarted forever.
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
    // Ends any earlier capture first, so two never run side by side and the method also serves as
    // a restart.
    stop_audio(s);
    // The variable's presence is enough; its value is not looked at.
    if (std::getenv("TAVRO_NO_AUDIO")) {
      ctx.emit(EngineEvent::Log{"audio disabled (TAVRO_NO_AUDIO)"});
      ctx.emit(EngineEvent::Audio{false});
      co_return;
    }
    auto p = media::audio::AudioPipeline::spawn(s.exclude_discord);
    // A failure here does not end the live: it goes on without sound and the window is told that
    // audio is off.
    if (!p) {
      const std::string err = p.error().to_string();
      s.queue_obs("audio_fail", "audio_fail", err);
      ctx.emit(EngineEvent::Log{fmt::format("audio off ({})", err)});
      ctx.emit(EngineEvent::Audio{false});
      co_return;
    }
    ctx.emit(EngineEvent::Log{fmt::format("audio started {}", (*p)->source())});
    ctx.emit(EngineEvent::Audio{true});
    // The pump takes over the packet channel, while the pipeline itself stays in `audio_`, where
    // `stop_audio` can end it.
    ctx.spawn(audio::audio_pump(std::move((*p)->packets()), s.audio_tracks_reader()));
    audio_ = std::move(*p);
  }
  // Releasing the pipeline kills and reaps its capture process; the pump
  // ends with its packet channel.
  void stop_audio(Session&) override { audio_.reset(); }

  // --- bitrate ---

  void reset_abr(Session& s, std::uint32_t ceiling) override {
    abr_ = abr::Abr::fresh(ceiling);
    // Taken from the new state rather than from `ceiling`, so that the session and the controller
    // agree on whatever `fresh` made of it.
    s.kbps = abr_.max;
  }
  std::uint32_t abr_ceiling() const override { return abr_.max; }

  asio::awaitable<void> retarget_bitrate(Session& s, EngineCtx& ctx, std::uint32_t kbps, bool allow) override {
    BitrateBridge bridge(*this, s, ctx);
    auto c = ctl(s, bridge);
    bitrate::retarget_bitrate(c, kbps, allow);
    co_return;
  }
  // Translates a peer's RTCP hint into the form bit-rate control takes. Only a loss report carries
  // a fraction; a hint that is neither loss nor picture loss goes on with the default kind.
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
  // Both the run loop's and the viewers' (ViewerPeers::Live).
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
  // Tells apart a missing pipeline, an encoder that refused and one that accepted. VideoToolbox
  // answers for itself; SVT's request returns nothing, so it counts as forced.
  bitrate::Idr force_idr() {
    if (!pipeline_) return bitrate::Idr::NoPipeline;
    if (auto* vt = pipeline_->vt()) return vt->force_idr() ? bitrate::Idr::Forced : bitrate::Idr::Refused;
    if (auto* svt = pipeline_->svt()) {
      svt->request_keyframe();
      return bitrate::Idr::Forced;
    }
    return bitrate::Idr::Refused;
  }
  // False means the rate did not reach an encoder, either because none is installed or because
  // VideoToolbox turned it down.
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
  bool capture_change(const Session& s, const media::targets::CaptureTarget& target) const {
    std::optional<media::targets::CaptureTarget> running;
    // Stays empty without a pipeline, which `capture_restart_wanted` takes as a reason to start
    // one unless a start is pending.
    if (pipeline_) running = pipeline_->target();
    return capture_restart_wanted(target, s.target, running, s.restart_pending);
  }

  static std::string element(const media::video::VideoPipeline& p) {
    return p.kind() == media::video::VideoPipeline::Kind::Vt ? "vtenc_h264" : "svtav1enc";
  }

  // Gathers what bit-rate control works on. The viewer list and the time are a snapshot, so a
  // `Ctl` is good for one call and is built again for the next.
  bitrate::Ctl ctl(Session& s, bitrate::Live& live) {
    std::vector<bitrate::Viewer> viewers;
    for (const auto& [id, p] : viewers_.peers()) viewers.push_back({id, ViewerPeers::is_connected(p), p.video_out});
    // The values are matched by position and must follow the order in which `bitrate::Ctl` expects
    // them.
    return bitrate::Ctl{abr_,      s.kbps,         s.encoder_kbps,     s.keyframes, s.parked_kbps,
                        s.live != LiveState::Idle, s.restart_pending, s.layered, std::move(viewers),
                        live,      s.clock().now()};
  }

  // Needs `pipeline_` to be set, as it takes the frame channel and the codec from it. Both tasks
  // get the same cells, through which the fan-out reports arrivals and its end to the watchdog.
  void spawn_video_writer(Session& s, EngineCtx& ctx) {
    auto cells = std::make_shared<pipeline::StallCells>();
    // Read, not raised: `start_pipeline_now` already did that, and raising it again here would
    // retire the task being spawned.
    const std::uint64_t gen = s.pipeline_generation;
    ctx.spawn(stall_watchdog(gen, ctx.obs_tx, cells));
    ctx.spawn(fan_out_task(gen, pipeline_->take_frames(), s.video_outs_reader(), s.pipeline_gen_shared(), ctx.events,
                           ctx.obs_tx, static_cast<std::uint8_t>(pipeline_->codec()), cells));
  }

  // Declared before `viewers_`, which is built with a reference to it. Members are destroyed in
  // reverse, so the viewers go while the transport object still exists.
  std::optional<transport::HostTransport> transport_;
  ViewerPeers viewers_{transport_, *this};
  abr::Abr abr_;
  std::optional<media::video::VideoPipeline> pipeline_;
  std::unique_ptr<media::audio::AudioPipeline> audio_;
};

// Defined down here because they call into `HostOps`, which is only declared where the bridge is
// defined.
bool BitrateBridge::has_pipeline() const { return ops_.has_pipeline(); }
bitrate::Idr BitrateBridge::force_idr() { return ops_.force_idr(); }
bool BitrateBridge::set_encoder_kbps(std::uint32_t kbps) { return ops_.set_encoder_kbps(kbps); }
void BitrateBridge::start_pipeline() { ops_.start_pipeline_now(s_, ctx_); }

}  // namespace

std::unique_ptr<LiveOps> make_host_ops() { return std::make_unique<HostOps>(); }

// A different target always restarts. The same one restarts only if no start is pending and the
// running capture is missing or shows something else: after a fallback to the test source, picking
// the same screen again retries it.
bool capture_restart_wanted(const media::targets::CaptureTarget& picked, const media::targets::CaptureTarget& current,
                            const std::optional<media::targets::CaptureTarget>& running, bool restart_pending) {
  if (!(picked == current)) return true;
  if (restart_pending) return false;
  return !running || !(*running == picked);
}

// Tells which remote ICE candidates to leave out: blank ones, those not over UDP and those whose
// address is a ".local" name. For "candidate:1 1 udp 99 ab.local 5000 typ host" the transport
// passes, but field 4 ends in ".local", so the result is true. With fewer than five fields there
// is no address to judge, and a line that is not blank gives false.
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
