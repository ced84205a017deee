#include "rtc/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/text.h"
#include "tests/nat/runtime.h"
#include "tests/nat/standins.h"
#include "webrtc/stun/message.h"

namespace tavro::rtc::transport {
namespace {

using ::testing::HasSubstr;
using srflx::probe::Chosen;
using srflx::probe::ProbeEntry;
using srflx::probe::ProbeReport;
using testing::nat::ScopedEnv;
using testing::nat::StunServer;
using testing::nat::TestIo;
namespace asio = boost::asio;

// Both helpers dereference the parse result unchecked, so they are only for well-formed literals.
base::IpAddr ip(std::string_view s) { return *base::IpAddr::parse(s); }
base::SocketAddr sa(std::string_view s) { return *base::SocketAddr::parse(s); }

// --- the shared socket ----------------------------------------------------------------

TEST(DualStackTest, Ipv4PeersAppearUnmappedAndProbeAnswersStayOut) {
  TestIo rt;
  auto socket = *bind_dual_stack(rt.ex(), 0);
  auto gate = std::make_shared<srflx::probe::ProbeGate>();
  DualStackConn conn(socket, gate);
  auto port = socket->local_endpoint().port();
  // The socket is bound to [::], yet the connection reports the unspecified IPv4 address with the
  // real port.
  EXPECT_EQ(conn.local_addr(), base::SocketAddr(base::IpAddr(), port));
  EXPECT_EQ(conn.remote_addr(), std::nullopt);
  // connect must refuse, because fixing one peer would cut off the others that share the socket.
  EXPECT_FALSE(rt.run(conn.connect(sa("127.0.0.1:9"))));

  asio::ip::udp::socket peer(rt.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto peer_port = peer.local_endpoint().port();
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto armed = webrtc::stun::random_transaction_id();
  // The gate claims an answer by its transaction id and the address it was asked of, so both have
  // to match what the peer sends next.
  gate->arm({{armed, ip("127.0.0.1")}});
  auto answer = webrtc::stun::Builder(webrtc::stun::Class::Success, webrtc::stun::kBinding, armed)
                    .xor_mapped_address(sa("198.18.0.1:1"))
                    .build();
  peer.send_to(asio::buffer(answer), to);                           // claimed by the gate
  // A STUN header is 20 bytes, so 19 bytes can't be an answer even though they start with the
  // armed one.
  peer.send_to(asio::buffer(answer.data(), 19), to);                // too short: the mux's
  std::array<std::uint8_t, 1500> buf;
  // The full answer was sent first, but the read returns the second datagram: the receiver
  // swallowed the claimed one and went on reading within the same call.
  auto got = rt.run(conn.receive_from(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 19u);
  EXPECT_EQ(got->from, base::SocketAddr(ip("127.0.0.1"), peer_port));
  // The one armed query has been answered, so nothing is outstanding.
  EXPECT_TRUE(gate->complete());

  // And back: an IPv4 destination through the dual-stack socket.
  ASSERT_TRUE(conn.send_to(std::span<const std::uint8_t>(answer.data(), 4), base::SocketAddr(ip("127.0.0.1"), peer_port)));
  // The reply's source port shows that it left through the shared socket, which NAT mappings
  // depend on.
  asio::ip::udp::endpoint from;
  EXPECT_EQ(peer.receive_from(asio::buffer(buf), from), 4u);
  EXPECT_EQ(from.port(), port);
}

TEST(DualStackTest, BusyPortErrorsAndIpv4Fallback) {
  TestIo rt;
  // This holder takes the port for IPv4 as well as IPv6, so the IPv4 fallback below has to fail
  // too.
  auto held = *bind_dual_stack(rt.ex(), 0);
  auto port = held->local_endpoint().port();
  auto again = bind_dual_stack(rt.ex(), port);
  ASSERT_FALSE(again);
  // message() gives only the outermost context. The system error sits further down the chain.
  EXPECT_EQ(again.error().message(), fmt::format("bind :: {}", port));
  auto fallback = bind_ice_udp(rt.ex(), port);
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().message(), fmt::format("bind ice udp {}", port));

  // An IPv6-only holder leaves the IPv4 side free.
  auto v6only = webrtc::mux::UdpSocketConn::bind(rt.ex(), sa("[::]:0"));
  ASSERT_TRUE(v6only);
  auto p6 = (*v6only)->socket()->local_endpoint().port();
  // Capture has to exist before the bind, as the warning is logged during it.
  base::log::Capture cap;
  auto v4 = bind_ice_udp(rt.ex(), p6);
  ASSERT_TRUE(v4);
  EXPECT_EQ((*v4)->local_endpoint().port(), p6);
  // The text after the port and colon is the system's own error, so the match stops before it.
  EXPECT_EQ(cap.count(fmt::format("dual-stack udp bind {} failed (bind :: {}: ", p6, p6)), 1u);
  // An IPv4 socket takes the other branch of local_addr and still gives the same unspecified
  // address.
  DualStackConn conn(*v4, nullptr);
  EXPECT_EQ(conn.local_addr(), base::SocketAddr(base::IpAddr(), p6));
}

// --- API objects ----------------------------------------------------------------------------

TEST(ApiTest, AddressFilters) {
  // A usable LAN address pins gathering to exactly that address, so even other private addresses
  // are refused.
  auto pinned = ipv4_filter(ip("192.168.1.20"));
  EXPECT_TRUE(pinned(ip("192.168.1.20")));
  EXPECT_FALSE(pinned(ip("192.168.1.21")));
  EXPECT_FALSE(pinned(ip("10.0.0.5")));
  // A link-local address is no use as a pin, so the filter falls back to judging each address by
  // itself.
  auto open = ipv4_filter(ip("169.254.3.4"));
  for (std::string_view a : {"10.0.0.5", "192.168.1.21", "240.0.0.1", "24.1.2.3"}) EXPECT_TRUE(open(ip(a))) << a;
  for (std::string_view a : {"169.254.3.4", "127.0.0.1", "25.1.2.3", "26.1.2.3", "230.1.1.1", "0.0.0.0",
                             "255.255.255.255", "2001:db8::1"})
    EXPECT_FALSE(open(ip(a))) << a;
  // No address at all gives the open filter too.
  EXPECT_TRUE(ipv4_filter(std::nullopt)(ip("10.0.0.5")));
  // The IPv6 filter is pinned in the same way and refuses IPv4 addresses outright.
  auto v6 = ipv6_filter(ip("2001:db8::5"));
  EXPECT_TRUE(v6(ip("2001:db8::5")));
  EXPECT_FALSE(v6(ip("2001:db8::6")));
  EXPECT_FALSE(v6(ip("10.0.0.5")));
}

TEST(ApiTest, BuildsOverTheSharedMuxWithTheCodecTable) {
  TestIo rt;
  auto socket = *bind_dual_stack(rt.ex(), 0);
  auto mux = *webrtc::mux::UdpMux::create(rt.ex(), std::make_unique<DualStackConn>(socket, nullptr));
  auto api = build_api(mux, media::probe::VideoCodec::Av1, false);
  ASSERT_TRUE(api);
  EXPECT_EQ((*api)->setting_engine().udp_mux(), mux);
  auto& video = (*api)->media_engine().codecs(webrtc::media::MediaKind::Video);
  // Only the codec asked for is registered, so a viewer can't negotiate another one.
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].payload_type, 41);
  // The address would pass the open IPv4 filter, so the refusal comes from the interface name. On
  // the next line it is the other way round: the interface is ordinary and the address is IPv6.
  EXPECT_FALSE((*api)->setting_engine().network_filter().allows("docker0", ip("10.0.0.5")));
  EXPECT_FALSE((*api)->setting_engine().network_filter().allows("eth0", ip("2001:db8::1")));
  // The mux is closed while the runtime can still run, so its reads end before the io context
  // goes.
  rt.run(mux->close());
}

// --- folding results ------------------------------------------------------------------------

nat::PortMapping upnp_mapping(std::string_view ext, std::uint16_t port) {
  return nat::PortMapping{"upnp", ip(ext), port, ip("192.168.1.10"), 50000,
                          nat::MappingHandle{nat::MappingHandle::Upnp{
                              std::make_shared<nat::UpnpGateway>(nat::UpnpGateway{"http://gw/ctl", "x"}), port}}};
}

// The chosen address always carries port 50000 and the same class as the report. Entries are left
// empty, and tests that care about merging fill them in.
ProbeReport report(std::optional<std::string_view> chosen_ip, MappingClass cls, std::uint8_t answered) {
  ProbeReport p;
  p.cls = cls;
  p.queried = 4;
  p.sent = 4;
  p.answered = answered;
  if (chosen_ip) p.chosen = Chosen{"stun", ip(*chosen_ip), 50000, cls};
  return p;
}

TEST(FoldTest, DiscoveryCases) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  {
    HostTransport t;
    t.mux_port = 50000;
    // The gateway missed but STUN chose an address, so the STUN result is advertised and the
    // reason for the miss is kept for diagnosis.
    t.fold_discovery_at(now, {std::nullopt, "miss"}, report("198.18.0.1", MappingClass::Eim, 4));
    ASSERT_TRUE(t.srflx);
    EXPECT_EQ(t.srflx->source, "stun");
    EXPECT_EQ(t.nat_class, MappingClass::Eim);
    EXPECT_EQ(t.nat_reason, "miss");
    // A mapping known only from STUN is checked again after 25 seconds, against 300 for one the
    // gateway holds.
    EXPECT_EQ(t.next_check, now + 25s);
    // With a predictable NAT and an address to advertise, viewers need no STUN servers of their
    // own.
    EXPECT_TRUE(t.initial_ice({{{"stun:a"}, {}, {}}}).empty());
  }
  {
    // No server answered at all: its own class, and viewers get the servers.
    HostTransport t;
    t.fold_discovery_at(now, {std::nullopt, "off"}, report(std::nullopt, MappingClass::Unknown, 0));
    EXPECT_FALSE(t.srflx);
    EXPECT_EQ(t.nat_class, MappingClass::NoAnswer);
    EXPECT_EQ(t.initial_ice({{{"stun:a"}, {}, {}}}).size(), 1u);
  }
  {
    HostTransport t;
    t.fold_discovery_at(now, {upnp_mapping("198.18.0.9", 50001), std::nullopt},
                        report("198.18.0.9", MappingClass::Unknown, 1));
    ASSERT_TRUE(t.srflx);
    EXPECT_EQ(t.srflx->source, "upnp");
    EXPECT_EQ(t.srflx->port, 50001);
    EXPECT_EQ(t.nat_class, MappingClass::Eim);
    EXPECT_EQ(t.next_check, now + 300s);
    ASSERT_TRUE(t.igd);
    EXPECT_EQ(t.igd->external_port, 50001);
    // A later fold without a mapping keeps it, and its deadline.
    t.fold_discovery_at(now + 10s, {std::nullopt, "miss"}, report(std::nullopt, MappingClass::Unknown, 0));
    EXPECT_TRUE(t.mapping);
    // Still counted from the first fold: now + 300s, not now + 310s.
    EXPECT_EQ(t.next_check, now + 300s);
    EXPECT_EQ(t.srflx->source, "upnp");
    // The "miss" just passed in is not recorded, because the earlier mapping still stands.
    EXPECT_EQ(t.nat_reason, std::nullopt);
    // Double NAT: STUN wins.
    base::log::Capture cap;
    t.fold_discovery_at(now + 20s, {std::nullopt, std::nullopt}, report("198.18.7.7", MappingClass::Eim, 2));
    EXPECT_EQ(t.srflx->source, "stun");
    EXPECT_EQ(cap.count("upnp wan 198.18.0.9 disagrees with stun 198.18.7.7; double nat, trusting stun"), 1u);
  }
}

