// The road of a codec change, for every cause that changes the codec the
// viewers receive (the settings panel, or a pipeline that came up with
// another codec than the viewers were offered): new WebRTC API objects for
// `to`; every viewer's connection closed and removed, one after the other;
// the candidates refreshed once for all the offers; then each viewer in
// turn released from the slow-viewer ladder (PeerIsolated 0, the new
// connection starts at full service) and offered a new connection. No viewer is left unaccounted for: one whose offer fails
// is announced gone (PeerLeft) and the others are still offered; the road
// ends with Viewers and the first failure's error. A failure to rebuild the
// API objects ends it before any viewer is touched. What else is announced
// afterwards is the caller's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "rtc/engine/ctx.h"
#include "rtc/engine/ops.h"
#include "rtc/engine/session.h"

namespace tavro::rtc::engine {

asio::awaitable<base::Result<void>> change_viewers_codec(Session& s, EngineCtx& ctx, LiveOps& ops, Offered to);

}  // namespace tavro::rtc::engine
