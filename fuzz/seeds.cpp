// Writes the seed corpora of the fuzz targets from the project's own
// builders and test vectors: small valid inputs of every kind a parser
// reads, so that fuzzing starts deep inside each format.
//   fuzz_seeds FOLDER      (fuzz/corpus; existing seeds of the same name are replaced)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "webrtc/rtp/packet.h"
#include "webrtc/rtp/rtcp.h"
#include "webrtc/stun/message.h"

namespace tavro::fuzz {
namespace {

using namespace tavro::webrtc;
using Bytes = std::vector<std::uint8_t>;

std::filesystem::path root;
std::size_t written = 0;

void put(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
  auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ++written;
}
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The framing fuzz::pieces() reads: each piece after its length in two bytes.
struct Joined {
  Bytes bytes;
  Joined& byte(std::uint8_t b) {
    bytes.push_back(b);
    return *this;
  }
  Joined& u16(std::uint16_t v) { return byte(std::uint8_t(v >> 8)).byte(std::uint8_t(v)); }
  Joined& piece(std::span<const std::uint8_t> p) {
    u16(static_cast<std::uint16_t>(p.size()));
    bytes.insert(bytes.end(), p.begin(), p.end());
    return *this;
  }
  Joined& piece(std::string_view s) {
    return piece(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
};

base::SocketAddr addr(const char* s) { return *base::SocketAddr::parse(s); }

stun::TransactionId txid(std::uint8_t n) {
  stun::TransactionId id{};
  id.fill(n);
  return id;
}

Bytes check_request(std::uint8_t n, bool controlling, bool use) {
  stun::Builder b(stun::Class::Request, stun::kBinding, txid(n));
  b.username("remoteufrag:localufrag").priority(1853817087);
  if (controlling) b.ice_controlling(0x1122334455667788ull);
  else b.ice_controlled(0x8877665544332211ull);
  if (use) b.use_candidate();
  return std::move(b.message_integrity(std::string_view("remotepasswordremotepassword")).fingerprint()).build();
}

void stun_seeds() {
  put("stun", "request", check_request(1, true, true));
  put("stun", "request-controlled", check_request(2, false, false));
  put("stun", "plain-request", stun::Builder(stun::Class::Request, stun::kBinding, txid(3)).build());
  put("stun", "success-v4", stun::Builder(stun::Class::Success, stun::kBinding, txid(4))
                                .xor_mapped_address(addr("203.0.113.7:40000"))
                                .message_integrity(std::string_view("key"))
                                .fingerprint()
                                .build());
  put("stun", "success-v6", stun::Builder(stun::Class::Success, stun::kBinding, txid(5))
                                .xor_mapped_address(addr("[2001:db8::1]:3478"))
                                .mapped_address(addr("[2001:db8::2]:3479"))
                                .software("tavro")
                                .build());
  std::uint16_t unknown[] = {0x0031, 0x7777};
  put("stun", "error-420", stun::Builder(stun::Class::Error, stun::kBinding, txid(6))
                               .error_code(420, "Unknown Attribute")
                               .unknown_attributes(unknown)
                               .message_integrity(std::string_view("key"))
                               .fingerprint()
                               .build());
  put("stun", "error-487", stun::Builder(stun::Class::Error, stun::kBinding, txid(7))
                               .error_code(487, "Role Conflict")
                               .build());
  std::uint8_t realm[] = {'r', 'e', 'a', 'l', 'm'};
  put("stun", "indication-raw", stun::Builder(stun::Class::Indication, 0x0016, txid(8))
                                    .raw(stun::attr::kRealm, realm)
                                    .raw(stun::attr::kNonce, realm)
                                    .raw(0xC001, realm)
                                    .build());
}

Bytes rtp_packet(std::function<void(rtp::Packet&)> edit, std::size_t payload) {
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.sequence_number = 65535;
  p.header.timestamp = 90000;
  p.header.ssrc = 0x11223344;
  Bytes body(payload);
  for (std::size_t i = 0; i < payload; ++i) body[i] = std::uint8_t(i * 7);
  p.payload = rtp::Payload(base::Bytes(std::move(body)));
  edit(p);
  return p.marshal();
}

void rtp_seeds() {
  std::uint8_t v[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  put("rtp", "plain", rtp_packet([](rtp::Packet&) {}, 40));
  put("rtp", "one-byte-ext", rtp_packet(
                                 [&](rtp::Packet& p) {
                                   p.header.marker = true;
                                   (void)p.header.set_extension(1, std::span(v, 3));   // transport-cc
                                   (void)p.header.set_extension(3, std::span(v, 1));   // audio level
                                   (void)p.header.set_extension(14, std::span(v, 16));
                                 },
                                 20));
  put("rtp", "two-byte-ext", rtp_packet(
                                 [&](rtp::Packet& p) {
                                   (void)p.header.set_extension(200, std::span(v, 17));
                                   (void)p.header.set_extension(2, std::span(v, 0));
                                 },
                                 10));
  put("rtp", "csrc-padding", rtp_packet(
                                 [&](rtp::Packet& p) {
                                   p.header.csrc = {1, 2, 3};
                                   p.padding_size = 4;
                                 },
                                 8));
  Bytes foreign = rtp_packet([](rtp::Packet&) {}, 4);
  foreign[0] |= 0x10;
  Bytes block = {0x12, 0x34, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
  foreign.insert(foreign.begin() + 12, block.begin(), block.end());
  put("rtp", "foreign-ext", foreign);
}

std::vector<rtcp::Packet> rtcp_examples() {
  rtcp::ReceptionReport rr{5, 40, -3, 0x00011234, 77, 0xAABBCCDD, 65536};
  rtcp::TransportLayerCc cc;
  cc.sender_ssrc = 1;
  cc.media_ssrc = 2;
  cc.base_sequence_number = 65530;
  cc.reference_time = -5;
  cc.fb_pkt_count = 9;
  using S = rtcp::TwccStatus;
  cc.statuses.assign(20, S::SmallDelta);
  for (S s : {S::NotReceived, S::LargeDelta, S::SmallDelta, S::NotReceived, S::SmallDelta}) cc.statuses.push_back(s);
  for (auto s : cc.statuses)
    if (s == S::SmallDelta) cc.recv_deltas.push_back(int(cc.recv_deltas.size() * 7 % 256));
    else if (s == S::LargeDelta) cc.recv_deltas.push_back(-1234);
  return {
      rtcp::SenderReport{0x11111111, 0xE0000000'80000000ull, 90000, 10, 12000, {rr}, {}},
      rtcp::ReceiverReport{0x22222222, {rr, rr}, {1, 2, 3, 4}},
      rtcp::SourceDescription{{{0x22222222, {{rtcp::SdesType::Cname, "abc"}, {rtcp::SdesType::Tool, "tavro"}}}}},
      rtcp::Goodbye{{1, 2}, "bye"},
      rtcp::TransportLayerNack{3, 4, {{100, 0x8001}, {200, 0}}},
      rtcp::PictureLossIndication{0, 0xCAFEBABE},
      rtcp::FullIntraRequest{3, 0, {{0xCAFEBABE, 7}}},
      rtcp::ReceiverEstimatedMaximumBitrate{3, 2'500'000, {0xCAFEBABE, 1}},
      cc,
      rtcp::RawPacket{204, 2, {'n', 'a', 'm', 'e', 1, 2, 3, 4}},
  };
}

void rtcp_seeds() {
  auto all = rtcp_examples();
  put("rtcp", "compound", *rtcp::marshal(all));
  const char* names[] = {"sr", "rr", "sdes", "bye", "nack", "pli", "fir", "remb", "twcc", "app"};
  for (std::size_t i = 0; i < all.size(); ++i) put("rtcp", names[i], *rtcp::marshal(all[i]));
}

}  // namespace
}  // namespace tavro::fuzz

int main(int argc, char** argv) {
  using namespace tavro::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  root = argv[1];
  stun_seeds();
  rtp_seeds();
  rtcp_seeds();
  std::printf("wrote %zu seeds\n", written);
  return 0;
}
