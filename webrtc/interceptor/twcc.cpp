/*
 * Records when packets carrying a transport-wide sequence number arrive and reports those times to
 * the sender as RTCP feedback on a timer. on_receive_rtp collects arrivals, sorted by unwrapped
 * number, across all bound streams; handle_timeout encodes them into one or more messages and
 * empties the collection. reported_up_to_ links the two: numbers that feedback has already covered
 * are not collected again.
 */
#include "webrtc/interceptor/twcc.h"

#include "webrtc/wire.h"

namespace tavro::webrtc::interceptor {

namespace {
constexpr std::int64_t kDeltaUs = 250;
constexpr std::int64_t kReferenceUs = 64'000;
// Packets this far behind the newest one are no longer worth reporting.
constexpr std::int64_t kMaxBacklog = 1 << 14;
}  // namespace

Registry::Factory TwccFeedbackGenerator::factory(TwccOptions o) {
  return [o](const BuildContext& ctx) -> Result<std::unique_ptr<Interceptor>> {
    return std::make_unique<TwccFeedbackGenerator>(o, ctx.rtcp_ssrc);
  };
}

void TwccFeedbackGenerator::bind_remote_stream(const StreamInfo& s) {
  if (!s.has_feedback("transport-cc")) return;
  if (auto id = s.extension_id(kTransportCcUri)) ext_ids_[s.ssrc] = *id;
}

void TwccFeedbackGenerator::on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t) {
  auto it = ext_ids_.find(p.header.ssrc);
  if (it == ext_ids_.end()) return;
  auto ext = p.header.get_extension(it->second);
  if (!ext || ext->size() < 2) return;
  if (!have_epoch_) {
    epoch_ = now;
    have_epoch_ = true;
  }
  // One unwrapper serves all streams, since they share a single numbering.
  std::int64_t seq = unwrap_.unwrap(wire::be16(ext->data()));
  if (reported_up_to_ && seq <= *reported_up_to_) return;
  std::int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count();
  // Keeps the first arrival time when a number comes twice.
  arrivals_.try_emplace(seq, at);
  while (!arrivals_.empty() && arrivals_.rbegin()->first - arrivals_.begin()->first > kMaxBacklog)
    arrivals_.erase(arrivals_.begin());
  media_ssrc_ = p.header.ssrc;
  if (!next_) next_ = now + opt_.interval;
}

void TwccFeedbackGenerator::handle_timeout(Instant now, Actions& out) {
  if (!next_ || now < *next_) return;
  next_ = now + opt_.interval;
  if (arrivals_.empty()) return;

  std::vector<rtcp::Packet> compound;
  auto it = arrivals_.begin();
  while (it != arrivals_.end()) {
    rtcp::TransportLayerCc fb;
    fb.sender_ssrc = sender_ssrc_;
    fb.media_ssrc = media_ssrc_;
    const std::int64_t base = it->first;
    fb.base_sequence_number = std::uint16_t(base);
    fb.fb_pkt_count = fb_count_++;
    std::int64_t ref = it->second / kReferenceUs;
    fb.reference_time = std::int32_t(ref & 0xFFFFFF);
    // Folds the 24-bit value into a signed one: 0xFFFFFF becomes -1.
    if (fb.reference_time & 0x800000) fb.reference_time -= 0x1000000;
    // Deltas start from the rounded reference, not from the first arrival: at 130000 us the
    // reference is 2, prev is 128000 and the first delta is 8.
    std::int64_t prev = ref * kReferenceUs;
    std::int64_t next_seq = base;
    while (it != arrivals_.end()) {
      std::int64_t delta = (it->second - prev) / kDeltaUs;
      std::size_t gap = std::size_t(it->first - next_seq);
      // Arrivals are in sequence order, not time order, so a delta can be negative. A message's
      // first delta is below 256, so each message takes at least one packet and the outer loop
      // ends.
      if (delta < -32768 || delta > 32767) break;  // starts a new message
      // The gap counts towards the limit because each missing number takes a status too.
      if (fb.statuses.size() + gap + 1 > opt_.max_packets_per_feedback && !fb.statuses.empty()) break;
      fb.statuses.insert(fb.statuses.end(), gap, rtcp::TwccStatus::NotReceived);
      // A small delta travels in one unsigned byte, a large one in two signed bytes.
      fb.statuses.push_back(delta >= 0 && delta <= 255 ? rtcp::TwccStatus::SmallDelta : rtcp::TwccStatus::LargeDelta);
      fb.recv_deltas.push_back(std::int32_t(delta));
      // Later deltas are taken from the rounded time, so rounding never drifts.
      prev += delta * kDeltaUs;
      next_seq = it->first + 1;
      reported_up_to_ = it->first;
      ++it;
    }
    compound.push_back(std::move(fb));
  }
  arrivals_.clear();
  out.rtcp.push_back(std::move(compound));
}

}  // namespace tavro::webrtc::interceptor
