// RTCP sender reports for local streams and receiver reports for remote ones
// (RFC 3550 section 6.4), with the reception statistics behind them.
#pragma once

#include <unordered_map>

#include "webrtc/interceptor/interceptor.h"

namespace tavro::webrtc::interceptor {

// Reception statistics of one remote stream (RFC 3550 A.3, A.8). A packet
// that arrives late, a retransmission among them, counts as received, so
// the loss it reports is what stayed lost; duplicates are not counted.
class ReceptionStats {
 public:
  explicit ReceptionStats(std::uint32_t clock_rate) : clock_rate_(clock_rate ? clock_rate : 90000) {}

  void on_packet(Instant now, const rtp::Header& h);
  // A sender report of this stream arrived (for LSR/DLSR).
  void on_sender_report(Instant now, std::uint64_t ntp_time);

  // The reception report block as of `now`; advances the interval counters
  // that fraction_lost is computed over.
  rtcp::ReceptionReport report(Instant now, std::uint32_t ssrc);

  bool started() const { return started_; }
  std::uint64_t packets_received() const { return received_; }
  std::int64_t packets_lost() const;
  std::uint32_t extended_highest_sequence() const { return std::uint32_t(max_); }
  double jitter() const { return jitter_; }  // in RTP timestamp units

 private:
  std::uint32_t clock_rate_;
  bool started_ = false;
  rtp::SeqUnwrapper unwrap_;
  std::int64_t base_ = 0, max_ = 0;
  std::uint64_t received_ = 0;
  std::vector<bool> seen_ = std::vector<bool>(1024);  // duplicates among the last 1024
  std::int64_t expected_prior_ = 0;
  std::uint64_t received_prior_ = 0;
  double jitter_ = 0;
  std::optional<std::int64_t> last_transit_;
  Instant epoch_{};
  std::uint32_t lsr_ = 0;
  std::optional<Instant> lsr_at_;
};

// The round trip that a reception report about one of our streams tells
// (RFC 3550 6.4.1): its arrival in the middle 32 bits of NTP time, less the
// sender report it echoes and the time the receiver held that report. None
// when it echoes no report or the difference comes out negative.
std::optional<std::chrono::nanoseconds> round_trip_time(const rtcp::ReceptionReport& r, std::uint32_t now_ntp_middle);

struct ReportOptions {
  std::chrono::milliseconds interval{1000};
};

class SenderReportGenerator final : public Interceptor {
 public:
  SenderReportGenerator(ReportOptions o, WallClock clock) : opt_(o), clock_(clock) {}
  static Registry::Factory factory(ReportOptions o = {});

  void bind_local_stream(const StreamInfo& s) override;
  void unbind_local_stream(std::uint32_t ssrc) override { streams_.erase(ssrc); }
  void on_send_rtp(Instant now, const rtp::Packet& p) override;
  std::optional<Instant> poll_timeout() const override { return next_; }
  void handle_timeout(Instant now, Actions& out) override;

 private:
  struct Stream {
    std::uint32_t clock_rate;
    bool sent = false;
    std::uint32_t last_rtp = 0;
    Instant last_at{};
    std::uint32_t packets = 0, octets = 0;
  };
  ReportOptions opt_;
  WallClock clock_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::optional<Instant> next_;
};

class ReceiverReportGenerator final : public Interceptor {
 public:
  ReceiverReportGenerator(ReportOptions o, std::uint32_t sender_ssrc, WallClock clock)
      : opt_(o), sender_ssrc_(sender_ssrc), clock_(clock) {}
  static Registry::Factory factory(ReportOptions o = {});

  void bind_remote_stream(const StreamInfo& s) override;
  void unbind_remote_stream(std::uint32_t ssrc) override { streams_.erase(ssrc); }
  void on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t size) override;
  void on_receive_rtcp(Instant now, std::span<const rtcp::Packet> pkts, Actions& out) override;
  std::optional<Instant> poll_timeout() const override { return next_; }
  void handle_timeout(Instant now, Actions& out) override;

 private:
  ReportOptions opt_;
  std::uint32_t sender_ssrc_;
  WallClock clock_;
  std::unordered_map<std::uint32_t, ReceptionStats> streams_;
  std::optional<Instant> next_;
};

}  // namespace tavro::webrtc::interceptor
