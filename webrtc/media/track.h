// Media tracks.
//
// Local tracks are written by the application and send through every RTP
// sender they are bound to (in Tavro: one sender, the viewer's). A bound
// sender tells the track its SSRC and negotiated payload type; the track
// fills them into every packet it writes through that sender.
//
// A remote track is the application's end of one received RTP stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/queue.h"
#include "webrtc/codec/payloader.h"
#include "webrtc/media/media_engine.h"
#include "webrtc/rtp/packet.h"

namespace tavro::webrtc::media {

namespace asio = boost::asio;
using codec::Sample;

// Where a bound track writes: the RTP sender. The packet already carries the
// binding's SSRC and payload type.
class TrackLocalWriter {
 public:
  virtual ~TrackLocalWriter() = default;
  virtual Result<void> write_rtp(const rtp::Packet& packet) = 0;
};

// What a sender hands the track when it binds.
struct TrackLocalContext {
  std::string id;  // of this binding, unique per sender
  std::vector<RtpCodecParameters> codecs;  // negotiated, preferred first
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::uint32_t ssrc = 0;
  std::shared_ptr<TrackLocalWriter> writer;
};

class TrackLocal {
 public:
  virtual ~TrackLocal() = default;
  // Picks the codec for the binding (see find_codec); fails when none fits.
  virtual Result<RtpCodecParameters> bind(const TrackLocalContext& ctx) = 0;
  virtual void unbind(const TrackLocalContext& ctx) = 0;
  virtual const std::string& id() const = 0;
  virtual const std::string& stream_id() const = 0;
  virtual MediaKind kind() const = 0;
  virtual const RtpCodecCapability& codec() const = 0;
};

// A track written with whole RTP packets. Every packet goes to every binding
// with that binding's payload type and SSRC; the payload is shared, never
// copied here.
class TrackLocalStaticRtp : public TrackLocal {
 public:
  TrackLocalStaticRtp(RtpCodecCapability codec, std::string id, std::string stream_id);

  Result<RtpCodecParameters> bind(const TrackLocalContext& ctx) override;
  void unbind(const TrackLocalContext& ctx) override;
  const std::string& id() const override { return id_; }
  const std::string& stream_id() const override { return stream_id_; }
  MediaKind kind() const override { return kind_; }
  const RtpCodecCapability& codec() const override { return codec_; }

  // Writes one packet. Unbound, it goes nowhere and succeeds; it fails when
  // every binding failed.
  Result<void> write_rtp(const rtp::Packet& packet);
  // Writes each packet through the bindings of one moment, setting each
  // binding's SSRC and payload type in it (so the packets are the caller's
  // to give up); fails when every binding failed one of the packets.
  Result<void> write_packets(std::span<rtp::Packet> packets);
  std::size_t binding_count() const;

 private:
  friend class TrackLocalStaticSample;
  struct Binding {
    std::string id;
    std::uint32_t ssrc;
    std::uint8_t payload_type;
    std::shared_ptr<TrackLocalWriter> writer;
  };
  using Bindings = std::vector<Binding>;

  RtpCodecCapability codec_;
  std::string id_, stream_id_;
  MediaKind kind_;
  mutable std::mutex mu_;
  std::shared_ptr<const Bindings> bindings_ = std::make_shared<Bindings>();
};

// A track written with media samples (encoded frames, Opus packets): the
// track packetises them with the stack's payloader for its codec, MTU 1200,
// and the sample durations advance the RTP timestamp.
class TrackLocalStaticSample : public TrackLocal {
 public:
  TrackLocalStaticSample(RtpCodecCapability codec, std::string id, std::string stream_id);

  Result<RtpCodecParameters> bind(const TrackLocalContext& ctx) override;
  void unbind(const TrackLocalContext& ctx) override;
  const std::string& id() const override { return rtp_.id(); }
  const std::string& stream_id() const override { return rtp_.stream_id(); }
  MediaKind kind() const override { return rtp_.kind(); }
  const RtpCodecCapability& codec() const override { return rtp_.codec(); }

  // Unbound, the sample goes nowhere and succeeds. Packets dropped before it
  // (prev_dropped_packets) advance the timestamp as that many samples. A
  // sample goes to the bindings there were as its first packet left: one
  // made while it is written gets none of it. One writer at a time: the packets
  // of samples written concurrently may interleave.
  Result<void> write_sample(const Sample& sample);

 private:
  TrackLocalStaticRtp rtp_;
  std::mutex mu_;
  std::unique_ptr<codec::Packetizer> packetizer_;
};

// The application's end of a received RTP stream. Packets queue up to a
// limit (older ones are kept, newer dropped when the reader falls behind);
// reads fail once the stream has ended (receiver stopped, connection closed).
class TrackRemote {
 public:
  TrackRemote(std::string id, std::string stream_id, MediaKind kind, std::uint32_t ssrc,
              base::Receiver<rtp::Packet> packets);

  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  MediaKind kind() const { return kind_; }
  std::uint32_t ssrc() const;
  std::uint8_t payload_type() const;
  RtpCodecParameters codec() const;

  asio::awaitable<Result<rtp::Packet>> read_rtp();
  // Waits at most `timeout`; none when nothing arrived in that time.
  asio::awaitable<Result<std::optional<rtp::Packet>>> read_rtp_for(std::chrono::milliseconds timeout);
  // Never waits; none when nothing is queued.
  Result<std::optional<rtp::Packet>> try_read_rtp();
  // For threads outside the async runtime.
  Result<rtp::Packet> read_rtp_blocking();

  // Set by the session.
  void set_codec(const RtpCodecParameters& codec);
  void set_ssrc(std::uint32_t ssrc);

 private:
  std::string id_, stream_id_;
  MediaKind kind_;
  mutable std::mutex mu_;
  std::uint32_t ssrc_;
  RtpCodecParameters codec_;
  base::Receiver<rtp::Packet> rx_;
};

}  // namespace tavro::webrtc::media
