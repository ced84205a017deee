/*
 * Carries the host through joining a room and handling what the server sends back. spawn_join
 * starts a task that works on copies and returns a JoinOutcome through a channel, so the session
 * is touched only by the routines that are lent it. Incoming messages enter at on_server_msg,
 * which stores a resume token before on_welcome publishes the live, and passes viewer traffic on
 * to LiveOps.
 */
#include "rtc/engine/signaling.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "rtc/engine/names.h"

namespace tavro::rtc::engine {

using core::protocol::ClientMsg;
using core::protocol::ServerMsg;

namespace {

constexpr std::string_view kTarget = "tavro_rtc::engine::signaling";

// Everything a join needs, copied out of the session, which may change or move to another
// generation while the task runs.
struct JoinArgs {
  std::string base;
  core::id::RoomCode room;
  ClientMsg hello;
  base::Sender<JoinOutcome> out;
  std::uint64_t epoch;
  signal::Options options;
};

// Taking the shared_ptr by value keeps the arguments alive in the coroutine frame while
// signal::join is suspended.
asio::awaitable<void> join_task(std::shared_ptr<JoinArgs> a) {
  auto joined = co_await signal::join(a->base, a->room, a->hello, a->options);
  // The empty error is only a starting value; both branches below replace it.
  JoinOutcome outcome{a->epoch, std::unexpected(std::string())};
  if (joined)
    outcome.result = std::move(*joined);
  else
    outcome.result = std::unexpected(joined.error().message());
  // A run loop that has ended takes nothing more; the outcome just goes.
  a->out.try_push(outcome);
}

// The colon is part of the match, so "STUN:a" passes but "stuns:a" does not.
bool starts_with_stun(std::string_view url) {
  return url.size() >= 5 && base::ascii_iequals(url.substr(0, 5), "stun:");
}

}  // namespace

std::string stun_summary(const core::ice::IceServers& servers) {
  std::size_t stun = 0, dropped = 0;
  for (const auto& s : servers.ice_servers)
    for (const auto& u : s.urls) (starts_with_stun(u) ? stun : dropped)++;
  return fmt::format("stun={} dropped={}", stun, dropped);
}

// Session and client ids are left out until begin_session has run. With session id "ab12" the
// client id is "hab12".
ClientMsg host_hello(const Session& s) {
  ClientMsg::Hello h;
  h.name = s.name;
  h.role = core::protocol::Role::Host;
  h.v = 1;
  h.pass = s.password;
  h.fps = s.fps;
  h.width = s.width;
  h.height = s.height;
  if (s.layered) h.layers = 2;
  if (!s.session_id.empty()) {
    h.session = s.session_id;
    h.client = "h" + s.session_id;
  }
  h.release = std::string(kRelease);
  h.os = std::string(kOs);
  h.resume = s.resume;
  return ClientMsg(std::move(h));
}

// Does nothing unless room, name and signalling base are all set. Otherwise it marks the join as
// in flight and clears the due rejoin before the task starts.
void spawn_join(Session& s, EngineCtx& ctx) {
  if (!s.room || s.name.empty() || s.signal_base.empty()) return;
  s.join_in_flight = true;
  s.rejoin_at.reset();
  // Travels with the outcome, so a result from an earlier generation can be told from a current
  // one.
  const std::uint64_t epoch = s.generation;
  ctx.emit(EngineEvent::Log{fmt::format("connecting {} room {}", s.signal_base, *s.room)});
  TLOG_INFO(kTarget, "join_room {} {} epoch={}", s.signal_base, *s.room, epoch);
  auto args = std::make_shared<JoinArgs>(
      JoinArgs{s.signal_base, *s.room, host_hello(s), ctx.join_tx, epoch, ctx.join_options});
  ctx.spawn(join_task(std::move(args)));
}

// `signal` is cleared before the await, so a send_signal made meanwhile drops its message and
// succeeds instead of using the old connection. The resume token is kept for the next hello.
asio::awaitable<void> reset_for_join(Session& s, EngineCtx& ctx, LiveOps& ops, ServerSlot& slot) {
  s.signal.reset();
  slot.reset();
  s.peer_id.reset();
  co_await ops.drop_unconnected_viewers(s, ctx);
}

asio::awaitable<base::Result<void>> on_welcome(const ServerMsg::Welcome& w, Session& s, EngineCtx& ctx,
                                               LiveOps& ops) {
  // Checked before this function changes anything, so a guest welcome leaves peer id, backoff and
  // live state as they were.
  if (w.role == core::protocol::Role::Guest)
    co_return std::unexpected(base::Error(fmt::format("signaling assigned {}; desktop publishes as host",
                                                      core::protocol::role_json(w.role))));
  s.peer_id = w.peer_id.str();
  s.ice_servers = w.ice;
  s.backoff = kBackoffFirst;
  s.live = LiveState::Published;

  const std::string stun = stun_summary(s.ice_servers);
  std::string line = ops.transport_diag();
  if (line.empty()) line = "udp=?";
  ctx.emit(EngineEvent::Log{fmt::format("ice stun {} {}", line, stun)});
  s.queue_obs("ice", "ice:stun", fmt::format("{} {}", line, stun));

  // Later welcomes of the same live find the flag set and skip the block, but still refresh the
  // ICE servers and viewers.
  if (!s.announced) {
    s.announced = true;
    // The NAT class is asked for only when a transport exists.
    const bool reachable = ops.has_transport() && ops.nat_class() != kNatNoStun;
    EngineEvent::Published p;
    p.peer_id = w.peer_id.str();
    p.encoder = fmt::format("{} {}", encoder_name(s.probe, s.cpu), media::probe::display_name(s.codec));
    p.capture = std::string(media::probe::display_name(s.probe.capture));
    p.token = s.resume.value_or(std::string());
    p.generation = s.generation;
    p.room = w.room;
    p.reserved = 0;
    p.hw = hardware_encoding(s.probe, s.cpu);
    p.reachable = reachable;
    ctx.emit(std::move(p));
    if (!reachable) s.queue_obs("ice", "ice:blocked", line);
  }

  // A failure here returns before the viewer count is emitted, though Published may already have
  // gone out.
  auto viewers = co_await ops.welcome_viewers(s, ctx, w);
  if (!viewers) co_return viewers;
  ctx.emit(EngineEvent::Viewers{ops.connected_viewers()});
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> on_server_msg(ServerMsg msg, Session& s, EngineCtx& ctx, LiveOps& ops) {
  if (auto* w = msg.get_if<ServerMsg::Welcome>()) {
    // A missing or empty token keeps the earlier one. Storing it first lets on_welcome put it into
    // Published.
    if (w->resume && !w->resume->empty()) s.resume = *w->resume;
    co_return co_await on_welcome(*w, s, ctx, ops);
  }
  if (msg.is<ServerMsg::Live>()) co_return base::Result<void>{};
  if (msg.is<ServerMsg::Offer>()) {
    ctx.emit(EngineEvent::Log{"ignored offer (host-only)"});
    co_return base::Result<void>{};
  }
  // A server error is reported but returns success, so it does not reach the caller as a failure.
  if (auto* e = msg.get_if<ServerMsg::Error>()) {
    s.queue_obs("signal_fail", "signal_fail:server", e->message);
    ctx.emit(EngineEvent::Error{e->message});
    co_return base::Result<void>{};
  }
  co_return co_await ops.viewer_message(s, ctx, std::move(msg));
}

}  // namespace tavro::rtc::engine
