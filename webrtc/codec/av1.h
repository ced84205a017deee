// AV1 over RTP (the AV1 RTP payload format): OBU elements behind a one-byte
// aggregation header (Z, Y, W, N). OBUs travel without their size field;
// temporal delimiters, tile lists and padding OBUs are not sent.
#pragma once

#include <optional>
#include <vector>

#include "webrtc/codec/payloader.h"

namespace tavro::webrtc::codec {

// One OBU of a low-overhead bitstream, as slices of it.
struct Obu {
  std::uint8_t type = 0;
  std::uint8_t header = 0;                   // first header byte as read
  std::optional<std::uint8_t> extension;     // the extension byte, when present
  Bytes payload;                             // after the header and size field
};

// Reads a temporal unit (OBUs with or without size fields; only the last one
// may lack it).
Result<std::vector<Obu>> parse_obus(const Bytes& data);

// LEB128 as AV1 uses it (at most 8 bytes).
std::size_t leb128_size(std::uint64_t v);
std::size_t write_leb128(std::uint64_t v, std::uint8_t* out);
// Value and byte count, or none when it runs past the data or is too long.
std::optional<std::pair<std::uint64_t, std::size_t>> read_leb128(std::span<const std::uint8_t> d);

class Av1Payloader final : public Payloader {
 public:
  // The temporal unit's OBU elements, one after the other, are cut into
  // full packets, and every cut falls inside an element (the sequence header
  // shares the first packet with the start of the frame). The bytes of the
  // last element of a packet go out straight from the frame. The first
  // packet of a temporal unit that carries a sequence header has N set.
  std::vector<rtp::Payload> payload(std::size_t max_payload, const Bytes& frame) override;
};

// Rebuilds temporal units as OBUs with size fields (no temporal delimiter).
class Av1Depacketizer final : public Depacketizer {
 public:
  void reset() override {
    fragment_.clear();
    in_fragment_ = false;
  }
  Result<void> unmarshal(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) override;
  bool is_partition_head(std::span<const std::uint8_t> payload) const override {
    return !payload.empty() && !(payload[0] & 0x80);
  }
  bool is_partition_tail(bool marker, std::span<const std::uint8_t>) const override { return marker; }

 private:
  Result<void> emit(std::span<const std::uint8_t> element, std::vector<std::uint8_t>& out);
  std::vector<std::uint8_t> fragment_;
  bool in_fragment_ = false;
};

}  // namespace tavro::webrtc::codec
