/*
 * Checks that socket addresses keep their value through text, through the system's sockaddr form
 * and through Asio endpoints. The tests start from strings given to parse, so the later checks
 * rest on parsing as well. Results are compared as printed text or with operator==, which looks at
 * the address family as well as the bytes and the port.
 */
#include "base/net.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/endpoint.h"

namespace tavro::base {
namespace {

// Among the refused inputs, ::1:5 without brackets could be ::1 with port 5 or a whole IPv6
// address, and 65536 is one past the largest 16-bit port.
TEST(Net, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"[::1]:3478", "[::1]:3478"},
      {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"::1:5", nullptr},
      {"[1.2.3.4]:5", nullptr},
      {"host:5", nullptr},
      {"1.2.3:5", nullptr},
  };
  for (auto& c : cases) {
    auto a = SocketAddr::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out);
    EXPECT_EQ(fmt::format("{}", *a), c.out);
  }
}

TEST(Net, MappedAddressesAndSockaddrRoundTrip) {
  auto mapped = IpAddr::parse("::ffff:10.0.0.7").value();
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_EQ(mapped.unmapped(), IpAddr::v4(10, 0, 0, 7));
  EXPECT_EQ(IpAddr::v4(10, 0, 0, 7).to_v4_mapped(), mapped);
  EXPECT_FALSE(IpAddr::parse("2001:db8::1")->is_v4_mapped());
  EXPECT_TRUE(IpAddr::parse("127.1.2.3")->is_loopback());
  EXPECT_TRUE(IpAddr::parse("::1")->is_loopback());
  for (const char* s : {"10.1.2.3:40000", "[2001:db8::5]:1"}) {
    auto a = SocketAddr::parse(s).value();
    sockaddr_storage ss;
    a.to_sockaddr(ss);
    EXPECT_EQ(SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss)), a);
  }
}

TEST(Net, AsioEndpoints) {
  for (const char* s : {"10.1.2.3:40000", "[2001:db8::5]:1", "[::ffff:10.0.0.7]:9"}) {
    const auto a = SocketAddr::parse(s).value();
    const auto tcp = to_endpoint<boost::asio::ip::tcp::endpoint>(a);
    EXPECT_EQ(tcp.address().to_string(), a.ip().to_string()) << s;
    EXPECT_EQ(tcp.port(), a.port()) << s;
    EXPECT_EQ(SocketAddr::from_sockaddr(tcp.data()), a) << s;
    const auto udp = to_endpoint<boost::asio::ip::udp::endpoint>(a);
    EXPECT_EQ(udp.address(), tcp.address()) << s;
    EXPECT_EQ(SocketAddr::from_sockaddr(udp.data()), a) << s;
  }
}

}  // namespace
}  // namespace tavro::base
