#include "rtc/engine/codec_change.h"

namespace tavro::rtc::engine {

asio::awaitable<base::Result<void>> change_viewers_codec(Session& s, EngineCtx& ctx, LiveOps& ops, Offered to) {
  // Also without a transport: the next one is opened for what is offered.
  auto rebuilt = co_await ops.rebuild_apis(to.codec, to.main_first);
  if (!rebuilt) co_return rebuilt;
  auto viewers = co_await ops.set_aside_viewers(s);
  if (!viewers.empty()) co_await ops.refresh_candidates(s, ctx);
  base::Result<void> first_failure;
  for (auto& [id, client] : viewers) {
    ctx.emit(EngineEvent::PeerIsolated{id, 0});
    auto offered = co_await ops.offer_viewer(s, ctx, id, std::move(client));
    if (offered) continue;
    // Its old connection is gone and it got no new one: it has left.
    ctx.emit(EngineEvent::PeerLeft{id});
    if (first_failure) first_failure = std::move(offered);
  }
  ctx.emit(EngineEvent::Viewers{ops.connected_viewers()});
  co_return first_failure;
}

}  // namespace tavro::rtc::engine
