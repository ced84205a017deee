// The host transport inside a LAN namespace (tests/run_in_lan.sh): the
// default gateway 10.77.0.2 carries the UPnP IGD and NAT-PMP stand-ins, the
// STUN stand-ins sit on loopback addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "rtc/transport.h"
#include "tests/nat/runtime.h"
#include "tests/nat/standins.h"

namespace tavro::rtc::transport {
namespace {

using ::testing::HasSubstr;
using testing::nat::Igd;
using testing::nat::NatPmpGateway;
using testing::nat::ScopedEnv;
using testing::nat::StunServer;
using testing::nat::TestIo;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both helpers dereference the parse result unchecked, so pass only text that is known to parse.
base::IpAddr ip(std::string_view s) { return *base::IpAddr::parse(s); }
base::SocketAddr sa(std::string_view s) { return *base::SocketAddr::parse(s); }

const base::IpAddr kGateway = ip("10.77.0.2");

// NAT-PMP removals are not answered: the gateway handles them a moment
// after the call returned.
template <class F>
bool eventually(F pred) {
  // Polls for about 2 s, 200 rounds of 10 ms, then looks one last time.
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
constexpr const char* kWan = "198.18.5.5";

class LanTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so nothing touches the network
    // outside the namespace.
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
    // This outlives a single transport, and open() tries to take the port it names, so a value
    // left by an earlier test would change the next one.
    LAST_MUX_PORT = 0;
  }
  // Two STUN servers that both see `mapped`.
  void stun_sees(const std::string& mapped) {
    // The old setting goes before the servers it names. It also has to end before the new one
    // starts: a plain assignment would build the new ScopedEnv first and destroy the old one after
    // it.
    stun_env_.reset();
    a_.reset();
    b_.reset();
    a_ = std::make_unique<StunServer>(sa("127.0.0.2:0"), StunServer::Script{sa(mapped)});
    b_ = std::make_unique<StunServer>(sa("127.0.0.3:0"), StunServer::Script{sa(mapped)});
    stun_env_ = std::make_unique<ScopedEnv>("TAVRO_STUN",
                                            a_->address().to_string() + "," + b_->address().to_string());
  }
  HostTransport open() {
    auto r = rt.run(HostTransport::open(media::probe::VideoCodec::H264, false));
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return std::move(*r);
  }
  // Takes the transport by value because release consumes it; the port is copied first for the
  // check below. Binding the port again shows that the sockets are really closed.
  void release(HostTransport t) {
    auto started = std::chrono::steady_clock::now();
    std::uint16_t port = t.mux_port;
    rt.run(HostTransport::release(std::move(t)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(bind_dual_stack(rt.ex(), port)) << "port " << port << " not free after release";
  }

  TestIo rt;
  // Port mapping is on for the whole fixture; a test can put its own ScopedEnv on top.
  ScopedEnv upnp_{"TAVRO_UPNP", "1"};
  std::unique_ptr<StunServer> a_, b_;
  // Declared after the servers, so it is destroyed before them.
  std::unique_ptr<ScopedEnv> stun_env_;
};

TEST_F(LanTransportTest, UpnpWinsTheNatPmpMappingIsGivenBackAndThePortIsKept) {
  Igd igd(kGateway, kWan);
  NatPmpGateway natpmp(kGateway, {ip(kWan)});
  stun_sees(fmt::format("{}:40000", kWan));
  base::log::Capture cap;
  HostTransport t = open();
  ASSERT_TRUE(t.mapping);
  EXPECT_EQ(t.mapping->kind, "upnp");
  auto lan = nat::local_ipv4();
  ASSERT_TRUE(lan);
  EXPECT_EQ(t.mapping->local_ip, *lan);
  EXPECT_EQ(t.mapping->external_port, t.mux_port);
  EXPECT_TRUE(eventually([&] { return natpmp.table().empty(); }))
      << "the losing NAT-PMP mapping was left on the gateway";
  EXPECT_GE(natpmp.requests(), 3);  // address, mapping, removal
  auto table = igd.table();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->second.client, lan->to_string());
  EXPECT_EQ(table.begin()->second.description, "tavro");

  ASSERT_TRUE(t.srflx);
  EXPECT_EQ(t.srflx->source, "upnp");
  EXPECT_EQ(t.nat_class, MappingClass::Eim);
  // The text from " probe=" on is left out of the exact comparison; the part after it is checked
  // by substring.
  EXPECT_EQ(t.diag().substr(0, t.diag().find(" probe=")),
            fmt::format("udp={} upnp={}:{} map=eim", t.mux_port, kWan, t.mux_port));
  EXPECT_THAT(t.diag(), HasSubstr(fmt::format(" lan={} igd=upnp:{}:{} maps=", *lan, kWan, t.mux_port)));
  auto cands = t.srflx_candidates();
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(cands[0].candidate, fmt::format("candidate:muxsrflx 1 udp 1694498815 {} {} typ srflx raddr {} rport {}",
                                            kWan, t.mux_port, *lan, t.mux_port));
  EXPECT_TRUE(t.initial_ice({{{"stun:x"}, {}, {}}}).empty());

  // Other traffic on the port reaches the mux; a re-probe's answers do not.
  asio::ip::udp::socket stranger(rt.io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  // The first byte 0x80 lies in the RTP range, so this can't be taken for a STUN answer.
  std::array<std::uint8_t, 4> junk{0x80, 0, 0, 0};
  stranger.send_to(asio::buffer(junk), asio::ip::udp::endpoint(asio::ip::make_address("10.77.0.1"), t.mux_port));
  rt.run(t.refresh_srflx(1));
  EXPECT_EQ(t.srflx->source, "upnp");
  for (int i = 0; i < 100 && t.mux->stats().received == 0; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one: the stranger's datagram was counted, and the STUN answers to the re-probe were
  // not.
  EXPECT_EQ(t.mux->stats().received, 1u);

  std::uint16_t port = t.mux_port;
  release(std::move(t));
  EXPECT_TRUE(igd.table().empty());
  // Releasing a mapped transport leaves its port behind, which lets the next open() come up on the
  // same one.
  EXPECT_EQ(LAST_MUX_PORT, port);

  HostTransport again = open();
  EXPECT_EQ(again.mux_port, port);
  // The capture covers both opens. The first started with LAST_MUX_PORT at 0, so the single
  // message belongs to the second.
  EXPECT_EQ(cap.count(fmt::format("udp mux kept port {}", port)), 1u);
  release(std::move(again));
  EXPECT_TRUE(igd.table().empty());
  EXPECT_TRUE(eventually([&] { return natpmp.table().empty(); }));
}

TEST_F(LanTransportTest, NatPmpAloneMayGrantAnotherPort) {
  // The gateway grants 41000 whatever the mux port is, so the external and the local port have to
  // be kept apart.
  NatPmpGateway natpmp(kGateway, {ip(kWan), 41000});
  stun_sees(fmt::format("{}:41000", kWan));
  HostTransport t = open();
  ASSERT_TRUE(t.mapping);
  EXPECT_EQ(t.mapping->kind, "natpmp");
  EXPECT_EQ(t.mapping->external_port, 41000);
  EXPECT_EQ(t.mapping->local_port, t.mux_port);
  // std::get throws if the handle holds another kind, which fails the test.
  auto& h = std::get<nat::MappingHandle::NatPmp>(t.mapping->handle.v);
  EXPECT_EQ(h.private_port, t.mux_port);
  EXPECT_EQ(h.public_port, 41000);
  EXPECT_THAT(t.diag(), HasSubstr(fmt::format("natpmp={}:41000 map=eim remap ", kWan)));
  // Renewed while the mapping is still in place, before release gives it back.
  EXPECT_TRUE(rt.run(nat::renew_port(*t.mapping)));
  release(std::move(t));
  EXPECT_TRUE(eventually([&] { return natpmp.table().empty(); }));
}

TEST_F(LanTransportTest, OutcomesWithoutAMappingLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::optional<std::string> igd_wan;  // none: no IGD at all
    std::string upnp_env;
    std::string reason;
  };
  // The first case has a usable gateway but the switch is off, so the reason is "off". The other
  // three have it on and end in "miss": no gateway, a carrier-grade address, and an empty external
  // address.
  for (const auto& c : std::vector<Case>{
           {"switched off", "198.18.5.5", "0", "off"},
           {"no gateway", std::nullopt, "1", "miss"},
           {"gateway behind carrier-grade NAT", "100.64.0.1", "1", "miss"},
           {"gateway without an external address", "", "1", "miss"},
       }) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Igd> igd;
    if (c.igd_wan) igd = std::make_unique<Igd>(kGateway, *c.igd_wan);
    ScopedEnv env("TAVRO_UPNP", c.upnp_env);
    // STUN still answers, so open() succeeds without a mapping.
    stun_sees("198.18.7.7:40000");
    base::log::Capture cap;
    HostTransport t = open();
    EXPECT_FALSE(t.mapping);
    EXPECT_EQ(t.nat_reason, c.reason);
    EXPECT_THAT(t.diag(), HasSubstr(fmt::format(" igd={} ", c.reason)));
    if (c.reason == "miss") {
      // A miss is reported only after two retries have been logged.
      EXPECT_EQ(cap.count("nat map retry"), 2u);
    }
    if (igd) {
      EXPECT_TRUE(igd->table().empty());
      if (c.reason == "miss") {
        // An empty table alone could mean that nothing was ever added. The delete call shows that
        // the cleanup reached the gateway.
        EXPECT_THAT(igd->actions(), ::testing::Contains("DeletePortMapping"));
      }
    }
    release(std::move(t));
    // Without a mapping the port is not remembered, so the next case also starts from 0.
    EXPECT_EQ(LAST_MUX_PORT, 0);
  }
}

TEST_F(LanTransportTest, TakenExternalPortGetsAnotherOne) {
  Igd igd(kGateway, kWan);
  stun_sees(fmt::format("{}:40000", kWan));
  // The kept port makes the mux come up on 45000, the very port another device already holds on
  // the gateway. The local port stays, and only the external one has to differ.
  LAST_MUX_PORT = 45000;
  igd.occupy(45000);
  HostTransport t = open();
  EXPECT_EQ(t.mux_port, 45000);
  ASSERT_TRUE(t.mapping);
  EXPECT_NE(t.mapping->external_port, 45000);
  EXPECT_THAT(igd.actions(), ::testing::Contains("AddAnyPortMapping"));
  // The other device's entry plus the new one.
  EXPECT_EQ(igd.table().size(), 2u);
  release(std::move(t));
  EXPECT_EQ(igd.table().size(), 1u);  // only the other device's
}

TEST_F(LanTransportTest, MappingOvertakenByTheCutOffIsRemoved) {
  Igd igd(kGateway, kWan);
  // The answer with the external address comes after 3.5 s, too late for map_port, which reports a
  // miss although its AddPortMapping call has already gone out.
  igd.delay_external_ip(3500ms);
  auto r = rt.run(nat::map_port(47000, 1));
  EXPECT_FALSE(r.mapping);
  EXPECT_EQ(r.reason, "miss");
  EXPECT_THAT(igd.actions(), ::testing::Contains("AddPortMapping"));
  // Looks for about 2 s, and if the entry is still there, sleeps 3 s more and looks once again.
  // The comma operator discards the sleep and yields the last check.
  EXPECT_TRUE(eventually([&] { return igd.table().empty(); }) ||
              (std::this_thread::sleep_for(3s), igd.table().empty()))
      << "the late mapping stayed on the gateway";
}

}  // namespace
}  // namespace tavro::rtc::transport
