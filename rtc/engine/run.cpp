/*
 * Runs a live as one loop: each turn waits on ten sources, takes one result and handles it to the
 * end before waiting again, so handlers do not overlap and share the Session without a lock.
 * Commands start, change and end a live; a join runs beside the loop and comes back as an outcome,
 * which installs the signalling connection. Generation numbers tell results of the running live or
 * pipeline from late ones. Lost connections and failed joins lead back to a rejoin, timed by the
 * housekeeping deadline. The heavier work sits behind LiveOps.
 */
#include "rtc/engine/run.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "media/display.h"
#include "rtc/engine/codec_change.h"
#include "rtc/engine/names.h"

namespace tavro::rtc::engine {

using core::protocol::ClientMsg;
using core::protocol::ServerMsg;
using media::VideoCodec;

namespace {

constexpr std::string_view kTarget = "tavro_rtc::engine";
// Must equal the number of sources given to base::select in turn(), as random_start draws from 0
// to 9 with it.
constexpr std::size_t kSources = 10;
// Compared with achieved over configured frame rate: at 60 fps, anything under 52.8 counts as
// slow.
constexpr float kSlowSpeed = 0.88f;
constexpr std::chrono::seconds kSlowReportGap{30};

std::size_t random_start() {
  // Seeded once per thread; later calls only advance the generator.
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, kSources - 1)(gen);
}

struct Sized {
  std::uint32_t width, height, fps, kbps;
};

// Both sides of the loop's queues.
struct Queues {
  // Peer queues are bounded, so a burst from the viewers cannot grow memory without limit.
  // Pipeline events, join outcomes and pipeline observations are unbounded, so a result is not
  // lost for want of room.
  Queues() {
    std::tie(local_ice_tx, local_ice) = base::bounded<peer::IceMsg>(kPeerQueueCapacity);
    std::tie(peer_states_tx, peer_states) = base::bounded<peer::StateMsg>(kPeerQueueCapacity);
    std::tie(rtcp_tx, rtcp) = base::bounded<peer::RtcpHint>(kPeerQueueCapacity);
    std::tie(pipeline_events_tx, pipeline_events) = base::unbounded<PipelineEvent>();
    std::tie(join_outcomes_tx, join_outcomes) = base::unbounded<JoinOutcome>();
    std::tie(pipeline_obs_tx, pipeline_obs) = base::unbounded<PipelineObs>();
  }
  base::Sender<peer::IceMsg> local_ice_tx;
  base::Receiver<peer::IceMsg> local_ice;
  base::Sender<peer::StateMsg> peer_states_tx;
  base::Receiver<peer::StateMsg> peer_states;
  base::Sender<peer::RtcpHint> rtcp_tx;
  base::Receiver<peer::RtcpHint> rtcp;
  base::Sender<PipelineEvent> pipeline_events_tx;
  base::Receiver<PipelineEvent> pipeline_events;
  base::Sender<JoinOutcome> join_outcomes_tx;
  base::Receiver<JoinOutcome> join_outcomes;
  base::Sender<PipelineObs> pipeline_obs_tx;
  base::Receiver<PipelineObs> pipeline_obs;
};

class Loop {
 public:
  // The context gets copies of the senders, while the receivers stay with the loop. The clock is
  // held by reference and must outlive the loop.
  Loop(CommandReceiver commands, EventSender events, asio::any_io_executor workers, RunOptions& opt)
      : clock_(*opt.clock),
        s_(clock_),
        ops_(opt.make_ops ? opt.make_ops() : default_ops()),
        commands_(std::move(commands)) {
    ctx_.events = std::move(events);
    ctx_.ice_tx = q_.local_ice_tx;
    ctx_.state_tx = q_.peer_states_tx;
    ctx_.rtcp_tx = q_.rtcp_tx;
    ctx_.pipeline_tx = q_.pipeline_events_tx;
    ctx_.join_tx = q_.join_outcomes_tx;
    ctx_.obs_tx = q_.pipeline_obs_tx;
    ctx_.workers = std::move(workers);
    ctx_.writer_lanes = opt.writer_lanes;
    ctx_.clock = &clock_;
    ctx_.join_options = opt.join_options;
    // Runs last, so the hook sees a fully filled context.
    if (opt.on_ctx) opt.on_ctx(ctx_);
  }

