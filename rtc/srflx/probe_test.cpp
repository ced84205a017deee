#include "rtc/srflx/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "rtc/transport.h"
#include "tests/nat/runtime.h"
#include "tests/nat/standins.h"
#include "webrtc/stun/message.h"

namespace tavro::rtc::srflx::probe {
namespace {

using testing::nat::ScopedEnv;
using testing::nat::StunServer;
using testing::nat::TestIo;
namespace asio = boost::asio;

// Dereferences the parse result unchecked, so pass literals that are known to parse.
base::IpAddr ip(std::string_view s) { return *base::IpAddr::parse(s); }
base::SocketAddr sa(std::string_view s) { return *base::SocketAddr::parse(s); }

// Builds what a server would send back for the request with this transaction id; the gate matches
// answers by that id.
std::vector<std::uint8_t> answer(const TxId& id, const base::SocketAddr& mapped) {
  return webrtc::stun::Builder(webrtc::stun::Class::Success, webrtc::stun::kBinding, id)
      .xor_mapped_address(mapped)
      .build();
}

TEST(ProbeTest, StunHostPort) {
  using HP = std::optional<std::pair<std::string, std::uint16_t>>;
  // The split is at the last colon, so the IPv6 literal below keeps its brackets and inner colons.
  // One leading plus sign is accepted in the port, and an empty host and port 0 pass.
  EXPECT_EQ(stun_host_port("stun:a.example:3478"), HP({"a.example", 3478}));
  EXPECT_EQ(stun_host_port("stun:[::1]:+19302"), HP({"[::1]", 19302}));
  EXPECT_EQ(stun_host_port("stun::0"), HP({"", 0}));
  // The scheme is case-sensitive and the port must be present and fit 16 bits: 65535 is the
  // largest value, so 65536 is refused. A minus sign or a second plus also fails.
  for (std::string_view bad : {"STUN:a.example:3478", "stun:a.example", "stun:a.example:65536", "turn:a.example:3478",
                               "stun:a.example:-1", "stun:a.example:++1", "stun:a.example:"})
    EXPECT_EQ(stun_host_port(bad), std::nullopt) << bad;
}

TEST(ProbeTest, DecodeMappedReadsOnlyIpv4XorMapped) {
  TxId id = webrtc::stun::random_transaction_id();
  EXPECT_EQ(decode_mapped(answer(id, sa("198.18.0.7:40000"))), (Mapping{ip("198.18.0.7"), 40000}));
  EXPECT_EQ(decode_mapped(answer(id, sa("[2001:db8::1]:40000"))), std::nullopt);
  // The same address in a plain MAPPED-ADDRESS attribute does not count; the decoder wants the XOR
  // form.
  auto plain = webrtc::stun::Builder(webrtc::stun::Class::Success, webrtc::stun::kBinding, id)
                   .mapped_address(sa("198.18.0.7:40000"))
                   .build();
  EXPECT_EQ(decode_mapped(plain), std::nullopt);
  auto request = webrtc::stun::Builder(webrtc::stun::Class::Request, webrtc::stun::kBinding, id).build();
  EXPECT_EQ(decode_mapped(request), std::nullopt);
  // A STUN header is 20 bytes long, so the first 19 bytes of a valid answer cannot be decoded.
  auto bytes = answer(id, sa("198.18.0.7:40000"));
  EXPECT_EQ(decode_mapped(std::span(bytes).first(19)), std::nullopt);
}

TEST(ProbeTest, GateClaimsOnlyArmedAnswersFirstOneWins) {
  ProbeGate gate;
  EXPECT_TRUE(gate.complete());  // nothing armed
  TxId a = webrtc::stun::random_transaction_id(), b = webrtc::stun::random_transaction_id(),
       c = webrtc::stun::random_transaction_id();
  // b and c go to the same server address while a goes to another. Agreement between a and c can
  // therefore settle the round, but agreement between b and c could not.
  gate.arm({{a, ip("127.0.0.2")}, {b, ip("127.0.0.3")}, {c, ip("127.0.0.3")}});
  gate.abandon(webrtc::stun::random_transaction_id());  // not armed: nothing
  EXPECT_FALSE(gate.complete());
  EXPECT_FALSE(gate.take_answer(answer(webrtc::stun::random_transaction_id(), sa("198.18.0.1:1"))));
  auto first = answer(a, sa("198.18.0.1:5000"));
  EXPECT_FALSE(gate.take_answer(std::span(first).first(19)));
  EXPECT_TRUE(gate.take_answer(first));
  // The duplicate must still be claimed, or it would travel on to the mux; slot 0 keeps port 5000,
  // as checked below.
  EXPECT_TRUE(gate.take_answer(answer(a, sa("198.18.0.9:9"))));  // consumed, ignored
  // Same mapping from the same server address does not settle the round.
  EXPECT_TRUE(gate.take_answer(answer(c, sa("198.18.0.1:5000"))));
  EXPECT_TRUE(gate.complete());  // a and c agree, from different servers
  // b is still unanswered here, so the round counts as settled early and slot 1 stays empty.
  auto settled = gate.settle_and_clear();
  EXPECT_TRUE(settled.early);
  EXPECT_EQ(settled.slots[0], (Mapping{ip("198.18.0.1"), 5000}));
  EXPECT_EQ(settled.slots[1], std::nullopt);
  // Cleared: later answers go on to the mux.
  EXPECT_FALSE(gate.take_answer(answer(b, sa("198.18.0.1:5000"))));
}

TEST(ProbeTest, GateDoesNotSettleOnOneServer) {
  ProbeGate gate;
  TxId a = webrtc::stun::random_transaction_id(), b = webrtc::stun::random_transaction_id(),
       c = webrtc::stun::random_transaction_id();
  gate.arm({{a, ip("127.0.0.2")}, {b, ip("127.0.0.2")}, {c, ip("127.0.0.3")}});
  gate.take_answer(answer(a, sa("198.18.0.1:5000")));
  gate.take_answer(answer(b, sa("198.18.0.1:5000")));
  EXPECT_FALSE(gate.complete());
  gate.abandon(c);
  EXPECT_TRUE(gate.complete());  // every remaining slot answered
}

// Makes an entry in the state a test needs; "timeout" is the outcome an entry carries into
// fold_answers until an answer replaces it.
ProbeEntry entry(std::optional<std::string_view> outcome, std::optional<Mapping> mapped = std::nullopt,
                 std::string_view server = "127.0.0.2") {
  return ProbeEntry{mapped, "stun", outcome, ip(server)};
}

// Pins the retry rule. A chosen mapping or a used-up attempt count ends the rounds. An edm result
// earns one more round, so it stops at 2 of 3, while silence goes on to the limit. A round
// answered by carrier-grade NAT alone is not repeated, since the servers did reply.
TEST(ProbeTest, RetryDecision) {
  ProbeReport chosen;
  chosen.chosen = Chosen{"stun", ip("198.18.0.1"), 1, MappingClass::Unknown};
  ProbeReport edm;
  edm.cls = MappingClass::Edm;
  ProbeReport timeout;
  timeout.entries = {entry("timeout")};
  ProbeReport cgnat;
  cgnat.entries = {entry("cgnat", Mapping{ip("100.64.0.1"), 1})};
  cgnat.answered = 1;
  ProbeReport silent;
  silent.entries = {entry("late")};
  EXPECT_FALSE(retry_stun(chosen, 1, 3));
  EXPECT_FALSE(retry_stun(timeout, 3, 3));
  EXPECT_TRUE(retry_stun(edm, 1, 3));
  EXPECT_FALSE(retry_stun(edm, 2, 3));
  EXPECT_TRUE(retry_stun(timeout, 2, 3));
  EXPECT_FALSE(retry_stun(cgnat, 1, 3));
  EXPECT_TRUE(retry_stun(silent, 1, 3));
}

TEST(ProbeTest, FoldAnswersOutcomesAndChoice) {
  ProbeReport r;
  // Six entries meet five slots: the "dns" entry never sent a request and has no slot, so slot 0
  // belongs to entries[1] and slot 4 to entries[5].
  r.entries = {entry("dns"), entry("timeout", {}, "127.0.0.2"), entry("timeout", {}, "127.0.0.3"),
               entry("timeout", {}, "127.0.0.4"), entry("timeout", {}, "127.0.0.2"), entry("timeout", {}, "127.0.0.5")};
  Mapping a{ip("198.18.0.1"), 5000}, b{ip("198.18.0.1"), 5001};
  fold_answers(r, {b, a, a, a, Mapping{ip("100.64.1.2"), 7}}, false, 5000);
  EXPECT_EQ(r.entries[0].outcome, "dns");
  EXPECT_EQ(r.entries[1].outcome, std::nullopt);
  EXPECT_EQ(r.entries[5].outcome, "cgnat");
  // The counter includes the repeated server and the carrier-grade answer, although neither takes
  // part in the classification.
  EXPECT_EQ(r.answered, 5);
  // The second answer of 127.0.0.2 does not count: b, a, a -> eim on a.
  EXPECT_EQ(r.cls, MappingClass::Eim);
  ASSERT_TRUE(r.chosen);
  EXPECT_EQ(r.chosen->port, 5000);

  // With the early flag set, an empty slot becomes "late" instead of "timeout": the round stopped
  // waiting before that server's time was up.
  ProbeReport late;
  late.entries = {entry("timeout", {}, "127.0.0.2"), entry("timeout", {}, "127.0.0.3"), entry("timeout", {}, "127.0.0.4")};
  fold_answers(late, {a, std::nullopt, a}, true, 5000);
  EXPECT_EQ(late.entries[1].outcome, "late");
  EXPECT_EQ(late.cls, MappingClass::Eim);

  // One answer cannot show whether the mapping depends on the destination, so the class stays
  // Unknown, yet the address is still chosen.
  ProbeReport one;
  one.entries = {entry("timeout")};
  fold_answers(one, {a}, false, 5000);
  EXPECT_EQ(one.cls, MappingClass::Unknown);
  EXPECT_TRUE(one.chosen);

  // Two servers saw ports 5000 and 5001 for the same socket, so the mapping depends on the
  // destination. No port is worth advertising, but another round is allowed.
  ProbeReport split;
  split.entries = {entry("timeout", {}, "127.0.0.2"), entry("timeout", {}, "127.0.0.3")};
  fold_answers(split, {a, b}, false, 5000);
  EXPECT_EQ(split.cls, MappingClass::Edm);
  EXPECT_FALSE(split.chosen);
  EXPECT_TRUE(retry_stun(split, 1, 3));
}

// Rounds against loopback STUN servers, reading the socket directly (as
// while a live opens) and through the gate (as once the mux runs).
class ProbeRoundTest : public ::testing::Test {
 protected:
  // Joins the server addresses with commas, the form TAVRO_STUN takes.
  std::string list(const std::vector<std::unique_ptr<StunServer>>& servers) {
    std::string s;
    for (auto& srv : servers) s += (s.empty() ? "" : ",") + srv->address().to_string();
    return s;
  }
  TestIo rt;
};

// In the last script the first server does answer, but with an IPv6 mapping that decode_mapped
// rejects, so its entry ends as "timeout" like that of a server that gave no mapping.
TEST_F(ProbeRoundTest, DirectRoundClassifiesEachScript) {
  struct Case {
    std::vector<StunServer::Script> scripts;
    MappingClass cls;
    bool chosen;
    std::vector<std::optional<std::string_view>> outcomes;
  };
  auto m = [](std::string_view a) { return StunServer::Script{sa(a)}; };
  for (const auto& c : std::vector<Case>{
           {{m("198.18.0.1:40000"), m("198.18.0.1:40000"), m("198.18.0.1:40000")}, MappingClass::Eim, true,
            {std::nullopt, std::nullopt, std::nullopt}},
           {{m("198.18.0.1:40000"), m("198.18.0.1:40001")}, MappingClass::Edm, false, {std::nullopt, std::nullopt}},
           {{m("100.64.1.2:40000"), m("198.18.0.1:40000")}, MappingClass::Unknown, true, {"cgnat", std::nullopt}},
           {{m("[2001:db8::1]:40000"), StunServer::Script{{}, {}, true}}, MappingClass::Unknown, false,
            {"timeout", "timeout"}},
       }) {
    // The servers bind port 0, so their real addresses exist only once they are built; the
    // environment variable has to be set after them and before the round.
    std::vector<std::unique_ptr<StunServer>> servers;
    for (std::size_t i = 0; i < c.scripts.size(); ++i)
      servers.push_back(std::make_unique<StunServer>(sa(fmt::format("127.0.0.{}:0", i + 2)), c.scripts[i]));
    ScopedEnv env("TAVRO_STUN", list(servers));
    auto socket = *transport::bind_dual_stack(rt.ex(), 0);
    // A null gate makes the round read the socket itself, which works here because no mux is
    // receiving on it.
    auto r = rt.run(probe_round(nullptr, socket, 1234));
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.chosen.has_value(), c.chosen);
    EXPECT_EQ(r.queried, c.scripts.size());
    EXPECT_EQ(r.sent, c.scripts.size());
    ASSERT_EQ(r.entries.size(), c.outcomes.size());
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      EXPECT_EQ(r.entries[i].outcome, c.outcomes[i]) << i;
      EXPECT_EQ(r.entries[i].server, servers[i]->address().ip());
    }
  }
}

