/*
 * Checks that the text of ICE candidate lines and STUN URLs turns into the expected fields, and
 * that input just outside the grammar is refused. The candidate tests parse a line and compare its
 * fields, or write it back with to_string() where the text has to survive unchanged.
 * Candidate::parse returns a value or an error, so a valid case asserts success before it reads a
 * field. Nothing here opens a socket or resolves a name.
 */
#include "webrtc/ice/candidate.h"

#include <gtest/gtest.h>

namespace tavro::webrtc::ice {
namespace {

TEST(IceCandidate, ParsesWhatBrowsersAndThisProgramWrite) {
  // The `a=` prefix is optional, the transport may come in capitals and is stored as `udp`, and
  // ufrag() finds its value among the name/value pairs after the fixed fields.
  auto c = Candidate::parse(
      "a=candidate:842163049 1 UDP 1677729535 203.0.113.7 54321 typ srflx raddr 10.0.0.1 rport 54320 generation 0 "
      "ufrag abcd network-id 1 network-cost 10");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->foundation, "842163049");
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->transport, "udp");
  EXPECT_TRUE(c->is_udp());
  EXPECT_EQ(c->priority, 1677729535u);
  EXPECT_EQ(c->address, "203.0.113.7");
  EXPECT_EQ(c->port, 54321);
  EXPECT_EQ(c->type, CandidateType::Srflx);
  EXPECT_EQ(c->related_address, "10.0.0.1");
  EXPECT_EQ(c->related_port, 54320);
  EXPECT_EQ(c->ufrag(), "abcd");
  EXPECT_EQ(c->socket_addr(), base::SocketAddr::parse("203.0.113.7:54321"));

  auto p = Candidate::parse("candidate:predsrflx50020 1 udp 1694489855 203.0.113.9 50020 typ srflx raddr 0.0.0.0 rport 9");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->to_string(), "candidate:predsrflx50020 1 udp 1694489855 203.0.113.9 50020 typ srflx raddr 0.0.0.0 rport 9");

  // A .local name is accepted in place of an address, but ip() is empty for it, so code that needs
  // an IP has to check first.
  auto m = Candidate::parse("candidate:1 1 udp 2122260223 1f0b9a2e-4c1d-4e5f-9a0b-1c2d3e4f5a6b.local 61234 typ host");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_mdns());
  EXPECT_FALSE(m->ip());

  auto t = Candidate::parse("candidate:2 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->is_udp());
  EXPECT_EQ(t->tcp_type, "active");

  // IPv6 text is lower-cased and an IPv4-mapped address becomes plain IPv4, so comparing address
  // strings does not split one host into two.
  auto v6 = Candidate::parse("candidate:3 1 udp 2122262783 2001:DB8::2 50000 typ host");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address, "2001:db8::2");
  auto mapped = Candidate::parse("candidate:3 1 udp 2122262783 ::ffff:10.0.0.3 50000 typ host");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->address, "10.0.0.3");
}

TEST(IceCandidate, RoundTrip) {
  // Component 1, udp and host are defaults: they are not set here, yet they appear in the text
  // below.
  Candidate c;
  c.foundation = "123";
  // The ICE formula gives a host 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431, where 255 is 256
  // minus component 1. Server-reflexive has 100 in place of 126.
  c.priority = candidate_priority(CandidateType::Host, 65535);
  c.address = "10.77.0.1";
  c.port = 50000;
  EXPECT_EQ(c.to_string(), "candidate:123 1 udp 2130706431 10.77.0.1 50000 typ host");
  EXPECT_EQ(Candidate::parse(c.to_string()), c);
  EXPECT_EQ(candidate_priority(CandidateType::Srflx, 65535), 1694498815u);  // 0x64FFFFFF
}

TEST(IceCandidate, RefusesBrokenLines) {
  for (const char* s : {
           "",
           "candidate:1 1 udp 2122260223 10.0.0.2 5000 typ",        // too few fields
           "candidate:1 0 udp 2122260223 10.0.0.2 5000 typ host",   // component 0
           "candidate:1 1 udp 0 10.0.0.2 5000 typ host",            // priority 0
           "candidate:1 1 udp 4294967296 10.0.0.2 5000 typ host",   // priority overflow
           "candidate:1 1 udp 1 10.0.0.2 65536 typ host",           // port overflow
           "candidate:1 1 udp 1 10.0.0.2 -1 typ host",
           "candidate:1 1 udp +1 10.0.0.2 5000 typ host",           // signs
           "candidate:1 -0 udp 1 10.0.0.2 5000 typ host",
           "candidate:1 1 udp 1 10.0.0.2 0x50 typ host",
           "candidate:1 1 udp 00000000001 10.0.0.2 5000 typ host",  // more than 10 digits
           "candidate:1 1 udp 1 10.0.0.2 5000 type host",           // keyword
           "candidate:1 1 udp 1 10.0.0.2 5000 typ relayed",         // type
           "candidate:f@o 1 udp 1 10.0.0.2 5000 typ host",          // foundation chars
           "candidate:1 1 udp 1 10.0.0.2 5000 typ srflx raddr x_y rport 1",
           "candidate:1 1 udp 1 10.0.0.2 5000 typ srflx raddr 1.2.3.4 rport 70000",
           "candidate:1 1 udp 1 bad_host! 5000 typ host",
           "candidate:1 1 udp 1 10.0.0.2 5000 typ host generation 0\r\na=end-of-candidates",  // line break inside
           "candidate:1 1 udp 1 10.0.0.2 5000 typ host network-id 1\r 2",
       })
    EXPECT_FALSE(Candidate::parse(s)) << s;
  // Built as a std::string because a plain literal would end at the NUL and leave a line that
  // parses.
  EXPECT_FALSE(Candidate::parse(std::string("candidate:1 1 udp 1 10.0.0.2 5000 typ host ufrag a") + '\0' + "b"));
  EXPECT_FALSE(Candidate::parse("candidate:1 1 udp 1 10.0.0.2 5000 typ host " + std::string(1100, 'x')));
}

TEST(IceStunUrl, ParsesStunUrlsOnly) {
  // Without a port the answer is 3478. The scheme matches in either case, a query is dropped, and
  // the brackets round an IPv6 address are removed.
  EXPECT_EQ(parse_stun_url("stun:stun.example.org"), (StunServer{"stun.example.org", 3478}));
  EXPECT_EQ(parse_stun_url("STUN:stun.example.org:19302"), (StunServer{"stun.example.org", 19302}));
  EXPECT_EQ(parse_stun_url("stun:192.0.2.1:3479?transport=udp"), (StunServer{"192.0.2.1", 3479}));
  EXPECT_EQ(parse_stun_url("stun:[2001:db8::1]:3478"), (StunServer{"2001:db8::1", 3478}));
  EXPECT_EQ(parse_stun_url("stun:[2001:db8::1]"), (StunServer{"2001:db8::1", 3478}));
  // `stun:host:` is refused rather than given the default port, and so is an IPv4 address in
  // brackets.
  for (const char* bad : {"turn:t.example.org:3478", "stuns:s.example.org", "stun:", "stun:host:", "stun:host:0",
                          "stun:host:70000", "stun:[2001:db8::1", "stun:[1.2.3.4]:5", "stun:a b", "stun:host:12x"})
    EXPECT_FALSE(parse_stun_url(bad)) << bad;
}

}  // namespace
}  // namespace tavro::webrtc::ice