  asio::awaitable<void> run() {
    const auto& p = s_.probe;
    ctx_.emit(EngineEvent::Log{fmt::format(
        "media probe encoder={} codec={} available={} capture={} hw={} gpu={} {}", media::probe::display_name(p.encoder),
        media::probe::display_name(p.codec), media::probe::debug_list(p.available), media::probe::display_name(p.capture),
        media::probe::is_hardware(p.encoder), media::probe::display_name(p.gpu), quoted_list(p.notes))});
    while (!done_) co_await turn();
  }

 private:
  // --- the wait ---

  asio::awaitable<void> turn() {
    // Both deadlines are worked out anew each turn, because the handler of the previous turn may
    // have moved them.
    const auto now = clock_.now();
    std::optional<Clock::time_point> flush_at;
    if (auto d = s_.obs_flush_wait()) flush_at = now + *d;
    std::optional<Clock::time_point> house_at = housekeeping_at(now);
    clock_.armed(flush_at, house_at);

    ServerSlot& slot = slot_;
    base::Receiver<ServerMsg> no_slot;
    // The select needs a receiver to refer to even without a connection; the empty one fills the
    // place while base::when switches that source off.
    base::Receiver<ServerMsg>& server = slot ? *slot : no_slot;
    ClockTimer flush_timer(clock_, flush_at);
    ClockTimer house_timer(clock_, house_at);
    auto r = co_await base::select(random_start(), commands_, q_.pipeline_events, q_.join_outcomes,
                                   base::when(slot.has_value(), server), flush_timer, house_timer, q_.rtcp,
                                   q_.pipeline_obs, q_.local_ice, q_.peer_states);
    switch (r.index()) {
      case 0: {
        auto& c = std::get<0>(r);
        // An empty result means the command queue has closed, so the loop ends.
        if (!c) {
          done_ = true;
          co_return;
        }
        co_await on_command(std::move(*c));
        co_return;
      }
      case 1:
        if (auto& e = std::get<1>(r)) co_await on_pipeline_event(std::move(*e));
        co_return;
      case 2:
        if (auto& j = std::get<2>(r)) co_await on_join_outcome(std::move(*j));
        co_return;
      // The empty result is passed on here, unlike for the other queues, because it tells that the
      // signalling connection has dropped.
      case 3: co_await on_server(std::move(std::get<3>(r))); co_return;
      // Not urgent: routine rows go out only if their own deadline has passed.
      case 4: s_.poll_obs(false); co_return;
      case 5: co_await on_housekeeping(); co_return;
      case 6:
        if (auto& h = std::get<6>(r)) co_await ops_->apply_rtcp(s_, ctx_, std::move(*h));
        co_return;
      case 7:
        if (auto& o = std::get<7>(r)) co_await on_pipeline_obs(std::move(*o));
        co_return;
      case 8:
        if (auto& c = std::get<8>(r)) co_await on_local_ice(std::move(*c));
        co_return;
      case 9:
        if (auto& st = std::get<9>(r)) co_await on_peer_state(std::move(st->first), st->second);
        co_return;
    }
  }

  // All four must hold. A join in flight blocks a second one, and a failed start clears the room
  // so that no rejoin follows.
  bool rejoin_wanted() const {
    return s_.live != LiveState::Idle && !slot_ && !s_.join_in_flight && s_.room.has_value();
  }

