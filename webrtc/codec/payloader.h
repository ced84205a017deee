// Payloaders cut one encoded frame into RTP payloads; the packetiser puts RTP
// headers on them; depacketisers turn received payloads back into media.
//
// Payloads reference the frame's own buffer (see rtp::Payload): packetising a
// frame copies nothing but the few small units that are aggregated into one
// packet (STAP-A, AV1 aggregation).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "webrtc/rtp/packet.h"

namespace tavro::webrtc::codec {

using base::Bytes;
using base::Error;
using base::Result;

// The MTU of outgoing RTP packets (header included).
inline constexpr std::size_t kOutboundMtu = 1200;

class Payloader {
 public:
  virtual ~Payloader() = default;
  // Cuts one frame into payloads of at most `max_payload` bytes each (a
  // payload format that cannot split a frame, like Opus, returns it whole).
  virtual std::vector<rtp::Payload> payload(std::size_t max_payload, const Bytes& frame) = 0;
};

class Depacketizer {
 public:
  virtual ~Depacketizer() = default;
  // Called before the first packet of each sample.
  virtual void reset() {}
  // Appends the media carried by one payload to `out`; the payloads of one
  // sample are given in sequence order.
  virtual Result<void> unmarshal(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) = 0;
  // Whether a payload may begin a sample, and whether it ends one.
  virtual bool is_partition_head(std::span<const std::uint8_t> payload) const = 0;
  virtual bool is_partition_tail(bool marker, std::span<const std::uint8_t> payload) const = 0;
};

// The stack's payloader / depacketiser for a MIME type ("video/H264",
// "video/AV1", "audio/opus", compared without regard to case), or null.
std::unique_ptr<Payloader> payloader_for(std::string_view mime_type);
std::unique_ptr<Depacketizer> depacketizer_for(std::string_view mime_type);

class Sequencer {
 public:
  virtual ~Sequencer() = default;
  virtual std::uint16_t next_sequence_number() = 0;
};

// Starts at a random sequence number.
std::unique_ptr<Sequencer> new_random_sequencer();
std::unique_ptr<Sequencer> new_fixed_sequencer(std::uint16_t first);

// Puts RTP headers on a payloader's output: one timestamp per frame,
// consecutive sequence numbers, the marker bit on the frame's last packet.
class Packetizer {
 public:
  // The first timestamp is random.
  Packetizer(std::size_t mtu, std::uint8_t payload_type, std::uint32_t ssrc, std::unique_ptr<Payloader> payloader,
             std::unique_ptr<Sequencer> sequencer, std::uint32_t clock_rate);

  // Packets of one frame at the current timestamp; then the timestamp
  // advances by `samples`. An empty frame gives no packets.
  std::vector<rtp::Packet> packetize(const Bytes& frame, std::uint32_t samples);
  // Advances the timestamp without sending anything.
  void skip_samples(std::uint32_t samples) { timestamp_ += samples; }

  std::uint32_t timestamp() const { return timestamp_; }
  void set_timestamp(std::uint32_t ts) { timestamp_ = ts; }
  std::uint32_t clock_rate() const { return clock_rate_; }

 private:
  std::size_t mtu_;
  std::uint8_t payload_type_;
  std::uint32_t ssrc_;
  std::unique_ptr<Payloader> payloader_;
  std::unique_ptr<Sequencer> sequencer_;
  std::uint32_t clock_rate_;
  std::uint32_t timestamp_;
};

// One unit of media: an encoded frame to send, or one rebuilt from packets.
struct Sample {
  Bytes data;
  // Sending: how long the frame lasts, which advances the RTP timestamp.
  // Received: the time since the previous sample, from the RTP timestamps.
  std::chrono::nanoseconds duration{0};
  std::uint32_t packet_timestamp = 0;       // received: the RTP timestamp
  std::uint16_t prev_dropped_packets = 0;   // received: packets given up since the previous sample
};

// Thread-safe random values for SSRCs, sequence numbers and timestamps.
std::uint32_t random_u32();

}  // namespace tavro::webrtc::codec
