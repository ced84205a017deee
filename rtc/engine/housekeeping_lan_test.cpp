// The lease renewal of a live's transport and the NAT refresh before an
// offer, inside a LAN namespace (tests/run_in_lan.sh) whose gateway
// 10.77.0.2 carries the NAT stand-ins.
#include "rtc/engine/housekeeping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "rtc/engine/host_ops.h"
#include "tests/nat/runtime.h"
#include "tests/nat/standins.h"

namespace tavro::rtc::engine {
namespace {

using namespace std::chrono_literals;
using testing::nat::NatPmpGateway;
using testing::nat::ScopedEnv;
using testing::nat::StunServer;
using testing::nat::TestIo;
using transport::HostTransport;

// Dereferences the parse result unchecked, so pass only valid literals.
base::IpAddr ip(std::string_view s) { return *base::IpAddr::parse(s); }
const base::IpAddr kGateway = ip("10.77.0.2");
constexpr const char* kWan = "198.18.5.5";

// Mapping is switched on for every test here, and a test that wants none overrides the variable.
// Members are built in declaration order: `stun` must precede `stun_env_`, which reads its
// address, and `clock` must precede `s`, which is built on it.
class LeaseRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
    // This value lives outside the fixture, so a port left by an earlier test would otherwise
    // carry over.
    transport::LAST_MUX_PORT = 0;
  }
  HostTransport open() {
    auto r = rt.run(HostTransport::open(media::probe::VideoCodec::H264, false));
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return std::move(*r);
  }
  void refresh(HostTransport& t) {
    rt.run([&]() -> asio::awaitable<void> { co_await refresh_host_transport(t, s); });
  }

  TestIo rt;
  ScopedEnv upnp_{"TAVRO_UPNP", "1"};
  // Port 0 lets the system pick a free port, so the address has to be read back from the server.
  StunServer stun{*base::SocketAddr::parse("127.0.0.2:0"), {}};
  ScopedEnv stun_env_{"TAVRO_STUN", stun.address().to_string()};
  ManualClock clock;
  Session s{clock};
};

TEST_F(LeaseRenewal, NatPmpLeaseIsAskedForAgain) {
  // The gateway has to exist before the transport opens, or there would be no mapping to renew.
  NatPmpGateway natpmp(kGateway, {ip(kWan)});
  HostTransport t = open();
  ASSERT_TRUE(t.mapping);
  ASSERT_EQ(t.mapping->kind, "natpmp");
  s.begin_session();
  base::log::Capture logs;
  // Counted after opening, which already talked to the gateway, so that only the renewal's
  // requests can raise it.
  const int before = natpmp.requests();
  refresh(t);
  EXPECT_EQ(t.next_check, clock.now() + 300s);
  EXPECT_EQ(logs.count("nat lease renewed"), 1u);
  // Polls up to 200 times 10 ms, about 2 s, so that a count lagging behind the refresh does not
  // fail the test.
  for (int i = 0; i < 200 && natpmp.requests() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(natpmp.requests(), before);
  EXPECT_TRUE(s.observations.critical.empty());
  rt.run(HostTransport::release(std::move(t)));
}

TEST_F(LeaseRenewal, WithoutAMappingStunIsAskedAgain) {
  // Overrides the fixture's "1" before the transport opens, so the refresh takes the STUN branch.
  ScopedEnv no_mapping{"TAVRO_UPNP", "0"};
  HostTransport t = open();
  ASSERT_FALSE(t.mapping);
  s.begin_session();
  const int before = stun.requests();
  const auto due = t.next_check;
  refresh(t);
  EXPECT_GT(stun.requests(), before);
  EXPECT_GT(t.next_check, due) << "the probe sets the next refresh itself";
  EXPECT_TRUE(s.observations.critical.empty());
  rt.run(HostTransport::release(std::move(t)));
}

// No STUN answer ever came back and the gateway refused to map when the live
// opened: the next offer maps the port and probes again, together, and folds
// both in, so the viewer gets the mapping as a candidate.
TEST(OfferRefresh, WithoutAnyAnswerAnOfferMapsAndProbesAgain) {
  if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
  transport::LAST_MUX_PORT = 0;
  TestIo rt;
  Session s;
  auto [ctx, queues] = make_peer_queues();
  ctx.workers = rt.ex();
  auto [events_tx, events_rx] = base::bounded<EngineEvent>(kEventCapacity);
  ctx.events = events_tx;
  auto ops = make_host_ops();
  {
    // These settings cover only the opening, which must find neither a mapping nor a STUN answer;
    // the ones below apply to the offer.
    ScopedEnv off("TAVRO_UPNP", "0");
    ScopedEnv none("TAVRO_STUN", "none");
    ASSERT_TRUE(rt.run(ops->open_transport(s, ctx, media::probe::VideoCodec::H264, false)));
  }
  // The starting point: the class has to go from this value to 0 once the viewer has joined.
  ASSERT_EQ(ops->nat_class(), kNatNoStun);

  NatPmpGateway natpmp(kGateway, {ip(kWan)});
  StunServer stun{*base::SocketAddr::parse("127.0.0.2:0"), {}};
  ScopedEnv on("TAVRO_UPNP", "1");
  ScopedEnv servers("TAVRO_STUN", stun.address().to_string());
  s.begin_session();
  s.live = LiveState::Published;
  // The offer leaves through this queue, which the test reads at the end in place of a signalling
  // connection.
  auto [signal_tx, signal_rx] = base::bounded<core::protocol::ClientMsg>(64);
  s.signal = signal_tx;
  base::log::Capture logs;
  core::protocol::PeerInfo guest;
  guest.id = core::id::PeerId("g1");
  guest.name = "guest";
  guest.role = core::protocol::Role::Guest;
  core::protocol::ServerMsg joined = core::protocol::ServerMsg::PeerJoined{guest};
  ASSERT_TRUE(rt.run(ops->viewer_message(s, ctx, joined)));

  EXPECT_EQ(ops->nat_class(), 0) << ops->transport_diag();
  EXPECT_THAT(ops->transport_diag(), ::testing::HasSubstr(fmt::format("natpmp={}:", kWan)));
  EXPECT_EQ(logs.count("candidates refreshed"), 1u);
  EXPECT_GT(stun.requests(), 0);
  bool nat_event = false;
  // Drains the queue to its end; if several NAT events came, the last one decides.
  while (auto e = events_rx.try_pop())
    if (auto* n = e->get_if<EngineEvent::Nat>()) nat_event = n->reachable;
  EXPECT_TRUE(nat_event);
  std::optional<std::string> offer;
  while (auto m = signal_rx.try_pop())
    if (auto* o = m->get_if<core::protocol::ClientMsg::Offer>()) offer = o->sdp;
  ASSERT_TRUE(offer);
  // The space after the address ends the match, so a longer address that merely starts with the
  // same digits does not pass.
  EXPECT_THAT(*offer, ::testing::HasSubstr(fmt::format("a=candidate:muxsrflx 1 udp 1694498815 {} ", kWan)));

  rt.run(ops->close_all_viewers(s));
  rt.run(ops->release_transport());
}

}  // namespace
}  // namespace tavro::rtc::engine
