// Rebuilds media samples (access units, Opus packets) from RTP packets that
// may arrive late, twice or out of order.
//
// A sample is a run of consecutive sequence numbers with one timestamp that
// begins at a partition head and ends at a partition tail (or where the
// timestamp changes). Packets wait until the run is complete. When the newest
// packet is `max_late` sequence numbers ahead of the oldest one still waited
// for, or (with `max_wait`) its timestamp is that much later than the one of
// the oldest packet waiting behind a gap, the builder gives up on what it
// waits for: those packets are dropped, and so is every packet of a sample
// that lost some of its packets, so that only whole samples come out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "webrtc/codec/payloader.h"
#include "webrtc/rtp/packet.h"

namespace tavro::webrtc::codec {

class SampleBuilder {
 public:
  // A stream of few packets a second takes long to get `max_late` packets
  // ahead: `max_wait` bounds the wait for a lost packet in time as well
  // (timestamps being the only clock the packets carry).
  SampleBuilder(std::uint16_t max_late, std::unique_ptr<Depacketizer> depacketizer, std::uint32_t clock_rate,
                std::optional<std::chrono::milliseconds> max_wait = std::nullopt);

  void push(rtp::Packet packet);
  // The next complete sample, in order, or none.
  std::optional<Sample> pop();

  // Packets given up since creation (lost, or belonging to a broken sample).
  std::uint64_t dropped_packets() const { return dropped_total_; }
  // Samples the depacketiser refused.
  std::uint64_t corrupt_samples() const { return corrupt_; }

 private:
  void drop_front();
  void give_up_until(std::int64_t seq);
  // Gives up on the gap at the front when what waits behind it is older
  // than `max_wait` by the newest packet's timestamp.
  void give_up_stale_gap();

  std::uint16_t max_late_;
  std::optional<std::uint32_t> max_wait_ticks_;
  std::optional<std::uint32_t> newest_ts_;
  std::unique_ptr<Depacketizer> depacketizer_;
  std::uint32_t clock_rate_;

  rtp::SeqUnwrapper unwrap_;
  std::deque<std::optional<rtp::Packet>> window_;  // window_[0] holds sequence number head_
  std::int64_t head_ = 0;    // oldest sequence number still waited for
  bool started_ = false;
  // Timestamp of a sample known to be incomplete: its remaining packets are
  // dropped when they reach the front.
  std::optional<std::uint32_t> broken_ts_;
  std::optional<std::uint32_t> last_ts_;  // of the last packet taken off the front
  std::optional<std::uint32_t> last_sample_ts_;
  std::uint16_t dropped_since_sample_ = 0;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t corrupt_ = 0;
};

}  // namespace tavro::webrtc::codec
