/*
 * Tests the address filter, the codec table and how connections take their UDP port. The filter
 * and codec tests only inspect values, while the port tests open real sockets on the machine.
 * Connection opening is a coroutine, so open_on starts it on an io_context and turns that context
 * by hand until open_into has stored a result. The caller owns the context and can use it for
 * several openings in turn.
 */
#include "rtc/viewer/api.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rtc/viewer/session.h"

#include "rtc/viewer/watch.h"
#include "webrtc/pc/peer_connection.h"

namespace tavro::rtc::viewer {
namespace {

TEST(ViewerIpFilter, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false},   {"169.254.1.1", false}, {"25.1.2.3", false},      {"26.0.0.1", false},
      {"224.0.0.1", false},   {"239.255.255.250", false}, {"0.0.0.0", false},   {"255.255.255.255", false},
      {"fe80::1", false},     {"::1", false},         {"fd00::1", false},       {"192.168.1.10", true},
      {"10.0.0.2", true},     {"100.64.0.1", true},   {"240.0.0.1", true},      {"2001:db8::1", true},
      {"3fff::1", true},
  };
  for (auto [text, allowed] : cases) {
    auto ip = base::IpAddr::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(viewer_ip_allowed(*ip), allowed) << text;
  }
}

TEST(ViewerApi, CodecTableMatchesTheHostsPayloadTypes) {
  auto api = build_api(0);
  ASSERT_TRUE(api) << api.error().chain();
  const auto& me = (*api)->media_engine();
  const auto& audio = me.codecs(webrtc::media::MediaKind::Audio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].payload_type, 111);
  EXPECT_EQ(audio[0].capability.sdp_fmtp_line, "minptime=10;useinbandfec=1");
  const auto& video = me.codecs(webrtc::media::MediaKind::Video);
  const std::pair<int, const char*> want[] = {{102, "42e01f"}, {103, "42001f"}, {104, "4d001f"}, {105, "64001f"}};
  ASSERT_EQ(video.size(), 5u);
  // Covers the four H.264 entries, whose order must match the registration order; the AV1 entry at
  // index 4 is checked after the loop.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(video[i].payload_type, want[i].first);
    EXPECT_EQ(video[i].capability.mime_type, "video/H264");
    EXPECT_NE(video[i].capability.sdp_fmtp_line.find(want[i].second), std::string::npos);
    const auto& fb = video[i].capability.rtcp_feedback;
    for (auto [type, param] : {std::pair{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}) {
      EXPECT_NE(std::find(fb.begin(), fb.end(), webrtc::media::RtcpFeedback{type, param}), fb.end()) << type << param;
    }
  }
  EXPECT_EQ(video[4].payload_type, 41);
  EXPECT_EQ(video[4].capability.mime_type, "video/AV1");
}

TEST(ViewerApi, FixedPortIsTakenByTheConnection) {
  const auto port = free_udp_port();
  ASSERT_TRUE(port);
  auto api = build_api(*port);
  ASSERT_TRUE(api);
  // The first connection stays alive in pc, which keeps the port occupied for the second attempt.
  auto pc = (*api)->new_peer_connection({});
  ASSERT_TRUE(pc) << pc.error().chain();
  // The port is now ours: a second connection on it cannot bind.
  EXPECT_FALSE((*api)->new_peer_connection({}));
  (*pc)->close();
}

using Opened = std::optional<base::Result<OpenedConnection>>;

// The result goes through a pointer into the caller's frame, so the caller must not return before
// it is written.
boost::asio::awaitable<void> open_into(std::uint16_t port, Opened* out) {
  webrtc::pc::Configuration config;
  *out = co_await open_connection(port, config);
}

// Runs one handler at a time and stops once the result is there. Work the connection still has
// queued stays in io for a later run.
Opened open_on(boost::asio::io_context& io, std::uint16_t port) {
  Opened got;
  boost::asio::co_spawn(io, open_into(port, &got), boost::asio::detached);
  while (!got) io.run_one();
  return got;
}

// The port that was free a moment ago may have been taken since: the
// connection still comes up, on an ephemeral port, and says so.
TEST(OpenConnection, FallsBackToAnEphemeralPortWhenTheFixedOneStaysTaken) {
  const auto port = free_udp_port();
  ASSERT_TRUE(port);
  // A plain socket holds the port on every IPv4 address, since the zeroed sockaddr_in means
  // INADDR_ANY. It must stay open until the first opening is done.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  boost::asio::io_context io;
  auto taken = open_on(io, *port);
  // One dereference reaches the Result inside the optional, so this checks that opening succeeded
  // and not merely that it finished.
  ASSERT_TRUE(*taken) << taken->error().chain();
  EXPECT_FALSE((*taken)->on_port);
  (*taken)->connection->close();

  ::close(fd);
  // Same port and same context, with the blocking socket now closed: this time the fixed port must
  // be the one used.
  auto freed = open_on(io, *port);
  ASSERT_TRUE(*freed) << freed->error().chain();
  EXPECT_TRUE((*freed)->on_port);
  (*freed)->connection->close();
  // The connections finish their last work on the runtime before it goes.
  taken.reset();
  // Both results are dropped while io still exists, then the run gives leftover handlers up to 200
  // ms, returning sooner if no work remains.
  freed.reset();
  io.run_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace tavro::rtc::viewer
