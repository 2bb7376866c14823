/*
 * Tests the status endpoint. StatusPeerAllowed decides which peers may read the figures,
 * StatusAnswer turns one request text into a whole response, and StatusListener serves both on a
 * socket driven by an EventLoop. The socket tests bind a real loopback port, turn the loop in
 * small steps and move a fake clock by hand, so deadlines and accept pauses are crossed exactly.
 * The logger writes into a string, so the warnings the operator would see can be searched. The
 * metrics callback counts its calls, showing it runs once per answered request and not for refused
 * ones.
 */
#include "http/status_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/loopback.h"
#include "platform/event_loop.h"
#include "platform/log.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

// value() fails loudly on text that does not parse, so a typo in a table stops the test instead of
// passing an empty address on.
IpAddress Address(std::string_view text) { return ParseIpAddress(text).value(); }
AddressBlock Block(std::string_view text) { return ParseAddressBlock(text).value(); }

// Loopback covers all of 127/8, ::1 and its IPv4-mapped form, whatever the trusted list holds. The
// trusted blocks admit their peers only when passed. The unspecified and link-local addresses are
// refused either way.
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

// Permission is decided first, so a forbidden peer gets 403 even for garbage. Otherwise only GET
// or HEAD of exactly /metrics or /healthz, on a three-word request line naming HTTP/1.0 or
// HTTP/1.1, gets 200. The status line is HTTP/1.1 whatever version was asked, and a query on the
// target is ignored.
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
      {"the health path", "GET /healthz HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK", false},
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
    // find returning 0 means the answer begins with this status line and its CR LF.
    EXPECT_EQ(0u, answer.find(c.status_line + "\r\n")) << answer;
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, end);
    // head keeps the CR LF that ends its last field, so every field search below can be anchored
    // on CR LF at both ends.
    const std::string head = answer.substr(0, end + 2);
    const std::string body = answer.substr(end + 4);
    EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n"));
    if (c.body) {
      EXPECT_EQ("parlix_x 1\n", body);
      EXPECT_NE(std::string::npos,
                head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    } else {
      // Other answers are only checked not to carry the metrics text; the health answer has a body
      // of its own.
      EXPECT_EQ(std::string::npos, body.find("parlix_x"));
    }
    // HEAD announces the length of what GET would have sent.
    if (c.body || c.label == std::string("HEAD has no body")) {
      // 11 is the byte length of "parlix_x 1\n".
      EXPECT_NE(std::string::npos, head.find("\r\nContent-Length: 11\r\n"));
    }
  }
}

// The listener on a real loopback socket and the real loop, the clock moved
// by hand for the deadline.
class StatusListenerSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines go into journal_, which later tests search for the operator's warnings.
    log_.CaptureForTest(&journal_);
    listener_.SetLogger(&log_);
    // Each call embeds its own count in the answer, so a fresh answer can be told from a repeated
    // one, and scrapes_ stays 0 when nothing was asked.
    listener_.SetMetrics([this] {
      ++scrapes_;
      return std::string("parlix_x ") + std::to_string(scrapes_) + "\n";
    });
    // Port 0 lets the system pick a free port, which BoundPort reads back.
    ASSERT_TRUE(listener_.Listen(StatusAddress{Address("127.0.0.1"), 0}));
    port_ = listener_.BoundPort();
    ASSERT_GT(port_, 0);
  }
  // Checks done() between loop turns of at most 5 ms each, and once more after the last turn so
  // that a condition met by the final turn still counts.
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
      // A zero return is an orderly close. Any error other than EAGAIN or EWOULDBLOCK, such as a
      // reset, also counts as ended; EAGAIN alone means still open with nothing more to read.
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

  // Declared in dependency order: the logger and loop take the clock and the listener takes the
  // loop, so each is built after what it refers to and destroyed before it.
  FakeClock clock_;
  std::string journal_;
  Logger log_{clock_};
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
  // Extra turns give the listener every chance to answer the half request too early, which the
  // following Ended check would catch.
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
  // The request line plus kMaxRequestBytes more bytes, with no blank line, is surely past the cap.
  SendAll(fd, "GET /metrics HTTP/1.1\r\nX: " + std::string(StatusListener::kMaxRequestBytes, 'a'));
  std::string got;
  EXPECT_TRUE(TurnUntil([&] { return Ended(fd, &got); }));
  close(fd);
  EXPECT_EQ(0u, got.find("HTTP/1.1 431 ")) << got;
  // The refusal comes before any scrape.
  EXPECT_EQ(0, scrapes_);
}

