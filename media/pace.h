// The frame pacer: one thread per video pipeline between the encoder and the
// engine. It releases frames on a steady tick of one frame period, never
// drops or repeats one while both channels are open, and rewrites durations
// so that they add up to the time that passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/queue.h"
#include "media/media.h"

namespace tavro::media::pace {

using Clock = std::chrono::steady_clock;

// The pacer's view of time and of the producer's channel. The real one reads
// the monotonic clock and waits on the channel; tests drive a fake one.
class Source {
 public:
  enum class Got { Frame, Timeout, Closed };
  virtual ~Source() = default;
  virtual Clock::time_point now() = 0;
  // Waits for a frame until `deadline` (a deadline already past takes only a
  // frame that is already there).
  virtual Got receive_until(Clock::time_point deadline, EncodedFrame& out) = 0;
};

// The loop itself, over any source; returns when the producer's channel is
// closed and empty, or when `deliver` reports that the engine is gone.
// `deliver` may block (the engine's channel is full).
void run_pacer(std::uint32_t fps, Source& source, const std::function<bool(EncodedFrame&&)>& deliver);

// The pacer thread's body: frames from `from`, released into `to` with a
// blocking send. Ends also when `stop` is requested (within 50 ms), dropping
// what it holds as when the producer goes.
void pace_thread(std::stop_token stop, std::uint32_t fps, base::Receiver<EncodedFrame> from,
                 base::Sender<EncodedFrame> to);

// One pipeline's pacer thread. It ends by itself when the producer side is
// gone or the engine's receiver is dropped; releasing the handle stops it
// and waits for it. Frames already handed to the engine stay readable.
class Pacer {
 public:
  Pacer() = default;
  Pacer(std::uint32_t fps, base::Receiver<EncodedFrame> from, base::Sender<EncodedFrame> to);

 private:
  std::jthread thread_;
};

}  // namespace tavro::media::pace