  // Gives the earliest of all pending deadlines, or none, in which case housekeeping has nothing
  // to wake for.
  std::optional<Clock::time_point> housekeeping_at(Clock::time_point now) {
    std::optional<Clock::time_point> at = ops_->bitrate_hold_at(s_);
    auto consider = [&](std::optional<Clock::time_point> t) {
      if (t && (!at || *t < *at)) at = t;
    };
    if (rejoin_wanted()) {
      // Stored on first sight, not just returned; otherwise every turn would push the rejoin back
      // by another back-off.
      if (!s_.rejoin_at) s_.rejoin_at = now + s_.backoff;
      consider(s_.rejoin_at);
    }
    if (ops_->has_transport()) consider(ops_->transport_refresh_at());
    consider(s_.keyframes.due());
    consider(ops_->viewer_checks_at());
    consider(ops_->viewer_restarts_at());
    return at;
  }

  void drain_stale() { drain_stale_control(q_.rtcp, q_.peer_states); }

  // A failed join: the next one waits out the current back-off, which then
  // grows for the failure after it.
  void schedule_rejoin() {
    s_.live = LiveState::Reconnecting;
    // The deadline uses the back-off as it stands and only then grows it, so the first failure
    // waits kBackoffFirst.
    s_.rejoin_at = clock_.now() + s_.backoff;
    s_.backoff = backoff_step(s_.backoff);
  }

  asio::awaitable<void> rejoin() {
    // The old connection's state is reset before the new join is spawned, so the join starts from
    // a clean slot.
    co_await reset_for_join(s_, ctx_, *ops_, slot_);
    spawn_join(s_, ctx_);
    // Viewers that survived the reset may still have valid states and hints queued, so the queues
    // are drained only when none is left.
    if (ops_->viewer_count() == 0) drain_stale();
  }

  // --- source 0: commands ---

  asio::awaitable<void> on_command(EngineCommand cmd) {
    base::Result<void> r;
    bool stop = false;
    if (auto* start = std::get_if<EngineCommand::Start>(&cmd.value)) {
      r = co_await on_start(std::move(*start));
    } else if (cmd.get_if<EngineCommand::Stop>()) {
      stop = true;
      // Read before the hangup, so that Stopped names the live that ended whatever the hangup does
      // to the session.
      const std::uint64_t g = s_.generation;
      co_await hangup(s_, ctx_, *ops_, slot_);
      ctx_.emit(EngineEvent::Viewers{0});
      ctx_.emit(EngineEvent::Stopped{g});
    } else if (auto* kick = cmd.get_if<EngineCommand::Kick>()) {
      ClientMsg m = ClientMsg::Kick{core::id::PeerId(kick->id)};
      auto sent = co_await s_.send_signal(std::move(m));
      // A kick that cannot be sent is only logged; the caller gets no Error event.
      if (!sent) TLOG_DEBUG(kTarget, "kick: {}", sent.error());
    } else if (auto* sw = cmd.get_if<EngineCommand::SwitchCapture>()) {
      co_await ops_->switch_capture(s_, ctx_, sw->target);
    } else if (auto* apply = cmd.get_if<EngineCommand::ApplySettings>()) {
      r = co_await on_apply(*apply);
    } else if (cmd.get_if<EngineCommand::Shutdown>()) {
      co_await hangup(s_, ctx_, *ops_, slot_);
      drain_stale();
      done_ = true;
      // Leaves before the common tail, having drained the queues itself.
      co_return;
    }
    if (!r) ctx_.emit(EngineEvent::Error{r.error().message()});
    // Runs after the hangup, so that states and hints left by the closed viewers do not reach the
    // next live.
    if (stop) drain_stale();
  }

  VideoCodec choose_codec(VideoCodec wanted, bool cpu) const {
    // The CPU path has one codec, so the wanted one is ignored.
    if (cpu) return VideoCodec::Av1;
    // HEVC falls back to H264 on every machine, AV1 only where the probe lacks gpu_plus.
    const bool missing = (wanted == VideoCodec::Hevc) || (wanted == VideoCodec::Av1 && !s_.probe.gpu_plus);
    if (missing) {
      TLOG_WARN("tavro_rtc::engine::pipeline", "{} encoder missing; using H264",
                wanted == VideoCodec::Hevc ? "HEVC" : "AV1");
      return VideoCodec::H264;
    }
    return wanted;
  }

