/*
 * Keeps per-stream packet statistics and turns them, once per interval, into RTCP sender reports
 * for what we send and receiver reports for what we get. Each generator arms its timer on the
 * first packet of a bound stream and rearms it in handle_timeout. On the receiving side, on_packet
 * feeds loss and jitter, on_sender_report notes the last sender report, and report combines them
 * into a block. round_trip_time works the other way, reading a delay from a block about our own
 * stream.
 */
#include "webrtc/interceptor/report.h"

#include <algorithm>
#include <cmath>

namespace tavro::webrtc::interceptor {

void ReceptionStats::on_packet(Instant now, const rtp::Header& h) {
  std::int64_t seq = unwrap_.unwrap(h.sequence_number);
  if (!started_) {
    started_ = true;
    base_ = max_ = seq;
    epoch_ = now;
  } else if (seq > max_) {
    if (seq - max_ >= std::int64_t(seen_.size())) {
      std::fill(seen_.begin(), seen_.end(), false);
    } else {
      // Clears the slots of the numbers passed over, which still hold marks from 1024 earlier; a
      // late packet would otherwise look like a duplicate.
      for (std::int64_t s = max_ + 1; s <= seq; ++s) seen_[std::size_t(s) % seen_.size()] = false;
    }
    max_ = seq;
  } else if (max_ - seq >= std::int64_t(seen_.size())) {
    return;  // too old to tell from a duplicate
  } else if (seq < base_) {
    // A packet from before the first one seen widens the expected range, so that received_ does
    // not outgrow it.
    base_ = seq;
  }
  // Returns before the jitter update, so a duplicate changes neither count nor jitter. The cast
  // also suits a negative number: -1 falls in slot 1023, as 1024 divides the size_t range.
  if (seen_[std::size_t(seq) % seen_.size()]) return;  // a duplicate
  seen_[std::size_t(seq) % seen_.size()] = true;
  ++received_;

  // Interarrival jitter, in RTP timestamp units.
  double arrival = std::chrono::duration<double>(now - epoch_).count() * clock_rate_;
  // The two clocks have unrelated origins, so a single transit means nothing; only the difference
  // between two is used.
  std::int64_t transit = std::llround(arrival) - std::int64_t(h.timestamp);
  if (last_transit_) {
    // Transit differences wrap with the 32-bit timestamp.
    std::int64_t d = std::int32_t(std::uint32_t(transit - *last_transit_));
    // Moves a sixteenth of the way to each new difference: from 0, a difference of 160 gives 10.
    jitter_ += (std::abs(double(d)) - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void ReceptionStats::on_sender_report(Instant now, std::uint64_t ntp) {
  lsr_ = ntp_middle(ntp);
  lsr_at_ = now;
}

std::int64_t ReceptionStats::packets_lost() const {
  if (!started_) return 0;
  // Both ends count: 100 to 109 is 10 expected, and with 8 received 2 are lost.
  return (max_ - base_ + 1) - std::int64_t(received_);
}

rtcp::ReceptionReport ReceptionStats::report(Instant now, std::uint32_t ssrc) {
  rtcp::ReceptionReport r;
  r.ssrc = ssrc;
  std::int64_t expected = max_ - base_ + 1;
  std::int64_t lost = expected - std::int64_t(received_);
  // The block carries total loss as a signed 24-bit number.
  r.total_lost = std::int32_t(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
  std::int64_t expected_interval = expected - expected_prior_;
  std::int64_t received_interval = std::int64_t(received_ - received_prior_);
  std::int64_t lost_interval = expected_interval - received_interval;
  // Starts the next interval here, so an extra call to report shortens the span that the following
  // fraction_lost covers.
  expected_prior_ = expected;
  received_prior_ = received_;
  // Late arrivals can make the interval's loss negative, which leaves the fraction unset.
  // Otherwise it is in 256ths: 25 lost of 100 gives 64.
  if (expected_interval > 0 && lost_interval > 0)
    r.fraction_lost = std::uint8_t(std::min<std::int64_t>(255, (lost_interval << 8) / expected_interval));
  // The low 32 bits hold the wrap count above the 16-bit number: 70000 reads as one cycle and
  // 4464.
  r.last_sequence_number = std::uint32_t(max_);
  r.jitter = std::uint32_t(jitter_);
  if (lsr_at_) {
    r.last_sender_report = lsr_;
    double secs = std::chrono::duration<double>(now - *lsr_at_).count();
    // In units of 1/65536 second, so half a second is 32768; capped because the field has 32 bits.
    r.delay = std::uint32_t(std::min(secs * 65536.0, 4294967295.0));
  }
  return r;
}

std::optional<std::chrono::nanoseconds> round_trip_time(const rtcp::ReceptionReport& r, std::uint32_t now_ntp_middle) {
  if (!r.last_sender_report) return std::nullopt;
  // Unsigned subtraction stays right when the middle NTP bits wrap, which they do every 65536
  // seconds.
  const std::uint32_t rtt = now_ntp_middle - r.last_sender_report - r.delay;
  // The upper half of the range stands for a negative difference.
  if (rtt >= 0x8000'0000u) return std::nullopt;
  // 32768 units become 500 ms. As rtt is below 2^31, the product fits in 64 bits.
  return std::chrono::nanoseconds(std::int64_t(rtt) * 1'000'000'000 / 65536);
}

Registry::Factory SenderReportGenerator::factory(ReportOptions o) {
  return [o](const BuildContext& ctx) -> Result<std::unique_ptr<Interceptor>> {
    return std::make_unique<SenderReportGenerator>(o, ctx.clock);
  };
}

void SenderReportGenerator::bind_local_stream(const StreamInfo& s) {
  streams_.try_emplace(s.ssrc, Stream{s.clock_rate ? s.clock_rate : 90000});
}

void SenderReportGenerator::on_send_rtp(Instant now, const rtp::Packet& p) {
  auto it = streams_.find(p.header.ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.sent = true;
  s.last_rtp = p.header.timestamp;
  s.last_at = now;
  ++s.packets;
  // Counts payload bytes only, without the RTP header.
  s.octets += std::uint32_t(p.payload.size());
  if (!next_) next_ = now + opt_.interval;
}

void SenderReportGenerator::handle_timeout(Instant now, Actions& out) {
  if (!next_ || now < *next_) return;
  next_ = now + opt_.interval;
  std::uint64_t ntp = ntp_time(clock_.at(now));
  for (auto& [ssrc, s] : streams_) {
    // Without a packet sent there is no timestamp to extrapolate from.
    if (!s.sent) continue;
    // The RTP time that corresponds to now, extrapolated from the last packet.
    double since = std::chrono::duration<double>(now - s.last_at).count();
    // At 90000 Hz, 20 ms after the last packet adds 1800 ticks; the sum wraps as RTP timestamps
    // do.
    std::uint32_t rtp_now = s.last_rtp + std::uint32_t(std::llround(since * s.clock_rate));
    out.rtcp.push_back({rtcp::SenderReport{ssrc, ntp, rtp_now, s.packets, s.octets, {}, {}}});
  }
}

Registry::Factory ReceiverReportGenerator::factory(ReportOptions o) {
  return [o](const BuildContext& ctx) -> Result<std::unique_ptr<Interceptor>> {
    return std::make_unique<ReceiverReportGenerator>(o, ctx.rtcp_ssrc, ctx.clock);
  };
}

void ReceiverReportGenerator::bind_remote_stream(const StreamInfo& s) {
  streams_.try_emplace(s.ssrc, ReceptionStats(s.clock_rate));
}

void ReceiverReportGenerator::on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t) {
  auto it = streams_.find(p.header.ssrc);
  if (it == streams_.end()) return;
  it->second.on_packet(now, p.header);
  if (!next_) next_ = now + opt_.interval;
}

void ReceiverReportGenerator::on_receive_rtcp(Instant now, std::span<const rtcp::Packet> pkts, Actions&) {
  for (const auto& p : pkts) {
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
      auto it = streams_.find(sr->ssrc);
      if (it != streams_.end()) it->second.on_sender_report(now, sr->ntp_time);
    }
  }
}

void ReceiverReportGenerator::handle_timeout(Instant now, Actions& out) {
  if (!next_ || now < *next_) return;
  next_ = now + opt_.interval;
  std::vector<rtcp::ReceptionReport> reports;
  // Before the first packet the expected count already comes to 1, so a report would show a loss
  // that never happened.
  for (auto& [ssrc, st] : streams_)
    if (st.started()) reports.push_back(st.report(now, ssrc));
  // The report count in an RTCP header has 5 bits, so one packet holds at most 31 blocks: 40
  // streams give one of 31 and one of 9.
  for (std::size_t i = 0; i < reports.size(); i += 31) {
    std::size_t n = std::min<std::size_t>(31, reports.size() - i);
    out.rtcp.push_back({rtcp::ReceiverReport{sender_ssrc_, {reports.begin() + i, reports.begin() + i + n}, {}}});
  }
}

}  // namespace tavro::webrtc::interceptor
