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
    for (int16_t i = kLastIndex; i >= 1; --i) {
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
  FakePump pump_{clock_};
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

TEST_F(ConnectionPoolTest, ASecondReleaseOfTheSameConnectionDoesNothing) {
  const ConnHandle a = AcceptOne();
  pool_.OnClose(a);
  // The same close reported again (a drop and the peer's close of one
  // connection) must not free whatever takes the index next.
  const ConnHandle reused = AcceptOne();
  ASSERT_EQ(1, reused.index);
  pool_.OnClose(a);
  pool_.Drop(a);
  EXPECT_TRUE(pool_.ConnInUse(1));
  EXPECT_FALSE(sockets_.ClosedByProgram(reused));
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
    for (int16_t i = 1; i <= kLastIndex; ++i) {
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
  // An ended board (its user gone or a newer board open) has the shorter
  // deadline; a live board and an answer the long one.
  enum class Kind { kAnswer, kBoard, kEndedBoard };
  struct Case {
    const char* what;
    Kind kind;
    std::optional<milliseconds> stalled_for;
    bool closed;
  };
  const Case kCases[] = {
      {"answer stalled just under the deadline", Kind::kAnswer, milliseconds(59999), false},
      {"answer stalled for the deadline", Kind::kAnswer, milliseconds(60000), true},
      {"board stalled for hours", Kind::kBoard, std::chrono::hours(3), true},
      {"board stalled past the ended deadline", Kind::kBoard, milliseconds(30000), false},
      {"answer with nothing waiting", Kind::kAnswer, std::nullopt, false},
      {"ended board stalled just under its deadline", Kind::kEndedBoard, milliseconds(4999), false},
      {"ended board stalled for its deadline", Kind::kEndedBoard, milliseconds(5000), true},
      {"ended board with nothing waiting", Kind::kEndedBoard, std::nullopt, false},
  };
  std::vector<ConnHandle> conns;
  std::vector<int16_t> closed;
  for (const Case& c : kCases) {
    const ConnHandle conn = AcceptOne();
    conns.push_back(conn);
    pool_.RequestComplete(conn);
    if (c.kind != Kind::kAnswer) pool_.SetConnIsStream(conn.index, true);
    if (c.kind == Kind::kEndedBoard) pool_.EndStream(conn);
    if (c.stalled_for) sockets_.SetStalledSince(conn, clock_.Monotonic() - *c.stalled_for);
    if (c.closed) closed.push_back(conn.index);
  }
  pool_.CloseStalledOutput();
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(kCases[i].what);
    EXPECT_EQ(kCases[i].closed, sockets_.ClosedByProgram(conns[i]));
    EXPECT_EQ(!kCases[i].closed, pool_.ConnInUse(conns[i].index));
  }
  EXPECT_EQ(closed, observer_.released);
}

TEST_F(ConnectionPoolTest, AnEndedBoardsShortDeadlineIsNotInheritedByTheNextConnectionOnItsIndex) {
  const ConnHandle board = AcceptOne();
  pool_.RequestComplete(board);
  pool_.SetConnIsStream(board.index, true);
  pool_.EndStream(board);
  pool_.Drop(board);
  const ConnHandle answer = AcceptOne();
  ASSERT_EQ(board.index, answer.index);
  pool_.RequestComplete(answer);
  sockets_.SetStalledSince(answer, clock_.Monotonic() - milliseconds(30000));
  pool_.CloseStalledOutput();
  EXPECT_FALSE(sockets_.ClosedByProgram(answer));
}

// A request as a proxy passes it on, naming `client` (none: no field).
std::string Forwarded(std::string_view client) {
  std::string request = "GET /board.htm HTTP/1.0\r\n";
  if (!client.empty()) request += "X-Forwarded-For: " + std::string(client) + "\r\n";
  return request + "\r\n";
}

TEST_F(ConnectionPoolTest, ProxysConnectionsCountUnderTheClientsItNames) {
  const ClientAddress kC = ClientKeyOf(*ParseIpAddress("203.0.113.7"));
  const ClientAddress kD = ClientKeyOf(*ParseIpAddress("2001:db8:0:1::5"));
  const std::string kFromC = Forwarded("198.51.100.9, 203.0.113.7");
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

  ASSERT_TRUE(pool_.ReadClient(d, Forwarded("2001:db8:0:1::5")));
  ASSERT_TRUE(pool_.ReadClient(c[0], kFromC));
  EXPECT_EQ(kC, pool_.ClientOf(c[0]));
  EXPECT_FALSE(pool_.AwaitsClient(c[0]));
  pool_.RequestComplete(c[0]);  // a board, say: it never gives way
  ASSERT_TRUE(pool_.ReadClient(c[1], kFromC));
  ASSERT_TRUE(pool_.ReadClient(c[2], kFromC));

  // A fourth for C: C's longest-waiting other connection makes room, not
  // D's and not the one whose request is complete.
  ASSERT_TRUE(pool_.ReadClient(c[3], kFromC));
  EXPECT_TRUE(sockets_.ClosedByProgram(c[1]));
  EXPECT_FALSE(sockets_.ClosedByProgram(c[0]) || sockets_.ClosedByProgram(c[2]) ||
               sockets_.ClosedByProgram(d));
  // The same client named again is no newcomer: nothing gives way.
  EXPECT_TRUE(pool_.ReadClient(c[3], kFromC));
  EXPECT_FALSE(sockets_.ClosedByProgram(c[2]));
  EXPECT_FALSE(pool_.ReadClient(c[1], kFromC));  // stale

  // Nothing of C's is waiting any more: the newcomer itself is let go.
  pool_.RequestComplete(c[2]);
  pool_.RequestComplete(c[3]);
  observer_.released.clear();
  EXPECT_FALSE(pool_.ReadClient(c[4], kFromC));
  EXPECT_TRUE(sockets_.ClosedByProgram(c[4]));
  EXPECT_FALSE(pool_.ConnInUse(c[4].index));
  EXPECT_EQ(std::vector<int16_t>{c[4].index}, observer_.released);

  // A connection of C's that ends gives its place back to C.
  pool_.OnClose(c[0]);
  const ConnHandle again = AcceptOne();
  EXPECT_TRUE(pool_.ReadClient(again, kFromC));
  EXPECT_FALSE(sockets_.ClosedByProgram(c[2]) || sockets_.ClosedByProgram(c[3]));
  EXPECT_EQ(kD, pool_.ClientOf(d));
}

TEST_F(ConnectionPoolTest, PeerThatIsNoTrustedProxyIsCountedAtItsAccept) {
  // 127.0.0.1 is trusted; its neighbour is not.
  sockets_.next_ip = *ParseIpAddress("127.0.0.2");
  const ConnHandle a = AcceptOne();
  EXPECT_FALSE(pool_.AwaitsClient(a));
  EXPECT_EQ(ClientKeyOf(*ParseIpAddress("127.0.0.2")), pool_.ClientOf(a));
  // Whatever the request claims, it stays its own client.
  EXPECT_TRUE(pool_.ReadClient(a, Forwarded("203.0.113.7")));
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
}

TEST_F(ConnectionPoolTest, DropClosesAndReleases) {
  const ConnHandle a = AcceptOne();
  pool_.Drop(a);
  EXPECT_TRUE(sockets_.ClosedByProgram(a));
  EXPECT_FALSE(pool_.ConnInUse(a.index));
}

// A small pool whose clients come through a reverse proxy on 127.0.0.1, or
// straight. What a client costs others must not depend on the way it came:
// each scenario runs both ways and expects the same connections closed.
class ProxiedPoolTest : public SmallPoolTest {
 protected:
  static SafetyLimits Trusting(SafetyLimits limits) {
    limits.trusted_proxies = {*ParseAddressBlock("127.0.0.1")};
    return limits;
  }
  ConnectionPool& ProxiedPool(int capacity, int per_address) {
    small_ = std::make_unique<ConnectionPool>(sockets_, pump_, clock_,
                                              Trusting(Limits(capacity, per_address)));
    small_->SetObserver(&observer_);
    return *small_;
  }
  // Accepts a connection of `client`, through the proxy or straight; null
  // when it was refused.
  ConnHandle Connect(ConnectionPool& pool, const char* client, bool proxied) {
    sockets_.next_ip = *ParseIpAddress(proxied ? "127.0.0.1" : client);
    return AcceptInto(pool);
  }
  // Reads its request; false when the connection was closed for it.
  bool Request(ConnectionPool& pool, ConnHandle conn, const char* client, bool proxied) {
    return pool.ReadClient(conn, Forwarded(proxied ? client : ""));
  }
  // A connection whose request is in; null when it was closed on the way.
  ConnHandle Visit(ConnectionPool& pool, const char* client, bool proxied) {
    const ConnHandle conn = Connect(pool, client, proxied);
    return conn.IsNull() || !Request(pool, conn, client, proxied) ? ConnHandle{} : conn;
  }
  // The newcomer for `client` on a full pool: nobody may be closed for a
  // proxy's connection before its request names the client.
  ConnHandle Newcomer(ConnectionPool& pool, const char* client, bool proxied,
                      const std::vector<ConnHandle>& present) {
    const ConnHandle conn = Connect(pool, client, proxied);
    if (proxied) {
      EXPECT_FALSE(conn.IsNull());
      EXPECT_TRUE(pool.AwaitsClient(conn));
      for (const ConnHandle& h : present) EXPECT_FALSE(sockets_.ClosedByProgram(h)) << h.index;
    }
    return conn.IsNull() || !Request(pool, conn, client, proxied) ? ConnHandle{} : conn;
  }
  std::vector<bool> Closed(const std::vector<ConnHandle>& conns) const {
    std::vector<bool> closed;
    for (const ConnHandle& h : conns) closed.push_back(sockets_.ClosedByProgram(h));
    return closed;
  }
};

TEST_F(ProxiedPoolTest, ClientAtItsLimitOnAFullPoolLosesOnlyItsOwnConnection) {
  // 8.8.8.8 has waited longest of all, and 9.9.9.9 holds its limit of 3.
  const struct {
    const char* what;
    bool nines_answered;            // 9.9.9.9's connections all had their request
    std::vector<bool> closed;       // 8.8.8.8's, then 9.9.9.9's three
    bool newcomer_served;
  } kCases[] = {
      {"its own longest-waiting connection gives way", false, {false, true, false, false}, true},
      {"nothing of its own waits: the newcomer goes", true, {false, false, false, false}, false},
  };
  for (const auto& c : kCases) {
    for (const bool proxied : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (proxied ? ", behind the proxy" : ", straight"));
      ConnectionPool& pool = ProxiedPool(4, 3);
      std::vector<ConnHandle> present = {Visit(pool, "8.8.8.8", proxied)};
      for (int i = 0; i < 3; ++i) present.push_back(Visit(pool, "9.9.9.9", proxied));
      if (c.nines_answered)
        for (size_t i = 1; i < present.size(); ++i) pool.RequestComplete(present[i]);
      const ConnHandle newcomer = Newcomer(pool, "9.9.9.9", proxied, present);
      EXPECT_EQ(c.closed, Closed(present));
      EXPECT_EQ(c.newcomer_served, !newcomer.IsNull());
      EXPECT_EQ(4u, pool.InUseCount());
    }
  }
}

