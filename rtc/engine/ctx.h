// The sending ends of the engine's three bounded queues that peer-connection
// callbacks and RTCP readers feed. The engine's run loop creates the queues
// and drains them; senders only offer (peer::offer_or_drop), never wait.
#pragma once

#include <cstddef>

#include "base/queue.h"
#include "rtc/peer.h"

namespace tavro::rtc::engine {

inline constexpr std::size_t kPeerQueueCapacity = 128;

struct EngineCtx {
  base::Sender<peer::StateMsg> state_tx;  // (viewer id, state)
  base::Sender<peer::IceMsg> ice_tx;      // (viewer id, local candidate)
  base::Sender<peer::RtcpHint> rtcp_tx;
};

// The receiving ends, for the run loop.
struct EngineQueues {
  base::Receiver<peer::StateMsg> state_rx;
  base::Receiver<peer::IceMsg> ice_rx;
  base::Receiver<peer::RtcpHint> rtcp_rx;
};

// The three queues, capacity 128 each.
inline std::pair<EngineCtx, EngineQueues> make_peer_queues() {
  auto [state_tx, state_rx] = base::bounded<peer::StateMsg>(kPeerQueueCapacity);
  auto [ice_tx, ice_rx] = base::bounded<peer::IceMsg>(kPeerQueueCapacity);
  auto [rtcp_tx, rtcp_rx] = base::bounded<peer::RtcpHint>(kPeerQueueCapacity);
  return {EngineCtx{state_tx, ice_tx, rtcp_tx}, EngineQueues{state_rx, ice_rx, rtcp_rx}};
}

}  // namespace tavro::rtc::engine
