// The seam between the peer connection and its RTP layer.
//
// The peer connection owns the transport (ICE, DTLS, SRTP); the RTP layer
// (RTP sessions, interceptors, senders and receivers of tracks) plugs in as
// a MediaHandler. The peer connection calls it under its own lock with plain
// packets and the negotiated m-lines; the handler writes plain packets
// through the MediaWriter it is handed, which encrypts them into one reusable
// buffer and sends them at once. Code outside these calls (a track written
// from another task) gets the same access through PeerConnection::media().
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "webrtc/rtp/packet.h"
#include "webrtc/sdp/jsep.h"

namespace tavro::webrtc::pc {

class MediaWriter {
 public:
  virtual ~MediaWriter() = default;
  // Marshals the packet straight into the send buffer (the one copy of the
  // payload), encrypts and sends it. Fails before the transport is ready.
  virtual base::Result<void> write_rtp(const rtp::Packet& packet) = 0;
  virtual base::Result<void> write_rtp(std::span<const std::uint8_t> plain) = 0;
  // One compound RTCP packet.
  virtual base::Result<void> write_rtcp(std::span<const std::uint8_t> plain) = 0;
  // True once SRTP is up and a candidate pair is selected.
  virtual bool ready() const = 0;
};

class MediaHandler {
 public:
  virtual ~MediaHandler() = default;
  // After every completed offer/answer exchange: the m-lines with their
  // directions, codecs, header extensions and SSRCs.
  virtual void on_negotiated(Instant, const std::vector<sdp::NegotiatedSection>&, MediaWriter&) {}
  // SRTP is up: writes reach the peer from now on.
  virtual void on_transport_ready(Instant, MediaWriter&) {}
  // Decrypted packets from the peer.
  virtual void on_rtp(Instant, base::Bytes /*packet*/, MediaWriter&) {}
  virtual void on_rtcp(Instant, base::Bytes /*compound*/, MediaWriter&) {}
  virtual std::optional<Instant> poll_timeout() const { return std::nullopt; }
  virtual void handle_timeout(Instant, MediaWriter&) {}
  // The connection closed; nothing can be written any more.
  virtual void on_close() {}
};

}  // namespace tavro::webrtc::pc
