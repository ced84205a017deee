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

#include <random>

#include <nlohmann/json.hpp>

#include "core/protocol.h"
#include "fuzz/caps.h"
#include "tests/signal_dev/codec.h"
#include "webrtc/codec/av1.h"
#include "webrtc/codec/h264.h"
#include "webrtc/dtls/endpoint.h"
#include "webrtc/ice/candidate.h"
#include "webrtc/pc/core.h"
#include "webrtc/rtp/packet.h"
#include "webrtc/rtp/rtcp.h"
#include "webrtc/sdp/testdata/samples.h"
#include "webrtc/stun/message.h"

namespace tavro::fuzz {
namespace {

using namespace tavro::webrtc;
using Bytes = std::vector<std::uint8_t>;

// Set once in main before the first seed function runs; put builds each path from it, so a seed
// function called earlier would write relative to the current folder.
std::filesystem::path root;
// Counts calls of put, not distinct files: two seeds with the same target and name would count
// twice and leave one file.
std::size_t written = 0;

// The target's name becomes a subfolder, created on demand, so a seed function for a new target
// needs no setup. The stream is a temporary: it closes at the end of its statement, before put
// returns.
void put(const std::string& target, const std::string& name, std::span<const std::uint8_t> bytes) {
  auto dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ++written;
}
// Takes string literals, std::string and string_view, which do not convert to a span of bytes. The
// view's length is used, so no terminating zero reaches the file.
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The framing fuzz::pieces() reads: each piece after its length in two bytes.
struct Joined {
  // Public so that callers can append a tail without a length in front, for targets that read
  // everything left over as one buffer, and can overwrite the first byte to reuse a seed in
  // another mode.
  Bytes bytes;
  Joined& byte(std::uint8_t b) {
    bytes.push_back(b);
    return *this;
  }
  // High byte first: 3000 is 0x0BB8 and is written as 0B B8.
  Joined& u16(std::uint16_t v) { return byte(std::uint8_t(v >> 8)).byte(std::uint8_t(v)); }
  Joined& piece(std::span<const std::uint8_t> p) {
    // The length is cut to 16 bits while all the bytes are appended, so a piece must stay below
    // 65536 bytes or the reader loses its place in everything after it.
    u16(static_cast<std::uint16_t>(p.size()));
    bytes.insert(bytes.end(), p.begin(), p.end());
    return *this;
  }
  Joined& piece(std::string_view s) {
    return piece(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
};

// The parse result is dereferenced unchecked, so the text must be a valid address with a port;
// IPv6 literals are written in brackets.
base::SocketAddr addr(const char* s) { return *base::SocketAddr::parse(s); }

// Fills the whole id with one byte, so a seed can name a transaction by a small number.
// probe_seeds depends on this when it writes the ids of its expected answers by hand.
stun::TransactionId txid(std::uint8_t n) {
  stun::TransactionId id{};
  id.fill(n);
  return id;
}

// Builds an authenticated ICE connectivity check. Callers set use together with controlling,
// because nominating a pair with USE-CANDIDATE belongs to the controlling agent.
Bytes check_request(std::uint8_t n, bool controlling, bool use) {
  stun::Builder b(stun::Class::Request, stun::kBinding, txid(n));
  b.username("remoteufrag:localufrag").priority(1853817087);
  if (controlling) b.ice_controlling(0x1122334455667788ull);
  else b.ice_controlled(0x8877665544332211ull);
  if (use) b.use_candidate();
  // The order matters: MESSAGE-INTEGRITY covers the attributes before it, and FINGERPRINT has to
  // be the last attribute of a STUN message.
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
  // Both types lie below 0x8000, the range a receiver must understand, which is the kind a 420
  // error reports.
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
  // Five bytes is not a multiple of four, so STUN pads each of these values with three more, and a
  // parser has to step over the padding to find the next attribute. Type 0xC001 below is in the
  // optional range, which a receiver may ignore.
  std::uint8_t realm[] = {'r', 'e', 'a', 'l', 'm'};
  put("stun", "indication-raw", stun::Builder(stun::Class::Indication, 0x0016, txid(8))
                                    .raw(stun::attr::kRealm, realm)
                                    .raw(stun::attr::kNonce, realm)
                                    .raw(0xC001, realm)
                                    .build());
}

// Fills in a default packet, lets edit change it, then marshals. Since edit runs last, it can
// override any default, including the payload.
Bytes rtp_packet(std::function<void(rtp::Packet&)> edit, std::size_t payload) {
  rtp::Packet p;
  p.header.payload_type = 96;
  // The highest sequence number, so the next packet would wrap to 0.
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
  // A pool of bytes for the extensions below; each takes a prefix of the length it needs.
  std::uint8_t v[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  put("rtp", "plain", rtp_packet([](rtp::Packet&) {}, 40));
  // Ids 1 to 14 and lengths 1 to 16 are what the one-byte extension form can express, so the last
  // extension, id 14 with 16 bytes, sits on both upper limits.
  put("rtp", "one-byte-ext", rtp_packet(
                                 [&](rtp::Packet& p) {
                                   p.header.marker = true;
                                   (void)p.header.set_extension(1, std::span(v, 3));   // transport-cc
                                   (void)p.header.set_extension(3, std::span(v, 1));   // audio level
                                   (void)p.header.set_extension(14, std::span(v, 16));
                                 },
                                 20));
  // An id of 200, a length of 17 and a length of 0 each fall outside the one-byte form, so this
  // packet needs the two-byte form.
  put("rtp", "two-byte-ext", rtp_packet(
                                 [&](rtp::Packet& p) {
                                   (void)p.header.set_extension(200, std::span(v, 17));
                                   (void)p.header.set_extension(2, std::span(v, 0));
                                 },
                                 10));
  put("rtp", "csrc-padding", rtp_packet(
                                 [&](rtp::Packet& p) {
                                   // Three CSRCs add 12 bytes after the fixed header, so a reader
                                   // that assumes the payload starts at byte 12 would be wrong
                                   // here.
                                   p.header.csrc = {1, 2, 3};
                                   p.padding_size = 4;
                                 },
                                 8));
  // Patches a marshalled packet by hand to carry an extension block whose profile is neither of
  // the two standard forms. The packet must start without CSRCs or extensions, because the
  // insertion point below is fixed.
  Bytes foreign = rtp_packet([](rtp::Packet&) {}, 4);
  // Sets the X bit, which announces that an extension block follows the header.
  foreign[0] |= 0x10;
  // Profile 0x1234, then a length of one 32-bit word, then that word's four bytes.
  Bytes block = {0x12, 0x34, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
  // Offset 12 is the end of the fixed RTP header when there are no CSRCs.
  foreign.insert(foreign.begin() + 12, block.begin(), block.end());
  put("rtp", "foreign-ext", foreign);
}

// The order of the returned packets is a contract with rtcp_seeds, which names them by position.
// The sender report comes first because a compound RTCP packet has to start with a report.
std::vector<rtcp::Packet> rtcp_examples() {
  rtcp::ReceptionReport rr{5, 40, -3, 0x00011234, 77, 0xAABBCCDD, 65536};
  rtcp::TransportLayerCc cc;
  cc.sender_ssrc = 1;
  cc.media_ssrc = 2;
  // With the 25 statuses below, the sequence numbers run from 65530 past 65535 and end at 18, so a
  // reader has to handle the wrap.
  cc.base_sequence_number = 65530;
  cc.reference_time = -5;
  cc.fb_pkt_count = 9;
  using S = rtcp::TwccStatus;
  // A long run of equal statuses suits a run-length chunk, while the five mixed ones after it suit
  // a status vector, so both chunk forms have a reason to appear.
  cc.statuses.assign(20, S::SmallDelta);
  for (S s : {S::NotReceived, S::LargeDelta, S::SmallDelta, S::NotReceived, S::SmallDelta}) cc.statuses.push_back(s);
  // A received packet has one delta and a lost one has none, so the list is shorter than statuses:
  // 23 deltas for 25 statuses. The small ones start 0, 7, 14 and stay within the one unsigned byte
  // they have on the wire; -1234 needs the signed two-byte form.
  for (auto s : cc.statuses)
    if (s == S::SmallDelta) cc.recv_deltas.push_back(int(cc.recv_deltas.size() * 7 % 256));
    else if (s == S::LargeDelta) cc.recv_deltas.push_back(-1234);
  // In the NACK, each pair is a sequence number and a mask of the 16 after it: {100, 0x8001} asks
  // for 100, 101 and 116, and {200, 0} for 200 alone.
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
  // Parallel to rtcp_examples: adding, removing or moving a packet there needs the same change
  // here, or seeds get wrong names or the index runs off the end.
  const char* names[] = {"sr", "rr", "sdes", "bye", "nack", "pli", "fir", "remb", "twcc", "app"};
  for (std::size_t i = 0; i < all.size(); ++i) put("rtcp", names[i], *rtcp::marshal(all[i]));
}


// The lines vary in prefix, transport, letter case, address kind and trailing attributes. Entries
// 0 and 1 are also used by index in the signalling and peer connection seeds, so new lines belong
// at the end.
constexpr std::string_view kCandidates[] = {
    "candidate:1467250027 1 udp 2122260223 10.77.0.1 46243 typ host generation 0 network-id 1",
    "a=candidate:3302480843 1 udp 1686052607 203.0.113.7 46243 typ srflx raddr 10.77.0.1 rport 46243 generation 0",
    "candidate:2 1 tcp 1518280447 10.77.0.1 9 typ host tcptype active generation 0",
    "candidate:3 1 udp 2122194687 4f1c7e4e-1b5a-4c3b-9f0e-2a8d5c6b7e81.local 53421 typ host ufrag hR8e",
    "candidate:4 1 UDP 2122262783 2001:db8::7 46244 typ host",
    "candidate:5 2 udp 41885439 192.0.2.9 3478 typ relay raddr 0.0.0.0 rport 0",
};

void candidate_seeds() {
  int i = 0;
  for (auto c : kCandidates) put("ice_candidate", "line-" + std::to_string(i++), c);
  put("ice_candidate", "stun-url", "stun:stun.example.org:19302?transport=udp");
  put("ice_candidate", "stun-url-v6", "stun:[2001:db8::1]:3478");
}

// Builds an H.264 byte stream of five units. It is used whole as a round-trip input and also cut
// into packets by h264_seeds and sample_builder_seeds.
Bytes annex_b() {
  Bytes s;
  // Start codes come in a three-byte and a four-byte form; long_code adds the extra leading zero,
  // so the stream mixes both.
  auto unit = [&](std::initializer_list<std::uint8_t> head, std::size_t size, bool long_code) {
    if (long_code) s.push_back(0);
    s.insert(s.end(), {0, 0, 1});
    s.insert(s.end(), head);
    // Consecutive filler bytes differ by 29 modulo 256, so two zeros never stand side by side and
    // the filler cannot form a false start code.
    for (std::size_t i = 0; i < size; ++i) s.push_back(std::uint8_t(i * 29 + 1));
  };
  unit({0x09, 0xF0}, 0, true);                     // access-unit delimiter
  unit({0x67, 0x42, 0xE0, 0x1F}, 8, true);         // SPS
  unit({0x68, 0xCE}, 3, false);                    // PPS
  // 3000 bytes is well above the packet size of 1000 the seeds use, which forces the payloader to
  // split this unit.
  unit({0x65, 0x88}, 3000, true);                  // IDR slice, fragmented
  unit({0x41, 0x9A}, 40, false);                   // non-IDR slice
  return s;
}

void h264_seeds() {
  Bytes stream = annex_b();
  Joined trip;
  trip.byte(1).byte(0).byte(0x80);
  // Appended without a length, unlike the packets below, which are framed one by one with piece.
  trip.bytes.insert(trip.bytes.end(), stream.begin(), stream.end());
  put("h264", "payload-round-trip", trip.bytes);
  codec::H264Payloader pay;
  Joined packets;
  packets.byte(0);
  for (const auto& p : pay.payload(1000, base::Bytes(stream))) packets.piece(p.contiguous().span());
  put("h264", "packets", packets.bytes);
}

Bytes temporal_unit() {
  Bytes tu;
  auto obu = [&](std::uint8_t type, std::size_t size, bool ext) {
    // The OBU header byte: type from bit 3 up, 4 for an extension byte, 2 for a size field. Type 6
    // with an extension gives 0x36.
    tu.push_back(std::uint8_t(type << 3 | (ext ? 4 : 0) | 2));
    if (ext) tu.push_back(0x28);
    std::uint8_t len[10];
    // write_leb128 fills len and returns how many bytes it used, which gives the end of the range.
    // A size of 2500 becomes C4 13.
    tu.insert(tu.end(), len, len + codec::write_leb128(size, len));
    for (std::size_t i = 0; i < size; ++i) tu.push_back(std::uint8_t(i * 17 + 3));
  };
  obu(2, 0, false);      // temporal delimiter
  obu(1, 12, false);     // sequence header
  obu(6, 2500, true);    // frame, fragmented
  // The round trip in the av1 target leaves types 2 and 15 out of its comparison, so this padding
  // and the leading delimiter test that they may disappear on the way.
  obu(15, 4, false);     // padding
  return tu;
}

void av1_seeds() {
  Bytes tu = temporal_unit();
  Joined trip;
  // The target first reads eight bytes as a number for its LEB128 check. The 1 after them has its
  // low bit set, which picks the round trip; what follows feeds the packet size and then the
  // temporal unit.
  for (int i = 0; i < 8; ++i) trip.byte(0);
  trip.byte(1).byte(0).byte(0x80);
  trip.bytes.insert(trip.bytes.end(), tu.begin(), tu.end());
  put("av1", "payload-round-trip", trip.bytes);
  codec::Av1Payloader pay;
  Joined packets;
  // Seven zeros and 0x81 make up the eight-byte number; the 0 after them is the mode byte and
  // selects the depacketiser.
  for (int i = 0; i < 7; ++i) packets.byte(0);
  packets.byte(0x81).byte(0);
  for (const auto& p : pay.payload(1000, base::Bytes(tu))) packets.piece(p.contiguous().span());
  put("av1", "packets", packets.bytes);
}

void sample_builder_seeds() {
  // frames, pays and names share one index, and that index is also written as the first byte of
  // the seed, so the three lists must keep the same order.
  std::vector<Bytes> frames = {annex_b(), temporal_unit(), Bytes(80, 0x78)};
  std::vector<std::unique_ptr<codec::Payloader>> pays;
  pays.push_back(std::make_unique<codec::H264Payloader>());
  pays.push_back(std::make_unique<codec::Av1Payloader>());
  pays.push_back(codec::payloader_for("audio/opus"));
  const char* names[] = {"h264", "av1", "opus"};
  for (std::uint8_t c = 0; c < 3; ++c) {
    Joined j;
    j.byte(c).byte(64).u16(65530).u16(0).u16(1000);
    // The same payloader handles all three frames, so any state it keeps between frames shows in
    // the recorded packets.
    for (int frame = 0; frame < 3; ++frame) {
      auto payloads = pays[c]->payload(1000, base::Bytes(frames[c]));
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        bool first = i == 0, last = i + 1 == payloads.size();
        // 0x40 marks the first packet of a later frame, 0x20 the last packet of a frame. For
        // frames that fit one packet the bytes are 0x20, then 0x60 for each later frame.
        j.byte(std::uint8_t((first && frame > 0 ? 0x40 : 0) | (last ? 0x20 : 0)));
        // These two bytes are present exactly when 0x40 is set; the two conditions must stay the
        // same or the following piece is read from the wrong place.
        if (first && frame > 0) j.u16(3000);
        j.piece(payloads[i].contiguous().span());
      }
    }
    put("sample_builder", names[c], j.bytes);
  }
}

// Runs a real handshake in memory and records the datagrams of each direction. The certificates
// are generated on each run, so these files differ from run to run.
void dtls_seeds() {
  auto cc = *dtls::Certificate::generate();
  auto sc = *dtls::Certificate::generate();
  // Each side is given the other's fingerprint, so the two certificates have to exist before
  // either endpoint does.
  auto client = *dtls::Endpoint::create(dtls::Role::Client, cc, {sc.fingerprint()});
  auto server = *dtls::Endpoint::create(dtls::Role::Server, sc, {cc.fingerprint()});
  Instant now{};
  client->start(now);
  server->start(now);
  Joined to_server, to_client;
  // The first byte is the dtls target's mode: 0 replays the client's datagrams to a fresh server,
  // 1 the server's to a client whose hello is out.
  to_server.byte(0);
  to_client.byte(1);
  // One side's datagrams can make the other produce more, so the loop ends only after a full pass
  // in which neither had anything to send. The 0 before each piece is a step byte that neither
  // advances the clock nor fires a timeout.
  for (bool moved = true; moved;) {
    moved = false;
    while (auto d = client->poll_transmit()) moved = true, to_server.byte(0).piece(*d), (void)server->handle_datagram(now, *d);
    while (auto d = server->poll_transmit()) moved = true, to_client.byte(0).piece(*d), (void)client->handle_datagram(now, *d);
  }
  put("dtls", "client-flights", to_server.bytes);
  put("dtls", "server-flights", to_client.bytes);
  client->close(now);
  Joined after;
  // Mode 3 targets the server after a finished handshake. Step 0x40 below makes the target run its
  // timeout handling after each datagram.
  after.byte(3);
  while (auto d = client->poll_transmit()) after.byte(0x40).piece(*d);
  put("dtls", "close-notify-after-handshake", after.bytes);
}

void srtp_seeds() {
  Joined j;
  j.byte(0);
  j.byte(0).piece(rtp_packet([](rtp::Packet&) {}, 40));
  std::uint8_t v[4] = {1, 2, 3, 4};
  j.byte(0).piece(rtp_packet([&](rtp::Packet& p) { (void)p.header.set_extension(1, std::span(v, 3)); p.padding_size = 3; }, 20));
  j.byte(1).piece(*rtcp::marshal(rtcp_examples()));
  put("srtp", "aes-cm", j.bytes);
  // Only the leading byte changes, so the three srtp seeds carry identical packets under different
  // settings.
  j.bytes[0] = 2;
  put("srtp", "gcm", j.bytes);
  j.bytes[0] = 4 | 1;
  put("srtp", "forged", j.bytes);
}

void signalling_seeds() {
  using core::protocol::ServerMsg;
  using core::protocol::ClientMsg;
  namespace id = core::id;
  ServerMsg::Welcome w;
  w.peer_id = id::PeerId("p1");
  w.room = *id::RoomCode::parse("K7M2QX");
  w.role = core::protocol::Role::Host;
  w.peers.push_back(core::protocol::PeerInfo{id::PeerId("p2"), "Ana", core::protocol::Role::Guest, "browser"});
  w.ice.ice_servers.push_back(core::ice::IceServer{{"stun:stun.example.org:3478", "turn:turn.example.org"}, "user", "secretcredential"});
  w.live = core::protocol::LiveInfo{30, 1920, 1080, 2};
  w.session = "s1";
  w.started = 1700000000;
  w.resume = "resumetokenresumetoken";
  w.resume_exp = 1700003600;
  std::vector<std::pair<std::string, ServerMsg>> server = {
      {"welcome", ServerMsg(w)},
      {"live", ServerMsg(ServerMsg::Live{30, 1280, 720, std::nullopt})},
      {"peer-joined", ServerMsg(ServerMsg::PeerJoined{core::protocol::PeerInfo{id::PeerId("p3"), "Bo", core::protocol::Role::Guest, std::nullopt}})},
      {"peer-left", ServerMsg(ServerMsg::PeerLeft{id::PeerId("p3")})},
      {"offer", ServerMsg(ServerMsg::Offer{id::PeerId("p2"), std::string(webrtc::sdp::testdata::kBrowserAnswer.substr(0, 300))})},
      {"ice", ServerMsg(ServerMsg::Ice{id::PeerId("p2"), std::string(kCandidates[0]), "0", 0})},
      {"ice-need", ServerMsg(ServerMsg::IceNeed{id::PeerId("p2"), "restart"})},
      {"view", ServerMsg(ServerMsg::View{id::PeerId("p2"), "30"})},
      {"error", ServerMsg(ServerMsg::Error{"room full", 30})},
  };
  // Each message is stored twice because both targets take the same JSON text as a starting point.
  for (const auto& [name, m] : server) {
    std::string json = signal_dev::server_json(m);
    put("server_msg", name, json);
    put("signal_frame", name, json);
  }
  put("signal_frame", "ping", "ping");
  // Malformed in several ways at once: the object is never closed, one secret holds an escaped
  // quote, and the other a raw control character, which JSON forbids inside strings.
  put("signal_frame", "bad-with-secret", "{\"t\":\"welcome\",\"resume\":\"abc\\\"def\",\"pass\":\"x\u0001y\"");

  ClientMsg::Hello hello;
  hello.name = "Ana";
  hello.role = core::protocol::Role::Guest;
  hello.pass = "roompassword";
  hello.fps = 30;
  hello.width = 1920;
  hello.height = 1080;
  hello.layers = 1;
  hello.session = "s1";
  hello.release = "0.8.0";
  hello.os = "linux";
  hello.client = "tavro";
  hello.resume = "resumetokenresumetoken";
  // The first row has all its fields and the second leaves both optional ones out, so one seed
  // covers the two shapes.
  ClientMsg::ObsBatch batch{"s1", {core::protocol::ObsRow{"join", "fp", "msg"}, core::protocol::ObsRow{"leave", std::nullopt, std::nullopt}}, "0.8.0", "linux"};
  std::vector<std::pair<std::string, ClientMsg>> client = {
      {"hello", ClientMsg(hello)},
      {"live", ClientMsg(ClientMsg::Live{30, 1920, 1080, std::nullopt})},
      {"obs", ClientMsg(ClientMsg::Obs{"s1", "start", "fp", "m", "0.8.0", "linux"})},
      {"obs-batch", ClientMsg(batch)},
      {"answer", ClientMsg(ClientMsg::Answer{id::PeerId("p1"), "v=0"})},
      {"ice", ClientMsg(ClientMsg::Ice{id::PeerId("p1"), std::string(kCandidates[1]), "0", 0})},
      {"view", ClientMsg(ClientMsg::View{id::PeerId("p1"), "15"})},
      {"bye", ClientMsg(ClientMsg::Bye{})},
      {"kick", ClientMsg(ClientMsg::Kick{id::PeerId("p2")})},
  };
  for (const auto& [name, m] : client) put("client_msg", name, *m.to_json());
}

void url_seeds() {
  // The first two codes spell K7M2QX in lower case with a dash and with stray spaces; the third is
  // made of easily confused characters.
  std::pair<std::string_view, std::string_view> cases[] = {
      {"k7m2-qx", "wss://user:pw@signal.example.org/base/"},
      {" K7 M2 QX ", "http://127.0.0.1:8443"},
      {"io0l1a", "https://[::1]:9000/ws?x=1#f"},
  };
  int i = 0;
  for (auto [room, url] : cases) {
    Joined j;
    j.piece(room);
    // The URL takes the rest of the input, so it goes last and has no length.
    j.bytes.insert(j.bytes.end(), url.begin(), url.end());
    put("urls", "case-" + std::to_string(i++), j.bytes);
  }
}

pc::CoreConfig core_config(std::uint64_t seed) {
  // Shared because the callback is copyable: copies of it draw from one sequence instead of
  // repeating it. The fixed seed makes these numbers repeatable, though the certificate is still
  // new on each call.
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return pc::CoreConfig{*dtls::Certificate::generate(), host_capabilities(), {}, {}, [rng] { return (*rng)(); }, {}};
}

void sdp_seeds() {
  using namespace webrtc::sdp::testdata;
  put("sdp", "browser-offer", kBrowserOffer);
  put("sdp", "browser-answer", kBrowserAnswer);
  put("sdp", "chromium-offer", kChromiumOffer);
  put("sdp", "chromium-answer", kChromiumAnswer);
  auto core = std::move(*pc::Core::create(core_config(1)));
  // The address and both tracks are added before create_offer so that the offer can describe them.
  core->add_host_base(ice::HostBase{addr("10.0.0.1:5000"), "lan0"});
  (void)core->add_track(sdp::MediaKind::Video, "video", "tavro");
  (void)core->add_track(sdp::MediaKind::Audio, "audio", "tavro");
  auto offer = *core->create_offer();
  (void)core->set_local_description(Instant{}, offer);
  // Written from the stored local description, after the offer has been applied, rather than from
  // the offer itself.
  put("sdp", "tavro-offer", core->local_description()->sdp);

  // A remote browser offers; a remote peer answers our offer.
  auto remote = std::move(*pc::Core::create(core_config(2)));
  // The second core must apply the first one's description before it can answer, and apply its own
  // answer before local_description can be read.
  remote->add_host_base(ice::HostBase{addr("10.0.0.2:6000"), "lan0"});
  (void)remote->set_remote_description(Instant{}, *core->local_description());
  auto answer = *remote->create_answer();
  (void)remote->set_local_description(Instant{}, answer);
  put("sdp", "peer-answer", remote->local_description()->sdp);

  nlohmann::json cand = {{"candidate", std::string(kCandidates[0])}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
  Joined offered;
  // After the offer, each piece follows a byte that selects the operation: a candidate as JSON, a
  // raw STUN check, then a candidate as a bare line.
  offered.byte(1).piece(kBrowserOffer).byte(1).piece(cand.dump()).byte(0).piece(check_request(9, true, true)).byte(3).piece(std::string_view(kCandidates[1]));
  put("pc", "remote-offer", offered.bytes);
  Joined answered;
  // The empty piece is still framed, as two zero bytes of length.
  answered.byte(0).piece(remote->local_description()->sdp).byte(1).piece(std::string_view("")).byte(2);
  put("pc", "remote-answer", answered.bytes);
}

// Operations of the ICE agent target: 0 candidate, 1 check, 2 answer, 4 raw,
// 5 time, 6 next deadline, 7 restart / close / data.
void ice_agent_seeds() {
  Joined j;
  j.byte(0);  // controlled
  j.byte(0).piece(std::string_view("candidate:1 1 udp 2122260223 10.0.0.2 6000 typ host"));
  j.byte(1).byte(1 | 2 | 4 | 16 | 64).byte(1).byte(2).u16(0x7E00).u16(0x00FF).u16(1).u16(2).u16(3).u16(4).byte(0);
  for (int i = 0; i < 4; ++i) j.byte(6);
  j.byte(2).byte(2 | 16).byte(0);
  j.byte(5).u16(40000).byte(1);
  // The same answer operation as before, now after the clock jump, which makes it the late one in
  // the seed's name.
  j.byte(2).byte(2 | 16).byte(0);
  put("ice_agent", "controlled-nominated-then-late", j.bytes);
  Joined k;
  k.byte(1);  // controlling
  k.byte(0).piece(std::string_view("candidate:1 1 udp 2122260223 10.0.0.2 6000 typ host"));
  k.byte(0).piece(std::string_view("candidate:2 1 udp 2122260223 fd00::2 6000 typ host"));
  // Six rounds of moving to the next deadline and then answering; the last byte counts up so that
  // each round's answer differs.
  for (int i = 0; i < 6; ++i) k.byte(6).byte(2).byte(2 | 16).byte(i);
  // The check claims the controlled role, which fits an agent that is itself controlling.
  k.byte(4).byte(0).piece(check_request(3, false, false));
  k.byte(5).u16(9000).byte(1).byte(6).byte(7).byte(0).byte(6).byte(7).byte(1);
  put("ice_agent", "controlling-connect-restart-close", k.bytes);
}


// A frame is the operation, the length of the JSON and the JSON, with both numbers low byte first.
// The ping below becomes 03 00 00 00 02 00 00 00 followed by the two braces.
Bytes discord_frame(std::uint32_t op, std::string_view json) {
  Bytes f;
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(std::uint8_t(v >> (8 * i)));
  };
  le32(op);
  le32(static_cast<std::uint32_t>(json.size()));
  f.insert(f.end(), json.begin(), json.end());
  return f;
}

void discord_seeds() {
  put("discord_frame", "ready", discord_frame(1, R"({"cmd":"DISPATCH","data":{"v":1,"config":{}},"evt":"READY","nonce":null})"));
  Bytes two = discord_frame(1, R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"bad"},"evt":"ERROR","nonce":"1"})");
  Bytes close = discord_frame(2, R"({"code":1000,"message":"bye"})");
  // Two frames back to back in one input, so the reader has to stop at the first length to find
  // the second frame.
  two.insert(two.end(), close.begin(), close.end());
  put("discord_frame", "error-then-close", two);
  put("discord_frame", "ping", discord_frame(3, "{}"));
}

Bytes probe_answer(std::uint8_t n, const char* mapped) {
  return stun::Builder(stun::Class::Success, stun::kBinding, txid(n)).xor_mapped_address(addr(mapped)).build();
}

void probe_seeds() {
  Joined j;
  j.piece(std::string_view("stun:stun.example.org:3478")).byte(3);
  // Writes three transaction ids of 12 bytes, the size STUN uses. They must equal txid(21),
  // txid(22) and txid(23), or the answers below would match nothing.
  for (std::uint8_t n : {21, 22, 23})
    for (int i = 0; i < 12; ++i) j.byte(n);
  j.piece(probe_answer(21, "203.0.113.9:40000"));
  j.piece(probe_answer(22, "203.0.113.9:40000"));
  j.piece(probe_answer(99, "203.0.113.9:40001"));   // not armed
  j.piece(probe_answer(23, "100.64.0.7:40002"));    // carrier-grade NAT
  put("srflx_probe", "three-servers", j.bytes);
}

void manifest_seeds() {
  // The odd numbers and the escaped letter are there in raw form: the raw string keeps the
  // backslash, so the JSON parser sees the escape and not the letter.
  constexpr std::string_view kManifest =
      R"({"version":"0.9.1","macos_app":{"url":"https://u.example/T.tar.gz","sha256":"ab"},"pubkey_hint":null,)"
      R"("windows_zip":{"url":"https://u.example/T.zip","sha256":"cd"},"n":[1,2.5,-0.0,1e300,"\u00e9"],)"
      R"("signature":"00112233"})";
  Joined plain;
  plain.byte(0);
  plain.bytes.insert(plain.bytes.end(), kManifest.begin(), kManifest.end());
  put("update_manifest", "as-fetched", plain.bytes);
  // The manifest stays the same and only the leading byte differs, so both seeds exercise one text
  // along two paths.
  plain.bytes[0] = 1;
  put("update_manifest", "signed", plain.bytes);
  Joined keys;
  // The list has leading spaces, a comma and an entry that is not hex, so it covers trimming,
  // splitting and rejection.
  keys.byte(0x80).piece(std::string_view("  d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a, zz"))
      .piece(std::string_view("00ff"));
  for (int i = 0; i < 96; ++i) keys.byte(std::uint8_t(i * 37));
  put("update_manifest", "keys", keys.bytes);
}


// Operations of the interceptors target: 0 send, 1 receive RTP, 2 receive
// RTCP, 3 time.
void interceptor_seeds() {
  Joined j;
  j.u16(100);
  for (int i = 0; i < 10; ++i) j.byte(0).byte(0);
  j.byte(0).byte(0x83);  // a gap of four
  // In NACK form, 103, 105 and 110 fit one pair, 103 with mask 0x42, while 999 is too far away and
  // needs a second pair.
  rtcp::TransportLayerNack nack{0x2222, 1111, rtcp::nack_pairs_from_sequence_numbers(std::vector<std::uint16_t>{103, 105, 110, 999})};
  j.byte(2).piece(*rtcp::marshal(rtcp::Packet(nack)));
  j.byte(2).piece(*rtcp::marshal(rtcp_examples()));
  std::uint8_t twcc[2] = {0, 0};
  // 9 arrives after 10, and 40 follows a long gap, which gives the receiving side reordering and
  // loss to report.
  for (std::uint16_t s : {7, 8, 10, 9, 40, 41}) {
    twcc[0] = std::uint8_t(s >> 8);
    twcc[1] = std::uint8_t(s);
    // The lambda captures s and twcc by reference; that works because rtp_packet calls it before
    // returning.
    j.byte(1).byte(1).piece(rtp_packet([&](rtp::Packet& p) { p.header.sequence_number = s; (void)p.header.set_extension(3, twcc); }, 30));
    j.byte(3).u16(20);
  }
  j.byte(3).u16(1000).byte(3).u16(5000);
  put("interceptors", "send-nack-receive", j.bytes);
}

}  // namespace
}  // namespace tavro::fuzz

int main(int argc, char** argv) {
  using namespace tavro::fuzz;
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
    return 2;
  }
  // Must come before the seed functions, which write below root. They share nothing else but the
  // counter, so their own order is free.
  root = argv[1];
  stun_seeds();
  rtp_seeds();
  rtcp_seeds();
  candidate_seeds();
  h264_seeds();
  av1_seeds();
  sample_builder_seeds();
  dtls_seeds();
  srtp_seeds();
  signalling_seeds();
  url_seeds();
  sdp_seeds();
  ice_agent_seeds();
  discord_seeds();
  probe_seeds();
  manifest_seeds();
  interceptor_seeds();
  std::printf("wrote %zu seeds\n", written);
  return 0;
}
