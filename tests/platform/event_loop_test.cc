#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "platform/log.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

TEST(EventLoopTest, TimerFiresEachIntervalAndALateLoopDoesNotCatchUp) {
  FakeClock clock;
  EventLoop loop(clock);
  int ticks = 0;
  loop.AddTimer(milliseconds(500), [&] { ++ticks; });
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(0, ticks);  // not due yet
  clock.Advance(milliseconds(500));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(1, ticks);
  // Two seconds late: one tick, not four.
  clock.Advance(milliseconds(2000));
  loop.RunOnce(milliseconds(0));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(2, ticks);
  clock.Advance(milliseconds(500));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(3, ticks);
}

TEST(EventLoopTest, PostedEventsRunInALaterTurnInOrder) {
  FakeClock clock;
  EventLoop loop(clock);
  std::vector<int> order;
  loop.Post([&] {
    order.push_back(1);
    loop.Post([&] { order.push_back(3); });  // not in this turn
  });
  loop.Post([&] { order.push_back(2); });
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ((std::vector<int>{1, 2}), order);
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

TEST(EventLoopTest, OneShotsRunOnceWhenDueInTheOrderAskedAndAChainWaitsATurnEach) {
  FakeClock clock;
  EventLoop loop(clock);
  std::vector<std::string> log;
  loop.RunAfter(milliseconds(50), [&] { log.push_back("b50"); });
  loop.RunAfter(milliseconds(10), [&] {
    log.push_back("a10");
    // Asked for with no delay from inside a one-shot: the next turn, not this one.
    loop.RunAfter(milliseconds(0), [&] { log.push_back("chained"); });
  });
  loop.RunAfter(milliseconds(50), [&] { log.push_back("c50"); });
  loop.RunOnce(milliseconds(0));
  EXPECT_TRUE(log.empty());
  clock.Advance(milliseconds(10));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ((std::vector<std::string>{"a10"}), log);
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ((std::vector<std::string>{"a10", "chained"}), log);
  clock.Advance(milliseconds(100));
  loop.RunOnce(milliseconds(0));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ((std::vector<std::string>{"a10", "chained", "b50", "c50"}), log);
}

TEST(EventLoopTest, AWaitingOneShotBoundsTheWaitForReadiness) {
  // A real clock: the turn must come back when the one-shot is due, not
  // after the whole second it was allowed to wait.
  SystemClock clock;
  EventLoop loop(clock);
  bool ran = false;
  loop.RunAfter(milliseconds(20), [&] { ran = true; });
  for (int i = 0; i < 100 && !ran; ++i) loop.RunOnce(milliseconds(60000));
  EXPECT_TRUE(ran);
}

TEST(EventLoopTest, WorkBetweenTurnsRunsOnePieceAfterEachTurn) {
  FakeClock clock;
  EventLoop loop(clock);
  std::vector<std::string> log;
  loop.Post([&] { log.push_back("posted"); });
  loop.RunBetweenTurns([&] {
    log.push_back("piece1");
    // The next piece waits for a turn of its own, and an event posted by
    // this one runs in that turn, before it.
    loop.RunBetweenTurns([&] { log.push_back("piece2"); });
    loop.Post([&] { log.push_back("posted by piece1"); });
  });
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ((std::vector<std::string>{"posted", "piece1"}), log);
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ((std::vector<std::string>{"posted", "piece1", "posted by piece1", "piece2"}), log);
}

TEST(EventLoopTest, ASpellInWhichTheLoopDidNotRunIsLeftOutOfItsClock) {
  FakeClock clock;
  EventLoop loop(clock);
  loop.SkipStoppedSpells(true);  // as the server has it
  int ticks = 0;
  loop.AddTimer(milliseconds(5000), [&] { ++ticks; });
  loop.RunOnce(milliseconds(0));
  const auto start = loop.clock().Monotonic();
  // Two seconds between turns is the loop being slow, not stopped: counted.
  clock.Advance(milliseconds(2000));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(milliseconds(2000), loop.clock().Monotonic() - start);
  // Forty seconds without a turn: the process was stopped. None of it counts,
  // so the 5 s timer is still 3 s away rather than long overdue.
  clock.Advance(milliseconds(40000));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(milliseconds(2000), loop.clock().Monotonic() - start);
  EXPECT_EQ(0, ticks);
  clock.Advance(milliseconds(2999));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(0, ticks);
  clock.Advance(milliseconds(1));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(1, ticks);
  // With the skipping turned off, every spell counts.
  loop.SkipStoppedSpells(false);
  clock.Advance(milliseconds(40000));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(milliseconds(45000), loop.clock().Monotonic() - start);
}

// Where a slow loop ends and a stopped one begins: a spell of up to three
// seconds between two turns counts in full, a longer one not at all.
TEST(EventLoopTest, ASpellCountsUpToThreeSecondsAndNoneOfALongerOne) {
  struct Case {
    milliseconds spell;
    milliseconds counted;
  };
  const Case kCases[] = {
      {milliseconds(2999), milliseconds(2999)},
      {milliseconds(3000), milliseconds(3000)},
      {milliseconds(3001), milliseconds(0)},
      {milliseconds(10000), milliseconds(0)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.spell.count());
    FakeClock clock;
    EventLoop loop(clock);
    loop.SkipStoppedSpells(true);
    loop.RunOnce(milliseconds(0));
    const auto start = loop.clock().Monotonic();
    clock.Advance(c.spell);
    loop.RunOnce(milliseconds(0));
    EXPECT_EQ(c.counted, loop.clock().Monotonic() - start);
  }
}

// A stop can land inside a turn too, in any handler. What runs after it
// must not read a clock that counts it, or the session tick would drop a
// user whose board request waited out the stop unread.
TEST(EventLoopTest, AStopInsideAHandlerIsLeftOutOfTheClockOfWhatRunsAfterIt) {
  FakeClock clock;
  EventLoop loop(clock);
  loop.SkipStoppedSpells(true);
  int ticks = 0;
  loop.AddTimer(milliseconds(5000), [&] { ++ticks; });
  const auto stop = [&] { clock.Advance(milliseconds(40000)); };
  struct Phase {
    const char* name;
    std::function<void()> schedule;
  };
  const Phase kPhases[] = {
      {"posted event", [&] { loop.Post(stop); }},
      {"work between turns", [&] { loop.RunBetweenTurns(stop); }},
      {"one-shot timer", [&] { loop.RunAfter(milliseconds(0), stop); }},
      {"periodic timer", [&] { loop.AddTimer(milliseconds(10), stop); }},
  };
  loop.RunOnce(milliseconds(0));
  const auto start = loop.clock().Monotonic();
  for (const Phase& p : kPhases) {
    SCOPED_TRACE(p.name);
    p.schedule();
    if (std::string_view(p.name) == "periodic timer") clock.Advance(milliseconds(10));
    for (int turn = 0; turn < 3; ++turn) loop.RunOnce(milliseconds(0));
    EXPECT_EQ(0, ticks);  // the 5 s timer never saw the stops
  }
  EXPECT_LT(loop.clock().Monotonic() - start, milliseconds(5000));
}

// Readiness of a pipe that a handler turns the loop from.
class ReentryProbe final : public EventLoop::IoHandler {
 public:
  explicit ReentryProbe(EventLoop& loop) : loop_(loop) {}
  void OnReady(uint64_t, uint32_t) override { loop_.RunOnce(milliseconds(0)); }

 private:
  EventLoop& loop_;
};

// Notes the keys it is told are ready.
class KeyRecorder final : public EventLoop::IoHandler {
 public:
  void OnReady(uint64_t key, uint32_t) override { keys.push_back(key); }
  std::vector<uint64_t> keys;
};

TEST(EventLoopTest, ReadinessOfATaggedKeyGoesToItsOwnHandlerOnly) {
  FakeClock clock;
  EventLoop loop(clock);
  KeyRecorder main_handler, tagged, other_tag;
  loop.SetIoHandler(&main_handler);
  loop.SetTaggedHandler(3, &tagged);
  loop.SetTaggedHandler(4, &other_tag);
  int a[2], b[2];
  ASSERT_EQ(0, pipe(a));
  ASSERT_EQ(0, pipe(b));
  ASSERT_EQ(1, write(a[1], "x", 1));
  ASSERT_EQ(1, write(b[1], "x", 1));
  // The main handler's keys fill the low 48 bits (a generation and an index).
  const uint64_t plain = (uint64_t{0xFFFFFFFF} << 16) | 0xFFFF;
  const uint64_t mine = EventLoop::TaggedKey(3, 0x1234);
  ASSERT_TRUE(loop.poller().Add(a[0], plain, true, false));
  ASSERT_TRUE(loop.poller().Add(b[0], mine, true, false));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(std::vector<uint64_t>{plain}, main_handler.keys);
  EXPECT_EQ(std::vector<uint64_t>{mine}, tagged.keys);
  EXPECT_TRUE(other_tag.keys.empty());
  // Once its handler is gone, a tag's readiness reaches nobody.
  loop.SetTaggedHandler(3, nullptr);
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(1u, tagged.keys.size());
  EXPECT_EQ(2u, main_handler.keys.size());
  for (const int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// Memory running out inside any kind of handler ends that handler only:
// the others of the same turn run, the loop turns on, and the log says
// which step was left unfinished.
TEST(EventLoopTest, AHandlerThatRunsOutOfMemoryEndsAloneAndIsLogged) {
  struct Case {
    const char* kind;
    std::function<void(EventLoop&, std::function<void()>)> arrange;
    std::string told;
  };
  const Case kCases[] = {
      {"a named timer",
       [](EventLoop& loop, std::function<void()> fn) {
         loop.AddTimer(milliseconds(500), std::move(fn), "the session tick");
       },
       "the session tick"},
      {"a posted event", [](EventLoop& loop, std::function<void()> fn) { loop.Post(std::move(fn)); },
       "a posted event"},
      {"a one-shot",
       [](EventLoop& loop, std::function<void()> fn) { loop.RunAfter(milliseconds(10), std::move(fn)); },
       "a timed step"},
      {"work between turns",
       [](EventLoop& loop, std::function<void()> fn) { loop.RunBetweenTurns(std::move(fn)); },
       "a step of work between turns"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    FakeClock clock;
    EventLoop loop(clock);
    Logger log(clock);
    std::string journal;
    log.CaptureForTest(&journal);
    loop.SetLogger(&log);
    int others = 0;
    c.arrange(loop, [] { throw std::bad_alloc(); });
    // One of the same kind after it, and a timer: both still run.
    c.arrange(loop, [&] { ++others; });
    loop.AddTimer(milliseconds(500), [&] { ++others; });
    clock.Advance(milliseconds(500));
    loop.RunOnce(milliseconds(0));
    loop.RunOnce(milliseconds(0));
    EXPECT_EQ(2, others);
    EXPECT_EQ(1u, loop.OutOfMemoryCount());
    EXPECT_EQ("<3>out of memory in " + c.told +
                  ": that step was left unfinished; the server goes on\n",
              journal);
    EXPECT_FALSE(loop.InTurn());
  }

  // Readiness: the handler of one key fails, the next key's is still called.
  FakeClock clock;
  EventLoop loop(clock);
  struct Failing : EventLoop::IoHandler {
    void OnReady(uint64_t key, uint32_t) override {
      keys.push_back(key);
      if (keys.size() == 1) throw std::bad_alloc();
    }
    std::vector<uint64_t> keys;
  } handler;
  loop.SetIoHandler(&handler);
  int a[2], b[2];
  ASSERT_EQ(0, pipe(a));
  ASSERT_EQ(0, pipe(b));
  ASSERT_EQ(1, write(a[1], "x", 1));
  ASSERT_EQ(1, write(b[1], "x", 1));
  ASSERT_TRUE(loop.poller().Add(a[0], 1, true, false));
  ASSERT_TRUE(loop.poller().Add(b[0], 2, true, false));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(2u, handler.keys.size());
  EXPECT_EQ(1u, loop.OutOfMemoryCount());
  for (const int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(EventLoopDeathTest, ATurnEnteredFromInsideAHandlerEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto from_a_timer = [] {
    FakeClock clock;
    EventLoop loop(clock);
    loop.RunAfter(milliseconds(0), [&] { loop.RunOnce(milliseconds(0)); });
    loop.RunOnce(milliseconds(0));
  };
  EXPECT_DEATH(from_a_timer(), "entered from inside a handler");
  const auto from_readiness = [] {
    FakeClock clock;
    EventLoop loop(clock);
    ReentryProbe probe(loop);
    loop.SetIoHandler(&probe);
    int fds[2];
    if (pipe(fds) != 0) return;
    if (write(fds[1], "x", 1) != 1) return;
    if (!loop.poller().Add(fds[0], 7, true, false)) return;
    loop.RunOnce(milliseconds(0));
  };
  EXPECT_DEATH(from_readiness(), "entered from inside a handler");
  // And a turn outside any handler is fine, again and again.
  FakeClock clock;
  EventLoop loop(clock);
  int runs = 0;
  loop.RunAfter(milliseconds(0), [&] { ++runs; });
  loop.RunOnce(milliseconds(0));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(1, runs);
  EXPECT_FALSE(loop.InTurn());
}

}  // namespace
}  // namespace parlix
