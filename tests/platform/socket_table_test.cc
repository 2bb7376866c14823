#include "platform/socket_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/loopback.h"
#include "http/connection_pool.h"
#include "platform/log.h"
#include "platform/system_reason.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

// The real table and pool (production limits, on the fake clock), with an
// observer that answers each arrival with whatever the test's `answer`
// function returns.
class SocketTableTest : public ::testing::Test, public ConnectionObserver {
 protected:
  void SetUp() override {
    table_.SetEvents(&pool_);
    pool_.SetObserver(this);
    // Wired as the server wires it: the pool names the client.
    log_.CaptureForTest(&journal_);
    table_.SetLogger(&log_, [this](ConnHandle conn) { return pool_.ClientText(conn); });
    ASSERT_TRUE(table_.Listen(0));
    port_ = table_.BoundPort();
    ASSERT_GT(port_, 0);
  }
  void OnDataArrival(ConnHandle conn) override {
    received_ += table_.GetData(conn);
    last_ = conn;
    if (answer_) (void)table_.SendData(conn, answer_(conn));
  }
  void OnReleased(int16_t index) override { released_.push_back(index); }

  // Turns the loop until `done` holds; false after a bounded number of turns.
  bool TurnUntil(const std::function<bool()>& done, int turns = 400) {
    for (int i = 0; i < turns; ++i) {
      if (done()) return true;
      loop_.RunOnce(milliseconds(10));
    }
    return done();
  }

  FakeClock clock_;
  EventLoop loop_{clock_};
  SocketTable table_{loop_};
  ConnectionPool pool_{table_, loop_, clock_, SafetyLimits{}};
  int port_ = 0;
  std::string received_;
  ConnHandle last_;
  std::vector<int16_t> released_;
  std::function<std::string(ConnHandle)> answer_;
  Logger log_{clock_};
  std::string journal_;
};

TEST_F(SocketTableTest, AnswersAndClosesEvenWhenKeepAliveIsAsked) {
  answer_ = [](ConnHandle) { return std::string("HTTP/1.0 200 OK\r\n\r\nhi"); };
  const int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  SendAll(client, "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(TurnUntil([&] { return !released_.empty(); }));
  EXPECT_EQ(1, last_.index);
  EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\nhi", ReadToEnd(client));  // ends in EOF
  close(client);
}

TEST_F(SocketTableTest, HalfClosedPeerGetsTheWholeAnswer) {
  const std::string big(900 * 1024, 'x');
  answer_ = [&](ConnHandle) { return big; };
  const int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  SendAll(client, "GET /big HTTP/1.0\r\n\r\n");
  shutdown(client, SHUT_WR);
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    got = ReadToEnd(client);
    done = true;
  });
  const bool finished = TurnUntil([&] { return done.load(); }, 2000);
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(big.size(), got.size());
  EXPECT_TRUE(TurnUntil([&] { return !released_.empty(); }));
  close(client);
}

TEST_F(SocketTableTest, PeerCloseReleasesAtOnce) {
  const int client = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  close(client);
  EXPECT_TRUE(TurnUntil([&] { return !released_.empty(); }));
  EXPECT_FALSE(pool_.ConnInUse(1));
}

TEST_F(SocketTableTest, StaleHandleNeverReachesTheNewConnectionOnTheSameIndex) {
  const int first = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle old_handle = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  close(first);
  ASSERT_TRUE(TurnUntil([&] { return !pool_.ConnInUse(1); }));

  const int second = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle new_handle = table_.Current(1);
  EXPECT_NE(old_handle, new_handle);
  EXPECT_FALSE(table_.SendData(old_handle, "meant for the first client"));
  EXPECT_EQ(SocketState::kClosed, table_.State(old_handle));
  EXPECT_EQ(SocketState::kConnected, table_.State(new_handle));
  ASSERT_TRUE(table_.SendData(new_handle, "hello"));
  loop_.RunOnce(milliseconds(0));
  char buf[64];
  const ssize_t n = recv(second, buf, sizeof buf, 0);
  EXPECT_EQ("hello", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  close(second);
}

TEST_F(SocketTableTest, LateHangUpOfAnEndedConnectionSparesTheNextClientOnItsIndex) {
  // One turn's batch holds data from `p` and then the reset of `x` (epoll
  // reports them in the order they came). p's handler ends x, a new client
  // connects, and a nested turn gives it x's index; the batch's reset of x,
  // handled after that, must not reach the newcomer.
  const int cx = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const int cp = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(2); }));
  const ConnHandle x = table_.Current(1);
  const ConnHandle p = table_.Current(2);
  pool_.SetConnIsStream(1, true);
  int cy = -1;
  ConnHandle y;
  answer_ = [&](ConnHandle conn) {
    if (conn == p && cy < 0) {
      pool_.Drop(x);
      cy = ConnectTo(port_);
    }
    return std::string();
  };
  ASSERT_EQ(1, send(cp, "p", 1, 0));
  std::this_thread::sleep_for(milliseconds(20));
  const linger reset{1, 0};
  setsockopt(cx, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(cx);
  std::this_thread::sleep_for(milliseconds(20));

  loop_.RunOnce(milliseconds(10));
  ASSERT_GE(cy, 0) << "x's reset was handled before p's data";
  // The newcomer takes x's index in a later turn; x's reset, stale by then,
  // must not reach it.
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  y = table_.Current(1);
  loop_.RunOnce(milliseconds(10));
  ASSERT_FALSE(y.IsNull());
  EXPECT_NE(x, y);
  EXPECT_EQ(SocketState::kConnected, table_.State(y));
  EXPECT_TRUE(pool_.ConnInUse(1));
  close(cp);
  close(cy);
}

