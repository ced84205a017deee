// The RTP side of one peer connection: its senders and receivers, the
// interceptor chain, RTCP routing and the statistics of its streams.
//
// The peer connection feeds the session with plain RTP and RTCP (after SRTP)
// and the current time, and gives it an RtpTransport to send through. The
// session never calls the transport, a track or a user callback while it
// holds its own lock; in turn the peer connection must not call the session
// while holding a lock that its transport takes.
//
// Sending a frame: the application writes a sample to its local track; the
// track packetises it (payloads reference the frame) and writes each packet
// through its bound RTP sender, which tells the interceptors (the NACK history
// keeps a reference, no copy) and hands the packet to the transport, which
// writes it into its one packet buffer, protects it and sends it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/interceptor/interceptor.h"
#include "webrtc/interceptor/report.h"
#include "webrtc/media/media_engine.h"
#include "webrtc/media/track.h"
#include "webrtc/rtp/rtcp.h"

namespace tavro::webrtc::media {

// What the peer connection provides for sending.
class RtpTransport {
 public:
  virtual ~RtpTransport() = default;
  // Serialises, protects and sends one RTP packet. While the connection is
  // not yet secured the packet is dropped and the call succeeds.
  virtual Result<void> send_rtp(const rtp::Packet& packet) = 0;
  // The same for one compound RTCP packet.
  virtual Result<void> send_rtcp(std::span<const rtcp::Packet> compound) = 0;
};

class RtpSession;

struct OutboundRtpStats {
  std::uint32_t ssrc = 0;
  MediaKind kind = MediaKind::Video;
  std::string mime_type;
  std::uint8_t payload_type = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;         // payload bytes
  std::uint64_t header_bytes_sent = 0;
  std::uint64_t retransmitted_packets_sent = 0;
  std::uint64_t retransmitted_bytes_sent = 0;
  std::uint64_t retransmissions_over_budget = 0;  // NACKed packets the stream's retransmission budget left out
  std::uint64_t nack_count = 0;  // NACK messages received for this stream
  std::uint64_t pli_count = 0;
  std::uint64_t fir_count = 0;
  std::optional<float> remb_bitrate;                  // last REMB naming this stream
  std::optional<rtcp::ReceptionReport> remote_report;  // last report the receiver sent about it
  std::optional<double> round_trip_time;              // seconds, from that report
};

struct InboundRtpStats {
  std::uint32_t ssrc = 0;
  MediaKind kind = MediaKind::Video;
  std::string mime_type;
  std::uint8_t payload_type = 0;
  std::uint64_t packets_received = 0;  // distinct packets
  std::uint64_t bytes_received = 0;    // payload bytes
  std::uint64_t header_bytes_received = 0;
  std::int64_t packets_lost = 0;
  double jitter = 0;                     // seconds
  std::uint64_t packets_discarded = 0;   // the reader fell behind
  std::uint64_t nack_count = 0;          // NACK messages sent for this stream
  std::uint64_t pli_count = 0;
  std::uint64_t fir_count = 0;
};

struct RtpStats {
  std::vector<OutboundRtpStats> outbound;
  std::vector<InboundRtpStats> inbound;
  std::uint64_t malformed_rtp = 0, malformed_rtcp = 0, unknown_ssrc = 0;
};

class RtpSender final : public TrackLocalWriter, public std::enable_shared_from_this<RtpSender> {
 public:
  std::shared_ptr<TrackLocal> track() const { return track_; }
  MediaKind kind() const { return kind_; }
  std::uint32_t ssrc() const { return ssrc_; }
  // The codec chosen when the sender was bound, if it is.
  std::optional<RtpCodecParameters> codec() const;

  // One received compound RTCP packet that concerns this sender (a report
  // about its stream, a NACK, PLI, FIR or REMB for it), parsed; fails once
  // the sender is stopped or its connection closed.
  asio::awaitable<Result<std::vector<rtcp::Packet>>> read_rtcp();
  Result<std::optional<std::vector<rtcp::Packet>>> try_read_rtcp();

  Result<void> write_rtp(const rtp::Packet& packet) override;

  RtpSender(std::shared_ptr<TrackLocal> track, std::uint32_t ssrc, std::weak_ptr<RtpSession> session);

 private:
  friend class RtpSession;
  std::shared_ptr<TrackLocal> track_;
  MediaKind kind_;
  std::uint32_t ssrc_;
  std::weak_ptr<RtpSession> session_;
  base::Receiver<std::vector<rtcp::Packet>> rtcp_rx_;
  // Guarded by the session's lock.
  base::Sender<std::vector<rtcp::Packet>> rtcp_tx_;
  std::optional<TrackLocalContext> binding_;
  std::optional<RtpCodecParameters> codec_;
  OutboundRtpStats stats_;
  mutable std::mutex codec_mu_;
};

// One receiving media section.
struct ReceiverParams {
  MediaKind kind = MediaKind::Video;
  std::vector<RtpCodecParameters> codecs;  // negotiated
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::optional<std::uint32_t> ssrc;  // from the remote description; none: the first unknown SSRC of a matching codec
  std::string track_id;
  std::string stream_id;
};

class RtpReceiver {
 public:
  MediaKind kind() const { return params_.kind; }
  std::shared_ptr<TrackRemote> track() const { return track_; }
  // Compound RTCP packets about the remote stream (its sender reports).
  asio::awaitable<Result<std::vector<rtcp::Packet>>> read_rtcp();