TEST_F(StatusListenerSocketTest, AClientThatSaysNothingIsClosedAtTheDeadlineNotBefore) {
  const int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(TurnUntil([&] { return listener_.OpenClients() == 1; }));
  clock_.Advance(StatusListener::kDeadline);
  // The test calls Watch itself after each clock move. At exactly kDeadline the silent client
  // stays open, and it is closed only once the clock is one millisecond past.
  listener_.Watch();
  std::string got;
  loop_.RunOnce(milliseconds(1));
  EXPECT_FALSE(Ended(fd, &got));
  clock_.Advance(milliseconds(1));
  listener_.Watch();
  EXPECT_EQ(0u, listener_.OpenClients());
  EXPECT_TRUE(TurnUntil([&] { return Ended(fd, &got); }));
  EXPECT_EQ("", got);
  close(fd);
}

// Idle or trickling connections, which any local user can open, must not
// keep a monitor out: a newcomer takes the place of the client that has
// waited longest without a whole request, and the operator is told.
TEST_F(StatusListenerSocketTest, ANewcomerOnAFullEndpointTakesThePlaceOfTheLongestWaiting) {
  std::vector<int> held;
  // A client that trickles a little of a request, none of it whole.
  const auto trickle = [&] {
    held.push_back(ConnectTo(port_));
    ASSERT_GE(held.back(), 0);
    SendAll(held.back(), "GET /met");
    // Waiting until the listener counts each trickler keeps the order of places the same as the
    // order of held.
    ASSERT_TRUE(TurnUntil([&] { return listener_.OpenClients() == StatusListener::kMaxClients ||
                                       listener_.OpenClients() == held.size(); }));
  };
  for (size_t i = 0; i < StatusListener::kMaxClients; ++i) trickle();
  ASSERT_EQ(StatusListener::kMaxClients, listener_.OpenClients());
  // In each round the monitor is answered in full, and held[scrape] (the trickler waiting longest)
  // is closed with nothing sent. All newer tricklers stay open, and a new trickler refills the
  // freed place.
  for (size_t scrape = 0; scrape < 3; ++scrape) {
    SCOPED_TRACE(scrape);
    const int monitor = ConnectTo(port_);
    ASSERT_GE(monitor, 0);
    SendAll(monitor, "GET /metrics HTTP/1.0\r\n\r\n");
    std::string got;
    EXPECT_TRUE(TurnUntil([&] { return Ended(monitor, &got); }));
    close(monitor);
    EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << got;
    // The oldest of those still held gave way, and only it.
    std::string closed;
    EXPECT_TRUE(TurnUntil([&] { return Ended(held[scrape], &closed); }));
    EXPECT_EQ("", closed);
    for (size_t i = scrape + 1; i < held.size(); ++i) EXPECT_FALSE(Ended(held[i], &closed)) << i;
    trickle();  // the endpoint full again
  }
  // The fake clock never advances in this test, so all three evictions fall within the same
  // second.
  EXPECT_NE(std::string::npos, journal_.find("<4>status endpoint full (8 clients): closed the one"))
      << journal_;
  // Once a second: the next two were counted, not written.
  EXPECT_EQ(journal_.find("status endpoint full"), journal_.rfind("status endpoint full"));
  for (const int fd : held) close(fd);
}

