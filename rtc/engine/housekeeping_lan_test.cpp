// The lease renewal of a live's transport, inside a LAN namespace
// (tests/run_in_lan.sh) whose gateway 10.77.0.2 carries the NAT stand-ins.
#include "rtc/engine/housekeeping.h"

#include <gtest/gtest.h>

#include "base/log.h"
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

base::IpAddr ip(std::string_view s) { return *base::IpAddr::parse(s); }
const base::IpAddr kGateway = ip("10.77.0.2");
constexpr const char* kWan = "198.18.5.5";

class LeaseRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVRO_TEST_LAN")) GTEST_SKIP() << "needs the LAN namespace (tests/run_in_lan.sh)";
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
  StunServer stun{*base::SocketAddr::parse("127.0.0.2:0"), {}};
  ScopedEnv stun_env_{"TAVRO_STUN", stun.address().to_string()};
  ManualClock clock;
  Session s{clock};
};

TEST_F(LeaseRenewal, NatPmpLeaseIsAskedForAgain) {
  NatPmpGateway natpmp(kGateway, {ip(kWan)});
  HostTransport t = open();
  ASSERT_TRUE(t.mapping);
  ASSERT_EQ(t.mapping->kind, "natpmp");
  s.begin_session();
  base::log::Capture logs;
  const int before = natpmp.requests();
  refresh(t);
  EXPECT_EQ(t.next_check, clock.now() + 300s);
  EXPECT_EQ(logs.count("nat lease renewed"), 1u);
  for (int i = 0; i < 200 && natpmp.requests() == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(natpmp.requests(), before);
  EXPECT_TRUE(s.observations.critical.empty());
  rt.run(HostTransport::release(std::move(t)));
}

TEST_F(LeaseRenewal, WithoutAMappingStunIsAskedAgain) {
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

}  // namespace
}  // namespace tavro::rtc::engine
