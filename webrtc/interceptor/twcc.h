// Transport-wide congestion-control feedback on the receiving side: arrival
// times of packets that carry the transport-wide sequence number extension,
// reported every interval (draft-holmer-rmcat-transport-wide-cc-extensions).
#pragma once

#include <map>

#include "webrtc/interceptor/interceptor.h"

namespace tavro::webrtc::interceptor {

struct TwccOptions {
  std::chrono::milliseconds interval{100};
  // At most this many packets per feedback message.
  std::uint16_t max_packets_per_feedback = 1024;
};

class TwccFeedbackGenerator final : public Interceptor {
 public:
  TwccFeedbackGenerator(TwccOptions o, std::uint32_t sender_ssrc) : opt_(o), sender_ssrc_(sender_ssrc) {}
  static Registry::Factory factory(TwccOptions o = {});

  void bind_remote_stream(const StreamInfo& s) override;
  void unbind_remote_stream(std::uint32_t ssrc) override { ext_ids_.erase(ssrc); }
  void on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t size) override;
  std::optional<Instant> poll_timeout() const override { return next_; }
  void handle_timeout(Instant now, Actions& out) override;

 private:
  TwccOptions opt_;
  std::uint32_t sender_ssrc_;
  std::map<std::uint32_t, std::uint8_t> ext_ids_;  // remote SSRC -> extension id
  rtp::SeqUnwrapper unwrap_;
  std::map<std::int64_t, std::int64_t> arrivals_;  // transport sequence -> arrival, µs since epoch_
  std::optional<std::int64_t> reported_up_to_;     // highest sequence already reported
  std::uint32_t media_ssrc_ = 0;
  Instant epoch_{};
  bool have_epoch_ = false;
  std::uint8_t fb_count_ = 0;
  std::optional<Instant> next_;
};

}  // namespace tavro::webrtc::interceptor