// Exactly n bytes from a blocking client socket (less if its receive
// timeout passes first).
std::string ReadExactly(int fd, size_t n) {
  std::string got(n, '\0');
  size_t have = 0;
  while (have < n) {
    const ssize_t k = recv(fd, got.data() + have, n - have, 0);
    if (k <= 0) break;
    have += static_cast<size_t>(k);
  }
  got.resize(have);
  return got;
}

TEST_F(SocketTableTest, QueuedOutputGoesOutByTheEndOfTheTurnUnmergedAndInOrder) {
  const int a = ConnectTo(port_);
  const int b = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1) && pool_.ConnInUse(2); }));
  const ConnHandle ha = table_.Current(1);
  const ConnHandle hb = table_.Current(2);
  pool_.SetConnIsStream(1, true);
  pool_.SetConnIsStream(2, true);
  // No further turn runs after each check, so a byte held past its turn
  // never arrives and the read comes back short after its timeout.
  loop_.Post([&] {
    EXPECT_TRUE(table_.SendData(ha, "<a1>"));
    EXPECT_TRUE(table_.SendData(hb, "<b1>"));
    EXPECT_TRUE(table_.SendData(ha, "<a2>"));
  });
  loop_.RunOnce(milliseconds(0));
  EXPECT_EQ("<a1><a2>", ReadExactly(a, 8));
  EXPECT_EQ("<b1>", ReadExactly(b, 4));
  loop_.Post([&] {
    EXPECT_TRUE(table_.SendData(hb, "<b2>"));
    EXPECT_TRUE(table_.SendData(ha, "<a3>"));
  });
  loop_.RunOnce(milliseconds(0));
  EXPECT_EQ("<a3>", ReadExactly(a, 4));
  EXPECT_EQ("<b2>", ReadExactly(b, 4));
  close(a);
  close(b);
}

TEST_F(SocketTableTest, HalfClosedStreamIsClosedOnceItsOutputHasGone) {
  // A stream raises no send-complete event, which is where a half-closed
  // connection is otherwise closed once its answer has gone out.
  const int client = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  // More than the kernel's buffers hold, under a cap raised to let it queue.
  table_.SetOutputLimits(size_t{64} << 20, size_t{256} << 20);
  const std::string big(8 * SocketTable::kMaxQueuedOutput, 's');
  ASSERT_TRUE(table_.SendData(h, big));
  shutdown(client, SHUT_WR);
  ASSERT_TRUE(TurnUntil([&] { return table_.State(h) == SocketState::kClosing; }));
  ASSERT_GT(table_.PendingOutputBytes(), 0u);
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    got = ReadToEnd(client);  // ends at the server's close
    done = true;
  });
  // Turns are counted, not timed: a half-closed peer may keep the poll
  // ready, so the bound is generous.
  const bool finished = TurnUntil([&] { return done.load(); }, 1000000);
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(big.size(), got.size());
  EXPECT_EQ(std::vector<int16_t>{1}, released_);
  close(client);
}

TEST_F(SocketTableTest, EndedStreamClosesOnceItsOutputHasGone) {
  // A board whose user has left: what was queued for it still goes out,
  // then the connection closes like any answered one.
  const int client = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.RequestComplete(h);
  pool_.SetConnIsStream(1, true);
  table_.SetOutputLimits(size_t{64} << 20, size_t{256} << 20);
  const std::string big(8 * SocketTable::kMaxQueuedOutput, 'e');  // more than the buffers hold
  ASSERT_TRUE(table_.SendData(h, big));
  loop_.RunOnce(milliseconds(0));
  ASSERT_GT(table_.PendingOutputBytes(), 0u);
  pool_.EndStream(h);
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    got = ReadToEnd(client);  // ends at the server's close
    done = true;
  });
  const bool finished = TurnUntil([&] { return done.load(); }, 100000);
  if (!finished) shutdown(client, SHUT_RDWR);  // lets the reader go
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(big.size(), got.size());
  EXPECT_TRUE(TurnUntil([&] { return !released_.empty(); }));
  EXPECT_EQ(std::vector<int16_t>{1}, released_);
  close(client);
}

TEST_F(SocketTableTest, FailedListenerListensAgainAfterOneWatchTick) {
  table_.BreakListenerForTest();
  // A client knocking makes the broken listener report its failure.
  const int knock = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return table_.ListenerState() == SocketState::kError; }));
  if (knock >= 0) close(knock);
  pool_.WatchListener();
  EXPECT_EQ(SocketState::kListening, table_.ListenerState());
  EXPECT_EQ(port_, table_.BoundPort());
  answer_ = [](ConnHandle) { return std::string("back"); };
  const int client = ConnectTo(port_);
  ASSERT_GE(client, 0);
  SendAll(client, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(TurnUntil([&] { return !released_.empty(); }));
  EXPECT_EQ("back", ReadToEnd(client));
  close(client);
}

TEST_F(SocketTableTest, ListeningOnAPortInUseFails) {
  SocketTable other(loop_);  // same loop is fine: it never turns here
  EXPECT_FALSE(other.Listen(port_));
  EXPECT_EQ(EADDRINUSE, other.ListenError());
  table_.SetEvents(&pool_);
}

// Whether a TCP connection to `address` (IPv4 or IPv6 text) on `port` is
// taken by a listener; the kernel completes it without an accept.
bool Connects(const char* address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return false;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return connected;
}

