/*
 * Checks the pure classification helpers and the public IPv4 rule with fixed inputs, so no socket
 * or STUN server is involved. Most tests are tables of cases, with the failing input streamed into
 * the message. The candidate test is the exception: it carries two lists through successive calls,
 * so the order of its calls matters.
 */
#include "rtc/srflx/classify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rtc/nat.h"
#include "rtc/srflx/probe.h"

namespace tavro::rtc::srflx::classify {
namespace {

// Dereferences the parse result directly, so pass only valid address literals.
base::IpAddr ip(std::string_view s) { return *base::IpAddr::parse(s); }

TEST(ClassifyTest, MappingClassOfLists) {
  // The three mappings differ in one part at a time: b changes only the port of a, and c only its
  // address. Either difference must make a mapping distinct.
  Mapping a{ip("203.0.113.1"), 40000}, b{ip("203.0.113.1"), 40001}, c{ip("203.0.113.2"), 40000};
  struct Case {
    std::vector<Mapping> maps;
    MappingClass want;
  };
  // Covers the size limit, a clear majority in both orders, a two-to-two tie, and lists in which
  // nothing repeats.
  for (const auto& k : std::vector<Case>{{{}, MappingClass::Unknown},
                                         {{a}, MappingClass::Unknown},
                                         {{a, a}, MappingClass::Eim},
                                         {{a, b}, MappingClass::Edm},
                                         {{a, a, b}, MappingClass::Eim},
                                         {{b, a, a}, MappingClass::Eim},
                                         {{a, a, b, b}, MappingClass::Edm},
                                         {{a, b, c}, MappingClass::Edm}}) {
    EXPECT_EQ(classify_maps(k.maps), k.want) << k.maps.size();
  }
  EXPECT_EQ(word(MappingClass::Eim), "eim");
  EXPECT_EQ(word(MappingClass::Edm), "edm");
  EXPECT_EQ(word(MappingClass::Unknown), "unknown");
}

TEST(ClassifyTest, FormatMaps) {
  using probe::ProbeEntry;
  EXPECT_EQ(format_maps({}), "maps=-");
  EXPECT_EQ(format_maps({ProbeEntry{std::nullopt, "cf", "url", std::nullopt}}), "maps=-@cf!url");
  // The initializers run mapping, tag, outcome, server, while the text puts the server before the
  // outcome. The last entry has both a mapping and an outcome, and both must be printed.
  EXPECT_EQ(format_maps({ProbeEntry{Mapping{ip("203.0.113.9"), 50000}, "cf", std::nullopt, ip("198.51.100.7")},
                         ProbeEntry{std::nullopt, "goog", "dns", std::nullopt},
                         ProbeEntry{Mapping{ip("100.64.1.2"), 1}, "stun", "cgnat", ip("2001:db8::1")}}),
            "maps=203.0.113.9:50000@cf/198.51.100.7,-@goog!dns,100.64.1.2:1@stun/2001:db8::1!cgnat");
}

TEST(ClassifyTest, StunTags) {
  EXPECT_EQ(stun_tag("stun:stun.cloudflare.com:3478"), "cf");
  // Upper case must not matter, and this host lacks "stun1.", so it stays with the plain tag.
  EXPECT_EQ(stun_tag("STUN:STUN.L.GOOGLE.COM:19302"), "goog");
  EXPECT_EQ(stun_tag("stun:stun1.l.google.com:19302"), "goog1");
  EXPECT_EQ(stun_tag("global.stun.twilio.com"), "twilio");
  EXPECT_EQ(stun_tag("stun:127.0.0.1:3478"), "stun");
}

TEST(ClassifyTest, InterfaceFilter) {
  // Includes mixed case and matches in the middle of a name: "bridge-vmnet8" is refused for
  // "vmnet", while "bridge0" below passes.
  for (std::string_view name : {"utun3", "awdl0", "llw0", "ipsec0", "bridge-vmnet8", "tap0", "Docker0",
                                "VirtualBox Host-Only", "stunnel0", "veth12", "wg-wireguard"})
    EXPECT_FALSE(interface_allowed(name)) << name;
  for (std::string_view name : {"", "en0", "en1", "bridge0", "eth0", "lan0"}) EXPECT_TRUE(interface_allowed(name)) << name;
}

TEST(ClassifyTest, PushSrflxGuards) {
  std::vector<CandidateInit> extras;
  std::vector<Mapping> seen{{ip("203.0.113.5"), 40000}};
  push_srflx(extras, 50000, ip("203.0.113.5"), 40000, seen);  // already seen
  push_srflx(extras, 50000, ip("203.0.113.5"), 1023, seen);   // below 1024
  EXPECT_TRUE(extras.empty());
  // Offers ten new ports; the first eight, 41000 to 41007, fill the list and the last two are
  // refused.
  for (std::uint16_t p = 41000; p < 41010; ++p) push_srflx(extras, 50000, ip("203.0.113.5"), p, seen);
  ASSERT_EQ(extras.size(), kMaxExtras);
  // The first extra is number 2, so its priority is 1694498815 - 2 = 1694498813.
  EXPECT_THAT(extras[0].candidate, ::testing::StartsWith("candidate:muxsrflx2 1 udp 1694498813 203.0.113.5 41000 typ "
                                                         "srflx raddr "));
  EXPECT_THAT(extras[0].candidate, ::testing::EndsWith(" rport 50000"));
  // The eighth extra is number 9, hence 1694498815 - 9 = 1694498806.
  EXPECT_THAT(extras[7].candidate, ::testing::StartsWith("candidate:muxsrflx9 1 udp 1694498806 "));
}

TEST(NatTest, PublicIpv4Rule) {
  for (std::string_view a : {"100.63.255.255", "100.128.0.0", "172.15.0.1", "172.32.0.1", "240.0.0.1", "0.1.2.3",
                             "255.255.255.254", "8.8.8.8", "192.0.3.1", "198.18.0.1"})
    EXPECT_TRUE(nat::is_public_ipv4(ip(a))) << a;
  for (std::string_view a : {"100.64.0.0", "100.127.255.255", "172.16.0.1", "172.31.255.255", "255.255.255.255",
                             "0.0.0.0", "10.1.2.3", "127.0.0.1", "192.168.1.1", "169.254.3.4", "192.0.2.1",
                             "198.51.100.7", "203.0.113.5", "224.0.0.1", "239.255.255.250", "2001:db8::1"})
    EXPECT_FALSE(nat::is_public_ipv4(ip(a))) << a;
}

}  // namespace
}  // namespace tavro::rtc::srflx::classify
