#include "webrtc/interceptor/nack.h"

#include <algorithm>
#include <bit>

namespace tavro::webrtc::interceptor {

namespace {
std::uint16_t pow2_clamp(std::uint16_t n, std::uint16_t lo) {
  n = std::clamp<std::uint16_t>(n, lo, 32768);
  return std::bit_floor(n);
}
}  // namespace

ReceiveLog::ReceiveLog(std::uint16_t size) : bits_(pow2_clamp(size, 64)) {}

bool ReceiveLog::received(std::uint16_t seq) const {
  if (!started_) return false;
  std::uint16_t back = std::uint16_t(end_ - seq);
  if (back >= bits_.size()) return false;
  return get(seq);
}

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
    for (std::uint16_t i = std::uint16_t(end_ + 1); i != seq; ++i) set(i, false);
    end_ = seq;
    set(seq, true);
    if (std::uint16_t(end_ - last_consecutive_) >= size) last_consecutive_ = std::uint16_t(end_ - size + 1);
    advance_consecutive();
    return;
  }
  if (std::size_t(-diff) >= size) return;  // too old to matter
  set(seq, true);
  advance_consecutive();
}

std::vector<std::uint16_t> ReceiveLog::missing(std::uint16_t skip_last_n) const {
  std::vector<std::uint16_t> out;
  if (!started_) return out;
  std::uint16_t span = std::uint16_t(end_ - last_consecutive_);
  if (span <= skip_last_n) return out;
  std::uint16_t until = std::uint16_t(end_ - skip_last_n);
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
  streams_.try_emplace(s.ssrc, Stream{ReceiveLog(opt_.log_size), {}});
}

void NackGenerator::on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t) {
  auto it = streams_.find(p.header.ssrc);
  if (it == streams_.end()) return;
  it->second.log.add(p.header.sequence_number);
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
        asked[seq] = n;
        continue;
      }
      asked[seq] = std::uint8_t(n + 1);
      ask.push_back(seq);
    }
    st.asked = std::move(asked);
    if (ask.empty()) continue;
    nacks_sent_ += ask.size();
    compound.push_back(rtcp::TransportLayerNack{sender_ssrc_, ssrc, rtcp::nack_pairs_from_sequence_numbers(ask)});
  }
  if (!compound.empty()) out.rtcp.push_back(std::move(compound));
}

Registry::Factory NackResponder::factory(NackResponderOptions o) {
  return [o](const BuildContext&) -> Result<std::unique_ptr<Interceptor>> { return std::make_unique<NackResponder>(o); };
}

void NackResponder::bind_local_stream(const StreamInfo& s) {
  if (!s.has_feedback("nack")) return;
  streams_.try_emplace(s.ssrc, Stream{std::vector<std::optional<rtp::Packet>>(pow2_clamp(opt_.history_size, 1))});
}

void NackResponder::on_send_rtp(Instant, const rtp::Packet& p) {
  auto it = streams_.find(p.header.ssrc);
  if (it == streams_.end()) return;
  auto& h = it->second.history;
  // The history keeps the packet's payload by reference: the frame stays
  // alive as long as one of its packets may still be asked for.
  h[p.header.sequence_number & (h.size() - 1)] = p;
}

void NackResponder::on_receive_rtcp(Instant, std::span<const rtcp::Packet> pkts, Actions& out) {
  for (const auto& pkt : pkts) {
    const auto* nack = std::get_if<rtcp::TransportLayerNack>(&pkt);
    if (!nack) continue;
    auto it = streams_.find(nack->media_ssrc);
    if (it == streams_.end()) continue;
    auto& h = it->second.history;
    for (const auto& pair : nack->nacks) {
      for (std::uint16_t seq : pair.packet_list()) {
        const auto& slot = h[seq & (h.size() - 1)];
        if (slot && slot->header.sequence_number == seq) {
          out.rtp.push_back(*slot);
          ++retransmitted_;
        }
      }
    }
  }
}

}  // namespace tavro::webrtc::interceptor
