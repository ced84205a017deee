/*
 * Selects codec implementations by MIME type and turns encoded frames into numbered RTP packets.
 * The Packetizer asks its payloader for the payloads, then draws one number from its sequencer per
 * packet, so packets must be sent in the order returned. The sequence number and the timestamp
 * carry over from frame to frame.
 */
#include "webrtc/codec/payloader.h"

#include <random>

#include "base/text.h"
#include "webrtc/codec/av1.h"
#include "webrtc/codec/h264.h"
#include "webrtc/codec/opus.h"

namespace tavro::webrtc::codec {

namespace {

class CountingSequencer final : public Sequencer {
 public:
  explicit CountingSequencer(std::uint16_t first) : next_(first) {}
  // The 16-bit counter wraps from 65535 to 0, as RTP expects.
  std::uint16_t next_sequence_number() override { return next_++; }

 private:
  std::uint16_t next_;
};

}  // namespace

std::uint32_t random_u32() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

std::unique_ptr<Payloader> payloader_for(std::string_view mime) {
  if (base::ascii_iequals(mime, "video/H264")) return std::make_unique<H264Payloader>();
  if (base::ascii_iequals(mime, "video/AV1")) return std::make_unique<Av1Payloader>();
  if (base::ascii_iequals(mime, "audio/opus")) return std::make_unique<OpusPayloader>();
  return nullptr;
}

std::unique_ptr<Depacketizer> depacketizer_for(std::string_view mime) {
  if (base::ascii_iequals(mime, "video/H264")) return std::make_unique<H264Depacketizer>();
  if (base::ascii_iequals(mime, "video/AV1")) return std::make_unique<Av1Depacketizer>();
  if (base::ascii_iequals(mime, "audio/opus")) return std::make_unique<OpusDepacketizer>();
  return nullptr;
}

std::unique_ptr<Sequencer> new_random_sequencer() {
  return std::make_unique<CountingSequencer>(std::uint16_t(random_u32()));
}
std::unique_ptr<Sequencer> new_fixed_sequencer(std::uint16_t first) { return std::make_unique<CountingSequencer>(first); }

Packetizer::Packetizer(std::size_t mtu, std::uint8_t payload_type, std::uint32_t ssrc,
                       std::unique_ptr<Payloader> payloader, std::unique_ptr<Sequencer> sequencer,
                       std::uint32_t clock_rate)
    : mtu_(mtu),
      payload_type_(payload_type),
      ssrc_(ssrc),
      payloader_(std::move(payloader)),
      sequencer_(std::move(sequencer)),
      clock_rate_(clock_rate),
      timestamp_(random_u32()) {}

std::vector<rtp::Packet> Packetizer::packetize(const Bytes& frame, std::uint32_t samples) {
  std::vector<rtp::Packet> out;
  // An unknown MIME type yields a null payloader, and then no packets are made and the timestamp
  // stays put.
  if (frame.empty() || !payloader_) return out;
  // The subtraction is guarded because it is unsigned and would wrap for an MTU below the header
  // size.
  std::size_t max_payload = mtu_ > rtp::kHeaderSize ? mtu_ - rtp::kHeaderSize : 1;
  auto payloads = payloader_->payload(max_payload, frame);
  out.resize(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto& h = out[i].header;
    h.marker = i + 1 == payloads.size();
    h.payload_type = payload_type_;
    h.sequence_number = sequencer_->next_sequence_number();
    h.timestamp = timestamp_;
    h.ssrc = ssrc_;
    out[i].payload = std::move(payloads[i]);
  }
  // Added after the loop, so all packets of the frame share the old value. It wraps modulo 2^32.
  timestamp_ += samples;
  return out;
}

}  // namespace tavro::webrtc::codec
