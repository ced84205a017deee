// The host's side of the room protocol on the run loop: the join task,
// the preparation of every (re)join, the welcome that publishes the live,
// and the dispatch of later server messages.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/queue.h"
#include "core/ice.h"
#include "core/protocol.h"
#include "rtc/engine/ctx.h"
#include "rtc/engine/ops.h"
#include "rtc/engine/session.h"

namespace tavro::rtc::engine {

// The run loop's receiver of the joined connection's server messages.
using ServerSlot = std::optional<base::Receiver<core::protocol::ServerMsg>>;

// The hello the host sends for the session's live.
core::protocol::ClientMsg host_hello(const Session& s);

// Starts one join of the live's room on the workers; its outcome arrives
// on the join-outcome queue. Nothing happens without a room, a name and a
// signalling base.
void spawn_join(Session& s, EngineCtx& ctx);

// Before every join: the previous connection is let go and viewers that
// are not connected are removed.
asio::awaitable<void> reset_for_join(Session& s, EngineCtx& ctx, LiveOps& ops, ServerSlot& slot);

asio::awaitable<base::Result<void>> on_welcome(const core::protocol::ServerMsg::Welcome& w, Session& s,
                                               EngineCtx& ctx, LiveOps& ops);

asio::awaitable<base::Result<void>> on_server_msg(core::protocol::ServerMsg msg, Session& s, EngineCtx& ctx,
                                                  LiveOps& ops);

// "stun={} dropped={}": URLs beginning with "stun:" (any case) and the rest.
std::string stun_summary(const core::ice::IceServers& servers);

}  // namespace tavro::rtc::engine