TEST(FoldTest, RefreshKeepsWhatItCannotImprove) {
  auto now = std::chrono::steady_clock::now();
  HostTransport t;
  t.fold_discovery_at(now, {std::nullopt, "miss"}, report("198.18.0.1", MappingClass::Unknown, 1));
  t.entries = {ProbeEntry{srflx::classify::Mapping{ip("198.18.0.1"), 50000}, "cf", std::nullopt, ip("127.0.0.2")},
               ProbeEntry{std::nullopt, "goog", "timeout", ip("127.0.0.3")}};
  // Nothing was chosen in this round, so the advertised address must survive while the class still
  // moves to Edm.
  ProbeReport edm = report(std::nullopt, MappingClass::Edm, 2);
  edm.entries = {ProbeEntry{srflx::classify::Mapping{ip("198.18.0.2"), 50000}, "goog", std::nullopt, ip("127.0.0.3")},
                 ProbeEntry{std::nullopt, "cf", "timeout", ip("127.0.0.2")},
                 ProbeEntry{srflx::classify::Mapping{ip("198.18.0.3"), 50000}, "twilio", std::nullopt, ip("127.0.0.4")}};
  t.fold_refresh_at(now, edm);
  EXPECT_EQ(t.srflx->ip, ip("198.18.0.1"));
  EXPECT_EQ(t.nat_class, MappingClass::Edm);
  // Two old entries and three new ones give three, because results for a known server are merged
  // into its existing place.
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.entries[0].mapped->first, ip("198.18.0.1"));  // "cf" not overwritten by a failure
  EXPECT_EQ(t.entries[1].mapped->first, ip("198.18.0.2"));  // "goog" overwritten
  EXPECT_EQ(t.entries[1].outcome, std::nullopt);
  EXPECT_EQ(t.entries[2].tag, "twilio");                    // appended
}