// With every place sending an answer its client does not read, the
// newcomer is the one closed: an answer under way is not cut short.
TEST_F(StatusListenerSocketTest, ANewcomerIsClosedWhenEveryPlaceIsSendingAnAnswer) {
  // Every answer is 4 MiB (4 << 20 bytes) and its client never reads it, so each place stays busy
  // sending.
  listener_.SetMetrics([] { return std::string(size_t{4} << 20, 'x'); });
  std::vector<int> held;
  for (size_t i = 0; i < StatusListener::kMaxClients; ++i) {
    held.push_back(ConnectTo(port_, 4096));
    ASSERT_GE(held.back(), 0);
    SendAll(held.back(), "GET /metrics HTTP/1.0\r\n\r\n");
  }
  ASSERT_TRUE(TurnUntil([&] { return listener_.OpenClients() == StatusListener::kMaxClients; }));
  // Extra turns let every place start sending before the newcomer connects.
  for (int i = 0; i < 20; ++i) loop_.RunOnce(milliseconds(1));
  const int extra = ConnectTo(port_);
  ASSERT_GE(extra, 0);
  std::string got;
  // The newcomer is closed without a byte, and the count stays at kMaxClients, so no sending place
  // gave way.
  EXPECT_TRUE(TurnUntil([&] { return Ended(extra, &got); }));
  close(extra);
  EXPECT_EQ("", got);
  EXPECT_EQ(StatusListener::kMaxClients, listener_.OpenClients());
  EXPECT_NE(std::string::npos, journal_.find("answers going out): closed a new client of 127.0.0.1"))
      << journal_;
  for (const int fd : held) close(fd);
}

// A peer that may not read the figures is told so at its accept, before it
// sends anything, and holds no place meanwhile.
TEST_F(StatusListenerSocketTest, AForbiddenPeerIsAnsweredAtOnceAndHoldsNoPlace) {
  // Every peer of this test looks as if it came from a documentation address.
  listener_.SetAcceptForTest([](int fd, sockaddr* peer, socklen_t* len, int flags) {
    const int client = accept4(fd, peer, len, flags);
    if (client >= 0 && peer != nullptr) {
      sockaddr_in outside{};
      outside.sin_family = AF_INET;
      outside.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
      std::memcpy(peer, &outside, sizeof outside);
      *len = sizeof outside;
    }
    return client;
  });
  std::vector<int> peers;
  // Two more than kMaxClients: forbidden peers are answered at accept and hold no place, so none
  // is pushed out or turned away for fullness.
  for (size_t i = 0; i < StatusListener::kMaxClients + 2; ++i) {
    peers.push_back(ConnectTo(port_));
    ASSERT_GE(peers.back(), 0);
  }
  for (const int fd : peers) {
    std::string got;
    EXPECT_TRUE(TurnUntil([&] { return Ended(fd, &got); }));
    EXPECT_EQ(0u, got.find("HTTP/1.1 403 Forbidden\r\n")) << got;
    close(fd);
  }
  EXPECT_EQ(0u, listener_.OpenClients());
  // A 403 never calls the metrics callback.
  EXPECT_EQ(0, scrapes_);
}

// Out of descriptors, accepting stops for a while, as on the chat port,
// instead of failing again at every turn of the loop.
TEST_F(StatusListenerSocketTest, OutOfDescriptorsAcceptingPausesAndResumesOnTheWatch) {
  int accepts = 0;
  bool short_of_descriptors = true;
  // Counts every accept attempt and fails with EMFILE while short_of_descriptors is set.
  listener_.SetAcceptForTest([&](int fd, sockaddr* peer, socklen_t* len, int flags) {
    ++accepts;
    if (short_of_descriptors) {
      errno = EMFILE;
      return -1;
    }
    return accept4(fd, peer, len, flags);
  });
  const int fd = ConnectTo(port_);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 100; ++i) loop_.RunOnce(milliseconds(1));
  // One attempt in 100 turns shows accepting paused after the first EMFILE instead of retrying at
  // every turn.
  EXPECT_EQ(1, accepts);
  EXPECT_NE(std::string::npos, journal_.find("cannot accept a new client")) << journal_;
  // Not before the pause is over.
  listener_.Watch();
  for (int i = 0; i < 20; ++i) loop_.RunOnce(milliseconds(1));
  EXPECT_EQ(1, accepts);
  short_of_descriptors = false;
  clock_.Advance(Listener::kAcceptPause);
  // Only once the clock has crossed Listener::kAcceptPause does Watch resume accepting. The
  // connection waiting since the start is then taken and answered.
  listener_.Watch();
  SendAll(fd, "GET /healthz HTTP/1.0\r\n\r\n");
  std::string got;
  EXPECT_TRUE(TurnUntil([&] { return Ended(fd, &got); }));
  close(fd);
  EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n")) << got;
  // The health path answers 200 with the body "ok\n".
  EXPECT_TRUE(got.ends_with("\r\n\r\nok\n")) << got;
}

// A second listener on the same port fails with EADDRINUSE and is left not listening. A repeated
// Listen on the open listener also returns false, but keeps its socket and port.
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
