/*
 * Does the work of one encoded unit: it records the arrival for the watchdog, normalises H.264
 * data, classifies the frame and offers it to each viewer's output. Units before the first
 * keyframe leave no trace at all. Rows and stats are returned rather than sent, and the time comes
 * in as an argument, so the caller owns the channels and the clock. `StallCheck` works apart from
 * this, on the arrival time alone.
 */
#include "rtc/engine/fanout.h"

#include <fmt/format.h>

#include "base/log.h"
#include "media/nal.h"

namespace tavro::rtc::engine::pipeline {

namespace {

constexpr const char* kLog = "tavro_rtc::engine::pipeline";
constexpr auto kKeyWindow = std::chrono::seconds(5);
constexpr auto kLayersWait = std::chrono::seconds(3);
constexpr auto kStatsEvery = std::chrono::seconds(1);

// Returns 0 when `to` is not later than `from`, so a negative span never wraps into a huge
// unsigned number.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

FanOut::FanOut(std::uint8_t codec, Clock::time_point start, std::shared_ptr<StallCells> cells)
    : codec_(codec), start_(start), last_stats_(start), cells_(std::move(cells)) {}

// For H.264 the answer comes from the two nal_ref_idc bits of each slice header byte: 0x41 & 0x60
// is 0x40, a reference, and 0x01 & 0x60 is 0. One reference or IDR slice settles it as false, and
// so does a unit without slices.
bool FanOut::non_reference(const media::EncodedFrame& f, const base::Bytes& data) const {
  if (codec_ != 0) return f.non_reference;
  bool unref_slice = false;
  for (const auto& u : media::nal::split_annexb(data.span())) {
    if (u.nal_type == 5) return false;
    if (u.nal_type >= 1 && u.nal_type <= 4) {
      if ((u.data[0] & 0x60) != 0) return false;
      unref_slice = true;
    }
  }
  return unref_slice;
}

FanOut::Report FanOut::on_unit(const media::EncodedFrame& f, const VideoOuts& outs, Clock::time_point now) {
  Report r;
  // A viewer cannot start on a delta frame, and neither does the watchdog.
  if (!first_key_ && !f.keyframe) return r;
  cells_->last_unit_ms.store(ms_between(start_, now), std::memory_order_relaxed);

  base::Bytes data = f.data;
  if (codec_ == 0) data = media::nal::h264_ensure_sps(media::nal::h264_strip_svc_prefix(data), f.keyframe, sps_cache_);

  if (f.keyframe) {
    ++keyframes_;
    if (!key_window_end_) key_window_end_ = now + kKeyWindow;
  }
  // The first unit at or past the end closes the window, and only a later keyframe opens the next.
  // `total_` does not include this unit yet, but a keyframe arriving here is already in the count.
  if (key_window_end_ && now >= *key_window_end_) {
    key_window_end_.reset();
    const std::uint32_t n = keyframes_ - keyframes_reported_;
    keyframes_reported_ = keyframes_;
    r.rows.push_back({"encode_key", "encode_key:rate",
                      fmt::format("{} idr in 5s frames={} holds={} nonref={}", n, total_, holds_, non_ref_)});
  }

  if (f.keyframe && !first_key_) {
    first_key_ = true;
    if (codec_ == 0) {
      auto pli = media::nal::h264_sps_profile_level_id(data.span());
      std::string code = pli ? fmt::format("encode_key:sps:{:02x}{:02x}{:02x}", (*pli)[0], (*pli)[1], (*pli)[2])
                             : std::string("encode_key:nosps");
      r.rows.push_back({"encode_key", std::move(code),
                        fmt::format("{}B {}", data.size(), media::nal::h264_nal_summary(data.span()))});
    } else {
      r.rows.push_back({"encode_key", "encode_key", fmt::format("{}B", data.size())});
    }
  }

  const bool held = f.spare_flag;
  if (held) ++holds_;
  ++total_;
  ++window_frames_;

  bool nonref = false;
  if (!f.keyframe && !held && non_reference(f, data)) {
    nonref = true;
    ++non_ref_;
  }
  // Decided once per fan-out: by the first non-reference frame, or by three seconds without one.
  if (!layers_decided_) {
    if (nonref) {
      layers_decided_ = true;
      r.rows.push_back({"layers", "layers:on", fmt::format("first non-reference frame at {}", total_)});
    } else if (non_ref_ == 0 && now - start_ >= kLayersWait) {
      layers_decided_ = true;
      r.rows.push_back({"layers", "layers:off", fmt::format("no non-reference frame in {}", total_)});
    }
  }

  std::uint32_t slow = 0;
  for (const auto& out : outs) {
    if (out->offer(data, f.duration, f.keyframe, nonref) == video_out::Offer::Slow) ++slow;
  }
  if (slow > 0 && !slow_reported_) {
    slow_reported_ = true;
    r.rows.push_back({"rtp_fail", "rtp_fail",
                      fmt::format("{}/{} slow peers, mailbox full (budget {} per peer)", slow, outs.size(), "1s")});
  }

  // Only an arriving unit can close a stats window, so after a pause it covers more than a second.
  if (now - last_stats_ >= kStatsEvery) {
    TLOG_INFO(kLog, "encode {} fps frames={} peers={}", window_frames_, total_, outs.size());
    r.stats = Stats{total_, window_frames_};
    window_frames_ = 0;
    last_stats_ = now;
  }
  return r;
}

// A replaced generation that never delivered a frame ends without a row.
std::optional<Row> FanOut::end_row(bool current, Clock::time_point now) const {
  const auto secs = ms_between(start_, now) / 1000;
  if (total_ > 0) return Row{"encode_end", "encode_end", fmt::format("encoder closed after {} frames, {}s", total_, secs)};
  if (current) {
    return Row{"encode_end", "encode_end:no_frames", fmt::format("encoder closed after {} frames, {}s", total_, secs)};
  }
  return std::nullopt;
}

// A silence is identified by the time of its last unit, so it gives one row until a newer unit
// changes `t`. The initial UINT64_MAX lets `t` = 0, nothing delivered yet, be reported too.
std::optional<Row> StallCheck::check(std::uint64_t t, Clock::time_point now) {
  const std::uint64_t since = ms_between(start_, now);
  const std::uint64_t gap = since > t ? since - t : 0;
  if (gap < kStallMs || t == reported_) return std::nullopt;
  reported_ = t;
  return Row{"encode_stall", "encode_stall:quiet", fmt::format("no access unit for {}ms, last at {}ms", gap, t)};
}

}  // namespace tavro::rtc::engine::pipeline