TEST_F(ProxiedPoolTest, ClientBelowItsLimitOnAFullPoolMakesRoomAsAStraightOneDoes) {
  // Three others: the first accepted, then one whose output stalls, then one
  // that reads; the newcomer, 9.9.9.9, holds nothing yet.
  const struct {
    const char* what;
    bool first_answered;
    std::optional<milliseconds> stalled_for;  // the second's output
    std::vector<bool> closed;
    bool newcomer_served;
  } kCases[] = {
      {"the longest-waiting connection gives way", false, seconds(20), {true, false, false}, true},
      {"else the longest stalled output", true, seconds(20), {false, true, false}, true},
      {"a stall too short: nothing gives way", true, seconds(4), {false, false, false}, false},
  };
  for (const auto& c : kCases) {
    for (const bool proxied : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (proxied ? ", behind the proxy" : ", straight"));
      ConnectionPool& pool = ProxiedPool(3, 3);
      const std::vector<ConnHandle> present = {Visit(pool, "7.7.7.1", proxied),
                                               Visit(pool, "7.7.7.2", proxied),
                                               Visit(pool, "7.7.7.3", proxied)};
      if (c.first_answered) pool.RequestComplete(present[0]);
      pool.RequestComplete(present[1]);
      pool.RequestComplete(present[2]);
      sockets_.SetStalledSince(present[1], Ago(*c.stalled_for));
      const ConnHandle newcomer = Newcomer(pool, "9.9.9.9", proxied, present);
      EXPECT_EQ(c.closed, Closed(present));
      EXPECT_EQ(c.newcomer_served, !newcomer.IsNull());
      EXPECT_EQ(3u, pool.InUseCount());
    }
  }
}

