/*
 * Tracks which RTP sequence numbers arrived and asks for the gaps on a timer; on the sending side,
 * answers such requests from a ring of recent packets. Arrivals go into a per-stream bit log,
 * whose gaps handle_timeout reads while counting how often it asked for each. For sending,
 * on_send_rtp fills the history and the byte window that on_receive_rtcp later resends from and
 * budgets by. Both rings are indexed by masking the sequence number, so their sizes must be powers
 * of two.
 */
#include "webrtc/interceptor/nack.h"

#include <algorithm>
#include <bit>

#include "webrtc/interceptor/report.h"

namespace tavro::webrtc::interceptor {

namespace {
// Rounds down, so 1000 becomes 512. The cap is the largest power of two that 16 bits hold, and a
// `lo` that is itself a power of two is never undercut.
std::uint16_t pow2_clamp(std::uint16_t n, std::uint16_t lo) {
  n = std::clamp<std::uint16_t>(n, lo, 32768);
  return std::bit_floor(n);
}
}  // namespace

ReceiveLog::ReceiveLog(std::uint16_t size) : bits_(pow2_clamp(size, 64)) {}

bool ReceiveLog::received(std::uint16_t seq) const {
  if (!started_) return false;
  // Unsigned distance behind the newest: a number just ahead of end_ wraps to a large value, as 10
  // - 11 gives 65535, and fails the range check too.
  std::uint16_t back = std::uint16_t(end_ - seq);
  if (back >= bits_.size()) return false;
  return get(seq);
}

// Stops at end_, because the bits beyond the newest number still belong to packets one window
// older.
void ReceiveLog::advance_consecutive() {
  while (last_consecutive_ != end_ && get(std::uint16_t(last_consecutive_ + 1))) ++last_consecutive_;
}

void ReceiveLog::add(std::uint16_t seq) {
  const std::size_t size = bits_.size();
  if (!started_) {
    started_ = true;
    end_ = seq;
    last_consecutive_ = seq;
    set(seq, true);
    return;
  }
  std::int32_t diff = rtp::seq_diff(seq, end_);
  if (diff == 0) return;
  if (diff > 0) {
    if (std::size_t(diff) >= size) {
      // Everything we knew is out of the window: start over here.
      std::fill(bits_.begin(), bits_.end(), false);
      end_ = seq;
      last_consecutive_ = seq;
      set(seq, true);
      return;
    }
    // The skipped numbers reuse the bits of packets one window older. With size 64, going from 100
    // to 103 clears 101 and 102, whose bits still stood for 37 and 38 and could pass for arrivals.
    for (std::uint16_t i = std::uint16_t(end_ + 1); i != seq; ++i) set(i, false);
    end_ = seq;
    set(seq, true);
    // Gives up on gaps that fell out of the window. With size 64, end_ 200 and last_consecutive_
    // 100, it moves to 137, the oldest number still held.
    if (std::uint16_t(end_ - last_consecutive_) >= size) last_consecutive_ = std::uint16_t(end_ - size + 1);
    advance_consecutive();
    return;
  }
  if (std::size_t(-diff) >= size) return;  // too old to matter
  set(seq, true);
  // A late packet may close the oldest gap and let the run move on over arrivals already logged.
  advance_consecutive();
}

std::vector<std::uint16_t> ReceiveLog::missing(std::uint16_t skip_last_n) const {
  std::vector<std::uint16_t> out;
  if (!started_) return out;
  std::uint16_t span = std::uint16_t(end_ - last_consecutive_);
  // Without this return, a span shorter than skip_last_n would put `until` before the start, and
  // the loop would walk almost the whole 16-bit range.
  if (span <= skip_last_n) return out;
  std::uint16_t until = std::uint16_t(end_ - skip_last_n);
  // Ends on inequality rather than less-than, so it works across the wrap from 65535 to 0. With
  // last_consecutive_ 10, end_ 15 and skip_last_n 2 it checks 11 to 13.
  for (std::uint16_t i = std::uint16_t(last_consecutive_ + 1); i != std::uint16_t(until + 1); ++i)
    if (!get(i)) out.push_back(i);
  return out;
}

Registry::Factory NackGenerator::factory(NackGeneratorOptions o) {
  return [o](const BuildContext& ctx) -> Result<std::unique_ptr<Interceptor>> {
    return std::make_unique<NackGenerator>(o, ctx.rtcp_ssrc);
  };
}

void NackGenerator::bind_remote_stream(const StreamInfo& s) {
  if (!s.has_feedback("nack")) return;
  // Binding an SSRC again keeps its existing log and counts.
  streams_.try_emplace(s.ssrc, Stream{ReceiveLog(opt_.log_size), {}});
}

void NackGenerator::on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t) {
  auto it = streams_.find(p.header.ssrc);
  if (it == streams_.end()) return;
  it->second.log.add(p.header.sequence_number);
  // Only the first packet of a bound stream arms the timer; from then on handle_timeout rearms it.
  if (!next_) next_ = now + opt_.interval;
}

