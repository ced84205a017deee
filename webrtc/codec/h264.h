// H.264 over RTP (RFC 6184), packetization-mode 1: single NAL unit packets,
// STAP-A aggregation of small units and FU-A fragmentation of large ones.
#pragma once

#include <vector>

#include "webrtc/codec/payloader.h"

namespace tavro::webrtc::codec {

inline constexpr std::uint8_t kH264StapA = 24;
inline constexpr std::uint8_t kH264FuA = 28;

// The NAL units of an Annex-B byte stream (start codes 00 00 01 or
// 00 00 00 01), as slices of it. Zero bytes before a start code are not part
// of the unit before it (a NAL unit never ends in a zero byte). Input without
// any start code is one unit.
std::vector<Bytes> split_annex_b(const Bytes& stream);

class H264Payloader final : public Payloader {
 public:
  // Access-unit delimiters and filler data are not sent. Consecutive units
  // that fit one packet together go out as one STAP-A; a unit larger than a
  // packet is cut into FU-A fragments.
  std::vector<rtp::Payload> payload(std::size_t max_payload, const Bytes& frame) override;
};

// Rebuilds Annex-B access units (00 00 00 01 before every NAL unit).
class H264Depacketizer final : public Depacketizer {
 public:
  void reset() override { in_fu_ = false; }
  Result<void> unmarshal(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) override;
  bool is_partition_head(std::span<const std::uint8_t> payload) const override;
  bool is_partition_tail(bool marker, std::span<const std::uint8_t>) const override { return marker; }

 private:
  bool in_fu_ = false;
};

}  // namespace tavro::webrtc::codec
