// The RTCP readers of a viewer's two RTP senders.
#include <algorithm>
#include <array>

#include "rtc/peer.h"
#include "webrtc/media/session.h"

namespace tavro::rtc::peer {

// Turns a compound packet into hints in packet order. A receiver report gives one Loss with the
// worst fraction over its blocks, so 5, 40 and 12 become 40, and a report without blocks gives 0.
// Other packet types give nothing.
std::vector<std::variant<Remb, Loss, Pli>> hints_of(const std::vector<webrtc::rtcp::Packet>& compound) {
  namespace rtcp = webrtc::rtcp;
  std::vector<std::variant<Remb, Loss, Pli>> out;
  for (const auto& p : compound) {
    if (auto* remb = std::get_if<rtcp::ReceiverEstimatedMaximumBitrate>(&p)) {
      out.emplace_back(Remb{remb->bitrate});
    } else if (auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
      std::uint8_t worst = 0;
      for (const auto& r : rr->reports) worst = std::max(worst, r.fraction_lost);
      out.emplace_back(Loss{worst});
    } else if (std::holds_alternative<rtcp::PictureLossIndication>(p)) {
      out.emplace_back(Pli{});
    }
  }
  return out;
}

// Runs until a read fails, which is its only way out. Hints go through offer_or_drop, with
// RTCP_DROPPED as the counter for those that do not fit. The shared pointer keeps the sender alive
// while a read is pending.
boost::asio::awaitable<void> forward_rtcp_hints(std::shared_ptr<webrtc::media::RtpSender> sender,
                                                base::Sender<RtcpHint> tx, std::string peer_id) {
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) break;
    for (auto& h : hints_of(*batch)) offer_or_drop(tx, RtcpHint{peer_id, h}, RTCP_DROPPED, "rtcp");
  }
}

// Reads and discards until a read fails, for a sender whose reports produce no hints.
boost::asio::awaitable<void> drain_sender_rtcp(std::shared_ptr<webrtc::media::RtpSender> sender) {
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) break;
  }
}

}  // namespace tavro::rtc::peer
