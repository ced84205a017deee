// The engine's run loop: the only owner of the Session. It waits on ten
// sources at once (commands, pipeline events, join outcomes, server
// messages, two timers, RTCP hints, pipeline observations, local ICE
// candidates, peer states) and handles one ready source per turn, to
// completion.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rtc/engine/clock.h"
#include "rtc/engine/ctx.h"
#include "rtc/engine/events.h"
#include "rtc/engine/ops.h"
#include "rtc/engine/session.h"
#include "rtc/engine/signaling.h"

namespace tavro::rtc::engine {

// How the loop is put together. The defaults are the product's.
struct RunOptions {
  RunOptions() {}
  Clock* clock = &Clock::steady();
  // Builds the live's transport, viewers, pipelines, bitrate control and
  // audio; the default is the product's.
  std::function<std::unique_ptr<LiveOps>()> make_ops;
  signal::Options join_options;
  // Called once with the loop's context before the first turn (tests feed
  // the loop's queues through it).
  std::function<void(const EngineCtx&)> on_ctx;
  // Runs the viewers' video writers; the workers when null.
  std::shared_ptr<video_out::WriterLanes> writer_lanes;
};

// The product's LiveOps.
std::unique_ptr<LiveOps> default_ops();

// Returns after Shutdown or when every command sender is gone. `workers`
// runs the tasks the loop starts; the loop itself runs on the caller's
// executor.
asio::awaitable<void> run(CommandReceiver commands, EventSender events, asio::any_io_executor workers,
                          RunOptions options = {});

// Ends the current live and returns the session to its between-lives state.
// Safe in any state; emits nothing itself.
asio::awaitable<void> hangup(Session& s, EngineCtx& ctx, LiveOps& ops, ServerSlot& slot);

// Discards what is queued on the RTCP-hint queue, then the peer-state queue.
void drain_stale_control(base::Receiver<peer::RtcpHint>& rtcp, base::Receiver<peer::StateMsg>& states);

}  // namespace tavro::rtc::engine