// Behind a carrier-grade NAT every answer is unusable: once any answer came
// back the class is no longer "noanswer", and the picture shows why
// nothing is advertised.
TEST(FoldTest, RefreshWithOnlyUnusableAnswersLeavesNoAnswer) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  HostTransport t;
  t.mux_port = 50000;
  // Reused as the last round below, where it must not have the effect it has here.
  ProbeReport silent = report(std::nullopt, MappingClass::Unknown, 0);
  silent.entries = {ProbeEntry{std::nullopt, "cf", "timeout", ip("127.0.0.2")},
                    ProbeEntry{std::nullopt, "goog", "timeout", ip("127.0.0.3")}};
  t.fold_discovery_at(now, {std::nullopt, "miss"}, silent);
  ASSERT_EQ(t.nat_class, MappingClass::NoAnswer);

  ProbeReport cgnat = report(std::nullopt, MappingClass::Unknown, 2);
  cgnat.entries = {ProbeEntry{srflx::classify::Mapping{ip("100.64.1.2"), 40000}, "cf", "cgnat", ip("127.0.0.2")},
                   ProbeEntry{srflx::classify::Mapping{ip("100.64.1.2"), 40001}, "goog", "cgnat", ip("127.0.0.3")}};
  t.fold_refresh_at(now + 30s, cgnat);
  EXPECT_EQ(t.nat_class, MappingClass::Unknown);
  EXPECT_EQ(t.answered, 2);
  EXPECT_FALSE(t.srflx);
  // The probe field reads 4 queried, 4 sent and 2 answered. The drop reason comes from the
  // entries, since the class itself is only Unknown.
  EXPECT_THAT(t.diag(), HasSubstr(" probe=q4r4a2 nat=miss drop=cgnat "));
  EXPECT_THAT(t.diag(), HasSubstr("maps=100.64.1.2:40000@cf/127.0.0.2!cgnat,100.64.1.2:40001@goog/127.0.0.3!cgnat"));

  // A later silent round does not take the answers back.
  t.fold_refresh_at(now + 60s, silent);
  EXPECT_EQ(t.nat_class, MappingClass::Unknown);
  EXPECT_THAT(t.diag(), HasSubstr(" drop=cgnat "));
}