  Sized size_rule(const media::targets::CaptureTarget& target, std::uint32_t w, std::uint32_t h, std::uint32_t f,
                  std::uint32_t k) const {
    // The floor is applied before fitting, so the division below cannot be by zero.
    w = std::max<std::uint32_t>(w, 320);
    h = std::max<std::uint32_t>(h, 180);
    std::uint64_t kb = k;
    if (!s_.testsrc) {
      auto [fw, fh] = media::display::fit_to_source(target, w, h);
      if (fw != w || fh != h) {
        // The bitrate follows the picture area. 8000 kbps asked for 1920x1080 and fitted to
        // 1280x720 gives 8000 * 921600 / 2073600 = 3555, before the cap. Multiplying first, in 64
        // bits, keeps the precision.
        kb = std::min<std::uint64_t>(kb * fw * fh / (std::uint64_t(w) * h), kMaxKbps);
        w = fw;
        h = fh;
      }
    }
    return {w, h, std::max<std::uint32_t>(f, 1), static_cast<std::uint32_t>(kb)};
  }

  asio::awaitable<base::Result<void>> on_start(EngineCommand::Start c) {
    // A second Start during a live is ignored and reported as success, not as an error.
    if (s_.live != LiveState::Idle) co_return base::Result<void>{};
    s_.testsrc = c.testsrc;
    s_.target = c.target;
    s_.live = LiveState::Starting;
    s_.announced = false;
    // A new live says why its first join fails, even when the last one
    // ended on the same reason.
    join_failures_.reset();
    // Joins carry this number as their epoch, so an outcome from an earlier live is recognised and
    // dropped.
    ++s_.generation;
    s_.cpu = c.cpu;
    s_.codec = choose_codec(c.codec, c.cpu);
    const Sized z = size_rule(c.target, c.width, c.height, c.fps, c.kbps);
    s_.width = z.width;
    s_.height = z.height;
    s_.fps = z.fps;
    // Comes after the size rule, since fitting to the source may have lowered the bitrate.
    ops_->reset_abr(s_, clamp_kbps(z.kbps));
    s_.name = std::move(c.name);
    s_.signal_base = std::move(c.signal_base);
    s_.password = std::move(c.password);
    s_.exclude_discord = c.exclude_discord;
    s_.backoff = kBackoffFirst;
    s_.rejoin_at.reset();
    s_.room = c.room;
    s_.begin_session();
    ops_->begin_session();

    const bool main_first = s_.codec == VideoCodec::H264 && !s_.cpu;
    auto opened = co_await ops_->open_transport(s_, ctx_, s_.codec, main_first);
    if (!opened) {
      // Back to Idle and without a room, so rejoin_wanted stays false; on_command turns the
      // returned error into an Error event.
      s_.live = LiveState::Idle;
      s_.room.reset();
      co_return opened;
    }
    const std::string diag = ops_->transport_diag();
    const bool reachable = ops_->nat_class() != kNatNoStun;
    s_.queue_obs("ice", "ice:nat", diag);
    // An unreachable transport does not end the start: the live goes on for viewers on the same
    // network.
    if (!reachable) s_.queue_obs("ice", "ice:blocked", diag);
    ctx_.emit(EngineEvent::Log{fmt::format("ice {}", diag)});
    ctx_.emit(EngineEvent::Nat{reachable});
    if (!reachable) ctx_.emit(EngineEvent::Log{"LAN-only: no public UDP mapping; same-wifi may still work"});

    s_.queue_boot_report();
    // Sent before the pipeline, the audio and the join are started, so listeners know the
    // generation first.
    ctx_.emit(EngineEvent::Started{s_.generation, c.room});
    ctx_.emit(EngineEvent::Bitrate{s_.kbps, ops_->abr_ceiling()});
    co_await ops_->start_pipeline(s_, ctx_);
    co_await ops_->start_audio(s_, ctx_);
    co_await reset_for_join(s_, ctx_, *ops_, slot_);
    spawn_join(s_, ctx_);
    co_return base::Result<void>{};
  }

