/*
 * Reorders RTP packets and joins them into samples. push() files each packet in a window of slots
 * whose front has sequence number head_, and pop() takes complete samples off the front. Gaps are
 * given up when the window grows past max_late or when the optional waiting time has passed. A
 * loss marks its timestamp as broken, so pop() discards the rest of that sample. Callers should
 * call pop() until it returns nothing, as one push may complete several samples.
 */
#include "webrtc/codec/sample_builder.h"

#include <algorithm>

namespace tavro::webrtc::codec {

namespace {
// A packet this far behind the window is not late but from a restarted
// sequence: the builder starts over with it.
constexpr std::int64_t kRestartDistance = 0x4000;
}  // namespace

SampleBuilder::SampleBuilder(std::uint16_t max_late, std::unique_ptr<Depacketizer> depacketizer,
                             std::uint32_t clock_rate, std::optional<std::chrono::milliseconds> max_wait)
    : max_late_(std::max<std::uint16_t>(max_late, 1)),
      depacketizer_(std::move(depacketizer)),
      clock_rate_(clock_rate ? clock_rate : 90000) {
  if (max_wait) {
    // 200 ms at 90000 Hz gives 18000 ticks. The cap below keeps the value within a signed 32-bit
    // comparison.
    const auto ticks = std::max<std::int64_t>(max_wait->count(), 0) * clock_rate_ / 1000;
    max_wait_ticks_ = static_cast<std::uint32_t>(std::min<std::int64_t>(ticks, 0x3FFFFFFF));
  }
}

void SampleBuilder::give_up_stale_gap() {
  // Only a missing packet at the very front blocks pop(), so later gaps are left alone until they
  // get there.
  if (!max_wait_ticks_ || !newest_ts_ || window_.empty() || window_.front()) return;
  std::size_t i = 0;
  while (i < window_.size() && !window_[i]) ++i;
  if (i == window_.size()) return;
  // Timestamps wrap: the distance is taken as a signed difference.
  const auto waited = static_cast<std::int32_t>(*newest_ts_ - window_[i]->header.timestamp);
  if (waited > static_cast<std::int32_t>(*max_wait_ticks_)) give_up_until(head_ + static_cast<std::int64_t>(i));
}

void SampleBuilder::drop_front() {
  // The dropped packet's sample is broken; a missing packet may belong to
  // the sample of the packet before it.
  if (const auto& p = window_.front()) last_ts_ = p->header.timestamp;
  broken_ts_ = last_ts_;
  window_.pop_front();
  ++head_;
  if (dropped_since_sample_ < 0xFFFF) ++dropped_since_sample_;
  ++dropped_total_;
}

// Drops held and missing packets alike up to seq, then counts the remaining distance in one step.
// With head_ at 10, three slots and seq 100, three are dropped singly and 87 are added at once.
void SampleBuilder::give_up_until(std::int64_t seq) {
  while (head_ < seq && !window_.empty()) drop_front();
  if (head_ < seq) {
    std::int64_t skipped = seq - head_;
    dropped_total_ += std::uint64_t(skipped);
    dropped_since_sample_ = std::uint16_t(std::min<std::int64_t>(0xFFFF, dropped_since_sample_ + skipped));
    broken_ts_ = last_ts_;
    head_ = seq;
  }
}

void SampleBuilder::push(rtp::Packet packet) {
  std::int64_t seq = unwrap_.unwrap(packet.header.sequence_number);
  if (!started_) {
    started_ = true;
    head_ = seq;
  }
  if (seq < head_) {
    if (head_ - seq < kRestartDistance) return;  // late or repeated
    // Empties the old window, and the newest timestamp is forgotten below because the restarted
    // stream's timestamps need not relate to it.
    give_up_until(head_ + std::int64_t(window_.size()));
    head_ = seq;
    newest_ts_.reset();
  }
  // With max_late_ 50, head_ 100 and seq 150, head_ moves to 101 and the window spans exactly 50
  // numbers.
  if (seq - head_ >= max_late_) give_up_until(seq - max_late_ + 1);
  const std::uint32_t ts = packet.header.timestamp;
  if (!newest_ts_ || static_cast<std::int32_t>(ts - *newest_ts_) > 0) newest_ts_ = ts;
  while (head_ + std::int64_t(window_.size()) <= seq) window_.emplace_back();
  auto& slot = window_[std::size_t(seq - head_)];
  // A duplicate leaves the first copy in place.
  if (!slot) slot = std::move(packet);
}

std::optional<Sample> SampleBuilder::pop() {
  for (;;) {
    // Repeated on each pass, since dropping packets can bring another gap to the front.
    give_up_stale_gap();
    if (window_.empty() || !window_.front()) return std::nullopt;
    const rtp::Packet& first = *window_.front();
    const std::uint32_t ts = first.header.timestamp;
    if (broken_ts_ && *broken_ts_ == ts) {
      drop_front();
      continue;
    }
    broken_ts_.reset();
    // A packet that cannot begin a sample means the beginning was lost. drop_front() marks its
    // timestamp as broken, so the next passes remove the rest.
    if (!depacketizer_->is_partition_head(first.payload.body().span())) {
      drop_front();
      continue;
    }
    std::size_t end = 0;
    for (std::size_t i = 0;; ++i) {
      // A gap or the end of the window comes before the end of the sample, so nothing is removed
      // and a later call tries again.
      if (i >= window_.size() || !window_[i]) return std::nullopt;
      const rtp::Packet& p = *window_[i];
      // A new timestamp also ends the sample, in case its last packet is not recognised as a tail.
      if (p.header.timestamp != ts) {
        end = i;
        break;
      }
      if (depacketizer_->is_partition_tail(p.header.marker, p.payload.body().span())) {
        end = i + 1;
        break;
      }
    }

    std::vector<std::uint8_t> data;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < end; ++i) bytes += window_[i]->payload.size();
    data.reserve(bytes + end * 4);
    depacketizer_->reset();
    bool ok = true;
    for (std::size_t i = 0; i < end && ok; ++i) {
      auto body = window_[i]->payload.contiguous();
      ok = depacketizer_->unmarshal(body.span(), data).has_value();
    }
    if (!ok) {
      ++corrupt_;
      for (std::size_t i = 0; i < end; ++i) drop_front();
      continue;
    }
    // Delivered packets are removed directly, because drop_front() would count them as lost and
    // mark their timestamp as broken.
    for (std::size_t i = 0; i < end; ++i) window_.pop_front();
    head_ += std::int64_t(end);
    last_ts_ = ts;

    Sample s;
    s.data = Bytes(std::move(data));
    s.packet_timestamp = ts;
    s.prev_dropped_packets = dropped_since_sample_;
    if (last_sample_ts_) {
      // Unsigned subtraction stays right across a timestamp wrap. 3000 ticks at 90000 Hz give
      // 33,333,333 ns; the first sample keeps a duration of zero.
      std::uint32_t ticks = ts - *last_sample_ts_;
      s.duration = std::chrono::nanoseconds(std::int64_t(ticks) * 1'000'000'000 / clock_rate_);
    }
    last_sample_ts_ = ts;
    dropped_since_sample_ = 0;
    return s;
  }
}

}  // namespace tavro::webrtc::codec