TEST_F(ProxiedPoolTest, ConnectionsNotNamedYetHoldOnlyTheReserve) {
  ConnectionPool& pool = ProxiedPool(2, 0);
  // One unnamed connection while there is room, then the pool fills with
  // two straight clients: the unnamed one has waited longest.
  const ConnHandle early = Connect(pool, "203.0.113.1", true);
  const ConnHandle d1 = Visit(pool, "7.7.7.1", false);
  const ConnHandle d2 = Visit(pool, "7.7.7.2", false);
  ASSERT_FALSE(early.IsNull() || d1.IsNull() || d2.IsNull());

  // The proxy may hold as many unnamed connections as the reserve, at
  // nobody's cost; one more is refused.
  std::vector<ConnHandle> unnamed = {early};
  while (unnamed.size() < static_cast<size_t>(kUnnamedReserve))
    unnamed.push_back(Connect(pool, "203.0.113.1", true));
  for (const ConnHandle& h : unnamed) EXPECT_FALSE(h.IsNull());
  EXPECT_TRUE(Connect(pool, "203.0.113.1", true).IsNull());
  EXPECT_EQ(Closed({d1, d2}), (std::vector<bool>{false, false}));
  EXPECT_EQ(2u + kUnnamedReserve, pool.InUseCount());

  // A straight newcomer takes the place of a counted connection: closing an
  // unnamed one would free no place among the connections in all.
  const ConnHandle d3 = Visit(pool, "7.7.7.3", false);
  EXPECT_FALSE(d3.IsNull());
  EXPECT_TRUE(sockets_.ClosedByProgram(d1));
  for (const ConnHandle& h : unnamed) EXPECT_FALSE(sockets_.ClosedByProgram(h)) << h.index;

  // Named, the unnamed ones count like anyone: past the capacity each takes
  // the place of the longest-waiting counted connection.
  ASSERT_TRUE(Request(pool, unnamed[1], "203.0.113.9", true));
  EXPECT_TRUE(sockets_.ClosedByProgram(d2));
  EXPECT_FALSE(sockets_.ClosedByProgram(d3));
}

