#include "http/connection_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_pump.h"
#include "fakes/fake_socket_array.h"

namespace parlix {
namespace {

class RecordingObserver final : public ConnectionObserver {
 public:
  void OnDataArrival(ConnHandle conn) override { arrivals.push_back(conn); }
  void OnReleased(int16_t index) override { released.push_back(index); }
  std::vector<ConnHandle> arrivals;
  std::vector<int16_t> released;
};

class ConnectionPoolTest : public ::testing::Test {
 protected:
  ConnectionPoolTest() { pool_.SetObserver(&observer_); }
  ConnHandle AcceptOne() {
    pool_.OnConnectionRequest();
    for (int16_t i = kMaxConn; i >= 1; --i) {
      ConnHandle h = sockets_.Current(i);
      if (!h.IsNull() && h.generation == last_generation_ + 1) {
        last_generation_ = h.generation;
        return h;
      }
    }
    return {};
  }

  static SafetyLimits SmallLimits() {
    SafetyLimits limits;
    limits.max_conn_per_address = 3;
    limits.trusted_proxies = {*ParseAddressBlock("127.0.0.1")};
    return limits;
  }

  FakeClock clock_;
  FakeSocketArray sockets_;
  FakePump pump_;
  RecordingObserver observer_;
  ConnectionPool pool_{sockets_, pump_, clock_, SmallLimits()};
  uint32_t last_generation_ = 0;
};

constexpr ClientAddress kAddressA{4, 0x7F000002};
constexpr ClientAddress kAddressB{4, 0x7F000003};

TEST_F(ConnectionPoolTest, ReusesLowestFreeIndex) {
  const ConnHandle a = AcceptOne();
  const ConnHandle b = AcceptOne();
  const ConnHandle c = AcceptOne();
  EXPECT_EQ(1, a.index);
  EXPECT_EQ(2, b.index);
  EXPECT_EQ(3, c.index);
  pool_.OnClose(b);
  EXPECT_FALSE(pool_.ConnInUse(2));
  EXPECT_TRUE(sockets_.Destroyed(b));
  EXPECT_EQ(std::vector<int16_t>{2}, observer_.released);
  EXPECT_EQ(2, AcceptOne().index);
  EXPECT_EQ(4, AcceptOne().index);
}

TEST_F(ConnectionPoolTest, SendCompleteClosesPlainConnectionButNotStream) {
  const ConnHandle plain = AcceptOne();
  const ConnHandle stream = AcceptOne();
  pool_.SetConnIsStream(stream.index, true);
  pool_.OnSendComplete(plain);
  pool_.OnSendComplete(stream);
  pool_.OnSendComplete(stream);
  EXPECT_TRUE(sockets_.ClosedByProgram(plain));
  EXPECT_FALSE(pool_.ConnInUse(plain.index));
  EXPECT_TRUE(pool_.ConnInUse(stream.index));
  EXPECT_FALSE(sockets_.ClosedByProgram(stream));
  // Once its flag is cleared, the next completed send ends it.
  pool_.ClearStreamOf(stream);
  pool_.OnSendComplete(stream);
  EXPECT_TRUE(sockets_.ClosedByProgram(stream));
  EXPECT_FALSE(pool_.ConnInUse(stream.index));
  EXPECT_FALSE(pool_.ConnIsStream(stream.index));
}

TEST_F(ConnectionPoolTest, ReleaseDestroysAtOnceAndRunsNoOtherHandler) {
  const ConnHandle a = AcceptOne();
  bool other_handler_ran = false;
  pump_.Queue([&] { other_handler_ran = true; });
  pool_.OnClose(a);
  EXPECT_EQ(0, pump_.pumps());
  EXPECT_FALSE(other_handler_ran);
  EXPECT_TRUE(sockets_.Destroyed(a));
  EXPECT_FALSE(pool_.ConnInUse(1));
}

TEST_F(ConnectionPoolTest, SecondReleaseOfTheSameConnectionDoesNothing) {
  const ConnHandle a = AcceptOne();
  pool_.OnClose(a);
  // The same close again, after a new client took index 1: the new client
  // must not lose it.
  const ConnHandle reused = AcceptOne();
  pool_.OnClose(a);
  EXPECT_EQ(1, reused.index);
  EXPECT_TRUE(pool_.ConnInUse(1));
  EXPECT_FALSE(sockets_.Destroyed(reused));
  EXPECT_EQ(std::vector<int16_t>{1}, observer_.released);
}

TEST_F(ConnectionPoolTest, StaleHandleEventsAreIgnored) {
  const ConnHandle first = AcceptOne();
  pool_.OnClose(first);
  const ConnHandle second = AcceptOne();
  ASSERT_EQ(first.index, second.index);
  pool_.SetConnIsStream(second.index, true);
  pool_.OnSendComplete(first);
  pool_.OnClose(first);
  pool_.OnDataArrival(first);
  pool_.ClearStreamOf(first);
  EXPECT_TRUE(pool_.ConnInUse(second.index));
  EXPECT_TRUE(pool_.IsLiveStream(second));
  EXPECT_FALSE(pool_.IsLiveStream(first));
  EXPECT_TRUE(observer_.arrivals.empty());
}

TEST_F(ConnectionPoolTest, FailedAcceptLeavesIndexFree) {
  sockets_.accept_ok = false;
  pool_.OnConnectionRequest();
  EXPECT_FALSE(pool_.ConnInUse(1));
  EXPECT_EQ(0u, pool_.InUseCount());
}

TEST_F(ConnectionPoolTest, FullPoolMakesRoomFromTheLongestWaitingElseRefuses) {
  std::vector<ConnHandle> conns;
  for (int i = 0; i < kMaxConn; ++i) conns.push_back(AcceptOne());
  EXPECT_EQ(static_cast<size_t>(kMaxConn), pool_.InUseCount());
  // Everyone has had a request except the connections at 9 and 5; 5 came first.
  const ConnHandle early = conns[4];
  const ConnHandle late = conns[8];
  for (const ConnHandle& c : conns)
    if (c != early && c != late) pool_.RequestComplete(c);

  // A readiness with nobody left to accept closes no connection for nobody.
  sockets_.client_waiting = false;
  pool_.OnConnectionRequest();
  EXPECT_FALSE(sockets_.ClosedByProgram(early));
  EXPECT_EQ(1, sockets_.refused);  // the accept finds the queue empty
  sockets_.client_waiting = true;

  const ConnHandle first = AcceptOne();
  EXPECT_EQ(5, first.index);
  EXPECT_TRUE(sockets_.ClosedByProgram(early));
  EXPECT_FALSE(sockets_.ClosedByProgram(late));
  const ConnHandle second = AcceptOne();
  EXPECT_EQ(9, second.index);
  EXPECT_TRUE(sockets_.ClosedByProgram(late));
  EXPECT_EQ(1, sockets_.refused);

  // The two newcomers complete their requests: nothing is left to give way.
  pool_.RequestComplete(first);
  pool_.RequestComplete(second);
  pool_.OnConnectionRequest();
  EXPECT_EQ(2, sockets_.refused);
  EXPECT_EQ(static_cast<size_t>(kMaxConn), pool_.InUseCount());
}

TEST_F(ConnectionPoolTest, OneAddressMakesRoomFromItsOwnWaitingConnectionsElseIsTurnedAway) {
  sockets_.next_address = kAddressB;
  const ConnHandle b = AcceptOne();
  sockets_.next_address = kAddressA;
  const ConnHandle a1 = AcceptOne();
  const ConnHandle a2 = AcceptOne();
  const ConnHandle a3 = AcceptOne();
  pool_.RequestComplete(a1);

  // A fourth from A: A's longest-waiting connection (a2) gives way, not B's.
  const ConnHandle a4 = AcceptOne();
  ASSERT_FALSE(a4.IsNull());
  EXPECT_TRUE(sockets_.ClosedByProgram(a2));
  EXPECT_FALSE(pool_.ConnInUse(a2.index) && sockets_.Current(a2.index) == a2);
  EXPECT_FALSE(sockets_.ClosedByProgram(b));
  EXPECT_FALSE(sockets_.ClosedByProgram(a1));

  // All of A's connections have had their request: the newcomer is let go.
  pool_.RequestComplete(a3);
  pool_.RequestComplete(a4);
  const size_t in_use = pool_.InUseCount();
  int16_t free_index = 1;
  while (pool_.ConnInUse(free_index)) ++free_index;
  pool_.OnConnectionRequest();
  const ConnHandle turned_away{free_index, ++last_generation_};
  EXPECT_TRUE(sockets_.ClosedByProgram(turned_away));
  EXPECT_TRUE(sockets_.Destroyed(turned_away));
  EXPECT_EQ(in_use, pool_.InUseCount());
  EXPECT_FALSE(sockets_.ClosedByProgram(a1) || sockets_.ClosedByProgram(a3) ||
               sockets_.ClosedByProgram(a4));

  // Another address is not counted with A.
  sockets_.next_address = kAddressB;
  const ConnHandle b2 = AcceptOne();
  EXPECT_FALSE(sockets_.ClosedByProgram(b2));
  EXPECT_TRUE(pool_.ConnInUse(b2.index));

  // A connection of A that ends gives its place back to A.
  pool_.OnClose(a1);
  ASSERT_FALSE(pool_.ConnInUse(a1.index));
  sockets_.next_address = kAddressA;
  const ConnHandle a5 = AcceptOne();
  ASSERT_FALSE(a5.IsNull());
  EXPECT_FALSE(sockets_.ClosedByProgram(a5));
  EXPECT_TRUE(pool_.ConnInUse(a5.index));
  EXPECT_FALSE(sockets_.ClosedByProgram(a3) || sockets_.ClosedByProgram(a4));
}

// A pool of `capacity` indices, on the same fakes.
class SmallPoolTest : public ConnectionPoolTest {
 protected:
  static SafetyLimits Limits(int capacity, int per_address) {
    SafetyLimits limits;
    limits.max_connections = capacity;
    limits.max_conn_per_address = per_address;
    return limits;
  }
  ConnectionPool& Pool(int capacity, int per_address = 0) {
    small_ =
        std::make_unique<ConnectionPool>(sockets_, pump_, clock_, Limits(capacity, per_address));
    small_->SetObserver(&observer_);
    return *small_;
  }
  // Accepts the next client into `pool`; the new handle, or null when the
  // client was refused.
  ConnHandle AcceptInto(ConnectionPool& pool) {
    const int refused = sockets_.refused;
    pool.OnConnectionRequest();
    if (sockets_.refused != refused) return {};
    for (int16_t i = 1; i <= kMaxConn; ++i) {
      const ConnHandle h = sockets_.Current(i);
      if (!h.IsNull() && h.generation > last_generation_) {
        last_generation_ = h.generation;
        return h;
      }
    }
    return {};
  }
  std::chrono::milliseconds Ago(std::chrono::milliseconds d) const {
    return clock_.Monotonic() - d;
  }
  std::unique_ptr<ConnectionPool> small_;
};

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(SmallPoolTest, FullPoolOfAnsweredConnectionsMakesRoomFromTheLongestStalledOutput) {
  ConnectionPool& pool = Pool(4);
  std::vector<ConnHandle> c;
  for (int i = 0; i < 4; ++i) c.push_back(AcceptInto(pool));
  for (const ConnHandle& h : c) pool.RequestComplete(h);
  // c[0] reads what it is sent; the others stopped reading a while ago.
  sockets_.SetStalledSince(c[1], Ago(seconds(6)));
  sockets_.SetStalledSince(c[2], Ago(seconds(20)));
  sockets_.SetStalledSince(c[3], Ago(seconds(4)));
  // Each newcomer sends its request at once.
  const auto answered = [&] {
    const ConnHandle h = AcceptInto(pool);
    pool.RequestComplete(h);
    return h;
  };

  const ConnHandle n1 = answered();
  EXPECT_EQ(c[2].index, n1.index);
  EXPECT_TRUE(sockets_.ClosedByProgram(c[2]));
  const ConnHandle n2 = answered();
  EXPECT_EQ(c[1].index, n2.index);
  // A stall shorter than 5 s is no reason yet: the newcomer is refused.
  EXPECT_TRUE(AcceptInto(pool).IsNull());
  EXPECT_FALSE(sockets_.ClosedByProgram(c[3]));
  EXPECT_FALSE(sockets_.ClosedByProgram(c[0]));
  clock_.Advance(seconds(1));
  EXPECT_EQ(c[3].index, answered().index);
  EXPECT_FALSE(sockets_.ClosedByProgram(c[0]));

  // A newcomer that has not sent its request yet goes before any stalled
  // connection, however long its stall.
  sockets_.SetStalledSince(n1, Ago(seconds(100)));
  const ConnHandle idle = AcceptInto(pool);
  EXPECT_EQ(n1.index, idle.index);
  sockets_.SetStalledSince(n2, Ago(seconds(200)));
  EXPECT_EQ(idle.index, AcceptInto(pool).index);
  EXPECT_TRUE(sockets_.ClosedByProgram(idle));
  EXPECT_FALSE(sockets_.ClosedByProgram(n2));
  EXPECT_EQ(4u, pool.InUseCount());
}

TEST_F(SmallPoolTest, AddressAtItsLimitOnAFullPoolMakesRoomOnlyFromItselfElseIsRefused) {
  ConnectionPool& pool = Pool(5, 2);
  sockets_.next_address = kAddressB;
  const ConnHandle b = AcceptInto(pool);  // waiting longest of all
  sockets_.next_address = kAddressA;
  const ConnHandle a1 = AcceptInto(pool);
  const ConnHandle a2 = AcceptInto(pool);
  pool.RequestComplete(a2);
  constexpr ClientAddress kAddressC{4, 0x7F000004};
  sockets_.next_address = kAddressC;
  const ConnHandle c1 = AcceptInto(pool);
  const ConnHandle c2 = AcceptInto(pool);
  pool.RequestComplete(c1);
  sockets_.SetStalledSince(c1, Ago(seconds(60)));
  const std::vector<ConnHandle> others = {b, c1, c2};

  // A, at its limit, connects again: its own waiting connection gives way.
  sockets_.next_address = kAddressA;
  const ConnHandle a3 = AcceptInto(pool);
  EXPECT_EQ(a1.index, a3.index);
  EXPECT_TRUE(sockets_.ClosedByProgram(a1));
  for (const ConnHandle& h : others) EXPECT_FALSE(sockets_.ClosedByProgram(h)) << h.index;

  // With nothing of its own waiting, A is refused; nobody else pays.
  pool.RequestComplete(a3);
  EXPECT_TRUE(AcceptInto(pool).IsNull());
  for (const ConnHandle& h : others) EXPECT_FALSE(sockets_.ClosedByProgram(h)) << h.index;
  EXPECT_FALSE(sockets_.ClosedByProgram(a2) || sockets_.ClosedByProgram(a3));

  // A client below its limit takes the longest-waiting connection's place.
  constexpr ClientAddress kAddressD{4, 0x7F000005};
  sockets_.next_address = kAddressD;
  EXPECT_EQ(b.index, AcceptInto(pool).index);
  EXPECT_TRUE(sockets_.ClosedByProgram(b));
}

TEST_F(ConnectionPoolTest, OutputThatHasNotMovedForTheProgressDeadlineIsClosed) {
  struct Case {
    const char* what;
    std::optional<milliseconds> stalled_for;
    bool closed;
  };
  const Case kCases[] = {
      {"stalled just under the deadline", milliseconds(59999), false},
      {"stalled for the deadline", milliseconds(60000), true},
      {"stalled for hours", std::chrono::hours(3), true},
      {"nothing waiting", std::nullopt, false},
  };
  std::vector<ConnHandle> conns;
  for (const Case& c : kCases) {
    conns.push_back(AcceptOne());
    pool_.RequestComplete(conns.back());
    if (c.stalled_for) sockets_.SetStalledSince(conns.back(), clock_.Monotonic() - *c.stalled_for);
  }
  // Streams are judged by their output like any answer.
  pool_.SetConnIsStream(conns[2].index, true);
  pool_.CloseStalledOutput();
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    EXPECT_EQ(kCases[i].closed, sockets_.ClosedByProgram(conns[i]));
    EXPECT_EQ(!kCases[i].closed, pool_.ConnInUse(conns[i].index));
  }
  EXPECT_EQ((std::vector<int16_t>{conns[1].index, conns[2].index}), observer_.released);
}

TEST_F(ConnectionPoolTest, ProxysConnectionsCountUnderTheClientsItNames) {
  const ClientAddress kC = ClientKeyOf(*ParseIpAddress("203.0.113.7"));
  const ClientAddress kD = ClientKeyOf(*ParseIpAddress("2001:db8:0:1::5"));
  sockets_.next_ip = *ParseIpAddress("127.0.0.1");
  // More than the proxy's address may hold, but each is somebody else's
  // until its request says whose: none gives way, none is counted yet.
  std::vector<ConnHandle> c;
  for (int i = 0; i < 5; ++i) c.push_back(AcceptOne());
  const ConnHandle d = AcceptOne();
  for (const ConnHandle conn : c) {
    ASSERT_TRUE(pool_.ConnInUse(conn.index));
    EXPECT_FALSE(sockets_.ClosedByProgram(conn));
    EXPECT_TRUE(pool_.AwaitsClient(conn));
    EXPECT_EQ(0, pool_.ClientOf(conn).family);
  }

  ASSERT_TRUE(pool_.LearnClient(d, kD));
  ASSERT_TRUE(pool_.LearnClient(c[0], kC));
  EXPECT_EQ(kC, pool_.ClientOf(c[0]));
  EXPECT_FALSE(pool_.AwaitsClient(c[0]));
  pool_.RequestComplete(c[0]);  // a board, say: it never gives way
  ASSERT_TRUE(pool_.LearnClient(c[1], kC));
  ASSERT_TRUE(pool_.LearnClient(c[2], kC));

  // A fourth for C: C's longest-waiting other connection makes room, not
  // D's and not the one whose request is complete.
  ASSERT_TRUE(pool_.LearnClient(c[3], kC));
  EXPECT_TRUE(sockets_.ClosedByProgram(c[1]));
  EXPECT_FALSE(sockets_.ClosedByProgram(c[0]) || sockets_.ClosedByProgram(c[2]) ||
               sockets_.ClosedByProgram(d));
  // The client is learnt once: a later request on the connection changes nothing.
  EXPECT_TRUE(pool_.LearnClient(c[3], kD));
  EXPECT_EQ(kC, pool_.ClientOf(c[3]));
  EXPECT_FALSE(pool_.LearnClient(c[1], kC));  // stale

  // Nothing of C's is waiting any more: the newcomer itself is let go.
  pool_.RequestComplete(c[2]);
  pool_.RequestComplete(c[3]);
  observer_.released.clear();
  EXPECT_FALSE(pool_.LearnClient(c[4], kC));
  EXPECT_TRUE(sockets_.ClosedByProgram(c[4]));
  EXPECT_FALSE(pool_.ConnInUse(c[4].index));
  EXPECT_EQ(std::vector<int16_t>{c[4].index}, observer_.released);

  // A connection of C's that ends gives its place back to C.
  pool_.OnClose(c[0]);
  const ConnHandle again = AcceptOne();
  EXPECT_TRUE(pool_.LearnClient(again, kC));
  EXPECT_FALSE(sockets_.ClosedByProgram(c[2]) || sockets_.ClosedByProgram(c[3]));
}

TEST_F(ConnectionPoolTest, PeerThatIsNoTrustedProxyIsCountedAtItsAccept) {
  // 127.0.0.1 is trusted; its neighbour is not.
  sockets_.next_ip = *ParseIpAddress("127.0.0.2");
  const ConnHandle a = AcceptOne();
  EXPECT_FALSE(pool_.AwaitsClient(a));
  EXPECT_EQ(ClientKeyOf(*ParseIpAddress("127.0.0.2")), pool_.ClientOf(a));
  // Whatever the request claims, it stays its own client.
  EXPECT_TRUE(pool_.LearnClient(a, ClientKeyOf(*ParseIpAddress("203.0.113.7"))));
  EXPECT_EQ(ClientKeyOf(*ParseIpAddress("127.0.0.2")), pool_.ClientOf(a));
  AcceptOne();
  AcceptOne();
  AcceptOne();  // the fourth: `a`, the longest waiting, gives way
  EXPECT_TRUE(sockets_.ClosedByProgram(a));
}

TEST_F(ConnectionPoolTest, DeadlineClosesOnlyConnectionsStillWithoutARequest) {
  const ConnHandle idle = AcceptOne();
  const ConnHandle answered = AcceptOne();
  pool_.RequestComplete(answered);
  clock_.Advance(std::chrono::seconds(20));
  const ConnHandle later = AcceptOne();

  clock_.Advance(std::chrono::milliseconds(9999));
  pool_.CloseOverdue();
  EXPECT_FALSE(sockets_.ClosedByProgram(idle));

  clock_.Advance(std::chrono::milliseconds(1));  // 30 s since `idle` was accepted
  pool_.CloseOverdue();
  EXPECT_TRUE(sockets_.ClosedByProgram(idle));
  EXPECT_FALSE(pool_.ConnInUse(idle.index));
  EXPECT_FALSE(sockets_.ClosedByProgram(later));

  clock_.Advance(std::chrono::seconds(20));
  pool_.CloseOverdue();
  EXPECT_TRUE(sockets_.ClosedByProgram(later));
  // A connection that delivered its request is never timed out, however long
  // its answer or stream lasts.
  clock_.Advance(std::chrono::hours(50));
  pool_.CloseOverdue();
  EXPECT_FALSE(sockets_.ClosedByProgram(answered));
  EXPECT_TRUE(pool_.ConnInUse(answered.index));
}

TEST_F(ConnectionPoolTest, DeadlineIgnoresChangesOfTheWallClock) {
  const ConnHandle back = AcceptOne();
  clock_.SetUtc(CivilTime{2024, 3, 5, 8, 3, 7, 0});  // an hour back
  clock_.Advance(std::chrono::seconds(29));
  pool_.CloseOverdue();
  EXPECT_FALSE(sockets_.ClosedByProgram(back));
  clock_.Advance(std::chrono::seconds(1));
  pool_.CloseOverdue();
  EXPECT_TRUE(sockets_.ClosedByProgram(back));

  const ConnHandle on = AcceptOne();
  clock_.SetUtc(CivilTime{2024, 3, 6, 8, 3, 7, 0});  // a day on
  pool_.CloseOverdue();
  EXPECT_FALSE(sockets_.ClosedByProgram(on));
}

TEST_F(ConnectionPoolTest, EndedStreamClosesAfterItsOutputHasGone) {
  const ConnHandle board = AcceptOne();
  pool_.RequestComplete(board);
  pool_.SetConnIsStream(board.index, true);
  pool_.EndStream(board);
  EXPECT_FALSE(pool_.ConnIsStream(board.index));
  EXPECT_TRUE(sockets_.SendCompleteRequested(board));
  EXPECT_FALSE(sockets_.ClosedByProgram(board));  // not before its output has gone
  pool_.OnSendComplete(board);
  EXPECT_TRUE(sockets_.ClosedByProgram(board));
  EXPECT_FALSE(pool_.ConnInUse(board.index));
}

TEST_F(ConnectionPoolTest, WatchRestartsFailedListenerOnly) {
  ASSERT_TRUE(sockets_.Listen(8080));
  pool_.WatchListener();
  EXPECT_EQ(1, sockets_.listen_calls);  // healthy: untouched
  sockets_.listener_state = SocketState::kError;
  pool_.WatchListener();
  EXPECT_EQ(2, sockets_.listen_calls);
  EXPECT_EQ(8080, sockets_.listen_port);
  EXPECT_EQ(SocketState::kListening, sockets_.ListenerState());
  EXPECT_EQ(0, pump_.pumps());
}

TEST_F(ConnectionPoolTest, DropClosesAndReleases) {
  const ConnHandle a = AcceptOne();
  pool_.Drop(a);
  EXPECT_TRUE(sockets_.ClosedByProgram(a));
  EXPECT_FALSE(pool_.ConnInUse(a.index));
}

}  // namespace
}  // namespace parlix
