// The suite runs in a network namespace with loopback only (scripts/test).
// This shows that a stray send to an outside address fails at once instead
// of leaving the machine.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

int send_udp(const char* addr, int family) {
  int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    rc = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(9);
    inet_pton(AF_INET6, addr, &sa.sin6_addr);
    rc = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  int err = rc < 0 ? errno : 0;
  close(fd);
  return err;
}

TEST(Sandbox, OnlyLoopbackIsReachable) {
  if (!std::getenv("TAVRO_TEST_NETNS"))
    GTEST_SKIP() << "not inside the test network namespace (run through scripts/test)";
  // 192.0.2.1 and 2001:db8::1 are documentation addresses.
  EXPECT_EQ(send_udp("192.0.2.1", AF_INET), ENETUNREACH);
  EXPECT_EQ(send_udp("2001:db8::1", AF_INET6), ENETUNREACH);
  EXPECT_EQ(send_udp("127.0.0.1", AF_INET), 0);
}

}  // namespace
