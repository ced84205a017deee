/*
 * Runs a client and a server endpoint against each other over an in-memory link on simulated time,
 * so loss, retransmission and timeouts are exercised without sockets or real waiting. Link::run()
 * starts both sides, lets pump() carry datagrams until nothing moves, then jumps the clock to the
 * earlier of the two deadlines. Each side's events collect in a vector that the tests search with
 * connected() and failed(). A `drop` function decides the fate of each datagram and must be set
 * before run(). The framing and fingerprint tests call their functions directly and need no run.
 */
#include "webrtc/dtls/endpoint.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/srtp/session.h"

namespace tavro::webrtc::dtls {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Two endpoints joined by a simulated link on simulated time. `drop` sees
// each datagram (sender, index of that sender's datagram) and may lose it.
struct Link {
  std::unique_ptr<Endpoint> client, server;
  Instant now{};
  std::function<bool(Role from, int index, std::span<const std::uint8_t>)> drop;
  // Slot 0 counts the client's datagrams and slot 1 the server's. Lost ones are counted too, so an
  // index given to `drop` keeps its meaning whatever was dropped before.
  int sent[2] = {0, 0};
  std::vector<Event> client_events, server_events;
  std::vector<std::pair<Role, Instant>> transmissions;

  // Each side is told the other's real fingerprint unless a test passes a different one, which is
  // how the mismatch tests provoke a failure.
  Link(Config cc = {}, Config sc = {}, std::optional<Fingerprint> client_expects = {},
       std::optional<Fingerprint> server_expects = {}) {
    auto ccert = Certificate::generate();
    auto scert = Certificate::generate();
    EXPECT_TRUE(ccert && scert);
    auto c = Endpoint::create(Role::Client, *ccert, {client_expects.value_or(scert->fingerprint())}, cc);
    auto s = Endpoint::create(Role::Server, *scert, {server_expects.value_or(ccert->fingerprint())}, sc);
    EXPECT_TRUE(c.has_value()) << c.error().chain();
    EXPECT_TRUE(s.has_value()) << s.error().chain();
    client = std::move(*c);
    server = std::move(*s);
  }

  static bool settled(State s) { return s == State::Connected || s == State::Failed || s == State::Closed; }

  // Moves every queued datagram across once; true when something moved.
  bool pump() {
    bool moved = false;
    for (int side = 0; side < 2; ++side) {
      Endpoint& from = side == 0 ? *client : *server;
      Endpoint& to = side == 0 ? *server : *client;
      // The client's queue is emptied first, so a ClientHello and the server's reply to it can
      // cross in one call, while the client's answer to that reply waits for the next call.
      while (auto d = from.poll_transmit()) {
        moved = true;
        Role r = side == 0 ? Role::Client : Role::Server;
        transmissions.emplace_back(r, now);
        int idx = sent[side]++;
        // A dropped datagram has already been counted and recorded, and it still makes pump()
        // return true, because the sender did produce output.
        if (drop && drop(r, idx, *d)) continue;
        auto res = to.handle_datagram(now, *d);
        EXPECT_TRUE(res.has_value()) << res.error().chain();
      }
    }
    while (auto e = client->poll_event()) client_events.push_back(std::move(*e));
    while (auto e = server->poll_event()) server_events.push_back(std::move(*e));
    return moved;
  }

