/*
 * NotifyServiceManager sends a message to a service manager's address and returns 0, or an errno
 * value when it cannot. The first test checks the error for each address that cannot be reached.
 * The second binds an abstract datagram socket, written with a leading "@", and checks that each
 * message arrives whole and on its own.
 */
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace parlix {
namespace {

// The datagram itself is received by the process test that starts the
// server under a fake service manager; here, what cannot be sent.
TEST(ServiceNotifyTest, AnAddressThatCannotBeReachedGivesTheReason) {
  struct Case {
    const char* label;
    std::string address;
    int error;
  };
  const Case kCases[] = {
      {"empty", "", EINVAL},
      {"an abstract name without a name", "@", EINVAL},
      {"a path longer than a socket address holds", "/" + std::string(200, 'x'), EINVAL},
      {"a path where no socket is", "/nonexistent/parlix/notify", ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error, NotifyServiceManager(c.address, "READY=1"));
  }
}

TEST(ServiceNotifyTest, TheMessageIsOneDatagram) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The process id in the name keeps parallel runs from binding the same abstract name.
  const std::string name = "parlix-notify-test-" + std::to_string(getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays zero from `addr{}`, which makes the name abstract.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length covers the family, the leading zero and the name, with no terminator.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())));
  EXPECT_EQ(0, NotifyServiceManager("@" + name, "READY=1"));
  EXPECT_EQ(0, NotifyServiceManager("@" + name, "STATUS=two"));
  char got[64];
  // Two sends arrive as two reads of 7 and 10 bytes, so their boundaries are kept. MSG_DONTWAIT
  // makes a missing datagram fail the test rather than hang it.
  EXPECT_EQ(7, recv(fd, got, sizeof got, MSG_DONTWAIT));
  EXPECT_EQ("READY=1", std::string(got, 7));
  EXPECT_EQ(10, recv(fd, got, sizeof got, MSG_DONTWAIT));
  EXPECT_EQ("STATUS=two", std::string(got, 10));
  close(fd);
}

}  // namespace
}  // namespace parlix
