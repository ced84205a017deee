#include "media/pace.h"

#include <deque>
#include <limits>
#include <thread>

namespace tavro::media::pace {

namespace {

class ChannelSource : public Source {
 public:
  explicit ChannelSource(base::Receiver<EncodedFrame> rx) : rx_(std::move(rx)) {}
  Clock::time_point now() override { return Clock::now(); }
  Got receive_until(Clock::time_point deadline, EncodedFrame& out) override {
    const auto wait = std::max(deadline - Clock::now(), Clock::duration::zero());
    auto r = rx_.pop_blocking_for(wait);
    if (r) {
      out = std::move(*r);
      return Got::Frame;
    }
    return r.error() == base::PopError::Closed ? Got::Closed : Got::Timeout;
  }

 private:
  base::Receiver<EncodedFrame> rx_;
};

std::chrono::nanoseconds times(std::chrono::nanoseconds period, std::uint32_t missed) {
  const std::uint64_t p = static_cast<std::uint64_t>(period.count());
  const std::uint64_t k = static_cast<std::uint64_t>(missed) + 1;
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::nanoseconds(p > max / k ? max : p * k);
}

}  // namespace

void run_pacer(std::uint32_t fps, Source& source, const std::function<bool(EncodedFrame&&)>& deliver) {
  const std::chrono::nanoseconds period(1'000'000'000ll / std::max<std::uint32_t>(fps, 1));
  const std::chrono::nanoseconds slack = period / 4;
  std::deque<EncodedFrame> queue;
  Clock::time_point next_tick = source.now() + period;
  std::uint32_t missed = 0;
  bool sent_any = false, starved = true, seen_frame = false;

  const auto release = [&]() {
    EncodedFrame f = std::move(queue.front());
    queue.pop_front();
    f.duration = times(period, missed);
    missed = 0;
    sent_any = true;
    return deliver(std::move(f));
  };
  // One tick: the oldest queued frame goes out, or a miss is counted when the
  // tick before found nothing too (the first empty tick after a release is
  // covered by the next frame's own period).
  const auto tick = [&]() {
    const bool empty = queue.empty();
    if (!empty) {
      if (!release()) return false;
    } else if (starved && sent_any && missed < std::numeric_limits<std::uint32_t>::max()) {
      ++missed;
    }
    starved = empty;
    next_tick += period;
    return true;
  };

  for (;;) {
    EncodedFrame frame;
    switch (source.receive_until(next_tick, frame)) {
      case Source::Got::Closed: return;
      case Source::Got::Frame: {
        frame.duration = period;
        frame.spare_flag = false;
        queue.push_back(std::move(frame));
        const auto now = source.now();
        const bool due = starved || !seen_frame || now >= next_tick || next_tick - now <= slack;
        if (due) {
          if (!release()) return;
          if (!seen_frame) {
            next_tick = now + period;
          } else if (!starved) {
            next_tick += period;
            if (next_tick <= now) next_tick = now + period;
          }
        }
        starved = false;
        seen_frame = true;
        break;
      }
      case Source::Got::Timeout: {
        if (!tick()) return;
        const auto now = source.now();
        for (int n = 0; n < 8 && next_tick <= now; ++n) {
          if (!tick()) return;
        }
        if (next_tick <= now) next_tick = now + period;
        break;
      }
    }
  }
}

void pace_thread(std::uint32_t fps, base::Receiver<EncodedFrame> from, base::Sender<EncodedFrame> to) {
  ChannelSource source(std::move(from));
  run_pacer(fps, source, [&](EncodedFrame&& f) { return to.push_blocking(std::move(f)); });
}

void spawn_pacer(std::uint32_t fps, base::Receiver<EncodedFrame> from, base::Sender<EncodedFrame> to) {
  std::thread(pace_thread, fps, std::move(from), std::move(to)).detach();
}

}  // namespace tavro::media::pace