TEST(SocketTableAddressTest, ListensOnTheGivenAddressOnlyAndKeepsItWhenListeningAgain) {
  struct Case {
    const char* listen;
    const char* reached;  // connects
    const char* missed;   // another local address: refused
  };
  const Case kCases[] = {
      {"127.0.0.2", "127.0.0.2", "127.0.0.1"},
      {"::ffff:127.0.0.3", "127.0.0.3", "127.0.0.1"},  // a mapped address is its IPv4 address
      {"::1", "::1", "127.0.0.1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listen);
    FakeClock clock;
    EventLoop loop{clock};
    SocketTable table{loop};
    const IpAddress address = ParseIpAddress(c.listen).value();
    if (!table.Listen(0, address)) {
      // Only a machine without IPv6 may refuse the IPv6 loopback.
      EXPECT_EQ(6, address.family) << table.ListenError();
      continue;
    }
    const int port = table.BoundPort();
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(Connects(c.reached, port)) << round;
      EXPECT_FALSE(Connects(c.missed, port)) << round;
      ASSERT_TRUE(table.Relisten());
      EXPECT_EQ(port, table.BoundPort());
    }
  }
}

TEST(SocketTableAddressTest, AnAddressThisMachineDoesNotHaveFailsWithTheSystemsReason) {
  FakeClock clock;
  EventLoop loop{clock};
  SocketTable table{loop};
  EXPECT_FALSE(table.Listen(0, ParseIpAddress("192.0.2.1")));  // a documentation address
  EXPECT_EQ(EADDRNOTAVAIL, table.ListenError());
  EXPECT_EQ(SocketState::kClosed, table.ListenerState());
}

TEST_F(SocketTableTest, EveryQueuedByteCountsAgainstTheCapYetAReaderGetsAWholeFragment) {
  const int client = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  // Just under the cap, several times what the kernel takes at once.
  const std::string big(SocketTable::kMaxQueuedOutput - 1, 'b');
  // Together with `big` past the cap: it fits only once this turn's output
  // has been offered to the reader, as the cap is about what is left unread.
  const std::string filler(4096, ' ');
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size() + filler.size()) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    done = true;
  });
  EXPECT_TRUE(table_.SendData(h, big));
  EXPECT_TRUE(table_.SendData(h, filler));
  const bool finished = TurnUntil([&] { return done.load(); }, 2000);
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(big + filler == got) << got.size();
  EXPECT_EQ(SocketState::kConnected, table_.State(h));

  // One fragment past the cap is refused before anything of it is queued,
  // even to a client that reads: it would otherwise be held whole.
  EXPECT_EQ("", journal_);
  EXPECT_FALSE(table_.SendData(h, std::string(SocketTable::kMaxQueuedOutput + 1, 'c')));
  EXPECT_EQ(SocketState::kError, table_.State(h));
  EXPECT_EQ(0u, table_.QueuedOutputTotal());
  EXPECT_EQ(
      "<4>output waiting on one connection over its cap of 1048576 bytes: closed a connection of "
      "127.0.0.1 with 0 bytes waiting and 1048577 more to queue\n",
      journal_);
  close(client);
}

TEST_F(SocketTableTest, ClientThatNeverReadsIsCutOffAtTheOutputCap) {
  const int client = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  const std::string chunk(64 * 1024, 'p');
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) refused = !table_.SendData(h, chunk);
  EXPECT_TRUE(refused);
  EXPECT_LE(table_.PendingOutputBytes(), SocketTable::kMaxQueuedOutput);
  EXPECT_TRUE(TurnUntil([&] { return !pool_.ConnInUse(1); }));
  EXPECT_EQ(0u, table_.PendingOutputBytes());
  close(client);
}

// A client with a small receive buffer that reads nothing.
int ConnectNonReader(int port) { return ConnectTo(port, 4096); }

