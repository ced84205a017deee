// Opus over RTP (RFC 7587): one Opus packet per RTP packet, unchanged.
#pragma once

#include "webrtc/codec/payloader.h"

namespace tavro::webrtc::codec {

class OpusPayloader final : public Payloader {
 public:
  // The size limit is ignored because an Opus packet cannot be split. An empty frame gives no
  // payload.
  std::vector<rtp::Payload> payload(std::size_t, const Bytes& frame) override {
    if (frame.empty()) return {};
    return {rtp::Payload(frame)};
  }
};

class OpusDepacketizer final : public Depacketizer {
 public:
  Result<void> unmarshal(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) override {
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
  }
  // Each payload is a complete sample, so it is head and tail at once and the marker bit plays no
  // part.
  bool is_partition_head(std::span<const std::uint8_t>) const override { return true; }
  bool is_partition_tail(bool, std::span<const std::uint8_t>) const override { return true; }
};

}  // namespace tavro::webrtc::codec