// --- candidates and diagnosis --------------------------------------------------------------

std::vector<std::string> foundations_and_ports(const std::vector<webrtc::pc::IceCandidateInit>& cands) {
  std::vector<std::string> out;
  for (auto& c : cands) {
    auto parts = base::split_blanks(c.candidate);
    out.push_back(fmt::format("{}:{}", parts[0].substr(10), parts[5]));
  }
  return out;
}

TEST(SrflxCandidatesTest, AdvertisedMappingExtrasAndGuesses) {
  HostTransport t;
  t.mux_port = 50000;
  // Without an advertised address there is nothing to build extras or guesses on.
  EXPECT_TRUE(t.srflx_candidates().empty());
  t.srflx = Srflx{"stun", ip("203.0.113.5"), 40000, MappingClass::Eim};
  t.entries = {ProbeEntry{srflx::classify::Mapping{ip("203.0.113.5"), 40000}, "cf", std::nullopt, ip("127.0.0.2")}};
  auto one = t.srflx_candidates();
  ASSERT_EQ(one.size(), 1u);
  // The priority follows the ICE formula: 100 * 2^24 + 65535 * 2^8 + (256 - 1) = 1694498815, with
  // type preference 100 and component 1.
  EXPECT_THAT(one[0].candidate, ::testing::StartsWith("candidate:muxsrflx 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr "));
  EXPECT_THAT(one[0].candidate, ::testing::EndsWith(" rport 50000"));
  EXPECT_EQ(one[0].sdp_mid, "0");

  t.entries.push_back(ProbeEntry{srflx::classify::Mapping{ip("203.0.113.5"), 40010}, "goog", std::nullopt, ip("127.0.0.3")});
  // The address is unusable, but its port still helps to show how the NAT hands out ports.
  t.entries.push_back(ProbeEntry{srflx::classify::Mapping{ip("100.64.0.1"), 40020}, "stun", "cgnat", ip("127.0.0.4")});
  // The observed ports 40000, 40010 and 40020 come first. Then 40030 carries on their step of 10,
  // 40011 to 40014 follow, and the local mux port 50000 comes last.
  EXPECT_THAT(foundations_and_ports(t.srflx_candidates()),
              ::testing::ElementsAre("muxsrflx:40000", "muxsrflx2:40010", "muxsrflx3:40020", "muxsrflx4:40030",
                                     "muxsrflx5:40011", "muxsrflx6:40012", "muxsrflx7:40013", "muxsrflx8:40014",
                                     "muxsrflx9:50000"));
  // The step is now 65534 - 65300 = 234. Adding one to 65534 gives 65535, and the next guess would
  // no longer be a valid port.
  t.srflx->port = 65534;
  t.entries = {ProbeEntry{srflx::classify::Mapping{ip("203.0.113.5"), 65300}, "cf", std::nullopt, ip("127.0.0.2")}};
  t.mux_port = 900;
  // Step above 128: only +1.. guesses, none past 65535; no mux-port extra below 1024.
  EXPECT_THAT(foundations_and_ports(t.srflx_candidates()),
              ::testing::ElementsAre("muxsrflx:65534", "muxsrflx2:65300", "muxsrflx3:65535"));
}