std::optional<Instant> NackGenerator::poll_timeout() const { return next_; }

void NackGenerator::handle_timeout(Instant now, Actions& out) {
  if (!next_ || now < *next_) return;
  next_ = now + opt_.interval;
  std::vector<rtcp::Packet> compound;
  for (auto& [ssrc, st] : streams_) {
    auto missing = st.log.missing(opt_.skip_last_n);
    // Forget what is no longer missing; ask for the rest a limited number of times.
    std::map<std::uint16_t, std::uint8_t> asked;
    std::vector<std::uint16_t> ask;
    for (auto seq : missing) {
      std::uint8_t n = 0;
      if (auto a = st.asked.find(seq); a != st.asked.end()) n = a->second;
      if (n >= opt_.max_nacks_per_packet) {
        // The count is carried over for as long as the number stays missing; dropping the entry
        // would start the asking again from zero.
        asked[seq] = n;
        continue;
      }
      asked[seq] = std::uint8_t(n + 1);
      ask.push_back(seq);
    }
    st.asked = std::move(asked);
    if (ask.empty()) continue;
    // Counts sequence numbers asked for, repeats included, not NACK packets.
    nacks_sent_ += ask.size();
    compound.push_back(rtcp::TransportLayerNack{sender_ssrc_, ssrc, rtcp::nack_pairs_from_sequence_numbers(ask)});
  }
  if (!compound.empty()) out.rtcp.push_back(std::move(compound));
}

// Keeps sum_ equal to the total of slots_ while moving to the slot of `now`. It also sets
// current_, which add relies on when it picks its slot.
void ByteWindow::advance(Instant now) {
  const std::int64_t slot = now.time_since_epoch() / slot_;
  if (!current_) {
    current_ = slot;
    return;
  }
  // Times from the send path and the receive path may cross by a little:
  // an earlier one counts in the current slot.
  if (slot <= *current_) return;
  if (slot - *current_ >= kSlots) {
    slots_.fill(0);
    sum_ = 0;
  } else {
    // Each slot entered still holds the bytes of ten slots before: going from 12 to 14 takes out
    // those of 3 and 4.
    for (std::int64_t s = *current_ + 1; s <= slot; ++s) {
      auto& old = slots_[index(s)];
      sum_ -= old;
      old = 0;
    }
  }
  current_ = slot;
}

void ByteWindow::add(Instant now, std::uint64_t bytes) {
  advance(now);
  slots_[index(*current_)] += bytes;
  sum_ += bytes;
}

std::uint64_t ByteWindow::sum(Instant now) {
  advance(now);
  return sum_;
}

Registry::Factory NackResponder::factory(NackResponderOptions o) {
  return [o](const BuildContext& ctx) -> Result<std::unique_ptr<Interceptor>> {
    return std::make_unique<NackResponder>(o, ctx.clock);
  };
}

void NackResponder::bind_local_stream(const StreamInfo& s) {
  if (!s.has_feedback("nack")) return;
  streams_.try_emplace(s.ssrc, Stream{std::vector<std::optional<Sent>>(pow2_clamp(opt_.history_size, 1)),
                                      ByteWindow(opt_.budget_window), ByteWindow(opt_.budget_window), {}});
}

// The new packet replaces the one sent a history length earlier and starts with a fresh resend
// count.
void NackResponder::on_send_rtp(Instant now, const rtp::Packet& p) {
  auto it = streams_.find(p.header.ssrc);
  if (it == streams_.end()) return;
  auto& st = it->second;
  // The history keeps the packet's payload by reference: the frame stays
  // alive as long as one of its packets may still be asked for.
  st.history[p.header.sequence_number & (st.history.size() - 1)] = Sent{p, std::nullopt, 0};
  st.sent.add(now, p.marshal_size());
}

