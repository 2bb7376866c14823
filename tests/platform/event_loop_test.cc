#include "platform/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

TEST(EventLoopTest, TimerFiresEachIntervalAndSkipsTicksWhileItRuns) {
  FakeClock clock;
  EventLoop loop(clock);
  int ticks = 0;
  int max_inside = 0;
  int inside = 0;
  loop.AddTimer(milliseconds(500), [&] {
    ++ticks;
    ++inside;
    max_inside = std::max(max_inside, inside);
    // The handler pauses past several of its own ticks.
    for (int i = 0; i < 3; ++i) {
      clock.Advance(milliseconds(500));
      loop.PumpWaiting();
    }
    --inside;
  });
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(0, ticks);  // not due yet
  clock.Advance(milliseconds(500));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(1, ticks);
  EXPECT_EQ(1, max_inside);
  clock.Advance(milliseconds(500));
  loop.RunOnce(milliseconds(0));
  EXPECT_EQ(2, ticks);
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

TEST(EventLoopTest, WorkAskedForInsideAHandlerRunsAfterTheTurnAndTimersTickInsideIt) {
  FakeClock clock;
  EventLoop loop(clock);
  std::vector<std::string> log;
  int ticks = 0;
  loop.AddTimer(milliseconds(500), [&] {
    log.push_back("tick" + std::to_string(++ticks));
    if (ticks > 1) return;
    loop.RunBetweenTurns([&] {
      log.push_back("work");
      // Long work: three pauses of half a second each.
      for (int i = 0; i < 3; ++i) {
        clock.Advance(milliseconds(500));
        loop.PumpWaiting();
      }
      log.push_back("work done");
    });
    // A pump inside the handler is no place for it.
    loop.PumpWaiting();
    log.push_back("tick1 done");
  });
  clock.Advance(milliseconds(500));
  loop.RunOnce(milliseconds(0));
  // The timer that asked for the work ticks in each of its pauses.
  EXPECT_EQ((std::vector<std::string>{"tick1", "tick1 done", "work", "tick2", "tick3", "tick4",
                                      "work done"}),
            log);
}

TEST(EventLoopTest, WorkBetweenTurnsRunsOnePieceAfterEachOutermostTurn) {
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

// Records the mode in which readiness of a pipe is delivered, and pumps
// again from inside until a given depth.
class NestingProbe final : public EventLoop::IoHandler {
 public:
  explicit NestingProbe(EventLoop& loop) : loop_(loop) {}
  void OnReady(uint64_t, uint32_t, EventLoop::Mode mode) override {
    modes.push_back(mode);
    depths.push_back(loop_.depth());
  }
  std::vector<EventLoop::Mode> modes;
  std::vector<int> depths;

 private:
  EventLoop& loop_;
};

TEST(EventLoopTest, DeepPumpsLeaveInputUnreadAndRunNoHandlersPastTheLimit) {
  FakeClock clock;
  EventLoop loop(clock);
  NestingProbe probe(loop);
  loop.SetIoHandler(&probe);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(1, write(fds[1], "x", 1));  // stays readable: nobody reads it
  ASSERT_TRUE(loop.poller().Add(fds[0], 7, true, false));

  int deepest = 0;
  std::function<void()> dive = [&] {
    deepest = std::max(deepest, loop.depth());
    if (loop.depth() < EventLoop::kHandlerDepth + 5) {
      loop.Post(dive);
      loop.PumpWaiting();
    }
  };
  loop.Post(dive);
  loop.RunOnce(milliseconds(0));

  // Posted handlers stop running past kHandlerDepth, so the dive is bounded.
  EXPECT_EQ(EventLoop::kHandlerDepth, deepest);
  ASSERT_FALSE(probe.modes.empty());
  for (size_t i = 0; i < probe.modes.size(); ++i) {
    const int d = probe.depths[i];
    const EventLoop::Mode expected = d > EventLoop::kHandlerDepth ? EventLoop::Mode::kFlushOnly
                                     : d > EventLoop::kInputDepth ? EventLoop::Mode::kNoInput
                                                                  : EventLoop::Mode::kAll;
    EXPECT_EQ(expected, probe.modes[i]) << "at depth " << d;
  }
  // Readiness reached the probe at every depth, the deep ones included.
  EXPECT_EQ(0, probe.depths.front());
  EXPECT_GT(probe.depths.back(), EventLoop::kInputDepth);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace parlix