TEST(DiagTest, LineForms) {
  HostTransport t;
  t.mux_port = 50000;
  t.queried = 4;
  t.sent = 4;
  t.answered = 3;
  // The LAN address depends on the machine running the test, so the expected text is built from
  // the same lookup.
  auto lan = nat::local_ipv4();
  std::string lan_text = lan ? fmt::format("lan={}", *lan) : "lan=none";
  // With no reason recorded the line shows nat=miss, and empty entries appear as a single dash.
  EXPECT_EQ(t.diag(), fmt::format("udp=50000 srflx=no map=unknown probe=q4r4a3 nat=miss drop=none {} igd=none maps=-", lan_text));
  t.nat_class = MappingClass::Edm;
  EXPECT_THAT(t.diag(), HasSubstr(" drop=edm "));
  t.nat_class = MappingClass::Unknown;
  // Of the two outcomes, "cgnat" is given as the drop reason rather than "timeout", as it explains
  // why an answer couldn't be used.
  t.entries = {ProbeEntry{srflx::classify::Mapping{ip("100.64.0.1"), 1}, "cf", "cgnat", ip("127.0.0.2")},
               ProbeEntry{std::nullopt, "goog", "timeout", ip("127.0.0.3")}};
  t.nat_reason = "off";
  EXPECT_THAT(t.diag(), HasSubstr(" nat=off drop=cgnat "));
  // Each entry reads mapping@tag/server!outcome, with a dash where no mapping came back. The
  // reason "off" also fills the igd field.
  EXPECT_THAT(t.diag(), HasSubstr(" igd=off maps=100.64.0.1:1@cf/127.0.0.2!cgnat,-@goog/127.0.0.3!timeout"));

  t.srflx = Srflx{"natpmp", ip("198.18.0.1"), 50001, MappingClass::Eim};
  t.igd = Igd{"natpmp", ip("198.18.0.1"), 50001};
  // Once an address is advertised, the nat and drop fields disappear. "remap" appears because the
  // external port 50001 differs from the mux port 50000. The class shown is the advertised
  // address's Eim, although nat_class is Unknown.
  EXPECT_EQ(t.diag(), fmt::format("udp=50000 natpmp=198.18.0.1:50001 map=eim remap probe=q4r4a3 {} igd=natpmp:198.18.0.1:50001 "
                                  "maps=100.64.0.1:1@cf/127.0.0.2!cgnat,-@goog/127.0.0.3!timeout",
                                  lan_text));
  t.srflx->port = 50000;
  EXPECT_THAT(t.diag(), HasSubstr("map=eim probe="));
}