  // Runs until both sides settle or `limit` of simulated time passes.
  void run(std::chrono::milliseconds limit = 60s) {
    Instant end = now + limit;
    client->start(now);
    server->start(now);
    while (now < end) {
      // The clock stands still while datagrams flow, so a lossless handshake takes no simulated
      // time and each advance below is due to a timer.
      while (pump()) {
      }
      if (settled(client->state()) && settled(server->state())) return;
      auto tc = client->poll_timeout(), ts = server->poll_timeout();
      std::optional<Instant> next;
      for (auto t : {tc, ts}) {
        if (t) next = next ? std::min(*next, *t) : *t;
      }
      // With no datagram in flight and no timer armed nothing can change any more, so waiting for
      // `limit` would loop without end.
      if (!next) return;
      // A deadline may already lie in the past; taking the maximum keeps the clock from running
      // backwards. The jump may also land beyond `limit`, which ends the loop.
      now = std::max(now, *next);
      client->handle_timeout(now);
      server->handle_timeout(now);
    }
  }
};

// Returns the first match, or null if there is none. The pointer refers into the vector, so it
// holds only until more events are added.
const Connected* connected(const std::vector<Event>& evs) {
  for (auto& e : evs) {
    if (auto* c = std::get_if<Connected>(&e)) return c;
  }
  return nullptr;
}
const Failed* failed(const std::vector<Event>& evs) {
  for (auto& e : evs) {
    if (auto* f = std::get_if<Failed>(&e)) return f;
  }
  return nullptr;
}

// Protects an RTP packet with one side's keys and unprotects it with the
// other's: the proof that both derived the same SRTP keys.
void expect_srtp_agrees(const Connected& a, const Connected& b) {
  // Tests one direction, from `a` to `b`; a caller that wants both calls again with the arguments
  // swapped.
  auto sa = srtp::Session::create(a.profile, a.local, a.remote);
  auto sb = srtp::Session::create(b.profile, b.local, b.remote);
  ASSERT_TRUE(sa.has_value()) << sa.error().chain();
  ASSERT_TRUE(sb.has_value()) << sb.error().chain();
  // Protection happens in place and makes the packet longer, so the buffer is far larger than the
  // 17 bytes (12 of header, 5 of payload) put into it.
  std::vector<std::uint8_t> buf(1500);
  std::uint8_t rtp[] = {0x80, 96, 0, 1, 0, 0, 0, 100, 0x11, 0x22, 0x33, 0x44, 'h', 'e', 'l', 'l', 'o'};
  std::copy(std::begin(rtp), std::end(rtp), buf.begin());
  auto n = sa->protect_rtp(buf, sizeof rtp);
  ASSERT_TRUE(n.has_value()) << n.error().chain();
  auto m = sb->unprotect_rtp(buf, *n);
  ASSERT_TRUE(m.has_value()) << m.error().chain();
  ASSERT_EQ(*m, sizeof rtp);
  EXPECT_TRUE(std::equal(std::begin(rtp), std::end(rtp), buf.begin()));
}

TEST(DtlsEndpoint, HandshakeAgreesOnSrtpKeys) {
  Link link;
  link.run();
  ASSERT_EQ(link.client->state(), State::Connected);
  ASSERT_EQ(link.server->state(), State::Connected);
  auto* c = connected(link.client_events);
  auto* s = connected(link.server_events);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(c->profile, srtp::Profile::AeadAes128Gcm);
  // What one side protects with must be what the other unprotects with, hence the crossed
  // comparison. The two directions must also differ from each other.
  EXPECT_EQ(c->local, s->remote);
  EXPECT_EQ(c->remote, s->local);
  EXPECT_NE(c->local, c->remote);
  // AES-128-GCM takes a 16-byte key and a 12-byte salt; another profile would change these sizes.
  EXPECT_EQ(c->local.key.size(), 16u);
  EXPECT_EQ(c->local.salt.size(), 12u);
  expect_srtp_agrees(*c, *s);
  expect_srtp_agrees(*s, *c);
  // Nothing left to retransmit once both are done.
  EXPECT_EQ(link.client->poll_timeout(), std::nullopt);
  EXPECT_EQ(link.server->poll_timeout(), std::nullopt);
}

TEST(DtlsEndpoint, ServerPreferenceDecidesTheProfile) {
  struct Case {
    std::vector<srtp::Profile> client, server;
    srtp::Profile want;
  };
  using P = srtp::Profile;
  // In the first case both sides support both profiles in opposite order and the server's first
  // choice wins. In the second the server's first choice was not offered, so its next one is
  // taken. The last uses a profile absent from the default Config.
  for (const auto& c : std::vector<Case>{
           {{P::AeadAes128Gcm, P::Aes128CmHmacSha1_80}, {P::Aes128CmHmacSha1_80, P::AeadAes128Gcm},
            P::Aes128CmHmacSha1_80},
           {{P::Aes128CmHmacSha1_80}, {P::AeadAes128Gcm, P::Aes128CmHmacSha1_80}, P::Aes128CmHmacSha1_80},
           {{P::AeadAes256Gcm, P::AeadAes128Gcm}, {P::AeadAes256Gcm}, P::AeadAes256Gcm},
           {{P::Aes128CmHmacSha1_32}, {P::Aes128CmHmacSha1_32}, P::Aes128CmHmacSha1_32},
       }) {
    Config cc, sc;
    cc.srtp_profiles = c.client;
    sc.srtp_profiles = c.server;
    Link link(cc, sc);
    link.run();
    auto* ce = connected(link.client_events);
    auto* se = connected(link.server_events);
    ASSERT_TRUE(ce && se);
    EXPECT_EQ(ce->profile, c.want);
    EXPECT_EQ(se->profile, c.want);
    expect_srtp_agrees(*ce, *se);
  }
}

TEST(DtlsEndpoint, NoCommonSrtpProfileFails) {
  Config cc, sc;
  cc.srtp_profiles = {srtp::Profile::AeadAes128Gcm};
  sc.srtp_profiles = {srtp::Profile::Aes128CmHmacSha1_80};
  Link link(cc, sc);
  link.run();
  auto* f = failed(link.client_events);
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(f->error.chain(), HasSubstr("SRTP protection profile"));
  EXPECT_EQ(connected(link.client_events), nullptr);
}

TEST(DtlsEndpoint, SurvivesLostFlights) {
  // Which datagrams the link loses, by sender and index.
  // By sender, index of the sender's datagram and time since start.
  struct Case {
    const char* name;
    // Returns true to lose the datagram. The index restarts at 0 for each sender.
    std::function<bool(Role, int, std::chrono::milliseconds)> drop;
  };
  using ms = std::chrono::milliseconds;
  // With the default initial timeout of 500 ms, `t < 1s` covers what is sent at 0 and again at 500
  // ms, hence "twice". With `i % 3 != 2` only datagrams 2, 5, 8 and so on of each sender get
  // through.
  for (const auto& c : std::vector<Case>{
           {"first ClientHello", [](Role r, int i, ms) { return r == Role::Client && i == 0; }},
           {"server's first flight, twice", [](Role r, int, ms t) { return r == Role::Server && t < 1s; }},
           {"client's second flight", [](Role r, int i, ms t) { return r == Role::Client && i >= 1 && t < 100ms; }},
           {"server's final flight, twice",
            [](Role r, int i, ms t) { return r == Role::Server && i >= 1 && t < 1s; }},
           {"every other datagram", [](Role, int i, ms) { return i % 2 == 0; }},
           {"two of three", [](Role, int i, ms) { return i % 3 != 2; }},
           {"everything for 5 s", [](Role, int, ms t) { return t < 5s; }},
       }) {
    SCOPED_TRACE(c.name);
    Link link;
    link.drop = [&](Role r, int i, std::span<const std::uint8_t>) {
      // The link's clock starts at Instant{}, so this difference is the time since the start of
      // the handshake.
      return c.drop(r, i, std::chrono::duration_cast<ms>(link.now - Instant{}));
    };
    link.run();
    auto* ce = connected(link.client_events);
    auto* se = connected(link.server_events);
    ASSERT_TRUE(ce && se) << "client " << static_cast<int>(link.client->state()) << " server "
                          << static_cast<int>(link.server->state());
    expect_srtp_agrees(*ce, *se);
  }
}

TEST(DtlsEndpoint, RetransmitsOnTheCallersClockWithBackoff) {
  // The server never answers: the client resends its ClientHello at 0.5 s,
  // 1.5 s, 3.5 s, 7.5 s, 11.5 s ... and gives up at the handshake limit.
  Link link;
  // The datagrams are lost after pump() has recorded them, so `transmissions` still shows when
  // each ClientHello went out.
  link.drop = [](Role r, int, std::span<const std::uint8_t>) { return r == Role::Client; };
  // The limit lies beyond the default 30 s handshake timeout, so it is the endpoint that gives up
  // and not the loop.
  link.run(40s);
  std::vector<std::chrono::milliseconds> at;
  for (auto& [r, t] : link.transmissions) {
    if (r == Role::Client) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - Instant{}));
  }
  // The gaps are 0.5, 1, 2 and 4 s, then 4 s again because max_rto caps the doubling: 3.5 + 4 =
  // 7.5 and 7.5 + 4 = 11.5.
  ASSERT_GE(at.size(), 6u);
  EXPECT_EQ(at[0], 0ms);
  EXPECT_EQ(at[1], 500ms);
  EXPECT_EQ(at[2], 1500ms);
  EXPECT_EQ(at[3], 3500ms);
  EXPECT_EQ(at[4], 7500ms);
  EXPECT_EQ(at[5], 11500ms);
  auto* f = failed(link.client_events);
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(f->error.chain(), HasSubstr("timed out"));
  EXPECT_LE(link.now - Instant{}, 30s);
}

