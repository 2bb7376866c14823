#include "http/status_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/loopback.h"
#include "platform/event_loop.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

IpAddress Address(std::string_view text) { return ParseIpAddress(text).value(); }
AddressBlock Block(std::string_view text) { return ParseAddressBlock(text).value(); }

TEST(StatusListenerTest, OnlyLoopbackAndTrustedPeersMayReadTheFigures) {
  const std::vector<AddressBlock> trusted = {Block("10.0.0.0/8"), Block("2001:db8::/32")};
  const struct {
    const char* peer;
    bool with_trusted;
    bool without_trusted;
  } kCases[] = {
      {"127.0.0.1", true, true},
      {"127.255.0.9", true, true},  // all of 127/8 is loopback
      {"::1", true, true},
      {"::ffff:127.0.0.1", true, true},  // an IPv4 client on an IPv6 socket
      {"10.20.30.40", true, false},
      {"2001:db8:1::5", true, false},
      {"11.0.0.1", false, false},
      {"192.0.2.1", false, false},
      {"::2", false, false},
      {"::", false, false},
      {"0.0.0.0", false, false},
      {"fe80::1", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(c.with_trusted, StatusPeerAllowed(Address(c.peer), trusted));
    EXPECT_EQ(c.without_trusted, StatusPeerAllowed(Address(c.peer), {}));
  }
}

TEST(StatusListenerTest, AnswersMetricsOnlyAndSaysWhyForEverythingElse) {
  const std::function<std::string()> metrics = [] { return std::string("parlix_x 1\n"); };
  const struct {
    const char* label;
    std::string request;
    bool allowed;
    std::string status_line;
    bool body;  // the metrics text follows the header block
  } kCases[] = {
      {"HTTP/1.1", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, "HTTP/1.1 200 OK", true},
      {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", true, "HTTP/1.1 200 OK", true},
      {"bare LF lines", "GET /metrics HTTP/1.0\n\n", true, "HTTP/1.1 200 OK", true},
      {"a query is ignored", "GET /metrics?name[]=x HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", true},
      {"HEAD has no body", "HEAD /metrics HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", false},
      {"not allowed", "GET /metrics HTTP/1.1\r\n\r\n", false, "HTTP/1.1 403 Forbidden", false},
      {"not allowed, whatever it asks", "garbage\r\n\r\n", false, "HTTP/1.1 403 Forbidden", false},
      {"another path", "GET / HTTP/1.1\r\n\r\n", true, "HTTP/1.1 404 Not Found", false},
      {"a longer path", "GET /metrics/x HTTP/1.1\r\n\r\n", true, "HTTP/1.1 404 Not Found", false},
      {"a prefix of the path", "GET /metric HTTP/1.1\r\n\r\n", true, "HTTP/1.1 404 Not Found", false},
      {"another method", "POST /metrics HTTP/1.1\r\n\r\n", true, "HTTP/1.1 405 Method Not Allowed",
       false},
      {"another version", "GET /metrics HTTP/2.0\r\n\r\n", true,
       "HTTP/1.1 505 HTTP Version Not Supported", false},
      {"no version", "GET /metrics\r\n\r\n", true, "HTTP/1.1 400 Bad Request", false},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n\r\n", true, "HTTP/1.1 400 Bad Request", false},
      {"a fourth word", "GET /metrics HTTP/1.1 x\r\n\r\n", true, "HTTP/1.1 400 Bad Request", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string answer = StatusAnswer(c.request, c.allowed, metrics);
    EXPECT_EQ(0u, answer.find(c.status_line + "\r\n")) << answer;
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    const std::string head = answer.substr(0, end + 2);
    const std::string body = answer.substr(end + 4);
    EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n"));
    if (c.body) {
      EXPECT_EQ("parlix_x 1\n", body);
      EXPECT_NE(std::string::npos,
                head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    } else {
      EXPECT_EQ(std::string::npos, body.find("parlix_x"));
    }
    // HEAD announces the length of what GET would have sent.
    if (c.status_line.ends_with("200 OK")) {
      EXPECT_NE(std::string::npos, head.find("\r\nContent-Length: 11\r\n"));
    }
  }
}

// The listener on a real loopback socket and the real loop, the clock moved
// by hand for the deadline.
class StatusListenerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_.SetMetrics([this] {
      ++scrapes_;
      return std::string("parlix_x ") + std::to_string(scrapes_) + "\n";
    });
    ASSERT_TRUE(listener_.Listen(StatusAddress{Address("127.0.0.1"), 0}));
    port_ = listener_.BoundPort();
    ASSERT_GT(port_, 0);
  }
  bool TurnUntil(const std::function<bool()>& done, int turns = 500) {
    for (int i = 0; i < turns; ++i) {
      if (done()) return true;
      loop_.RunOnce(milliseconds(5));
    }
    return done();
  }
  // Whether the server has closed `fd` (all of the answer read into *got).
  static bool Ended(int fd, std::string* got) {
    char buf[8192];
    while (true) {
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got->append(buf, static_cast<size_t>(n));
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  FakeClock clock_;
  EventLoop loop_{clock_};
  StatusListener listener_{loop_, 7};
  int port_ = 0;
  int scrapes_ = 0;
};

TEST_F(StatusListenerSocketTest, ARequestInPiecesIsAnsweredOnceWholeAndTheConnectionClosed) {
  const int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /metr");
  std::string got;
  ASSERT_TRUE(TurnUntil([&] { return listener_.OpenClients() == 1; }));
  for (int i = 0; i < 20; ++i) loop_.RunOnce(milliseconds(1));
  EXPECT_FALSE(Ended(fd, &got));
  EXPECT_EQ("", got);
  SendAll(fd, "ics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(TurnUntil([&] { return Ended(fd, &got); }));
  close(fd);
  EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(got.ends_with("\r\n\r\nparlix_x 1\n")) << got;
  EXPECT_EQ(0u, listener_.OpenClients());
  // Asked afresh for every request.
  const int again = ConnectTo(port_);
  SendAll(again, "GET /metrics HTTP/1.0\r\n\r\n");
  got.clear();
  EXPECT_TRUE(TurnUntil([&] { return Ended(again, &got); }));
  close(again);
  EXPECT_TRUE(got.ends_with("\r\n\r\nparlix_x 2\n")) << got;
}

TEST_F(StatusListenerSocketTest, ARequestPastTheCapIsRefusedAndNothingIsAskedForIt) {
  const int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /metrics HTTP/1.1\r\nX: " + std::string(StatusListener::kMaxRequestBytes, 'a'));
  std::string got;
  EXPECT_TRUE(TurnUntil([&] { return Ended(fd, &got); }));
  close(fd);
  EXPECT_EQ(0u, got.find("HTTP/1.1 431 ")) << got;
  EXPECT_EQ(0, scrapes_);
}

TEST_F(StatusListenerSocketTest, AClientThatSaysNothingIsClosedAtTheDeadlineNotBefore) {
  const int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(TurnUntil([&] { return listener_.OpenClients() == 1; }));
  clock_.Advance(StatusListener::kDeadline);
  listener_.CloseOverdue();
  std::string got;
  loop_.RunOnce(milliseconds(1));
  EXPECT_FALSE(Ended(fd, &got));
  clock_.Advance(milliseconds(1));
  listener_.CloseOverdue();
  EXPECT_EQ(0u, listener_.OpenClients());
  EXPECT_TRUE(TurnUntil([&] { return Ended(fd, &got); }));
  EXPECT_EQ("", got);
  close(fd);
}

TEST_F(StatusListenerSocketTest, ANewcomerPastTheClientsServedAtOnceIsClosedAndTheOthersAnswered) {
  std::vector<int> held;
  for (size_t i = 0; i < StatusListener::kMaxClients; ++i) {
    held.push_back(ConnectTo(port_));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(TurnUntil([&] { return listener_.OpenClients() == StatusListener::kMaxClients; }));
  const int extra = ConnectTo(port_);
  ASSERT_GE(extra, 0);
  std::string got;
  EXPECT_TRUE(TurnUntil([&] { return Ended(extra, &got); }));
  EXPECT_EQ("", got);
  close(extra);
  for (const int fd : held) {
    SendAll(fd, "GET /metrics HTTP/1.0\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(TurnUntil([&] { return Ended(fd, &answer); }));
    EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
    close(fd);
  }
  EXPECT_EQ(static_cast<int>(StatusListener::kMaxClients), scrapes_);
}

TEST_F(StatusListenerSocketTest, AnAddressInUseIsReportedAndTheOpenListenerStays) {
  StatusListener second(loop_, 8);
  EXPECT_FALSE(second.Listen(StatusAddress{Address("127.0.0.1"), port_}));
  EXPECT_EQ(EADDRINUSE, second.ListenError());
  EXPECT_FALSE(second.Listening());
  EXPECT_FALSE(listener_.Listen(StatusAddress{Address("127.0.0.1"), port_}));
  EXPECT_TRUE(listener_.Listening());
  EXPECT_EQ(port_, listener_.BoundPort());
}

}  // namespace
}  // namespace parlix