// --- a whole live on loopback: no gateway, STUN stand-ins -----------------------------------

TEST(HostTransportTest, OpensProbesRefreshesAndReleases) {
  TestIo rt;
  // Every server sees the same mapping, but not on the local port: the
  // port counts as stale and a fresh one is tried (and kept, since its
  // probe also yields a mapping).
  StunServer a(sa("127.0.0.2:0"), {sa("198.18.0.1:40000")});
  StunServer b(sa("127.0.0.3:0"), {sa("198.18.0.1:40000")});
  ScopedEnv stun("TAVRO_STUN", a.address().to_string() + "," + b.address().to_string());
  ScopedEnv upnp("TAVRO_UPNP", "0");
  // A port left over from an earlier transport in this process would change which port open tries.
  LAST_MUX_PORT = 0;
  base::log::Capture cap;
  auto opened = rt.run(HostTransport::open(media::probe::VideoCodec::H264, true));
  ASSERT_TRUE(opened) << opened.error().chain();
  HostTransport t = std::move(*opened);
  EXPECT_EQ(cap.count("had stale/remapped NAT state; switched to fresh ephemeral port"), 1u);
  EXPECT_EQ(t.nat_reason, "off");
  ASSERT_TRUE(t.srflx);
  EXPECT_EQ(t.srflx->ip, ip("198.18.0.1"));
  EXPECT_EQ(t.nat_class, MappingClass::Eim);
  EXPECT_EQ(t.mux_port, t.socket->local_endpoint().port());
  // A remapped port isn't remembered, so the next open won't start from it.
  EXPECT_EQ(LAST_MUX_PORT, 0);
  EXPECT_FALSE(t.v6);  // no global IPv6 address here
  // Two servers are configured, so two are queried, sent to and answered.
  EXPECT_THAT(t.diag(), HasSubstr(fmt::format("udp={} stun=198.18.0.1:40000 map=eim remap probe=q2r2a2", t.mux_port)));

  // Re-probe through the running mux.
  int before = a.requests();
  rt.run(t.refresh_srflx(1));
  // One attempt per server means exactly one more request here.
  EXPECT_EQ(a.requests(), before + 1);
  EXPECT_EQ(t.answered, 2);
  // The answers reached the shared socket, but the gate claimed them before the mux could count
  // them.
  EXPECT_EQ(t.mux->stats().received, 0u);

  // Copied now, because release takes the transport away.
  std::uint16_t port = t.mux_port;
  rt.run(HostTransport::release(std::move(t)));
  EXPECT_EQ(cap.count("still busy after hangup"), 0u);
  // Binding the same port again succeeds only if release really closed the socket.
  EXPECT_TRUE(bind_dual_stack(rt.ex(), port));
  EXPECT_EQ(LAST_MUX_PORT, 0);
}

TEST(HostTransportTest, NoLanAddressMeansNolan) {
  TestIo rt;
  ScopedEnv upnp("TAVRO_UPNP", "1");
  // The "nolan" reason can only occur on a host without a LAN address, so elsewhere the test
  // skips.
  if (nat::local_ipv4()) GTEST_SKIP() << "this namespace has a route";
  auto r = rt.run(nat::map_port(40000, 3));
  EXPECT_EQ(r.reason, "nolan");
  EXPECT_FALSE(r.mapping);
  ScopedEnv off("TAVRO_UPNP", "0");
  // There is still no LAN address, so getting "off" shows that the switch is checked first.
  EXPECT_EQ(rt.run(nat::map_port(40000, 3)).reason, "off");
}

}  // namespace
}  // namespace tavro::rtc::transport