// Three non-readers, each with a different amount of output waiting once
// the kernel's buffers are full; one more send passes the budget.
TEST_F(SocketTableTest, OutputBudgetClosesTheConnectionsHoldingTheMostFirst) {
  table_.SetOutputLimits(size_t{64} << 20, size_t{256} << 20);
  std::vector<int> clients;
  std::vector<ConnHandle> conns;
  const std::string chunk(64 * 1024, 'k');
  const size_t amounts[] = {100 * 1024, 300 * 1024, 200 * 1024};
  for (int i = 0; i < 3; ++i) {
    const int fd = ConnectNonReader(port_);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(static_cast<int16_t>(i + 1)); }));
    const ConnHandle h = table_.Current(static_cast<int16_t>(i + 1));
    // Boards: a send that completes does not close them.
    pool_.SetConnIsStream(h.index, true);
    conns.push_back(h);
    // Fill the kernel's buffers: from then on, everything sent waits here
    // (less than one chunk of the filling waits too). Output is written at
    // the end of a turn, so each chunk gets its turn before it is judged.
    const size_t before = table_.QueuedOutputTotal();
    for (int n = 0; n < 2000 && table_.QueuedOutputTotal() == before; ++n) {
      ASSERT_TRUE(table_.SendData(h, chunk));
      loop_.RunOnce(milliseconds(0));
    }
    ASSERT_GT(table_.QueuedOutputTotal(), before);
    ASSERT_TRUE(table_.SendData(h, std::string(amounts[i], 'o')));
    loop_.RunOnce(milliseconds(0));
  }
  const size_t total = table_.QueuedOutputTotal();
  // The budget counts the memory the waiting bytes hold, at least the bytes.
  EXPECT_LE(table_.PendingOutputBytes(), total);
  table_.SetOutputLimits(size_t{64} << 20, total + 1024);

  // Needs the room of the largest holder only.
  ASSERT_TRUE(table_.SendData(conns[0], std::string(200 * 1024, 'n')));
  EXPECT_EQ(SocketState::kError, table_.State(conns[1]));
  EXPECT_EQ(SocketState::kConnected, table_.State(conns[0]));
  EXPECT_EQ(SocketState::kConnected, table_.State(conns[2]));
  EXPECT_LE(table_.QueuedOutputTotal(), total + 1024);
  EXPECT_LE(table_.PendingOutputBytes(), table_.QueuedOutputTotal());

  // A send larger than the whole budget cannot be made room for: it fails
  // its own connection (after any holder larger than it) and is not queued.
  EXPECT_FALSE(table_.SendData(conns[2], std::string(total + 2048, 'm')));
  EXPECT_EQ(SocketState::kError, table_.State(conns[2]));
  EXPECT_LE(table_.QueuedOutputTotal(), total + 1024);
  EXPECT_LE(table_.PendingOutputBytes(), table_.QueuedOutputTotal());
  // Failed connections are reported like resets, so the pool releases them.
  EXPECT_TRUE(TurnUntil([&] {
    return !pool_.ConnInUse(conns[1].index) && !pool_.ConnInUse(conns[2].index);
  }));
  // The first closure is told; those of the same second are only counted.
  const std::string told = "<4>output waiting on all connections over the budget of " +
                           std::to_string(total + 1024) +
                           " bytes: closed a connection of 127.0.0.1 with ";
  EXPECT_TRUE(journal_.starts_with(told)) << journal_;
  EXPECT_TRUE(journal_.ends_with(" bytes waiting\n")) << journal_;
  EXPECT_EQ(1, std::count(journal_.begin(), journal_.end(), '\n')) << journal_;
  for (int fd : clients) close(fd);
}

// Half-closed after its request, the client never reads its large answer.
// Counting loop turns that handled an event shows whether the loop sleeps.
TEST_F(SocketTableTest, HalfClosedClientThatDoesNotReadLeavesTheLoopIdle) {
  // Larger than the kernel's buffers can take, so most of it waits here.
  table_.SetOutputLimits(size_t{64} << 20, size_t{256} << 20);
  answer_ = [](ConnHandle) { return std::string(size_t{16} << 20, 'x'); };
  const int client = ConnectNonReader(port_);
  ASSERT_GE(client, 0);
  SendAll(client, "GET /big HTTP/1.0\r\n\r\n");
  shutdown(client, SHUT_WR);
  ASSERT_TRUE(TurnUntil([&] { return table_.State(last_) == SocketState::kClosing; }));
  ASSERT_GT(table_.PendingOutputBytes(), 0u);

  size_t busy_turns = 0;
  for (int i = 0; i < 50; ++i) busy_turns += loop_.RunOnce(milliseconds(2)) > 0 ? 1 : 0;
  EXPECT_EQ(0u, busy_turns);
  // The answer is still waiting and the connection still open for it.
  EXPECT_TRUE(pool_.ConnInUse(last_.index));
  EXPECT_GT(table_.PendingOutputBytes(), 0u);
  close(client);
}

// A reader that keeps up only partly: output is queued behind output that is
// partly sent, and the sent part is dropped from the buffer's front on the
// way. Every byte must still arrive once and in order.
TEST_F(SocketTableTest, SlowReaderGetsEveryFragmentInOrder) {
  const int client = ConnectNonReader(port_);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  // The test is about order, not the cap: a reader held up by a busy
  // machine must not be cut off.
  table_.SetOutputLimits(size_t{64} << 20, size_t{256} << 20);
  std::string expected;
  std::string got;  // the reader's until it is joined
  std::atomic<size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[4096];
    while (!stop.load()) {
      const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        received += static_cast<size_t>(n);
      }
      if (n == 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  bool sent = true;
  for (int i = 0; i < 300 && sent; ++i) {
    std::string fragment(32 * 1024 + static_cast<size_t>(i), static_cast<char>('a' + i % 26));
    fragment += std::to_string(i) + ";";
    expected += fragment;
    sent = table_.SendData(h, fragment);
    loop_.RunOnce(milliseconds(0));
  }
  EXPECT_TRUE(sent);
  const bool all = TurnUntil([&] { return table_.PendingOutputBytes() == 0; }, 4000);
  EXPECT_TRUE(all);
  const size_t want = expected.size();
  for (int i = 0; i < 400 && received.load() < want; ++i)
    std::this_thread::sleep_for(milliseconds(5));
  stop = true;
  reader.join();
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got);
  close(client);
}