  explicit RtpReceiver(ReceiverParams p);

 private:
  friend class RtpSession;
  ReceiverParams params_;
  std::shared_ptr<TrackRemote> track_;
  base::Sender<rtp::Packet> packets_tx_;
  base::Receiver<std::vector<rtcp::Packet>> rtcp_rx_;
  base::Sender<std::vector<rtcp::Packet>> rtcp_tx_;
  std::optional<std::uint32_t> ssrc_;  // once known
  bool announced_ = false;             // on_track called
  interceptor::ReceptionStats reception_{90000};
  InboundRtpStats stats_;  // its payload type is that of the codec in use
};

using TrackHandler = std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)>;

class RtpSession : public std::enable_shared_from_this<RtpSession> {
 public:
  struct Options {
    std::uint32_t rtcp_ssrc = 0;  // 0: random
    interceptor::WallClock wall_clock{};
    // The time source of the send path (tests give simulated time).
    std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };
  };

  // The interceptors come from the API object's registry.
  static Result<std::shared_ptr<RtpSession>> create(std::shared_ptr<RtpTransport> transport,
                                                    const interceptor::Registry& registry, Options options);
  static Result<std::shared_ptr<RtpSession>> create(std::shared_ptr<RtpTransport> transport,
                                                    const interceptor::Registry& registry) {
    return create(std::move(transport), registry, Options{});
  }
  ~RtpSession();

  // A sender for a local track, with the SSRC the peer connection gave it
  // (0: a fresh random one); it sends nothing until bound.
  std::shared_ptr<RtpSender> add_sender(std::shared_ptr<TrackLocal> track, std::uint32_t ssrc = 0);
  // The sender of an SSRC, if any.
  std::shared_ptr<RtpSender> sender(std::uint32_t ssrc) const;
  // After negotiation: binds the sender's track to the negotiated codecs
  // (preferred first) and extensions of its media section. Binding again
  // replaces the earlier binding.
  Result<RtpCodecParameters> bind_sender(const std::shared_ptr<RtpSender>& sender,
                                         std::vector<RtpCodecParameters> codecs,
                                         std::vector<RtpHeaderExtensionParameters> header_extensions);
  // Unbinds the track and ends the sender's RTCP reads.
  void remove_sender(const std::shared_ptr<RtpSender>& sender);

  std::shared_ptr<RtpReceiver> add_receiver(ReceiverParams params);
  void remove_receiver(const std::shared_ptr<RtpReceiver>& receiver);
  // Called once per receiver, when its first packet arrives (outside any lock).
  void on_track(TrackHandler handler);

  // Plain RTP / RTCP from the peer connection (after SRTP). What they make
  // the interceptors send (retransmissions, feedback) goes out through `out`,
  // or the session's transport.
  void handle_rtp(Instant now, const base::Bytes& packet);
  void handle_rtcp(Instant now, const base::Bytes& packet) { handle_rtcp(now, packet, *transport_); }
  void handle_rtcp(Instant now, const base::Bytes& packet, RtpTransport& out);
  // RTCP written by the application (a PLI for a received stream).
  Result<void> write_rtcp(std::span<const rtcp::Packet> compound);

  std::optional<Instant> poll_timeout() const;
  void handle_timeout(Instant now) { handle_timeout(now, *transport_); }
  void handle_timeout(Instant now, RtpTransport& out);

  RtpStats stats() const;
  // Ends every track read and sender RTCP read and unbinds the tracks.
  void close();

  std::uint32_t rtcp_ssrc() const { return options_.rtcp_ssrc; }

 private:
  friend class RtpSender;
  RtpSession(std::shared_ptr<RtpTransport> transport, std::unique_ptr<interceptor::Chain> chain, Options o);
  Result<void> send_rtp(RtpSender& sender, const rtp::Packet& packet);
  void flush(interceptor::Actions& actions, RtpTransport& out);
  void count_feedback_sent(std::span<const rtcp::Packet> compound);
  interceptor::StreamInfo stream_info(std::uint32_t ssrc, const RtpCodecParameters& codec,
                                      const std::vector<RtpHeaderExtensionParameters>& exts) const;

  const std::shared_ptr<RtpTransport> transport_;
  const Options options_;

  mutable std::mutex mu_;
  std::unique_ptr<interceptor::Chain> chain_;
  std::vector<std::shared_ptr<RtpSender>> senders_;
  std::vector<std::shared_ptr<RtpReceiver>> receivers_;
  std::map<std::uint32_t, std::shared_ptr<RtpReceiver>> by_ssrc_;
  TrackHandler on_track_;
  bool closed_ = false;
  std::uint64_t malformed_rtp_ = 0, malformed_rtcp_ = 0, unknown_ssrc_ = 0;
  std::uint64_t next_binding_ = 0;
};

}  // namespace tavro::webrtc::media
