// Interceptors: per-peer-connection RTP/RTCP behaviours that watch the
// packets going out and coming in and produce RTCP (reports, NACKs,
// transport-wide feedback) and retransmissions.
//
// Sans-I/O: an interceptor is told about packets and the current time, and
// puts what it wants sent into an Actions collector; poll_timeout() says when
// it next wants handle_timeout(). The peer connection's media session owns one
// Chain per connection and calls it under its own lock, so interceptors are
// not thread-safe themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "webrtc/rtp/packet.h"
#include "webrtc/rtp/rtcp.h"

namespace tavro::webrtc::interceptor {

using base::Error;
using base::Result;

inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "", "pli", "fir"
  bool operator==(const RtcpFeedback&) const = default;
};

struct HeaderExtension {
  std::string uri;
  std::uint8_t id = 0;
  bool operator==(const HeaderExtension&) const = default;
};

// One RTP stream as the interceptors see it.
struct StreamInfo {
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  std::string mime_type;
  std::uint32_t clock_rate = 90000;
  std::uint16_t channels = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  std::vector<HeaderExtension> header_extensions;

  bool has_feedback(std::string_view type, std::string_view parameter = "") const;
  std::optional<std::uint8_t> extension_id(std::string_view uri) const;
};

// What the interceptors ask to send.
struct Actions {
  std::vector<std::vector<rtcp::Packet>> rtcp;  // one entry per compound packet
  std::vector<rtp::Packet> rtp;                 // retransmissions, sent as they are
  bool empty() const { return rtcp.empty() && rtp.empty(); }
};

// Maps the monotonic clock the stack runs on to wall-clock (NTP) time for
// sender reports. Fixed when the chain is built.
struct WallClock {
  Instant steady_ref = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall_ref = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point at(Instant t) const {
    return wall_ref + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steady_ref);
  }
};

// 64-bit NTP timestamp (seconds since 1900 in the high word).
std::uint64_t ntp_time(std::chrono::system_clock::time_point t);
// The middle 32 bits, as reception reports carry them.
inline std::uint32_t ntp_middle(std::uint64_t ntp) { return std::uint32_t(ntp >> 16); }

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  virtual void bind_local_stream(const StreamInfo&) {}
  virtual void unbind_local_stream(std::uint32_t /*ssrc*/) {}
  virtual void bind_remote_stream(const StreamInfo&) {}
  virtual void unbind_remote_stream(std::uint32_t /*ssrc*/) {}

  // An RTP packet of a local stream leaves (first sending, not retransmissions).
  virtual void on_send_rtp(Instant, const rtp::Packet&) {}
  // An RTP packet arrived; `size` is its length on the wire before SRTP.
  virtual void on_receive_rtp(Instant, const rtp::Packet&, std::size_t /*size*/) {}
  // A compound RTCP packet arrived.
  virtual void on_receive_rtcp(Instant, std::span<const rtcp::Packet>, Actions&) {}

  virtual std::optional<Instant> poll_timeout() const { return std::nullopt; }
  virtual void handle_timeout(Instant, Actions&) {}
};

// What every interceptor of one peer connection shares.
struct BuildContext {
  std::uint32_t rtcp_ssrc = 0;  // sender SSRC of the feedback and reports we write
  WallClock clock;
};

// Runs interceptors in registration order.
class Chain final : public Interceptor {
 public:
  explicit Chain(std::vector<std::unique_ptr<Interceptor>> items) : items_(std::move(items)) {}

  void bind_local_stream(const StreamInfo& s) override;
  void unbind_local_stream(std::uint32_t ssrc) override;
  void bind_remote_stream(const StreamInfo& s) override;
  void unbind_remote_stream(std::uint32_t ssrc) override;
  void on_send_rtp(Instant now, const rtp::Packet& p) override;
  void on_receive_rtp(Instant now, const rtp::Packet& p, std::size_t size) override;
  void on_receive_rtcp(Instant now, std::span<const rtcp::Packet> pkts, Actions& out) override;
  std::optional<Instant> poll_timeout() const override;
  void handle_timeout(Instant now, Actions& out) override;

  std::size_t size() const { return items_.size(); }
  template <class T>
  T* find() {
    for (auto& i : items_)
      if (auto* t = dynamic_cast<T*>(i.get())) return t;
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<Interceptor>> items_;
};

// The interceptors every peer connection of an API object gets, as factories.
class Registry {
 public:
  using Factory = std::function<Result<std::unique_ptr<Interceptor>>(const BuildContext&)>;

  void add(Factory f) { factories_.push_back(std::move(f)); }
  std::size_t size() const { return factories_.size(); }

  Result<std::unique_ptr<Chain>> build(const BuildContext& ctx) const;

 private:
  std::vector<Factory> factories_;
};

}  // namespace tavro::webrtc::interceptor
