#include "fakes/test_ports.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace parlix {
namespace {

// Two claimants in one process start from the same block (the start is
// chosen by the process id), so only a working claim keeps them apart, as
// it keeps two test processes apart.
TEST(TestPortsTest, PortsLieOutsideTheEphemeralRangeAndAreNeverHandedOutTwice) {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  TestPorts a;
  TestPorts b;
  std::set<int> seen;
  for (int i = 0; i < 2 * TestPorts::kBlockSize; ++i) {  // past one block each
    for (TestPorts* ports : {&a, &b}) {
      const int port = ports->Next();
      SCOPED_TRACE(port);
      ASSERT_NE(0, port);
      EXPECT_TRUE(port < low || port > high);
      EXPECT_GE(port, TestPorts::kLowest);
      EXPECT_LE(port, 65535);
      EXPECT_TRUE(seen.insert(port).second);
    }
  }
}

TEST(TestPortsTest, AHandedOutPortCanBeListenedOnAtOnce) {
  TestPorts ports;
  for (int i = 0; i < 4; ++i) {
    const int port = ports.Next();
    SCOPED_TRACE(port);
    ASSERT_NE(0, port);
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no IPv6: the IPv4 wildcard is probed alike";
    const int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(fd, 1));
    close(fd);
  }
}

}  // namespace
}  // namespace parlix
