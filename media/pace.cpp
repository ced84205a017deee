#include "media/pace.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <thread>

namespace tavro::media::pace {

namespace {

// How long the thread may go without looking at its stop request.
constexpr auto kStopStep = std::chrono::milliseconds(50);

// A stop request counts as the producer's end.
class ChannelSource : public Source {
 public:
  ChannelSource(base::Receiver<EncodedFrame> rx, std::stop_token stop) : rx_(std::move(rx)), stop_(std::move(stop)) {}
  Clock::time_point now() override { return Clock::now(); }
  Got receive_until(Clock::time_point deadline, EncodedFrame& out) override {
    for (;;) {
      if (stop_.stop_requested()) return Got::Closed;
      const auto wait = std::clamp<Clock::duration>(deadline - Clock::now(), Clock::duration::zero(), kStopStep);
      auto r = rx_.pop_blocking_for(wait);
      if (r) {
        out = std::move(*r);
        return Got::Frame;
      }
      if (r.error() == base::PopError::Closed) return Got::Closed;
      if (Clock::now() >= deadline) return Got::Timeout;
    }
  }

 private:
  base::Receiver<EncodedFrame> rx_;
  std::stop_token stop_;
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
  // A burst from the encoder leaves frames waiting a tick or more each, and a
  // producer that runs at the tick rate never lets that wait go away: every
  // frame of the live would reach the viewers that much later. So the
  // shortest wait over about half a second of releases is watched, and when
  // even that frame waited more than half the slack while frames kept coming
  // at the tick rate, the ticks are brought forward by up to the slack each
  // until the wait is gone. A producer that is simply ahead (frames from a
  // file) is not hurried: its frames arrive faster or not at all in that
  // time. Still one frame per tick, none dropped or repeated; the frame
  // released after a shortened interval carries that shorter duration, so
  // durations keep following the time.
  const std::uint32_t window = std::max<std::uint32_t>(fps / 2, 8);
  struct Queued {
    EncodedFrame frame;
    Clock::time_point arrived;
  };
  std::deque<Queued> queue;
  Clock::time_point next_tick = source.now() + period;
  std::uint32_t missed = 0;
  bool sent_any = false, starved = true, seen_frame = false;
  std::uint32_t window_releases = 0, window_arrivals = 0;
  Clock::duration window_min_wait = Clock::duration::max();
  std::chrono::nanoseconds drain_left{0}, shortened{0};

  const auto release = [&]() {
    Queued q = std::move(queue.front());
    queue.pop_front();
    EncodedFrame f = std::move(q.frame);
    f.duration = times(period, missed) - shortened;
    shortened = {};
    missed = 0;
    sent_any = true;
    if (drain_left == drain_left.zero()) {
      window_min_wait = std::min(window_min_wait, source.now() - q.arrived);
      if (++window_releases >= window) {
        const bool at_tick_rate = window_arrivals * 10 >= window_releases * 9 && window_arrivals * 10 <= window_releases * 11;
        if (at_tick_rate && window_min_wait > slack / 2)
          drain_left = std::chrono::duration_cast<std::chrono::nanoseconds>(window_min_wait);
        window_releases = 0;
        window_arrivals = 0;
        window_min_wait = Clock::duration::max();
      }
    }
    return deliver(std::move(f));
  };
  // Called after the schedule moved on by a period: brings the coming tick
  // forward while a standing wait is being drained.
  const auto drain = [&]() {
    const auto shift = std::min(drain_left, slack);
    next_tick -= shift;
    drain_left -= shift;
    shortened += shift;
  };
  // One tick: the oldest queued frame goes out, or a miss is counted when the
  // tick before found nothing too (the first empty tick after a release is
  // covered by the next frame's own period).
  const auto tick = [&]() {
    const bool empty = queue.empty();
    if (!empty) {
      if (!release()) return false;
    } else {
      drain_left = {};  // nothing waits any more
      if (starved && sent_any && missed < std::numeric_limits<std::uint32_t>::max()) ++missed;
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
        const auto now = source.now();
        queue.push_back({std::move(frame), now});
        if (drain_left == drain_left.zero()) ++window_arrivals;
        const bool due = starved || !seen_frame || now >= next_tick || next_tick - now <= slack;
        if (due) {
          if (!release()) return;
          if (!seen_frame) {
            next_tick = now + period;
          } else if (!starved) {
            next_tick += period;
            if (next_tick <= now) next_tick = now + period;
            drain();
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
        drain();
        break;
      }
    }
  }
}

void pace_thread(std::stop_token stop, std::uint32_t fps, base::Receiver<EncodedFrame> from,
                 base::Sender<EncodedFrame> to) {
  ChannelSource source(std::move(from), stop);
  run_pacer(fps, source, [&](EncodedFrame&& f) {
    for (;;) {
      switch (to.push_blocking_for(f, kStopStep)) {
        case base::PushStatus::Ok: return true;
        case base::PushStatus::Closed: return false;
        case base::PushStatus::Full:
          if (stop.stop_requested()) return false;
          break;
      }
    }
  });
}

Pacer::Pacer(std::uint32_t fps, base::Receiver<EncodedFrame> from, base::Sender<EncodedFrame> to)
    : thread_(pace_thread, fps, std::move(from), std::move(to)) {}

}  // namespace tavro::media::pace