TEST(DtlsEndpoint, FingerprintMismatchFailsBothSides) {
  auto other = Certificate::generate();
  ASSERT_TRUE(other);
  // Only the client expects a wrong fingerprint; the server is given the right one, so its failure
  // below has to come from the client's alert.
  Link link({}, {}, other->fingerprint());
  link.run();
  auto* cf = failed(link.client_events);
  ASSERT_NE(cf, nullptr);
  EXPECT_THAT(cf->error.chain(), HasSubstr("fingerprint mismatch"));
  EXPECT_THAT(cf->error.chain(), HasSubstr(other->fingerprint().value));
  EXPECT_EQ(connected(link.client_events), nullptr);
  // The server hears the alert instead of waiting for its timer.
  auto* sf = failed(link.server_events);
  ASSERT_NE(sf, nullptr);
  EXPECT_EQ(connected(link.server_events), nullptr);
  EXPECT_LT(link.now - Instant{}, 1s);
}

TEST(DtlsEndpoint, ServerChecksTheClientCertificateToo) {
  auto other = Certificate::generate();
  ASSERT_TRUE(other);
  // The mirror case: the client's expectation is right and the server's is wrong, which shows that
  // the server asks for a client certificate and compares it.
  Link link({}, {}, std::nullopt, other->fingerprint());
  link.run();
  auto* sf = failed(link.server_events);
  ASSERT_NE(sf, nullptr);
  EXPECT_THAT(sf->error.chain(), HasSubstr("fingerprint mismatch"));
  EXPECT_EQ(connected(link.server_events), nullptr);
}

