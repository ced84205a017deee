// RTCP packets: sender and receiver reports, source descriptions and BYE
// (RFC 3550), generic NACK and picture loss indication (RFC 4585), full intra
// request (RFC 5104), receiver estimated maximum bitrate (REMB) and
// transport-wide congestion-control feedback (the transport-cc draft).
//
// parse_compound reads every packet of a compound RTCP packet with strict
// bounds: a length that runs past the datagram, a count that does not fit the
// packet's length or a malformed feedback message fails the whole compound.
// Packet types this stack does not read are kept as RawPacket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tavro::webrtc::rtcp {

using base::Error;
using base::Result;

inline constexpr std::uint8_t kTypeSenderReport = 200;
inline constexpr std::uint8_t kTypeReceiverReport = 201;
inline constexpr std::uint8_t kTypeSourceDescription = 202;
inline constexpr std::uint8_t kTypeGoodbye = 203;
inline constexpr std::uint8_t kTypeApp = 204;
inline constexpr std::uint8_t kTypeTransportFeedback = 205;
inline constexpr std::uint8_t kTypePayloadFeedback = 206;

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;     // 8-bit fixed point, 256 = everything
  std::int32_t total_lost = 0;        // 24-bit signed on the wire
  std::uint32_t last_sequence_number = 0;  // extended highest sequence number received
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;  // middle 32 bits of the last SR's NTP time
  std::uint32_t delay = 0;               // since that SR, in 1/65536 s
  bool operator==(const ReceptionReport&) const = default;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
  std::vector<std::uint8_t> profile_extensions;
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  std::vector<std::uint8_t> profile_extensions;
  bool operator==(const ReceiverReport&) const = default;
};

enum class SdesType : std::uint8_t { End = 0, Cname = 1, Name = 2, Email = 3, Phone = 4, Loc = 5, Tool = 6, Note = 7, Priv = 8 };

struct SdesItem {
  SdesType type = SdesType::Cname;
  std::string text;  // at most 255 bytes
  bool operator==(const SdesItem&) const = default;
};

struct SdesChunk {
  std::uint32_t source = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};

struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

struct Goodbye {
  std::vector<std::uint32_t> sources;
  std::string reason;  // at most 255 bytes
  bool operator==(const Goodbye&) const = default;
};

// One FCI entry of a generic NACK: packet_id and the 16 following sequence
// numbers whose bits are set in lost_packets.
struct NackPair {
  std::uint16_t packet_id = 0;
  std::uint16_t lost_packets = 0;
  std::vector<std::uint16_t> packet_list() const;
  bool operator==(const NackPair&) const = default;
};

// Packs sequence numbers (in sending order, wrap-around allowed) into pairs.
std::vector<NackPair> nack_pairs_from_sequence_numbers(std::span<const std::uint16_t> seqs);

struct TransportLayerNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<NackPair> nacks;
  bool operator==(const TransportLayerNack&) const = default;
};

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FirEntry {
  std::uint32_t ssrc = 0;
  std::uint8_t sequence_number = 0;
  bool operator==(const FirEntry&) const = default;
};

struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<FirEntry> fir;
  bool operator==(const FullIntraRequest&) const = default;
};

struct ReceiverEstimatedMaximumBitrate {
  std::uint32_t sender_ssrc = 0;
  float bitrate = 0;  // bits per second; written as 6-bit exponent and 18-bit mantissa
  std::vector<std::uint32_t> ssrcs;
  bool operator==(const ReceiverEstimatedMaximumBitrate&) const = default;
};

// Transport-wide feedback in its unpacked form: one status per packet from
// base_sequence_number on, and a receive delta (in 250 µs units) for each
// received packet. The chunk encoding is chosen when written.
enum class TwccStatus : std::uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2 };

struct TransportLayerCc {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence_number = 0;
  std::int32_t reference_time = 0;  // 24-bit signed, units of 64 ms
  std::uint8_t fb_pkt_count = 0;
  std::vector<TwccStatus> statuses;
  std::vector<std::int32_t> recv_deltas;  // one per received packet, 250 µs units
  bool operator==(const TransportLayerCc&) const = default;
};

// A packet of another type (or feedback format), kept whole.
struct RawPacket {
  std::uint8_t type = 0;
  std::uint8_t count = 0;  // the 5-bit count / format field
  std::vector<std::uint8_t> body;  // after the 4-byte header, padding removed
  bool operator==(const RawPacket&) const = default;
};

using Packet = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, TransportLayerNack,
                            PictureLossIndication, FullIntraRequest, ReceiverEstimatedMaximumBitrate,
                            TransportLayerCc, RawPacket>;

Result<std::vector<Packet>> parse_compound(std::span<const std::uint8_t> data);

std::size_t marshal_size(const Packet& p);
std::size_t marshal_size(std::span<const Packet> packets);
// Writes the packets one after the other; returns the bytes written.
Result<std::size_t> marshal_to(std::span<const Packet> packets, std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> marshal(std::span<const Packet> packets);
inline Result<std::vector<std::uint8_t>> marshal(const Packet& p) { return marshal(std::span(&p, 1)); }

// SSRCs of the media a packet is about (pion's "destination SSRC"): the
// streams a compound packet is routed to.
std::vector<std::uint32_t> destination_ssrcs(const Packet& p);

}  // namespace tavro::webrtc::rtcp