TEST_F(SocketTableTest, PeerIsTheClientsWholeAddressAndItsKey) {
  struct Case {
    const char* source;
    const char* peer;
    ClientAddress key;
  };
  const Case kCases[] = {
      {"127.10.11.12", "127.10.11.12", {4, 0x7F0A0B0C}},
      // On the dual-stack listener: the whole address, while the per-client
      // key is its /64.
      {"::1", "::1", {6, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.source);
    const IpAddress source = *ParseIpAddress(c.source);
    const int family = source.family == 4 ? AF_INET : AF_INET6;
    const int client = socket(family, SOCK_STREAM, 0);
    sockaddr_storage local{};
    sockaddr_storage server{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto& l = reinterpret_cast<sockaddr_in&>(local);
      l.sin_family = AF_INET;
      std::memcpy(&l.sin_addr, source.bytes.data(), 4);
      auto& s = reinterpret_cast<sockaddr_in&>(server);
      s.sin_family = AF_INET;
      s.sin_port = htons(static_cast<uint16_t>(port_));
      s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof(sockaddr_in);
    } else {
      auto& l = reinterpret_cast<sockaddr_in6&>(local);
      l.sin6_family = AF_INET6;
      std::memcpy(&l.sin6_addr, source.bytes.data(), 16);
      auto& s = reinterpret_cast<sockaddr_in6&>(server);
      s.sin6_family = AF_INET6;
      s.sin6_port = htons(static_cast<uint16_t>(port_));
      s.sin6_addr = in6addr_loopback;
      size = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&local), size));
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&server), size));
    ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
    const ConnHandle conn = table_.Current(1);
    EXPECT_EQ(c.peer, IpAddressText(table_.PeerIp(conn)));
    EXPECT_EQ(c.key, table_.PeerAddress(conn));
    close(client);
    ASSERT_TRUE(TurnUntil([&] { return !pool_.ConnInUse(1); }));
    EXPECT_EQ(0, table_.PeerIp(conn).family);  // stale
  }
}

TEST_F(SocketTableTest, PeerAddressOfAnIpv6ClientIsItsSlash64) {
  const int client = socket(AF_INET6, SOCK_STREAM, 0);
  if (client < 0) GTEST_SKIP() << "no IPv6 on this machine";
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port_));
  addr.sin6_addr = in6addr_loopback;
  if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(client);
    GTEST_SKIP() << "no IPv6 loopback, or the listener is IPv4 only";
  }
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  // ::1 is all zero but its interface bits: its network is the key.
  EXPECT_EQ((ClientAddress{6, 0}), table_.PeerAddress(table_.Current(1)));
  close(client);
}

TEST_F(SocketTableTest, CloseInTheTurnOfASendStillSendsWhatWasQueued) {
  const int client = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  // Small enough for the kernel to take in one try.
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\n" + std::string(8000, 'q');
  ASSERT_TRUE(table_.SendData(h, answer));
  pool_.Drop(h);  // closed and released before the turn's write
  EXPECT_EQ(answer, ReadToEnd(client));
  close(client);
}

TEST_F(SocketTableTest, PageLargerThanTheCapReachesAReaderWholeWithWhatFollowsIt) {
  constexpr size_t kCap = 64 * 1024;
  table_.SetOutputLimits(kCap, size_t{256} << 20);
  const int client = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  const std::string page(16 * kCap, 'g');
  const std::string push = "<line>" + std::string(kCap - 16, 'p');
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < page.size() + push.size()) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    done = true;
  });
  EXPECT_TRUE(table_.SendPage(h, page));
  EXPECT_TRUE(table_.SendData(h, push));
  const bool finished = TurnUntil([&] { return done.load(); }, 4000);
  if (!finished) shutdown(client, SHUT_RDWR);  // lets the reader go
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(page + push == got) << got.size();
  EXPECT_EQ(SocketState::kConnected, table_.State(h));
  close(client);
}

// The budget is of memory. Output waiting in a buffer that grew by doubling
// holds up to twice its bytes; counted by its bytes alone, a server at its
// budget held twice the memory the budget allowed.
TEST_F(SocketTableTest, OutputBudgetCountsTheMemoryTheWaitingBytesHold) {
  table_.SetOutputLimits(size_t{64} << 20, size_t{256} << 20);
  const int fd = ConnectNonReader(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  // Fill the kernel's buffers, then grow what waits here until its buffer
  // holds well more than its bytes.
  const std::string chunk(64 * 1024, 'k');
  for (int n = 0; n < 4000; ++n) {
    ASSERT_TRUE(table_.SendData(h, chunk));
    loop_.RunOnce(milliseconds(0));
    if (table_.PendingOutputBytes() > 0 &&
        table_.QueuedOutputTotal() > table_.PendingOutputBytes() + 128 * 1024)
      break;
  }
  const size_t waiting = table_.PendingOutputBytes();
  const size_t held = table_.QueuedOutputTotal();
  ASSERT_GT(held, waiting + 128 * 1024);
  // A budget the bytes fit in but the memory does not: the next push finds
  // no room, and the connection holding the most gives way.
  table_.SetOutputLimits(size_t{64} << 20, waiting + 64 * 1024);
  EXPECT_FALSE(table_.SendData(h, "x"));
  EXPECT_EQ(SocketState::kError, table_.State(h));
  EXPECT_EQ(0u, table_.QueuedOutputTotal());
  close(fd);
}

TEST_F(SocketTableTest, PageCountsAgainstTheBudgetButOnlyWhatFollowsItAgainstTheCap) {
  constexpr size_t kCap = 64 * 1024;
  table_.SetOutputLimits(kCap, size_t{256} << 20);
  const int first = ConnectNonReader(port_);
  const int second = ConnectNonReader(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1) && pool_.ConnInUse(2); }));
  const ConnHandle h = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  // Several times what the kernel's buffers take (megabytes over loopback).
  ASSERT_TRUE(table_.SendPage(h, std::string(size_t{8} << 20, 'g')));
  loop_.RunOnce(milliseconds(0));
  // Much of the page waits here, all of that counted in the budget.
  ASSERT_GT(table_.QueuedOutputTotal(), 4 * kCap);
  EXPECT_LE(table_.PendingOutputBytes(), table_.QueuedOutputTotal());
  // A push behind it is held to the cap on its own.
  EXPECT_TRUE(table_.SendData(h, std::string(kCap - 1024, 'p')));
  loop_.RunOnce(milliseconds(0));
  // A second page while the first still waits is capped like a push.
  EXPECT_FALSE(table_.SendPage(h, std::string(2048, 'g')));
  EXPECT_EQ(SocketState::kError, table_.State(h));
  EXPECT_EQ(0u, table_.QueuedOutputTotal());

  // A page larger than the whole budget is not queued.
  table_.SetOutputLimits(kCap, 4 * kCap);
  const ConnHandle h2 = table_.Current(2);
  EXPECT_FALSE(table_.SendPage(h2, std::string(4 * kCap + 1, 'g')));
  EXPECT_EQ(SocketState::kError, table_.State(h2));
  EXPECT_EQ(0u, table_.QueuedOutputTotal());
  close(first);
  close(second);
}

