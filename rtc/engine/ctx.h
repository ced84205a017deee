// What the engine's routines and tasks are handed to talk to the run loop:
// the senders of the loop's queues (the three bounded ones that
// peer-connection callbacks and RTCP readers feed, and the three unbounded
// ones of the pipeline and join tasks), the event sender, the executor of
// the runtime's workers and the engine's clock. The run loop creates the
// queues and drains them; senders of the bounded ones only offer
// (peer::offer_or_drop), never wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "base/queue.h"
#include "base/task_group.h"
#include "rtc/engine/clock.h"
#include "rtc/engine/events.h"
#include "rtc/peer.h"
#include "rtc/writer_lanes.h"
#include "signal/signal.h"

namespace tavro::rtc::engine {

inline constexpr std::size_t kPeerQueueCapacity = 128;

// A pipeline that has started: defined by the pipeline supervision.
struct EncoderStarted;

// A pipeline task's news for the run loop, stamped with the pipeline
// generation it belongs to.
struct PipelineEvent {
  struct Failed {
    std::string text;
  };
  std::uint64_t generation = 0;
  std::variant<std::shared_ptr<EncoderStarted>, Failed> what;
};

struct PipelineObs {
  std::uint64_t generation = 0;
  std::string kind;
  std::string code;
  std::string detail;
};

// The end of one join: the joined connection with its welcome, or the
// failure's text. `epoch` is the live generation when the join began.
struct JoinOutcome {
  std::uint64_t epoch = 0;
  std::expected<signal::Joined, std::string> result;
};

struct EngineCtx {
  base::Sender<peer::StateMsg> state_tx;  // (viewer id, state), bounded 128
  base::Sender<peer::IceMsg> ice_tx;      // (viewer id, local candidate), bounded 128
  base::Sender<peer::RtcpHint> rtcp_tx;   // bounded 128
  EventSender events;
  base::Sender<PipelineEvent> pipeline_tx;  // unbounded
  base::Sender<JoinOutcome> join_tx;        // unbounded
  base::Sender<PipelineObs> obs_tx;         // unbounded
  // Where tasks run: the runtime's workers, never the run loop's thread.
  boost::asio::any_io_executor workers;
  // The owner of every task of the live: the hang-up stops them, waits for
  // them (bounded) and puts a fresh group in place for the next live.
  std::shared_ptr<base::TaskGroup> tasks = std::make_shared<base::TaskGroup>();
  // Where the viewers' video writers run; the workers when null.
  std::shared_ptr<video_out::WriterLanes> writer_lanes;
  Clock* clock = &Clock::steady();
  // Time limits of the signalling join.
  signal::Options join_options;

  void emit(EngineEvent e) { engine::emit(events, std::move(e)); }
  // Starts a task of the live on the workers.
  void spawn(boost::asio::awaitable<void> task) { tasks->spawn(workers, std::move(task)); }
  boost::asio::any_io_executor writer_executor() const { return writer_lanes ? writer_lanes->next() : workers; }
};

// The receiving ends of the three bounded queues, for the run loop.
struct EngineQueues {
  base::Receiver<peer::StateMsg> state_rx;
  base::Receiver<peer::IceMsg> ice_rx;
  base::Receiver<peer::RtcpHint> rtcp_rx;
};

// The three bounded queues, capacity 128 each.
inline std::pair<EngineCtx, EngineQueues> make_peer_queues() {
  auto [state_tx, state_rx] = base::bounded<peer::StateMsg>(kPeerQueueCapacity);
  auto [ice_tx, ice_rx] = base::bounded<peer::IceMsg>(kPeerQueueCapacity);
  auto [rtcp_tx, rtcp_rx] = base::bounded<peer::RtcpHint>(kPeerQueueCapacity);
  return {EngineCtx{state_tx, ice_tx, rtcp_tx}, EngineQueues{state_rx, ice_rx, rtcp_rx}};
}

}  // namespace tavro::rtc::engine