TEST_F(ProbeRoundTest, UnresolvableHostIsDnsAndRetried) {
  StunServer good(sa("127.0.0.2:0"), {sa("198.18.0.1:40000")});
  // The .invalid domain is reserved and never resolves, so this entry fails before a request is
  // sent and has no server address.
  ScopedEnv env("TAVRO_STUN", "no-such-host.invalid:3478," + good.address().to_string());
  auto socket = *transport::bind_dual_stack(rt.ex(), 0);
  auto r = rt.run(probe_with_retries(nullptr, socket, 1234, 3));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].outcome, "dns");
  EXPECT_EQ(r.entries[0].server, std::nullopt);
  EXPECT_TRUE(r.chosen);  // one public answer: chosen, no further round
  EXPECT_EQ(good.requests(), 1);
}

TEST_F(ProbeRoundTest, GateRoundSettlesEarlyAndLeavesOtherTrafficToTheMux) {
  StunServer a(sa("127.0.0.2:0"), {sa("198.18.0.1:40000")});
  StunServer b(sa("127.0.0.3:0"), {sa("198.18.0.1:40000")});
  StunServer silent(sa("127.0.0.4:0"), {std::nullopt, {}, true});
  // The silent server sits in the middle, so its entry is index 1, and b must be reached past it
  // for the two agreeing answers.
  ScopedEnv env("TAVRO_STUN", a.address().to_string() + "," + silent.address().to_string() + "," +
                                  b.address().to_string());
  auto socket = *transport::bind_dual_stack(rt.ex(), 0);
  auto gate = std::make_shared<ProbeGate>();
  // The mux now owns receiving on the socket. The same gate goes to its connection and to reprobe;
  // with two different gates the answers would never reach the waiting round.
  auto mux = *webrtc::mux::UdpMux::create(rt.ex(), std::make_unique<transport::DualStackConn>(socket, gate));
  // Capturing has to start before the round, because the log line counted below is written while
  // it runs.
  base::log::Capture cap;
  auto r = rt.run(reprobe(socket, gate, 4321, 0));
  EXPECT_EQ(r.entries[1].outcome, "late");
  EXPECT_EQ(r.cls, MappingClass::Eim);
  ASSERT_TRUE(r.chosen);
  EXPECT_EQ(r.chosen->port, 40000);
  EXPECT_EQ(cap.count("stun mapped 198.18.0.1:40000 mux=4321 map=eim maps="), 1u);
  // None of the answers reached the mux; the silent server's late answer
  // would have (and it is counted as belonging to nobody).
  EXPECT_EQ(mux->stats().received, 0u);
  rt.run(mux->close());
}

}  // namespace
}  // namespace tavro::rtc::srflx::probe