  asio::awaitable<base::Result<void>> on_apply(EngineCommand::ApplySettings c) {
    if (s_.live == LiveState::Idle) co_return base::Result<void>{};
    const VideoCodec codec = choose_codec(c.codec, c.cpu);
    const Sized z = size_rule(s_.target, c.width, c.height, c.fps, c.kbps);
    // Kept before the session is overwritten, because the decision about the viewers at the end
    // compares old with new.
    const VideoCodec old_codec = s_.codec;
    const bool old_hw_h264 = s_.codec == VideoCodec::H264 && !s_.cpu;

    const bool audio_change = c.exclude_discord != s_.exclude_discord;
    const bool video_change =
        z.width != s_.width || z.height != s_.height || z.fps != s_.fps || codec != s_.codec || c.cpu != s_.cpu;
    const std::uint32_t ceiling = clamp_kbps(z.kbps);
    // Compared with the ceiling and not with s_.kbps, as the bitrate in force may have been moved
    // away from the ceiling.
    const bool bitrate_change = ceiling != ops_->abr_ceiling();

    s_.width = z.width;
    s_.height = z.height;
    s_.fps = z.fps;
    s_.cpu = c.cpu;
    s_.codec = codec;
    s_.exclude_discord = c.exclude_discord;
    // Done before the pipeline restarts, so the new pipeline finds the new bitrate in the session.
    if (bitrate_change) ops_->reset_abr(s_, ceiling);
    if (audio_change) co_await ops_->start_audio(s_, ctx_);
    // A restarted pipeline takes up the new bitrate as well, so retargeting is needed only when
    // nothing else about the video changed.
    if (video_change) {
      s_.queue_obs("encode_ok", "encode:apply",
                   fmt::format("{}x{}@{} {} {}k", s_.width, s_.height, s_.fps, media::probe::display_name(s_.codec),
                               s_.kbps));
      ops_->reset_video_timelines();
      co_await ops_->start_pipeline(s_, ctx_);
      co_await send_live();
    } else if (bitrate_change) {
      co_await ops_->retarget_bitrate(s_, ctx_, ceiling, true);
    }

    const bool hw_h264 = s_.codec == VideoCodec::H264 && !s_.cpu;
    // Offers carry the codec and the H.264 profile order; if either differs, the viewers' existing
    // connections no longer match and are made anew.
    if (s_.codec != old_codec || hw_h264 != old_hw_h264) {
      auto changed = co_await change_viewers_codec(s_, ctx_, *ops_, Offered{s_.codec, hw_h264});
      if (!changed) co_return changed;
      ctx_.emit(EngineEvent::Log{"codec novo; viewers reconectam"});
    } else if (audio_change || video_change || bitrate_change) {
      ctx_.emit(EngineEvent::Log{"configuração aplicada"});
    }
    co_return base::Result<void>{};
  }

  asio::awaitable<void> send_live() {
    ClientMsg::Live live{s_.fps, s_.width, s_.height, std::nullopt};
    // The field stays absent for a flat stream.
    if (s_.layered) live.layers = 2;
    ClientMsg m = std::move(live);
    (void)co_await s_.send_signal(std::move(m));
  }

  // --- source 1: pipeline events ---

