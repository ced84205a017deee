// Negative acknowledgements (RFC 4585 generic NACK) without RTX: the receiver
// asks for lost packets every interval; the sender resends them, unchanged,
// from a history of recently sent packets. Both act only on streams that
// negotiated the "nack" feedback.
#pragma once

#include <array>
#include <map>
#include <unordered_map>

#include "webrtc/interceptor/interceptor.h"

namespace tavro::webrtc::interceptor {

// Which of the last `size` sequence numbers of a stream arrived.
class ReceiveLog {
 public:
  explicit ReceiveLog(std::uint16_t size);  // a power of two, 64..32768

  void add(std::uint16_t seq);
  // Missing sequence numbers after the last run of consecutive arrivals, up
  // to the newest minus `skip_last_n`, oldest first.
  std::vector<std::uint16_t> missing(std::uint16_t skip_last_n) const;
  bool received(std::uint16_t seq) const;

 private:
  void set(std::uint16_t seq, bool v) { bits_[seq & (bits_.size() - 1)] = v; }
  bool get(std::uint16_t seq) const { return bits_[seq & (bits_.size() - 1)]; }
  void advance_consecutive();

  std::vector<bool> bits_;
  bool started_ = false;
  std::uint16_t end_ = 0;               // newest
  std::uint16_t last_consecutive_ = 0;  // every packet up to here arrived (or was given up)
};

struct NackGeneratorOptions {
  std::uint16_t log_size = 512;
  std::uint16_t skip_last_n = 0;
  // A packet is asked for at most this many times.
  std::uint8_t max_nacks_per_packet = 10;
  std::chrono::milliseconds interval{100};
};

class NackGenerator final : public Interceptor {
 public:
  NackGenerator(NackGeneratorOptions o, std::uint32_t sender_ssrc) : opt_(o), sender_ssrc_(sender_ssrc) {}
  static Registry::Factory factory(NackGeneratorOptions o = {});

  void bind_remote_stream(const StreamInfo& s) override;
  void unbind_remote_stream(std::uint32_t ssrc) override { streams_.erase(ssrc); }
  void on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t size) override;
  std::optional<Instant> poll_timeout() const override;
  void handle_timeout(Instant now, Actions& out) override;

  std::uint64_t nacks_sent() const { return nacks_sent_; }

 private:
  struct Stream {
    ReceiveLog log;
    std::map<std::uint16_t, std::uint8_t> asked;  // sequence number -> times asked
  };
  NackGeneratorOptions opt_;
  std::uint32_t sender_ssrc_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::optional<Instant> next_;
  std::uint64_t nacks_sent_ = 0;
};

// Bytes counted over a sliding window, in ten slots: the oldest slot leaves
// whole, so the count covers the last 0.9 to 1 window.
class ByteWindow {
  using Duration = std::chrono::steady_clock::duration;
  static constexpr std::int64_t kSlots = 10;

 public:
  explicit ByteWindow(std::chrono::milliseconds window) : slot_(std::max<Duration>(window / kSlots, Duration(1))) {}

  void add(Instant now, std::uint64_t bytes);
  std::uint64_t sum(Instant now);

 private:
  void advance(Instant now);
  static std::size_t index(std::int64_t slot) { return std::size_t((slot % kSlots + kSlots) % kSlots); }

  Duration slot_;
  std::array<std::uint64_t, kSlots> slots_{};
  std::optional<std::int64_t> current_;  // the slot `now` fell in last
  std::uint64_t sum_ = 0;
};

// A viewer names what it wants resent, as often as it likes: what it gets
// back is bounded as mature senders bound it. A packet is resent at most
// once per round trip and `max_retransmissions` times in all, and what a
// stream resends within `budget_window` stays within `budget_percent` of
// its own bytes sent in that window, plus `budget_floor_bytes`.
struct NackResponderOptions {
  std::uint16_t history_size = 1024;  // a power of two
  std::uint8_t max_retransmissions = 8;
  // The round trip comes from the receiver's reports, taken within
  // [min_interval, max_interval]; until one tells it, `unknown_rtt_interval`
  // stands in.
  std::chrono::milliseconds unknown_rtt_interval{50};
  std::chrono::milliseconds min_interval{10};
  std::chrono::milliseconds max_interval{1000};
  std::chrono::milliseconds budget_window{1000};
  std::uint32_t budget_percent = 100;
  std::uint32_t budget_floor_bytes = 4 * 1024;
};

// What became of the sequence numbers a stream's NACKs named.
struct NackResponderStats {
  std::uint64_t requested = 0;
  std::uint64_t retransmitted = 0;
  std::uint64_t retransmitted_bytes = 0;  // RTP packets as resent, before SRTP
  std::uint64_t unknown = 0;              // never sent, or no longer in the history
  std::uint64_t too_soon = 0;             // resent less than a round trip before
  std::uint64_t over_limit = 0;           // resent as often as a packet may be already
  std::uint64_t over_budget = 0;          // left out by the stream's byte budget
  std::uint64_t ignored = 0;              // beyond what one compound packet is looked at for
  std::optional<std::chrono::nanoseconds> round_trip_time;  // as last reported
};

class NackResponder final : public Interceptor {
 public:
  NackResponder(NackResponderOptions o, WallClock clock) : opt_(o), clock_(clock) {}
  static Registry::Factory factory(NackResponderOptions o = {});

  void bind_local_stream(const StreamInfo& s) override;
  void unbind_local_stream(std::uint32_t ssrc) override { streams_.erase(ssrc); }
  void on_send_rtp(Instant now, const rtp::Packet& p) override;
  void on_receive_rtcp(Instant now, std::span<const rtcp::Packet> pkts, Actions& out) override;

  std::uint64_t retransmitted() const { return retransmitted_; }
  std::optional<NackResponderStats> stats(std::uint32_t ssrc) const;

 private:
  struct Sent {
    rtp::Packet packet;
    std::optional<Instant> resent_at;
    std::uint8_t resends = 0;
  };
  struct Stream {
    std::vector<std::optional<Sent>> history;
    ByteWindow sent, resent;
    NackResponderStats stats;
  };
  void on_report(Instant now, const rtcp::ReceptionReport& r);
  // Resends what `nack` names; `examined` counts the sequence numbers looked
  // at for this compound packet.
  void answer(Instant now, Stream& st, const rtcp::TransportLayerNack& nack, std::size_t& examined, Actions& out);

  NackResponderOptions opt_;
  WallClock clock_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::uint64_t retransmitted_ = 0;
};

}  // namespace tavro::webrtc::interceptor