// More than the kernel holds for one loopback connection whose client reads
// nothing: the server's send buffer (which may grow to tcp_wmem's largest)
// and the client's receive buffer, and twice that send buffer again. Sent at
// once, part of it waits in the server, and more than one turn's writing
// still waits once the client has begun to read.
size_t MoreThanTheKernelHolds(int client) {
  size_t send_most = size_t{4} << 20;
  std::ifstream tcp_wmem("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, usual = 0, most = 0;
  if (tcp_wmem >> least >> usual >> most) send_most = most;
  int receive = 0;
  socklen_t len = sizeof receive;
  getsockopt(client, SOL_SOCKET, SO_RCVBUF, &receive, &len);
  return 3 * send_most + static_cast<size_t>(std::max(receive, 0));
}

// What has arrived on `fd`, up to `most` bytes, without waiting; the bytes
// read.
size_t ReadWhatHasArrived(int fd, size_t most = SIZE_MAX) {
  char buf[65536];
  size_t total = 0;
  for (ssize_t n; total < most &&
                  (n = recv(fd, buf, std::min(sizeof buf, most - total), MSG_DONTWAIT)) > 0;)
    total += static_cast<size_t>(n);
  return total;
}

// Output that waits is stamped with the fake clock's time whenever it moves;
// the clock moves only between turns, so a stamp names the turn it was made in.
// The client keeps the kernel's usual buffers: once it reads, its window
// opens wide and megabytes drain in a few turns, however busy the machine.
TEST_F(SocketTableTest, OutputStalledSinceIsWhenWaitingOutputLastMovedForDataAndFiles) {
  char path[] = "/tmp/parlix_stall_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  struct Case {
    const char* what;
    std::function<bool(ConnHandle, size_t)> queue;
  };
  const Case kCases[] = {
      {"data", [&](ConnHandle h, size_t size) { return table_.SendData(h, std::string(size, 'd')); }},
      {"file",
       [&](ConnHandle h, size_t size) {
         return ftruncate(file, static_cast<off_t>(size)) == 0 &&
                table_.SendFile(h, "HEADER", dup(file), static_cast<int64_t>(size));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int client = ConnectTo(port_);
    ASSERT_GE(client, 0);
    const size_t size = MoreThanTheKernelHolds(client);
    table_.SetOutputLimits(2 * size, 4 * size);
    ASSERT_TRUE(TurnUntil([&] { return !table_.Current(1).IsNull(); }));
    const ConnHandle h = table_.Current(1);
    pool_.SetConnIsStream(1, true);  // kept open once everything has gone
    EXPECT_FALSE(table_.OutputStalledSince(h).has_value());  // nothing waits yet

    const auto queued_at = clock_.Monotonic();
    ASSERT_TRUE(c.queue(h, size));
    loop_.RunOnce(milliseconds(0));
    EXPECT_EQ(queued_at, table_.OutputStalledSince(h));
    // Time passes while the client reads nothing: the stamp stays.
    clock_.Advance(std::chrono::seconds(10));
    for (int i = 0; i < 5; ++i) loop_.RunOnce(milliseconds(1));
    EXPECT_EQ(queued_at, table_.OutputStalledSince(h));

    // The client reads a little at a time: the output moves now. (Less than
    // the server's send buffer moves in a turn, and more than that waits.)
    EXPECT_TRUE(TurnUntil([&] {
      if (table_.OutputStalledSince(h) == clock_.Monotonic()) return true;
      ReadWhatHasArrived(client, 256 * 1024);
      return false;
    }));
    // The client takes all of it: nothing waits, nothing is stalled.
    EXPECT_TRUE(TurnUntil([&] {
      ReadWhatHasArrived(client);
      return !table_.OutputStalledSince(h).has_value();
    }));
    EXPECT_EQ(SocketState::kConnected, table_.State(h));
    pool_.Drop(h);
    close(client);
  }
  close(file);
}

// Accepts that fail `times` times with `error`, then go through to the kernel.
Listener::AcceptCall Failing(int error, int times, int* calls) {
  return [error, times, calls](int fd, sockaddr* peer, socklen_t* len, int flags) {
    if ((*calls)++ < times) {
      errno = error;
      return -1;
    }
    return accept4(fd, peer, len, flags);
  };
}
Listener::AcceptCall FailingOnce(int error, int* calls) { return Failing(error, 1, calls); }

// A failure that concerns one client, or the network under it, costs
// nothing but that accept: the listener is the same socket afterwards, the
// waiting client gets in, and the journal says what happened, once a
// second: three failures in a row make one line, and the count of the
// other two follows once that second is over.
TEST_F(SocketTableTest, AcceptFailingForTheClientKeepsTheListener) {
  struct Case {
    int error;
    bool logged;
  };
  const Case kCases[] = {
      {ENETUNREACH, true}, {ENETDOWN, true},  {EPROTO, true},      {ENOPROTOOPT, true},
      {EHOSTDOWN, true},   {ENONET, true},    {EHOSTUNREACH, true}, {EOPNOTSUPP, true},
      {ECONNABORTED, true}, {ETIMEDOUT, true}, {EPERM, true},      {EINTR, false},
  };
  answer_ = [](ConnHandle) { return std::string("in"); };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::strerror(c.error));
    journal_.clear();
    clock_.Advance(std::chrono::seconds(2));  // a fresh second for the journal
    const uint32_t generation = table_.ListenerGeneration();
    int calls = 0;
    table_.SetAcceptForTest(Failing(c.error, 3, &calls));
    released_.clear();
    const int client = ConnectTo(port_);
    ASSERT_GE(client, 0);
    SendAll(client, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(TurnUntil([&] { return !released_.empty(); }));
    EXPECT_EQ("in", ReadToEnd(client));
    close(client);
    EXPECT_GE(calls, 4);
    EXPECT_EQ(SocketState::kListening, table_.ListenerState());
    EXPECT_EQ(generation, table_.ListenerGeneration());  // never closed and opened again
    const std::string line =
        "<4>accepting a client failed " + SystemReason(c.error) + "; the listener stays open";
    EXPECT_EQ(c.logged ? line + "\n" : "", journal_);
    journal_.clear();
    clock_.Advance(std::chrono::seconds(1));
    log_.FlushSuppressed();
    EXPECT_EQ(c.logged ? line + " (1 more suppressed)\n" : "", journal_);
  }
  table_.SetAcceptForTest({});
}

// A shortage fails the next accept too: accepting stops for half a second,
// out of the poller (the loop idles rather than spinning on the ready
// listener), while the client waits in the kernel's queue; then it gets in.
TEST_F(SocketTableTest, AcceptShortOfDescriptorsOrMemoryPausesForHalfASecond) {
  answer_ = [](ConnHandle) { return std::string("in"); };
  for (const int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    SCOPED_TRACE(std::strerror(error));
    journal_.clear();
    clock_.Advance(std::chrono::seconds(2));
    int calls = 0;
    table_.SetAcceptForTest(FailingOnce(error, &calls));
    released_.clear();
    const int client = ConnectTo(port_);
    ASSERT_GE(client, 0);
    SendAll(client, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(TurnUntil([&] { return calls == 1; }));
    // Paused: turns of the loop handle nothing, and nobody is accepted.
    size_t busy_turns = 0;
    for (int i = 0; i < 20; ++i) busy_turns += loop_.RunOnce(milliseconds(1)) > 0 ? 1 : 0;
    EXPECT_EQ(0u, busy_turns);
    EXPECT_EQ(1, calls);
    EXPECT_FALSE(pool_.ConnInUse(1));
    clock_.Advance(milliseconds(499));
    loop_.RunOnce(milliseconds(1));
    EXPECT_EQ(1, calls);
    clock_.Advance(milliseconds(1));
    ASSERT_TRUE(TurnUntil([&] { return !released_.empty(); }));
    EXPECT_EQ("in", ReadToEnd(client));
    close(client);
    EXPECT_EQ(SocketState::kListening, table_.ListenerState());
    EXPECT_EQ("<4>cannot accept a new client " + SystemReason(error) +
                  ": not accepting for 500 ms; clients wait in the kernel's queue\n",
              journal_);
  }
  table_.SetAcceptForTest({});
}

// Only a broken listener is opened again, and both the failure and the
// recovery are told.
TEST_F(SocketTableTest, BrokenListenerIsReopenedAndTheJournalSaysSo) {
  int calls = 0;
  table_.SetAcceptForTest(FailingOnce(EBADF, &calls));
  const int knock = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return table_.ListenerState() == SocketState::kError; }));
  table_.SetAcceptForTest({});
  EXPECT_EQ("<4>the listener on port " + std::to_string(port_) + " failed " +
                SystemReason(EBADF) + "; closing it and listening again within 500 ms\n",
            journal_);
  journal_.clear();
  pool_.WatchListener();
  EXPECT_EQ(SocketState::kListening, table_.ListenerState());
  EXPECT_EQ("<6>listening again on port " + std::to_string(port_) +
                " after the listener failed " + SystemReason(EBADF) + "\n",
            journal_);
  // A healthy listener is left alone, silently.
  journal_.clear();
  const uint32_t generation = table_.ListenerGeneration();
  pool_.WatchListener();
  EXPECT_EQ(generation, table_.ListenerGeneration());
  EXPECT_EQ("", journal_);
  if (knock >= 0) close(knock);
}