  asio::awaitable<void> on_pipeline_event(PipelineEvent e) {
    // This is the pipeline's own counter, apart from the live's generation that joins are checked
    // against.
    const bool same_gen = e.generation == s_.pipeline_generation;
    const bool current = same_gen && s_.live != LiveState::Idle;
    if (auto* failed = std::get_if<PipelineEvent::Failed>(&e.what)) {
      if (current) {
        s_.restart_pending = false;
        s_.queue_obs("encode_fail", "encode_fail", failed->text);
        ctx_.emit(EngineEvent::Error{failed->text});
      } else if (same_gen) {
        // The live has ended but the pipeline is the latest one: the flag is cleared and the
        // failure is not reported. A failure of an older pipeline changes nothing.
        s_.restart_pending = false;
      }
      co_return;
    }
    auto started = std::get<std::shared_ptr<EncoderStarted>>(std::move(e.what));
    if (current) {
      co_await ops_->encoder_started(s_, ctx_, std::move(started));
      co_return;
    }
    if (same_gen) s_.restart_pending = false;
    // A pipeline that comes too late is already running, so it has to be shut down and not merely
    // dropped.
    co_await ops_->discard_encoder(std::move(started));
  }

  // --- source 2: join outcomes ---

  asio::awaitable<void> on_join_outcome(JoinOutcome j) {
    if (j.epoch != s_.generation) co_return;  // a join of an ended live; its connection closes here
    // Cleared before any other exit below, since a flag left set would block every later rejoin.
    s_.join_in_flight = false;
    if (s_.live == LiveState::Idle) co_return;
    if (!j.result) {
      // Moves to Reconnecting and sets the next attempt before the failure is recorded.
      schedule_rejoin();
      report_join_failure(j.result.error());
      s_.queue_obs("signal_fail", "signal_fail:connect", j.result.error());
      co_return;
    }
    signal::Joined joined = std::move(*j.result);
    const auto* w = joined.welcome.get_if<ServerMsg::Welcome>();
    if (!w) {
      schedule_rejoin();
      const std::string first = core::protocol::debug(joined.welcome);
      report_join_failure("unexpected first message " + first);
      s_.queue_obs("signal_fail", "signal_fail:unexpected", first);
      co_return;
    }
    // A welcome without a resume value keeps the earlier one.
    if (w->resume && !w->resume->empty()) s_.resume = *w->resume;
    // Both ends are installed before the welcome is handled, so replies made meanwhile have a
    // channel. Only the connection is moved out of `joined`, so `w` stays valid.
    s_.signal = std::move(joined.connection.outgoing);
    slot_ = std::move(joined.connection.incoming);
    s_.signal_tasks = std::move(joined.connection.tasks);
    auto welcomed = co_await on_welcome(*w, s_, ctx_, *ops_);
    if (!welcomed) {
      // Both ends are dropped again, because rejoin_wanted holds only while the slot is empty.
      s_.signal.reset();
      slot_.reset();
      ctx_.emit(EngineEvent::Log{fmt::format("welcome rejected ({}); retrying", welcomed.error().message())});
      schedule_rejoin();
      s_.queue_obs("signal_fail", "signal_fail:welcome", welcomed.error().message());
      co_return;
    }
    // After a good join the same failure reason counts as new and is logged again.
    join_failures_.reset();
    // Urgent, so rows that piled up while offline go now and do not wait for their deadline, as
    // far as the channel has room.
    s_.poll_obs(true);
    s_.queue_obs("signal_ok", "signal_ok", "");
  }

  // The observation of a failed join reaches no server while joins fail, so
  // the log tells why; a reason that repeats at every back-off is told once.
  void report_join_failure(const std::string& reason) {
    if (join_failures_.fresh(reason))
      TLOG_WARN("tavro_rtc::engine::signaling", "join failed ({}); retrying", base::escape_controls(reason));
  }

  // --- source 3: server messages ---

