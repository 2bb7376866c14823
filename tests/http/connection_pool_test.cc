#include "http/connection_pool.h"

#include <gtest/gtest.h>

#include <vector>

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

  FakeSocketArray sockets_;
  FakePump pump_;
  RecordingObserver observer_;
  ConnectionPool pool_{sockets_, pump_};
  uint32_t last_generation_ = 0;
};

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

TEST_F(ConnectionPoolTest, ReleasePumpsBeforeDestroying) {
  const ConnHandle a = AcceptOne();
  bool destroyed_during_pump = true;
  pump_.Queue([&] { destroyed_during_pump = sockets_.Destroyed(a); });
  pool_.OnClose(a);
  EXPECT_EQ(1, pump_.pumps());
  EXPECT_FALSE(destroyed_during_pump);
  EXPECT_TRUE(sockets_.Destroyed(a));
}

TEST_F(ConnectionPoolTest, SecondReleaseInsideThePumpDoesNothing) {
  const ConnHandle a = AcceptOne();
  ConnHandle reused;
  // While the first release pumps, the same close arrives again and a new
  // client connects: the new client must not get (or lose) index 1.
  pump_.Queue([&] {
    pool_.OnClose(a);
    reused = AcceptOne();
  });
  pool_.OnClose(a);
  EXPECT_EQ(2, reused.index);
  EXPECT_TRUE(pool_.ConnInUse(2));
  EXPECT_FALSE(pool_.ConnInUse(1));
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

TEST_F(ConnectionPoolTest, ExhaustedPoolRefusesWithoutTouchingIndices) {
  for (int i = 0; i < kMaxConn; ++i) AcceptOne();
  EXPECT_EQ(static_cast<size_t>(kMaxConn), pool_.InUseCount());
  pool_.OnConnectionRequest();
  EXPECT_EQ(1, sockets_.refused);
  EXPECT_EQ(static_cast<size_t>(kMaxConn), pool_.InUseCount());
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
  EXPECT_EQ(1, pump_.pumps());
}

TEST_F(ConnectionPoolTest, DropClosesAndReleases) {
  const ConnHandle a = AcceptOne();
  pool_.Drop(a);
  EXPECT_TRUE(sockets_.ClosedByProgram(a));
  EXPECT_FALSE(pool_.ConnInUse(a.index));
}

}  // namespace
}  // namespace parlix
