// Frame fan-out: one task per pipeline generation takes every encoded
// access unit, checks it and hands it to every viewer's video output without
// ever waiting for one. A stall watchdog beside it reports a pipeline that
// went quiet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "media/media.h"
#include "rtc/video_out.h"

namespace tavro::rtc::engine::pipeline {

using Clock = std::chrono::steady_clock;
using VideoOuts = std::vector<std::shared_ptr<video_out::VideoOut>>;

// A diagnostic row of a pipeline task, before it is stamped with the
// generation.
struct Row {
  std::string kind, code, detail;
  bool operator==(const Row&) const = default;
};

// The two cells a fan-out task shares with its watchdog.
struct StallCells {
  std::atomic<std::uint64_t> last_unit_ms{0};  // since the fan-out started; 0 before the first keyframe
  std::atomic<bool> finished{false};
};

// The per-unit work of a fan-out task, apart from its channels so that it can
// be driven with a hand-moved clock.
class FanOut {
 public:
  // `codec` 0 is H.264, for which the NAL-level checks run.
  FanOut(std::uint8_t codec, Clock::time_point start, std::shared_ptr<StallCells> cells);

  struct Stats {
    std::uint64_t total;
    std::uint32_t window;
  };
  struct Report {
    std::vector<Row> rows;
    std::optional<Stats> stats;
  };

  // One unit: returns the rows and the stats it gives rise to.
  Report on_unit(const media::EncodedFrame& f, const VideoOuts& outs, Clock::time_point now);
  // The row at the end of the task, if any; `current` tells whether the
  // task's generation is still the pipeline's.
  std::optional<Row> end_row(bool current, Clock::time_point now) const;

  std::uint64_t total_frames() const { return total_; }

 private:
  bool non_reference(const media::EncodedFrame& f, const base::Bytes& data) const;

  std::uint8_t codec_;
  Clock::time_point start_, last_stats_;
  std::shared_ptr<StallCells> cells_;
  std::optional<base::Bytes> sps_cache_;
  std::optional<Clock::time_point> key_window_end_;
  std::uint64_t total_ = 0;
  std::uint32_t window_frames_ = 0;
  std::uint32_t keyframes_ = 0;
  std::uint32_t keyframes_reported_ = 0;
  std::uint64_t holds_ = 0;
  std::uint64_t non_ref_ = 0;
  bool first_key_ = false;
  bool slow_reported_ = false;
  bool layers_decided_ = false;
};

// Milliseconds of silence after which the watchdog reports a stall.
inline constexpr std::uint64_t kStallMs = 3000;

// The watchdog's check, once a second: a row when the pipeline has been
// quiet for 3 s since the last unit it has not reported yet.
class StallCheck {
 public:
  explicit StallCheck(Clock::time_point start) : start_(start) {}
  std::optional<Row> check(std::uint64_t last_unit_ms, Clock::time_point now);

 private:
  Clock::time_point start_;
  std::uint64_t reported_ = UINT64_MAX;
};

}  // namespace tavro::rtc::engine::pipeline