std::optional<NackResponderStats> NackResponder::stats(std::uint32_t ssrc) const {
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return std::nullopt;
  return it->second.stats;
}

void NackResponder::on_report(Instant now, const rtcp::ReceptionReport& r) {
  auto it = streams_.find(r.ssrc);
  if (it == streams_.end()) return;
  // A report that yields no round trip leaves the last known one in place.
  if (auto rtt = round_trip_time(r, ntp_middle(ntp_time(clock_.at(now))))) it->second.stats.round_trip_time = rtt;
}

void NackResponder::answer(Instant now, Stream& st, const rtcp::TransportLayerNack& nack, std::size_t& examined,
                           Actions& out) {
  auto& h = st.history;
  auto& stats = st.stats;
  // No honest receiver asks for more than the history holds at once; beyond
  // twice that, a compound packet only costs time.
  const std::size_t most = 2 * h.size();
  Instant::duration interval = opt_.unknown_rtt_interval;
  if (stats.round_trip_time)
    interval = std::clamp<Instant::duration>(*stats.round_trip_time, opt_.min_interval, opt_.max_interval);
  // With 100000 bytes sent in the window, 100 percent and a floor of 4096, the budget is 104096
  // bytes. The floor lets a stream that sent little still resend something.
  std::uint64_t budget = st.sent.sum(now) * opt_.budget_percent / 100 + opt_.budget_floor_bytes;
  std::uint64_t spent = st.resent.sum(now);
  for (const auto& pair : nack.nacks) {
    // Bit 0 stands for packet_id itself and bit i for packet_id + i. A packet_id of 100 with
    // lost_packets 0b101 gives 0b1011, which names 100, 101 and 103.
    const std::uint32_t bits = (std::uint32_t(pair.lost_packets) << 1) | 1;
    const auto named = std::uint64_t(std::popcount(bits));
    stats.requested += named;
    // Tested before this pair is added, so the last pair looked at may take the count past the
    // limit by up to 16.
    if (examined >= most) {
      stats.ignored += named;
      continue;
    }
    examined += named;
    for (std::uint16_t i = 0; i < 17; ++i) {
      if (!(bits >> i & 1)) continue;
      const std::uint16_t seq = std::uint16_t(pair.packet_id + i);
      auto& slot = h[seq & (h.size() - 1)];
      // Numbers a history length apart share a slot, so the stored number has to match. Each
      // number looked at ends in exactly one of the branches below.
      if (!slot || slot->packet.header.sequence_number != seq) {
        ++stats.unknown;
      } else if (slot->resends >= opt_.max_retransmissions) {
        ++stats.over_limit;
      } else if (slot->resent_at && now - *slot->resent_at < interval) {
        ++stats.too_soon;
      } else if (const std::size_t size = slot->packet.marshal_size(); spent + size > budget) {
        // Does not end the loop: a smaller packet named later may still fit.
        ++stats.over_budget;
      } else {
        ++slot->resends;
        slot->resent_at = now;
        // Follows st.resent by hand, so that later numbers in this NACK are checked against the
        // bytes just used.
        spent += size;
        st.resent.add(now, size);
        out.rtp.push_back(slot->packet);
        ++stats.retransmitted;
        stats.retransmitted_bytes += size;
        ++retransmitted_;
      }
    }
  }
}

void NackResponder::on_receive_rtcp(Instant now, std::span<const rtcp::Packet> pkts, Actions& out) {
  // Reports first: a compound packet's report tells the round trip its
  // NACKs are answered with.
  for (const auto& pkt : pkts) {
    if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&pkt)) {
      for (const auto& r : rr->reports) on_report(now, r);
    } else if (const auto* sr = std::get_if<rtcp::SenderReport>(&pkt)) {
      for (const auto& r : sr->reports) on_report(now, r);
    }
  }
  std::size_t examined = 0;
  for (const auto& pkt : pkts) {
    const auto* nack = std::get_if<rtcp::TransportLayerNack>(&pkt);
    if (!nack) continue;
    auto it = streams_.find(nack->media_ssrc);
    if (it == streams_.end()) continue;
    answer(now, it->second, *nack, examined, out);
  }
}

}  // namespace tavro::webrtc::interceptor
