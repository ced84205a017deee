#include "rtc/engine/codec_change.h"

namespace tavro::rtc::engine {

asio::awaitable<base::Result<void>> change_viewers_codec(Session& s, EngineCtx& ctx, LiveOps& ops, Offered to) {
  // Also without a transport: the next one is opened for what is offered.
  auto rebuilt = co_await ops.rebuild_apis(to.codec, to.main_first);
  if (!rebuilt) co_return rebuilt;
  auto viewers = co_await ops.set_aside_viewers(s);
  for (auto& [id, client] : viewers) {
    ctx.emit(EngineEvent::PeerIsolated{id, 0});
    auto offered = co_await ops.offer_viewer(s, ctx, id, std::move(client));
    if (!offered) co_return offered;
  }
  co_return base::Result<void>{};
}

}  // namespace tavro::rtc::engine
