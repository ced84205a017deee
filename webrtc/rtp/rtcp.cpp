/*
 * Turns RTCP datagrams into Packet variants and back. On the way in, parse_compound splits the
 * datagram by each header's length field, strips padding and hands the body to a parser chosen by
 * packet type. On the way out, marshal_to takes each packet through validate, body_size,
 * type_and_count and write_body, and those steps depend on one another: the writers index and
 * narrow without checks because validate ran first, and they fill exactly the space body_size
 * computed. A change to a packet's layout therefore has to be made in its parser, in body_size and
 * in write_body together. Nothing is kept between calls.
 */
#include "webrtc/rtp/rtcp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "webrtc/wire.h"

namespace tavro::webrtc::rtcp {

using namespace wire;

namespace {

// Bytes in front of each body: version, padding bit and count in the first, the type in the
// second, then a 16-bit length.
constexpr std::size_t kHeader = 4;
// One reception report is six 32-bit words. The offsets in read_report and write_report end at
// exactly this size, and the count checks in parse_sr and parse_rr multiply by it.
constexpr std::size_t kReportSize = 24;

Error err(std::string_view what) { return Error(fmt::format("rtcp: {}", what)); }

// Merges a set of lambdas into one callable for std::visit. None of the visitors here has a
// catch-all, so a new alternative in Packet fails to compile until every visit handles it.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Widens a 24-bit two's complement value by copying bit 23 into the top byte: 0xFFFFFF becomes -1,
// 0x800000 becomes -8388608, and 0x7FFFFF stays 8388607. The input must have its top byte clear,
// as be24 results do.
std::int32_t sign_extend24(std::uint32_t v) { return (v & 0x800000) ? std::int32_t(v | 0xFF000000u) : std::int32_t(v); }

// Reads kReportSize bytes from p without a bounds check; the callers compare the body size with
// the report count first.
ReceptionReport read_report(const std::uint8_t* p) {
  ReceptionReport r;
  r.ssrc = be32(p);
  r.fraction_lost = p[4];
  r.total_lost = sign_extend24(be24(p + 5));
  r.last_sequence_number = be32(p + 8);
  r.jitter = be32(p + 12);
  r.last_sender_report = be32(p + 16);
  r.delay = be32(p + 20);
  return r;
}

void write_report(std::uint8_t* p, const ReceptionReport& r) {
  put32(p, r.ssrc);
  p[4] = r.fraction_lost;
  // The cumulative loss saturates at the limits of 24 bits instead of failing the write. Without
  // the clamp, a loss of 0x800000 would be read back as a large negative number.
  std::int32_t lost = std::clamp<std::int32_t>(r.total_lost, -0x800000, 0x7FFFFF);
  put24(p + 5, std::uint32_t(lost) & 0xFFFFFF);
  put32(p + 8, r.last_sequence_number);
  put32(p + 12, r.jitter);
  put32(p + 16, r.last_sender_report);
  put32(p + 20, r.delay);
}

// ---- parsing ----

using Body = std::span<const std::uint8_t>;

// The parsers receive the body after the 4-byte header, with padding already removed, and the
// 5-bit count from that header. Here 24 bytes of sender information come first, then count
// reports; with count 2 the body needs at least 24 + 2 * 24 = 72 bytes.
Result<Packet> parse_sr(std::uint8_t count, Body b) {
  if (b.size() < 24 + count * kReportSize) return std::unexpected(err("sender report shorter than its report count"));
  SenderReport sr;
  sr.ssrc = be32(&b[0]);
  sr.ntp_time = be64(&b[4]);
  sr.rtp_time = be32(&b[12]);
  sr.packet_count = be32(&b[16]);
  sr.octet_count = be32(&b[20]);
  std::size_t pos = 24;
  for (int i = 0; i < count; ++i, pos += kReportSize) sr.reports.push_back(read_report(&b[pos]));
  // Bytes left after the counted reports are not an error: they are kept as profile extensions, so
  // they survive a parse and a write.
  sr.profile_extensions.assign(b.begin() + pos, b.end());
  return sr;
}

// Same layout as a sender report without the sender information: the reports start right after the
// 4-byte SSRC. A count of 0 with only the SSRC is valid and gives an empty report list.
Result<Packet> parse_rr(std::uint8_t count, Body b) {
  if (b.size() < 4 + count * kReportSize) return std::unexpected(err("receiver report shorter than its report count"));
  ReceiverReport rr;
  rr.ssrc = be32(&b[0]);
  std::size_t pos = 4;
  for (int i = 0; i < count; ++i, pos += kReportSize) rr.reports.push_back(read_report(&b[pos]));
  rr.profile_extensions.assign(b.begin() + pos, b.end());
  return rr;
}

// Walks count chunks, each a 4-byte source followed by type, length and text items until a zero
// type byte. Items have no total length in front of them, so each step checks its bounds before it
// reads.
Result<Packet> parse_sdes(std::uint8_t count, Body b) {
  SourceDescription sd;
  std::size_t pos = 0;
  for (int c = 0; c < count; ++c) {
    if (pos + 4 > b.size()) return std::unexpected(err("source description chunk runs past the packet"));
    SdesChunk chunk;
    chunk.source = be32(&b[pos]);
    pos += 4;
    for (;;) {
      if (pos >= b.size()) return std::unexpected(err("source description chunk without end"));
      std::uint8_t type = b[pos];
      // The zero type has no length byte, so it must be handled before the item header is read.
      // The rounding always moves on by at least one byte: an end item at 9 continues at 12, one
      // at 12 continues at 16. Offsets in the body align like offsets in the packet because the
      // header is 4 bytes long.
      if (type == 0) {
        // The end item, then null bytes up to the next 32-bit boundary.
        pos = (pos + 4) / 4 * 4;
        if (pos > b.size()) return std::unexpected(err("source description chunk runs past the packet"));
        break;
      }
      if (pos + 2 > b.size()) return std::unexpected(err("source description item runs past the packet"));
      std::size_t len = b[pos + 1];
      if (pos + 2 + len > b.size()) return std::unexpected(err("source description item runs past the packet"));
      chunk.items.push_back({SdesType(type), std::string(reinterpret_cast<const char*>(&b[pos + 2]), len)});
      pos += 2 + len;
    }
    sd.chunks.push_back(std::move(chunk));
  }
  // The header's count must account for the whole body; leftover bytes mean that count and length
  // disagree.
  if (pos != b.size()) return std::unexpected(err("source description longer than its chunks"));
  return sd;
}

Result<Packet> parse_bye(std::uint8_t count, Body b) {
  if (b.size() < count * 4u) return std::unexpected(err("goodbye shorter than its source count"));
  Goodbye bye;
  std::size_t pos = 0;
  for (int i = 0; i < count; ++i, pos += 4) bye.sources.push_back(be32(&b[pos]));
  // The reason is optional and has no flag of its own: bytes after the counted sources mean that
  // it is there. Its first byte is the length, and whatever follows the text is ignored, which
  // lets null padding through.
  if (pos < b.size()) {
    std::size_t len = b[pos];
    if (pos + 1 + len > b.size()) return std::unexpected(err("goodbye reason runs past the packet"));
    bye.reason.assign(reinterpret_cast<const char*>(&b[pos + 1]), len);
  }
  return bye;
}

// Expands transport-wide feedback in two passes. The first turns status chunks into one status per
// packet until the announced count is reached; the second reads the deltas, whose widths are known
// only from those statuses. f starts after the two SSRCs.
Result<Packet> parse_twcc(std::uint32_t sender, std::uint32_t media, Body f) {
  if (f.size() < 8) return std::unexpected(err("transport feedback shorter than its header"));
  TransportLayerCc cc;
  cc.sender_ssrc = sender;
  cc.media_ssrc = media;
  cc.base_sequence_number = be16(&f[0]);
  std::size_t count = be16(&f[2]);
  cc.reference_time = sign_extend24(be24(&f[4]));
  cc.fb_pkt_count = f[7];
  std::size_t pos = 8;
  // The count is a 16-bit field, so this reserves at most 65535 entries however short the packet
  // turns out to be.
  cc.statuses.reserve(count);
  while (cc.statuses.size() < count) {
    if (pos + 2 > f.size()) return std::unexpected(err("transport feedback chunks run past the packet"));
    std::uint16_t chunk = be16(&f[pos]);
    pos += 2;
    std::size_t left = count - cc.statuses.size();
    // Top bit clear means a run: two bits of status, then 13 bits of length. 0x2005 is status 1
    // with length 5, so five SmallDelta entries.
    if (!(chunk & 0x8000)) {
      std::uint8_t sym = (chunk >> 13) & 0x3;
      if (sym == 3) return std::unexpected(err("transport feedback with a reserved status"));
      std::size_t run = chunk & 0x1FFF;
      // An empty run would add no status, so it is refused instead of being skipped.
      if (run == 0) return std::unexpected(err("transport feedback with an empty run"));
      // The last run may be longer than the packets left to describe; the surplus is dropped so
      // that statuses never exceeds count.
      cc.statuses.insert(cc.statuses.end(), std::min(run, left), TwccStatus(sym));
    } else if (!(chunk & 0x4000)) {
      // One-bit vector: 14 packets, the earliest in bit 13. The loop also stops at count, so
      // unused low bits of the last chunk are ignored.
      for (int i = 13; i >= 0 && cc.statuses.size() < count; --i)
        cc.statuses.push_back((chunk >> i) & 1 ? TwccStatus::SmallDelta : TwccStatus::NotReceived);
    } else {
      // Two-bit vector: seven packets, the earliest in bits 13 and 12. Unlike the one-bit form it
      // can carry LargeDelta, and also the reserved value 3, which has no TwccStatus.
      for (int i = 6; i >= 0 && cc.statuses.size() < count; --i) {
        std::uint8_t sym = (chunk >> (i * 2)) & 0x3;
        if (sym == 3) return std::unexpected(err("transport feedback with a reserved status"));
        cc.statuses.push_back(TwccStatus(sym));
      }
    }
  }
  for (auto s : cc.statuses) {
    if (s == TwccStatus::SmallDelta) {
      if (pos + 1 > f.size()) return std::unexpected(err("transport feedback deltas run past the packet"));
      // A small delta is one unsigned byte, 0 to 255. The large form below is a signed 16-bit
      // value, so it can express a packet that arrived before the previous one: 0xFFFC is -4.
      cc.recv_deltas.push_back(f[pos]);
      pos += 1;
    } else if (s == TwccStatus::LargeDelta) {
      if (pos + 2 > f.size()) return std::unexpected(err("transport feedback deltas run past the packet"));
      cc.recv_deltas.push_back(std::int16_t(be16(&f[pos])));
      pos += 2;
    }
  }
  // Up to three bytes may remain, as needed to fill the last 32-bit word; their values are not
  // checked.
  if (f.size() - pos > 3) return std::unexpected(err("transport feedback longer than its deltas"));
  return cc;
}

// For feedback packets the header's count field holds a format number, so the pair of type and fmt
// selects the layout. Both SSRCs are read first because the known formats share them.
Result<Packet> parse_feedback(std::uint8_t type, std::uint8_t fmt, Body b) {
  if (b.size() < 8) return std::unexpected(err("feedback message shorter than its SSRCs"));
  std::uint32_t sender = be32(&b[0]);
  std::uint32_t media = be32(&b[4]);
  Body f = b.subspan(8);
  if (type == kTypeTransportFeedback && fmt == 1) {
    if (f.empty() || f.size() % 4) return std::unexpected(err("malformed generic NACK"));
    TransportLayerNack n{sender, media, {}};
    // Each entry is a 16-bit packet id and a 16-bit mask; the size check above makes i + 2 valid
    // on every round.
    for (std::size_t i = 0; i < f.size(); i += 4) n.nacks.push_back({be16(&f[i]), be16(&f[i + 2])});
    return n;
  }
  if (type == kTypeTransportFeedback && fmt == 15) return parse_twcc(sender, media, f);
  if (type == kTypePayloadFeedback && fmt == 1) {
    if (!f.empty()) return std::unexpected(err("picture loss indication with a body"));
    return PictureLossIndication{sender, media};
  }
  if (type == kTypePayloadFeedback && fmt == 4) {
    if (f.empty() || f.size() % 8) return std::unexpected(err("malformed full intra request"));
    FullIntraRequest fir{sender, media, {}};
    // An entry takes 8 bytes but only the first five carry data; the last three are skipped here
    // and written as zero.
    for (std::size_t i = 0; i < f.size(); i += 8) fir.fir.push_back({be32(&f[i]), f[i + 4]});
    return fir;
  }
  // Format 15 of payload feedback is shared by different messages, so the four letters decide. A
  // body without them is not an error and ends up as a RawPacket.
  if (type == kTypePayloadFeedback && fmt == 15 && f.size() >= 4 && std::memcmp(f.data(), "REMB", 4) == 0) {
    if (f.size() < 8) return std::unexpected(err("malformed REMB"));
    std::size_t n = f[4];
    if (f.size() != 8 + n * 4) return std::unexpected(err("REMB length does not match its SSRC count"));
    std::uint8_t exp = f[5] >> 2;
    // The 18-bit mantissa is split: its top two bits sit below the 6-bit exponent in f[5], the
    // other 16 follow. With f[5] = 11 the exponent is 2 and the top bits are 3; with 53392 behind
    // it the mantissa is 3 * 65536 + 53392 = 250000, so the rate is 250000 * 4 = 1000000.
    std::uint32_t mantissa = (std::uint32_t(f[5] & 0x3) << 16) | be16(&f[6]);
    ReceiverEstimatedMaximumBitrate r;
    r.sender_ssrc = sender;
    r.bitrate = float(std::ldexp(double(mantissa), exp));
    for (std::size_t i = 0; i < n; ++i) r.ssrcs.push_back(be32(&f[8 + i * 4]));
    return r;
  }
  // Keeps b and not f, so the two SSRCs stay in the raw body and write_body can copy it out
  // unchanged.
  return RawPacket{type, fmt, {b.begin(), b.end()}};
}

// ---- writing ----

std::size_t pad4(std::size_t n) { return (n + 3) / 4 * 4; }

// Calls f with each packet status chunk, in order. Counting them and writing
// them walk the statuses alike, so a feedback packet is sized and written
// without building the chunk list.
template <class F>
void for_each_chunk(const std::vector<TwccStatus>& st, F&& f) {
  // Greedy: each round measures the run of equal statuses at i, then emits a run chunk or a
  // vector. Three SmallDelta, one NotReceived and sixteen SmallDelta give a one-bit vector for the
  // first 14 (0xBBFF) and a run for the last six (0x2006). The round must depend on st alone,
  // since the counting and the writing pass have to yield the same chunks.
  std::size_t i = 0;
  while (i < st.size()) {
    std::size_t run = 1;
    while (i + run < st.size() && st[i + run] == st[i] && run < 0x1FFF) ++run;
    bool large = false;
    // Looks at the 14 statuses a one-bit vector would take in. A single LargeDelta among them
    // rules that form out, because one bit cannot tell it from SmallDelta.
    for (std::size_t k = i; k < std::min(st.size(), i + 14); ++k) large |= st[k] == TwccStatus::LargeDelta;
    std::size_t cap = large ? 7 : 14;
    // A run chunk is used when it covers at least as many packets as the vector would, or when it
    // finishes the list. The length fits its 13 bits because the scan stops at 0x1FFF; a longer
    // run continues in the next round.
    if (run >= cap || i + run == st.size()) {
      f(std::uint16_t((std::uint16_t(st[i]) << 13) | run));
      i += run;
    } else if (!large) {
      std::uint16_t c = 0x8000;
      // Packets fill the chunk from bit 13 downwards, the order parse_twcc reads them in. If the
      // list ends early the remaining bits stay zero, and the reader stops at the status count.
      for (std::size_t k = 0; k < 14 && i < st.size(); ++k, ++i)
        if (st[i] == TwccStatus::SmallDelta) c |= std::uint16_t(1 << (13 - k));
      f(c);
    } else {
      std::uint16_t c = 0xC000;
      for (std::size_t k = 0; k < 7 && i < st.size(); ++k, ++i) c |= std::uint16_t(std::uint16_t(st[i]) << (2 * (6 - k)));
      f(c);
    }
  }
}

std::size_t chunk_count(const std::vector<TwccStatus>& st) {
  std::size_t n = 0;
  for_each_chunk(st, [&n](std::uint16_t) { ++n; });
  return n;
}

// Sums the widths from the statuses, not from recv_deltas, because the status decides how many
// bytes write_body emits for a delta.
std::size_t twcc_delta_bytes(const TransportLayerCc& cc) {
  std::size_t n = 0;
  for (auto s : cc.statuses) n += s == TwccStatus::SmallDelta ? 1 : s == TwccStatus::LargeDelta ? 2 : 0;
  return n;
}

// Size of the body without the 4-byte header. It must match what write_body produces for the same
// packet, since the buffer is cleared and the length field is set from this number.
std::size_t body_size(const Packet& p) {
  return std::visit(
      Overloaded{
          [](const SenderReport& s) { return 24 + s.reports.size() * kReportSize + s.profile_extensions.size(); },
          [](const ReceiverReport& r) { return 4 + r.reports.size() * kReportSize + r.profile_extensions.size(); },
          [](const SourceDescription& sd) {
            std::size_t n = 0;
            for (const auto& c : sd.chunks) {
              std::size_t k = 4;
              for (const auto& it : c.items) k += 2 + it.text.size();
              // The extra byte is the end item, so a chunk that already ends on a boundary grows
              // by four nulls. A three-byte text gives k = 4 + 2 + 3 = 9 and 12 bytes in all; k =
              // 12 gives 16.
              n += pad4(k + 1);
            }
            return n;
          },
          [](const Goodbye& b) {
            std::size_t n = b.sources.size() * 4;
            // An empty reason is left out altogether, length byte included; parse_bye yields an
            // empty string in that case too.
            if (!b.reason.empty()) n += pad4(1 + b.reason.size());
            return n;
          },
          [](const TransportLayerNack& n) { return 8 + n.nacks.size() * 4; },
          [](const PictureLossIndication&) { return std::size_t(8); },
          [](const FullIntraRequest& f) { return 8 + f.fir.size() * 8; },
          [](const ReceiverEstimatedMaximumBitrate& r) { return 16 + r.ssrcs.size() * 4; },
          [](const TransportLayerCc& cc) {
            return pad4(16 + chunk_count(cc.statuses) * 2 + twcc_delta_bytes(cc));
          },
          [](const RawPacket& r) { return pad4(r.body.size()); },
      },
      p);
}

// Refuses what the wire fields cannot hold. It has to run before type_and_count, which narrows
// sizes to one byte, and before write_body, which reads recv_deltas without checking its size.
Result<void> validate(const Packet& p) {
  return std::visit(
      Overloaded{
          [](const SenderReport& s) -> Result<void> {
            // The count shares its byte with the version and the padding bit and has five bits,
            // hence the limit of 31 here and for the other counted packets.
            if (s.reports.size() > 31) return std::unexpected(err("more than 31 reception reports"));
            // The length field counts 32-bit words. Zeros added to round up an odd size would be
            // read back as part of the extensions.
            if (s.profile_extensions.size() % 4) return std::unexpected(err("profile extensions not 32-bit aligned"));
            return {};
          },
          [](const ReceiverReport& r) -> Result<void> {
            if (r.reports.size() > 31) return std::unexpected(err("more than 31 reception reports"));
            if (r.profile_extensions.size() % 4) return std::unexpected(err("profile extensions not 32-bit aligned"));
            return {};
          },
          [](const SourceDescription& sd) -> Result<void> {
            if (sd.chunks.size() > 31) return std::unexpected(err("more than 31 source description chunks"));
            for (const auto& c : sd.chunks)
              for (const auto& it : c.items) {
                // A zero type byte ends the chunk for a reader, so an item of this type would cut
                // off the items behind it.
                if (it.type == SdesType::End) return std::unexpected(err("source description item of type end"));
                if (it.text.size() > 255) return std::unexpected(err("source description text over 255 bytes"));
              }
            return {};
          },
          [](const Goodbye& b) -> Result<void> {
            if (b.sources.size() > 31) return std::unexpected(err("more than 31 goodbye sources"));
            if (b.reason.size() > 255) return std::unexpected(err("goodbye reason over 255 bytes"));
            return {};
          },
          [](const TransportLayerNack& n) -> Result<void> {
            if (n.nacks.empty()) return std::unexpected(err("generic NACK without entries"));
            return {};
          },
          [](const PictureLossIndication&) -> Result<void> { return {}; },
          [](const FullIntraRequest& f) -> Result<void> {
            if (f.fir.empty()) return std::unexpected(err("full intra request without entries"));
            return {};
          },
          [](const ReceiverEstimatedMaximumBitrate& r) -> Result<void> {
            if (r.ssrcs.size() > 255) return std::unexpected(err("REMB with more than 255 SSRCs"));
            return {};
          },
          [](const TransportLayerCc& cc) -> Result<void> {
            if (cc.statuses.size() > 0xFFFF) return std::unexpected(err("transport feedback over 65535 packets"));
            std::size_t received = 0;
            for (auto s : cc.statuses) {
              if (s == TwccStatus::NotReceived) continue;
              if (received >= cc.recv_deltas.size())
                return std::unexpected(err("transport feedback deltas do not match its statuses"));
              // received runs through recv_deltas in step with the non-missing statuses. Too few
              // deltas fail inside the loop, too many fail after it, so write_body can later pair
              // them up by counting alone.
              std::int32_t d = cc.recv_deltas[received++];
              if (s == TwccStatus::SmallDelta && (d < 0 || d > 255))
                return std::unexpected(err("small transport feedback delta out of range"));
              if (s == TwccStatus::LargeDelta && (d < -32768 || d > 32767))
                return std::unexpected(err("large transport feedback delta out of range"));
            }
            if (received != cc.recv_deltas.size())
              return std::unexpected(err("transport feedback deltas do not match its statuses"));
            // Unlike total_lost in a reception report, an out-of-range reference time is an error
            // and is not clamped.
            if (cc.reference_time < -0x800000 || cc.reference_time > 0x7FFFFF)
              return std::unexpected(err("transport feedback reference time out of range"));
            return {};
          },
          [](const RawPacket& r) -> Result<void> {
            if (r.count > 31) return std::unexpected(err("count over 31"));
            if (r.type < 192 || r.type > 223) return std::unexpected(err("packet type outside the RTCP range"));
            return {};
          },
      },
      p);
}

// Supplies the second header byte and the low five bits of the first. For reports, descriptions
// and goodbye the number is an element count; for feedback it is the format that parse_feedback
// dispatches on.
std::pair<std::uint8_t, std::uint8_t> type_and_count(const Packet& p) {
  return std::visit(
      Overloaded{
          [](const SenderReport& s) { return std::pair{kTypeSenderReport, std::uint8_t(s.reports.size())}; },
          [](const ReceiverReport& r) { return std::pair{kTypeReceiverReport, std::uint8_t(r.reports.size())}; },
          [](const SourceDescription& sd) { return std::pair{kTypeSourceDescription, std::uint8_t(sd.chunks.size())}; },
          [](const Goodbye& b) { return std::pair{kTypeGoodbye, std::uint8_t(b.sources.size())}; },
          [](const TransportLayerNack&) { return std::pair{kTypeTransportFeedback, std::uint8_t(1)}; },
          [](const PictureLossIndication&) { return std::pair{kTypePayloadFeedback, std::uint8_t(1)}; },
          [](const FullIntraRequest&) { return std::pair{kTypePayloadFeedback, std::uint8_t(4)}; },
          [](const ReceiverEstimatedMaximumBitrate&) { return std::pair{kTypePayloadFeedback, std::uint8_t(15)}; },
          [](const TransportLayerCc&) { return std::pair{kTypeTransportFeedback, std::uint8_t(15)}; },
          [](const RawPacket& r) { return std::pair{r.type, r.count}; },
      },
      p);
}

void write_body(const Packet& p, std::uint8_t* b, std::size_t size) {
  // Clearing first is part of the encoding: the end items and padding of descriptions, the
  // reserved bytes of intra requests, the REMB media SSRC and the fill after feedback deltas are
  // never written below and rely on being zero.
  std::memset(b, 0, size);
  std::visit(Overloaded{
                 [b](const SenderReport& s) {
                   put32(b, s.ssrc);
                   put64(b + 4, s.ntp_time);
                   put32(b + 12, s.rtp_time);
                   put32(b + 16, s.packet_count);
                   put32(b + 20, s.octet_count);
                   std::size_t pos = 24;
                   for (const auto& r : s.reports) write_report(b + pos, r), pos += kReportSize;
                   if (!s.profile_extensions.empty())
                     std::memcpy(b + pos, s.profile_extensions.data(), s.profile_extensions.size());
                 },
                 [b](const ReceiverReport& rr) {
                   put32(b, rr.ssrc);
                   std::size_t pos = 4;
                   for (const auto& r : rr.reports) write_report(b + pos, r), pos += kReportSize;
                   if (!rr.profile_extensions.empty())
                     std::memcpy(b + pos, rr.profile_extensions.data(), rr.profile_extensions.size());
                 },
                 [b](const SourceDescription& sd) {
                   std::size_t pos = 0;
                   for (const auto& c : sd.chunks) {
                     std::size_t start = pos;
                     put32(b + pos, c.source);
                     pos += 4;
                     for (const auto& it : c.items) {
                       b[pos] = std::uint8_t(it.type);
                       b[pos + 1] = std::uint8_t(it.text.size());
                       std::memcpy(b + pos + 2, it.text.data(), it.text.size());
                       pos += 2 + it.text.size();
                     }
                     // Rounds from the start of the chunk with the same formula as body_size, so
                     // both arrive at the same chunk length.
                     pos = start + pad4(pos - start + 1);  // end item and null padding (already zero)
                   }
                 },
                 [b](const Goodbye& bye) {
                   std::size_t pos = 0;
                   for (auto s : bye.sources) put32(b + pos, s), pos += 4;
                   if (!bye.reason.empty()) {
                     b[pos] = std::uint8_t(bye.reason.size());
                     std::memcpy(b + pos + 1, bye.reason.data(), bye.reason.size());
                   }
                 },
                 [b](const TransportLayerNack& n) {
                   put32(b, n.sender_ssrc);
                   put32(b + 4, n.media_ssrc);
                   std::size_t pos = 8;
                   for (const auto& e : n.nacks) put16(b + pos, e.packet_id), put16(b + pos + 2, e.lost_packets), pos += 4;
                 },
                 [b](const PictureLossIndication& pli) {
                   put32(b, pli.sender_ssrc);
                   put32(b + 4, pli.media_ssrc);
                 },
                 [b](const FullIntraRequest& f) {
                   put32(b, f.sender_ssrc);
                   put32(b + 4, f.media_ssrc);
                   std::size_t pos = 8;
                   for (const auto& e : f.fir) put32(b + pos, e.ssrc), b[pos + 4] = e.sequence_number, pos += 8;
                 },
                 [b](const ReceiverEstimatedMaximumBitrate& r) {
                   put32(b, r.sender_ssrc);
                   std::memcpy(b + 8, "REMB", 4);
                   b[12] = std::uint8_t(r.ssrcs.size());
                   // Infinite, NaN, zero and negative rates are all written as 0, which keeps the
                   // conversion to an integer below well defined.
                   double rate = std::isfinite(r.bitrate) && r.bitrate > 0 ? std::floor(double(r.bitrate)) : 0.0;
                   int exp = 0;
                   while (rate >= double(1 << 18) && exp < 63) rate = std::floor(rate / 2), ++exp;
                   // Halving goes on until the rate fits 18 bits: 1000000 becomes 500000, then
                   // 250000 with exponent 2. Each halving drops the low bit, so the written rate
                   // never exceeds the given one. A rate still too large at exponent 63 gets the
                   // largest mantissa.
                   std::uint32_t mantissa = rate >= double(1 << 18) ? (1u << 18) - 1 : std::uint32_t(rate);
                   b[13] = std::uint8_t((exp << 2) | (mantissa >> 16));
                   put16(b + 14, std::uint16_t(mantissa));
                   std::size_t pos = 16;
                   for (auto s : r.ssrcs) put32(b + pos, s), pos += 4;
                 },
                 [b](const TransportLayerCc& cc) {
                   put32(b, cc.sender_ssrc);
                   put32(b + 4, cc.media_ssrc);
                   put16(b + 8, cc.base_sequence_number);
                   put16(b + 10, std::uint16_t(cc.statuses.size()));
                   put24(b + 12, std::uint32_t(cc.reference_time) & 0xFFFFFF);
                   b[15] = cc.fb_pkt_count;
                   std::size_t pos = 16;
                   // pos is captured by reference because the deltas have to start right after the
                   // last chunk, wherever that falls.
                   for_each_chunk(cc.statuses, [b, &pos](std::uint16_t c) {
                     put16(b + pos, c);
                     pos += 2;
                   });
                   // k advances only for received packets, so it stays aligned with recv_deltas
                   // while the loop goes over every status.
                   std::size_t k = 0;
                   for (auto s : cc.statuses) {
                     if (s == TwccStatus::SmallDelta) {
                       b[pos++] = std::uint8_t(cc.recv_deltas[k++]);
                     } else if (s == TwccStatus::LargeDelta) {
                       put16(b + pos, std::uint16_t(std::int16_t(cc.recv_deltas[k++])));
                       pos += 2;
                     }
                   }
                 },
                 [b](const RawPacket& r) {
                   if (!r.body.empty()) std::memcpy(b, r.body.data(), r.body.size());
                 },
             },
             p);
}

}  // namespace

// Bit i stands for packet_id + i + 1, and the cast wraps at 16 bits: packet_id 65535 with mask 5
// gives 65535, 0 and 2. The packet_id itself is always listed first.
std::vector<std::uint16_t> NackPair::packet_list() const {
  std::vector<std::uint16_t> out{packet_id};
  for (int i = 0; i < 16; ++i)
    if (lost_packets & (1 << i)) out.push_back(std::uint16_t(packet_id + i + 1));
  return out;
}

std::vector<NackPair> nack_pairs_from_sequence_numbers(std::span<const std::uint16_t> seqs) {
  std::vector<NackPair> out;
  for (std::uint16_t s : seqs) {
    if (!out.empty()) {
      // The unsigned 16-bit difference handles wrap-around: 1 after 65535 gives 2. For 10, 11, 13,
      // 30 the first three share a pair with mask 5, and 30, at distance 20, opens a new one. A
      // number behind the current packet_id yields a large distance and also opens a new pair, so
      // unordered input costs extra pairs.
      std::uint16_t d = std::uint16_t(s - out.back().packet_id);
      if (d == 0) continue;
      if (d <= 16) {
        out.back().lost_packets |= std::uint16_t(1 << (d - 1));
        continue;
      }
    }
    out.push_back({s, 0});
  }
  return out;
}

// Collects packets until the datagram is used up. An error returns at once and drops the packets
// already parsed.
Result<std::vector<Packet>> parse_compound(std::span<const std::uint8_t> d) {
  std::vector<Packet> out;
  if (d.empty()) return std::unexpected(err("empty packet"));
  std::size_t pos = 0;
  while (pos < d.size()) {
    if (d.size() - pos < kHeader) return std::unexpected(err("packet shorter than its header"));
    const std::uint8_t* h = &d[pos];
    if ((h[0] >> 6) != 2) return std::unexpected(err("version is not 2"));
    bool padding = h[0] & 0x20;
    std::uint8_t count = h[0] & 0x1F;
    std::uint8_t type = h[1];
    // The field holds the packet's length in 32-bit words minus one, header included: 7 means 32
    // bytes. The result is at least 4, so pos advances on every round and the header can be
    // subtracted without underflow.
    std::size_t len = (std::size_t(be16(h + 2)) + 1) * 4;
    if (len > d.size() - pos) return std::unexpected(err("length runs past the datagram"));
    Body body = d.subspan(pos + kHeader, len - kHeader);
    if (padding) {
      if (body.empty()) return std::unexpected(err("padding bit set on an empty packet"));
      // The last byte gives the number of padding bytes and counts itself, so 0 is invalid.
      // Stripping comes before the parsers run because they treat leftover bytes as data or as an
      // error.
      std::size_t pad = body.back();
      if (pad == 0 || pad > body.size()) return std::unexpected(err("invalid padding length"));
      body = body.first(body.size() - pad);
    }
    Result<Packet> p;
    switch (type) {
      case kTypeSenderReport: p = parse_sr(count, body); break;
      case kTypeReceiverReport: p = parse_rr(count, body); break;
      case kTypeSourceDescription: p = parse_sdes(count, body); break;
      case kTypeGoodbye: p = parse_bye(count, body); break;
      case kTypeTransportFeedback:
      case kTypePayloadFeedback: p = parse_feedback(type, count, body); break;
      // Types inside the RTCP range without a parser, kTypeApp among them, are kept with their
      // count and body so that they can be written again.
      default:
        if (type < 192 || type > 223) return std::unexpected(err("packet type outside the RTCP range"));
        p = RawPacket{type, count, {body.begin(), body.end()}};
    }
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
    pos += len;
  }
  return out;
}

// Uses the same rounding as marshal_to, so a buffer of this size is just large enough. The packet
// is not validated here.
std::size_t marshal_size(const Packet& p) { return kHeader + pad4(body_size(p)); }

std::size_t marshal_size(std::span<const Packet> packets) {
  std::size_t n = 0;
  for (const auto& p : packets) n += marshal_size(p);
  return n;
}

// Each packet is checked and written before the next one is looked at. On an error, out may
// already hold the packets before the failing one, and the count of bytes written is not returned.
Result<std::size_t> marshal_to(std::span<const Packet> packets, std::span<std::uint8_t> out) {
  std::size_t pos = 0;
  for (const auto& p : packets) {
    if (auto v = validate(p); !v) return std::unexpected(v.error());
    std::size_t body = pad4(body_size(p));
    // Guards the 16-bit length field. It is also what limits NACK and intra request entries, for
    // which validate sets no upper bound.
    if ((kHeader + body) / 4 - 1 > 0xFFFF) return std::unexpected(err("packet too long"));
    // pos never passes out.size(), because it grows only by amounts that this test has admitted,
    // so the subtraction cannot wrap.
    if (out.size() - pos < kHeader + body) return std::unexpected(err("buffer too small"));
    auto [type, count] = type_and_count(p);
    std::uint8_t* h = out.data() + pos;
    h[0] = std::uint8_t(0x80 | count);
    h[1] = type;
    put16(h + 2, std::uint16_t((kHeader + body) / 4 - 1));
    write_body(p, h + kHeader, body);
    pos += kHeader + body;
  }
  return pos;
}

// Sizes the vector up front from marshal_size, so marshal_to fills it completely and no trimming
// is needed.
Result<std::vector<std::uint8_t>> marshal(std::span<const Packet> packets) {
  std::vector<std::uint8_t> v(marshal_size(packets));
  auto n = marshal_to(packets, v);
  if (!n) return std::unexpected(n.error());
  return v;
}

// Sender reports add their own SSRC after the reported ones, while receiver reports list only the
// reported streams. An intra request names its targets in its entries, so its media_ssrc is not
// used. Duplicates are kept, and a RawPacket gives an empty list because its body is not
// interpreted.
std::vector<std::uint32_t> destination_ssrcs(const Packet& p) {
  return std::visit(
      Overloaded{
          [](const SenderReport& s) {
            std::vector<std::uint32_t> v;
            for (const auto& r : s.reports) v.push_back(r.ssrc);
            v.push_back(s.ssrc);
            return v;
          },
          [](const ReceiverReport& rr) {
            std::vector<std::uint32_t> v;
            for (const auto& r : rr.reports) v.push_back(r.ssrc);
            return v;
          },
          [](const SourceDescription& sd) {
            std::vector<std::uint32_t> v;
            for (const auto& c : sd.chunks) v.push_back(c.source);
            return v;
          },
          [](const Goodbye& b) { return b.sources; },
          [](const TransportLayerNack& n) { return std::vector<std::uint32_t>{n.media_ssrc}; },
          [](const PictureLossIndication& p) { return std::vector<std::uint32_t>{p.media_ssrc}; },
          [](const FullIntraRequest& f) {
            std::vector<std::uint32_t> v;
            for (const auto& e : f.fir) v.push_back(e.ssrc);
            return v;
          },
          [](const ReceiverEstimatedMaximumBitrate& r) { return r.ssrcs; },
          [](const TransportLayerCc& cc) { return std::vector<std::uint32_t>{cc.media_ssrc}; },
          [](const RawPacket&) { return std::vector<std::uint32_t>{}; },
      },
      p);
}

}  // namespace tavro::webrtc::rtcp
