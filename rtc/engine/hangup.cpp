// The end of a live, in a fixed order: pipelines first, so nothing new is
// produced; then the live's last observation and `bye` while the
// signalling connection is still held; then the viewers, the connection and
// the transport.
#include "rtc/engine/run.h"

#include "base/log.h"
#include "base/select.h"

namespace tavro::rtc::engine {

namespace {

constexpr std::chrono::milliseconds kSocketCloseWait{1000};
constexpr std::chrono::milliseconds kTaskWait{1000};

// Discards what the server still sends until its socket has closed, for at
// most kSocketCloseWait; then gives the writer and the reader what is left
// of it to end, and cancels whichever still runs.
asio::awaitable<void> wait_closed(std::optional<base::Receiver<core::protocol::ServerMsg>> rx, base::TaskGroup tasks) {
  const auto until = std::chrono::steady_clock::now() + kSocketCloseWait;
  while (rx) {
    auto r = co_await base::select(0, *rx, base::Deadline(until));
    if (r.index() == 1 || !std::get<0>(r)) break;
  }
  co_await base::select(0, tasks, base::Deadline(until));
}

}  // namespace

asio::awaitable<void> hangup(Session& s, EngineCtx& ctx, LiveOps& ops, ServerSlot& slot) {
  const bool under_way = s.live != LiveState::Idle && !s.session_id.empty();

  ++s.generation;
  s.raise_pipeline_generation();
  s.join_in_flight = false;
  s.announced = false;
  s.restart_pending = false;
  s.parked_kbps.reset();
  s.rejoin_at.reset();
  s.live = LiveState::Idle;

  co_await ops.stop_pipeline(s);
  ops.stop_audio(s);

  if (under_way) {
    s.queue_obs("live_end", "live_end", "hangup");
    s.poll_obs(true);
  }
  core::protocol::ClientMsg bye = core::protocol::ClientMsg::Bye{};
  (void)co_await s.send_signal(std::move(bye));

  co_await ops.close_all_viewers(s);

  // The writer still sends what is queued (the last observations, then
  // `bye`) before it closes the socket. The hang-up waits for that close:
  // a Start right after it would otherwise meet the server while the old
  // connection still holds the host's place, and the runtime that goes
  // down after Shutdown would cut the writer off.
  s.signal.reset();
  std::optional<base::Receiver<core::protocol::ServerMsg>> ended = std::move(slot);
  slot.reset();
  co_await wait_closed(std::move(ended), std::move(s.signal_tasks));
  s.peer_id.reset();

  // What the live still runs (a join in flight, writers, readers, the
  // pipeline's tasks) ends before its transport goes.
  auto& tasks = *ctx.tasks;
  tasks.stop();
  auto all_ended = co_await base::select(0, tasks, base::Deadline(std::chrono::steady_clock::now() + kTaskWait));
  if (all_ended.index() != 0) TLOG_WARN("tavro_rtc::engine", "hang-up: {} tasks still running", tasks.running());
  // The next live's tasks go to a group of their own.
  ctx.tasks = std::make_shared<base::TaskGroup>();

  if (ops.has_transport()) co_await ops.release_transport();

  s.room.reset();
  s.resume.reset();
  ops.reset_abr(s, clamp_kbps(ops.abr_ceiling()));
  s.backoff = kBackoffFirst;
}

void drain_stale_control(base::Receiver<peer::RtcpHint>& rtcp, base::Receiver<peer::StateMsg>& states) {
  while (rtcp.try_pop()) {
  }
  while (states.try_pop()) {
  }
}

}  // namespace tavro::rtc::engine