TEST(DtlsEndpoint, TruncatedRecordIsRejectedAndTheHandshakeGoesOn) {
  Link link;
  bool truncated_once = false;
  // Hands the client the first half of the server's first datagram from inside pump(), then
  // reports the whole one as lost. The client must refuse the half and still finish once the
  // server sends again.
  link.drop = [&](Role r, int i, std::span<const std::uint8_t> d) {
    if (r == Role::Server && i == 0 && !truncated_once) {
      truncated_once = true;
      std::vector<std::uint8_t> cut(d.begin(), d.begin() + d.size() / 2);
      auto res = link.client->handle_datagram(link.now, cut);
      EXPECT_FALSE(res.has_value());
      if (!res) {
        EXPECT_THAT(res.error().chain(), HasSubstr("truncated record"));
      }
      return true;  // the whole datagram is lost; the server resends it
    }
    return false;
  };
  link.run();
  EXPECT_TRUE(truncated_once);
  EXPECT_NE(connected(link.client_events), nullptr);
  EXPECT_NE(connected(link.server_events), nullptr);
}

TEST(DtlsEndpoint, RecordFramingErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  // A whole record: 13 bytes of header, whose last two give the length 3, then 3 bytes of body, 16
  // in all.
  std::vector<std::uint8_t> rec = {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 1, 2, 3};
  auto two = rec;
  // The second copy lacks its last byte, so the fault is reported at offset 16, where that record
  // starts.
  two.insert(two.end(), rec.begin(), rec.end() - 1);
  // The epoch 1 record does carry the 8 bytes it declares and is still refused as too short. The
  // last case has the version bytes of TLS 1.2 instead of a DTLS version.
  for (const auto& c : std::vector<Case>{
           {{}, "empty datagram"},
           {{22, 0xfe, 0xfd, 0, 0}, "truncated record at offset 0: 5 bytes left"},
           {{rec.begin(), rec.end() - 1}, "header declares 3 bytes, only 2 follow"},
           {two, "truncated record at offset 16"},
           {{0x80, 0, 0, 0}, "not a DTLS record"},
           {{23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, "too short"},
           {{22, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not DTLS"},
       }) {
    auto r = check_record_framing(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_THAT(r.error().chain(), HasSubstr(c.error));
  }
  auto ok = check_record_framing(rec);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1u);
}

TEST(DtlsEndpoint, GarbageRecordsAfterConnectAreHarmless) {
  // A well-framed record that does not decrypt is dropped silently.
  for (std::size_t body : {24u, 40u}) {
    for (std::uint8_t type : {23, 22, 21}) {
      // A new link for each combination, since the end of the loop body closes the association.
      Link link;
      link.run();
      ASSERT_EQ(link.server->state(), State::Connected);
      // Type, version, epoch 1, sequence number 9 and the body length. The framing is valid, so
      // handle_datagram() reports success although the body is only filler.
      std::vector<std::uint8_t> junk = {type, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0, static_cast<std::uint8_t>(body)};
      junk.resize(13 + body, 0x5a);
      EXPECT_TRUE(link.server->handle_datagram(link.now, junk).has_value());
      EXPECT_EQ(link.server->state(), State::Connected) << body << " " << int(type);
      // The association still works afterwards.
      link.client->close(link.now);
      // One call is enough: the client's queue is carried over before the server's events are
      // collected.
      link.pump();
      EXPECT_EQ(link.server->state(), State::Closed) << body << " " << int(type);
    }
  }
}

TEST(DtlsEndpoint, CloseNotifyReachesThePeer) {
  Link link;
  link.run();
  ASSERT_EQ(link.client->state(), State::Connected);
  link.client->close(link.now);
  link.pump();
  EXPECT_EQ(link.client->state(), State::Closed);
  EXPECT_EQ(link.server->state(), State::Closed);
  ASSERT_FALSE(link.server_events.empty());
  EXPECT_TRUE(std::holds_alternative<Closed>(link.server_events.back()));
}

TEST(DtlsEndpoint, DatagramsBeforeStartAreKept) {
  Link link;
  link.client->start(link.now);
  // The ClientHello reaches the server before its owner started it.
  while (auto d = link.client->poll_transmit()) ASSERT_TRUE(link.server->handle_datagram(link.now, *d));
  EXPECT_EQ(link.server->state(), State::New);
  // Before start() the server only holds the datagram; it neither changes state nor answers.
  EXPECT_EQ(link.server->poll_transmit(), std::nullopt);
  // This calls start() on the client a second time, and the handshake still has to complete.
  link.run();
  EXPECT_NE(connected(link.client_events), nullptr);
  EXPECT_NE(connected(link.server_events), nullptr);
}

TEST(Fingerprint, ParseAndCompute) {
  auto fp = Fingerprint::parse("SHA-256 ab:cd:EF:01");
  ASSERT_TRUE(fp);
  // Parsing brings the algorithm to lower case and the digits to upper case, so that fingerprints
  // written differently compare equal.
  EXPECT_EQ(fp->algorithm, "sha-256");
  EXPECT_EQ(fp->value, "AB:CD:EF:01");
  for (const char* bad : {"sha-256", "sha-256 abc", "sha-256 ab:cd:", "sha-256 zz:00", "sha-256 ab;cd", ""}) {
    EXPECT_FALSE(Fingerprint::parse(bad).has_value()) << bad;
  }
  auto cert = Certificate::generate();
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->fingerprint().algorithm, "sha-256");
  // Two hex digits and a colon for each of 32 bytes, less the last colon: 95 characters. SHA-1
  // below gives 59 in the same way.
  EXPECT_EQ(cert->fingerprint().value.size(), 32u * 3 - 1);
  auto again = Fingerprint::parse(cert->fingerprint().to_string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, cert->fingerprint());
  auto sha1 = cert->fingerprint("SHA-1");
  ASSERT_TRUE(sha1);
  EXPECT_EQ(sha1->value.size(), 20u * 3 - 1);
  EXPECT_FALSE(cert->fingerprint("md5").has_value());
  auto other = Certificate::generate();
  ASSERT_TRUE(other);
  EXPECT_NE(other->fingerprint(), cert->fingerprint());
}

TEST(DtlsEndpoint, AcceptsAnyMatchingFingerprintAlgorithm) {
  auto ccert = Certificate::generate();
  auto scert = Certificate::generate();
  ASSERT_TRUE(ccert && scert);
  // The remote SDP lists an unknown hash and a SHA-512 line.
  auto c = Endpoint::create(Role::Client, *ccert,
                            {Fingerprint{"md2", "00:11"}, *scert->fingerprint("sha-512")});
  auto s = Endpoint::create(Role::Server, *scert, {ccert->fingerprint()});
  ASSERT_TRUE(c && s);
  // Link generates its own certificates and endpoints; both endpoints are replaced before run(),
  // so only the pair made above takes part.
  Link link;
  link.client = std::move(*c);
  link.server = std::move(*s);
  link.run();
  auto* ce = connected(link.client_events);
  ASSERT_NE(ce, nullptr);
  // The event reports the fingerprint that matched, not the first in the list.
  EXPECT_EQ(ce->remote_fingerprint.algorithm, "sha-512");
}

}  // namespace
}  // namespace tavro::webrtc::dtls