  asio::awaitable<void> on_server(std::optional<ServerMsg> m) {
    if (!m) {
      // The slot was already emptied, so the drop has been dealt with.
      if (!slot_) co_return;
      slot_.reset();
      s_.signal.reset();
      if (s_.live == LiveState::Idle) co_return;
      s_.live = LiveState::Reconnecting;
      s_.join_in_flight = false;
      ctx_.emit(EngineEvent::Log{"signaling dropped; reconnecting same room"});
      s_.queue_obs("signal_fail", "signal_fail:drop", "signaling dropped");
      // The first attempt after a drop is made at once; the back-off applies only when that join
      // fails.
      co_await rejoin();
      co_return;
    }
    auto r = co_await on_server_msg(std::move(*m), s_, ctx_, *ops_);
    // A message that fails to be handled is reported, but the connection is kept.
    if (!r) ctx_.emit(EngineEvent::Error{r.error().message()});
  }

  // --- source 5: housekeeping ---

  asio::awaitable<void> on_housekeeping() {
    const auto now = clock_.now();
    // Checked again, since the shared timer may have fired for another deadline.
    if (rejoin_wanted() && s_.rejoin_at && now >= *s_.rejoin_at) {
      if (!s_.name.empty() && !s_.signal_base.empty()) {
        co_await rejoin();
      } else {
        // Without a name or a signalling base no join can be made. Moving the deadline on keeps a
        // past one from waking the loop on every turn.
        s_.rejoin_at = now + s_.backoff;
      }
    }
    // The clock is read again, because the rejoin above may have taken time. A result with an
    // empty string still means a key frame is due, just not for a certain viewer.
    if (auto pli_from = s_.keyframes.take_due(clock_.now())) ops_->serve_keyframe(s_, ctx_, *pli_from);
    // These steps run on each housekeeping turn, whichever deadline woke it, and must themselves
    // do nothing when not due.
    co_await ops_->settle_viewer_checks(s_, ctx_);
    co_await ops_->restart_due_viewers(s_, ctx_);
    co_await ops_->sync_delivery(s_, ctx_);
    if (ops_->has_transport()) {
      // Asked again here, as the awaited steps before may have changed the deadline.
      auto at = ops_->transport_refresh_at();
      if (at && clock_.now() >= *at) co_await ops_->refresh_transport(s_);
    }
  }

  // --- source 7: pipeline observations ---

  asio::awaitable<void> on_pipeline_obs(PipelineObs o) {
    const bool current = o.generation == s_.pipeline_generation;
    std::string code = std::move(o.code);
    const std::string detail = ops_->describe_with_encoder(s_, o.kind, o.detail);
    if (o.kind == "encode_stall" || o.kind == "encode_end") {
      // Recorded even for an older pipeline, while only the current one is restarted; otherwise a
      // late report would tear down a healthy successor.
      s_.queue_obs(o.kind, code, detail);
      if (current) co_await ops_->restart_dead_encoder(s_, ctx_, code == "encode_end:no_frames");
      co_return;
    }
    if (o.kind == "layers") {
      // A late report must not overwrite what the current pipeline said about its layers.
      if (!current) co_return;
      const bool layered = code == "layers:on";
      const bool changed = layered != s_.layered;
      s_.layered = layered;
      s_.queue_obs("encode_ok", layered ? "encode_ok:layers" : "encode_ok:flat",
                   fmt::format("{} {}", detail, ops_->pipeline_label().value_or(std::string())));
      if (!layered) ops_->clear_half_rate();
      // Live is sent again only on a flip between layered and flat, not on each report.
      if (changed) co_await send_live();
      co_return;
    }
    if (o.kind == "encode_key") {
      if (current && code == "encode_key:rate") {
        if (auto p = ops_->pipeline_progress()) {
          const auto now = clock_.now();
          // Two seconds of frames must have passed, 120 at 60 fps, so that a slow warm-up is not
          // taken for a slow encoder.
          const bool enough = p->frames >= 2ull * std::max<std::uint32_t>(s_.fps, 1);
          const bool quiet = !s_.last_slow || now - *s_.last_slow >= kSlowReportGap;
          // A speed of 0 means unknown and does not count as slow.
          if (enough && quiet && p->speed > 0 && p->speed < kSlowSpeed) {
            code = "encode_key:slow";
            // Within the next 30 s a slow report keeps its plain rate code.
            s_.last_slow = now;
          }
        }
      }
      s_.queue_obs(o.kind, code, detail);
      // Main profile, 4d, is left out of the warning because hardware H.264 is offered with Main
      // first.
      if (current && s_.codec == VideoCodec::H264 && !s_.cpu && ops_->keyframe_needs_cpu(code) &&
          !code.starts_with("encode_key:sps:4d"))
        ctx_.emit(EngineEvent::Log{fmt::format(
            "H.264 SPS {} is outside expected Main/Constrained Baseline profile; some viewers may not decode this "
            "stream",
            code)});
      co_return;
    }
    s_.queue_obs(o.kind, code, detail);
  }