// A board whose client stops reading while its lines are small enough to
// sit in the kernel's buffers has nothing waiting here; it is still ended
// once its output has not moved for the deadline, while a reading board
// is never touched. Time moves on the fake clock only.
TEST_F(SocketTableTest, BoardWhoseLinesWaitInTheKernelUnreadLeavesAfterTheDeadline) {
  pool_.SetLogger(&log_);
  const int reader = ConnectTo(port_);
  const int idle = ConnectNonReader(port_);  // a 4 KB receive buffer, never read
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1) && pool_.ConnInUse(2); }));
  const ConnHandle reading = table_.Current(1);
  const ConnHandle stopped = table_.Current(2);
  for (const ConnHandle h : {reading, stopped}) {
    pool_.RequestComplete(h);
    pool_.SetConnIsStream(h.index, true);
  }
  // More than the idle client's window (a few KB) but a small part of any
  // send buffer, even one the kernel has cut back for want of memory: the
  // kernel takes both lines at once, and holds part of the idle board's
  // unacknowledged.
  const std::string line(8 * 1024, 'l');
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(table_.SendData(reading, line));
    ASSERT_TRUE(table_.SendData(stopped, line));
    loop_.RunOnce(milliseconds(0));
  }
  ASSERT_TRUE(TurnUntil([&] { return table_.PendingOutputBytes() == 0; }))
      << "the kernel's buffers did not take the lines";
  ASSERT_EQ(2 * line.size(), ReadExactly(reader, 2 * line.size()).size());

  // Nothing waits in the server: the kernel holds the unread lines. The
  // reader's acknowledgement may reach the server's side a moment after
  // the bytes reached the reader; the kernel is looked at again, a look
  // interval apart, until it has.
  ASSERT_TRUE(TurnUntil([&] {
    clock_.Advance(SocketTable::kKernelLookInterval);
    pool_.CloseStalledOutput();
    return !table_.OutputStalledSince(reading).has_value();
  }));
  const std::optional<std::chrono::milliseconds> seen_at = table_.OutputStalledSince(stopped);
  ASSERT_TRUE(seen_at.has_value());
  clock_.Advance(std::chrono::seconds(30));
  pool_.CloseStalledOutput();
  EXPECT_TRUE(pool_.ConnInUse(stopped.index));
  EXPECT_EQ(seen_at, table_.OutputStalledSince(stopped));
  clock_.Advance(*seen_at + std::chrono::seconds(60) - clock_.Monotonic());
  pool_.CloseStalledOutput();
  EXPECT_FALSE(pool_.ConnInUse(stopped.index));
  EXPECT_TRUE(pool_.ConnInUse(reading.index));
  EXPECT_FALSE(table_.OutputStalledSince(reading).has_value());
  EXPECT_NE(std::string::npos, journal_.find("<4>output not taken for 60 s: closed a connection of 127.0.0.1"))
      << journal_;
  close(reader);
  close(idle);
}

