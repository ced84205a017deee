// Negative acknowledgements (RFC 4585 generic NACK) without RTX: the receiver
// asks for lost packets every interval; the sender resends them, unchanged,
// from a history of recently sent packets. Both act only on streams that
// negotiated the "nack" feedback.
#pragma once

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

struct NackResponderOptions {
  std::uint16_t history_size = 1024;  // a power of two
};

class NackResponder final : public Interceptor {
 public:
  explicit NackResponder(NackResponderOptions o) : opt_(o) {}
  static Registry::Factory factory(NackResponderOptions o = {});

  void bind_local_stream(const StreamInfo& s) override;
  void unbind_local_stream(std::uint32_t ssrc) override { streams_.erase(ssrc); }
  void on_send_rtp(Instant now, const rtp::Packet& p) override;
  void on_receive_rtcp(Instant now, std::span<const rtcp::Packet> pkts, Actions& out) override;

  std::uint64_t retransmitted() const { return retransmitted_; }

 private:
  struct Stream {
    std::vector<std::optional<rtp::Packet>> history;
  };
  NackResponderOptions opt_;
  std::unordered_map<std::uint32_t, Stream> streams_;
  std::uint64_t retransmitted_ = 0;
};

}  // namespace tavro::webrtc::interceptor