  // --- source 8: local candidates ---

  asio::awaitable<void> on_local_ice(peer::IceMsg c) {
    // The viewer id and the candidate are moved into the message, and a failed send is ignored.
    ClientMsg m = ClientMsg::Ice{core::id::PeerId(std::move(c.first)), std::move(c.second.candidate),
                                 std::move(c.second.sdp_mid), c.second.sdp_mline_index};
    (void)co_await s_.send_signal(std::move(m));
  }

  // --- source 9: peer states ---

  asio::awaitable<void> on_peer_state(std::string id, peer::ConnState state) {
    // While idle nothing is recorded or restarted, but the events at the end still go out.
    if (s_.live != LiveState::Idle) {
      // Taken before the switch, so the detail shows the connection as it was when it failed and
      // not after the ICE restart.
      const std::string snapshot = co_await ops_->ice_snapshot(id);
      const std::string diag = ops_->transport_diag();
      const std::string detail = diag.empty()
                                     ? fmt::format("{} {} {}", id, peer::to_string(state), snapshot)
                                     : fmt::format("{} {} {} {}", id, peer::to_string(state), snapshot, diag);
      switch (state) {
        case peer::ConnState::Connected:
          s_.queue_obs("ice", "ice:connected", detail);
          ops_->viewer_connected(s_, ctx_, id);
          break;
        case peer::ConnState::Disconnected: s_.queue_obs("ice_fail", "ice_fail:disconnected", detail); break;
        case peer::ConnState::Failed: {
          s_.queue_obs("ice_fail", "ice_fail:failed", detail);
          auto r = co_await ops_->restart_ice(s_, ctx_, id, detail);
          // A restart that fails is logged only; the live and its other viewers go on.
          if (!r) ctx_.emit(EngineEvent::Log{fmt::format("restart offer failed: {}", r.error().chain())});
          break;
        }
        default: break;
      }
    }
    ctx_.emit(EngineEvent::Connection{id, state});
    ctx_.emit(EngineEvent::Viewers{ops_->connected_viewers()});
    // Delivery is brought in line each time, since the change may have altered who is connected.
    co_await ops_->sync_delivery(s_, ctx_);
  }

  // Members are initialised in this order: the session is built from the clock, so the clock must
  // stand first.
  Clock& clock_;
  Session s_;
  std::unique_ptr<LiveOps> ops_;
  Queues q_;
  EngineCtx ctx_;
  CommandReceiver commands_;
  ServerSlot slot_;
  bool done_ = false;
  base::log::RepeatFilter join_failures_;
};

}  // namespace

asio::awaitable<void> run(CommandReceiver commands, EventSender events, asio::any_io_executor workers,
                          RunOptions options) {
  // The options are a coroutine parameter and live in its frame, so the reference the constructor
  // takes is valid. The loop lives there too, until run() has ended.
  Loop loop(std::move(commands), std::move(events), std::move(workers), options);
  co_await loop.run();
}

}  // namespace tavro::rtc::engine