TEST_F(ProxiedPoolTest, TrustIsJudgedAtEachRequestBySettingsOfTheMoment) {
  const ClientAddress kProxy = ClientKeyOf(*ParseIpAddress("127.0.0.1"));
  const ClientAddress kClient = ClientKeyOf(*ParseIpAddress("203.0.113.7"));
  const struct {
    const char* what;
    bool at_accept, at_first, at_second;  // whether the proxy is trusted then
    ClientAddress after_first, after_second;
  } kCases[] = {
      {"trusted throughout", true, true, true, kClient, kClient},
      {"removed before the first request", true, false, false, kProxy, kProxy},
      {"removed before the second request", true, true, false, kClient, kProxy},
      {"added before the first request", false, true, true, kClient, kClient},
      {"added before the second request", false, false, true, kProxy, kClient},
  };
  const auto limits = [](bool trusted) {
    const SafetyLimits plain = Limits(8, 0);
    return trusted ? Trusting(plain) : plain;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    small_ = std::make_unique<ConnectionPool>(sockets_, pump_, clock_, limits(c.at_accept));
    ConnectionPool& pool = *small_;
    const ConnHandle board = Connect(pool, "203.0.113.7", true);
    ASSERT_FALSE(board.IsNull());
    EXPECT_EQ(c.at_accept, pool.AwaitsClient(board));
    pool.SetLimits(limits(c.at_first));
    ASSERT_TRUE(Request(pool, board, "203.0.113.7", true));
    EXPECT_EQ(c.after_first, pool.ClientOf(board));
    pool.RequestComplete(board);  // a board, whose connection carries more requests
    pool.SetLimits(limits(c.at_second));
    ASSERT_TRUE(Request(pool, board, "203.0.113.7", true));
    EXPECT_EQ(c.after_second, pool.ClientOf(board));
  }
}

TEST_F(ProxiedPoolTest, ClientCountedAfreshIsHeldToItsLimitThere) {
  // Two connections of the proxy's own are in; a reload drops the proxy, and
  // a board it carried for a client is counted under the proxy from its next
  // request: past the proxy's limit of 2, the proxy's longest-waiting
  // connection gives way, and nobody else's.
  ConnectionPool& pool = ProxiedPool(8, 2);
  const ConnHandle other = Visit(pool, "203.0.113.9", true);
  const ConnHandle board = Visit(pool, "203.0.113.7", true);
  pool.RequestComplete(board);
  const ConnHandle own1 = Visit(pool, "", true);
  const ConnHandle own2 = Visit(pool, "", true);
  ASSERT_FALSE(other.IsNull() || board.IsNull() || own1.IsNull() || own2.IsNull());
  pool.SetLimits(Limits(8, 2));
  EXPECT_TRUE(Request(pool, board, "203.0.113.7", true));
  EXPECT_EQ(Closed({other, board, own1, own2}), (std::vector<bool>{false, false, true, false}));
}

}  // namespace
}  // namespace parlix