// Output that waited and then drained leaves no stall behind: when output
// waits again a minute later, its stall begins then, so the deadline does
// not close the connection at once.
TEST_F(SocketTableTest, StallAfterOutputHasDrainedIsDatedAnew) {
  const int client = ConnectTo(port_);  // the kernel's usual buffers: it drains fast
  ASSERT_GE(client, 0);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.RequestComplete(h);
  pool_.SetConnIsStream(1, true);
  const std::string burst(MoreThanTheKernelHolds(client), 'w');
  table_.SetOutputLimits(4 * burst.size(), 16 * burst.size());
  ASSERT_TRUE(table_.SendData(h, burst));
  loop_.RunOnce(milliseconds(0));
  const auto first = clock_.Monotonic();
  ASSERT_EQ(first, table_.OutputStalledSince(h));

  // The client reads everything; the server and the kernel hold nothing.
  size_t read_bytes = 0;
  ASSERT_TRUE(TurnUntil([&] {
    read_bytes += ReadWhatHasArrived(client);
    return read_bytes == burst.size();
  }));
  clock_.Advance(std::chrono::seconds(1));  // lets the kernel be asked again
  ASSERT_TRUE(TurnUntil([&] { return !table_.OutputStalledSince(h).has_value(); }));

  // Reading has grown the client's receive buffer: the next burst is sized
  // anew, so that part of it waits in the server again.
  clock_.Advance(std::chrono::seconds(61));
  const std::string again(MoreThanTheKernelHolds(client), 'w');
  table_.SetOutputLimits(4 * again.size(), 16 * again.size());
  ASSERT_TRUE(table_.SendData(h, again));
  loop_.RunOnce(milliseconds(0));
  const auto second = clock_.Monotonic();
  EXPECT_EQ(second, table_.OutputStalledSince(h));
  pool_.CloseStalledOutput();
  EXPECT_TRUE(pool_.ConnInUse(1));
  clock_.Advance(std::chrono::seconds(60));
  pool_.CloseStalledOutput();
  EXPECT_FALSE(pool_.ConnInUse(1));
  close(client);
}

// Memory running out in the handler of one connection's request ends that
// connection with an error line; the next client is served as usual.
TEST_F(SocketTableTest, AllocationFailingWhileServingOneConnectionEndsThatConnectionOnly) {
  bool fail = true;
  answer_ = [&](ConnHandle) -> std::string {
    if (fail) {
      fail = false;
      throw std::bad_alloc();
    }
    return "served";
  };
  const int first = ConnectTo(port_);
  ASSERT_GE(first, 0);
  SendAll(first, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(TurnUntil([&] { return !released_.empty(); }));
  EXPECT_EQ("", ReadToEnd(first));  // closed unanswered
  close(first);
  EXPECT_EQ("<3>out of memory while serving a connection of 127.0.0.1: closed it; the other "
            "connections go on\n",
            journal_);
  released_.clear();
  const int second = ConnectTo(port_);
  ASSERT_GE(second, 0);
  SendAll(second, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(TurnUntil([&] { return !released_.empty(); }));
  EXPECT_EQ("served", ReadToEnd(second));
  close(second);
}

}  // namespace
}  // namespace parlix
