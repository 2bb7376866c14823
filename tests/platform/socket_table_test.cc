#include "platform/socket_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/loopback.h"
#include "http/connection_pool.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

// The real table and pool, with an observer that answers each arrival with
// whatever the test's `answer` function returns.
class SocketTableTest : public ::testing::Test, public ConnectionObserver {
 protected:
  void SetUp() override {
    table_.SetEvents(&pool_);
    pool_.SetObserver(this);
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
  ConnectionPool pool_{table_, loop_};
  int port_ = 0;
  std::string received_;
  ConnHandle last_;
  std::vector<int16_t> released_;
  std::function<std::string(ConnHandle)> answer_;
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
  std::string a_in_nested_turn, b_in_nested_turn;
  loop_.Post([&] {
    EXPECT_TRUE(table_.SendData(ha, "<a1>"));
    EXPECT_TRUE(table_.SendData(hb, "<b1>"));
    EXPECT_TRUE(table_.SendData(ha, "<a2>"));
    loop_.PumpWaiting();  // a turn inside the handler, as a pause makes
    a_in_nested_turn = ReadExactly(a, 8);
    b_in_nested_turn = ReadExactly(b, 4);
    EXPECT_TRUE(table_.SendData(hb, "<b2>"));
    EXPECT_TRUE(table_.SendData(ha, "<a3>"));
  });
  loop_.RunOnce(milliseconds(0));
  EXPECT_EQ("<a1><a2>", a_in_nested_turn);
  EXPECT_EQ("<b1>", b_in_nested_turn);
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
  const std::string big(8 * SocketTable::kMaxQueuedOutput, 's');  // more than the buffers hold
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
  table_.SetEvents(&pool_);
}

TEST_F(SocketTableTest, OneFragmentLargerThanTheCapReachesAReadingClient) {
  const int client = ConnectTo(port_);
  ASSERT_TRUE(TurnUntil([&] { return pool_.ConnInUse(1); }));
  const ConnHandle h = table_.Current(1);
  pool_.SetConnIsStream(1, true);
  const std::string big(3 * SocketTable::kMaxQueuedOutput, 'b');
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size()) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    done = true;
  });
  EXPECT_TRUE(table_.SendData(h, big));
  const bool finished = TurnUntil([&] { return done.load(); }, 2000);
  reader.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(big.size(), got.size());
  EXPECT_EQ(SocketState::kConnected, table_.State(h));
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

}  // namespace
}  // namespace parlix
