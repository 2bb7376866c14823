#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/clock.h"
#include "platform/event_pump.h"
#include "platform/poller_epoll.h"

namespace parlix {

// One thread, one loop. A turn polls for readiness (running no handler),
// then dispatches the batch, then the events posted by earlier handlers,
// then the timers that are due. The I/O handler's deferred output is
// written after the dispatch (so completions it posts run in the same
// turn), at the end of the turn and before any wait, so nothing queued in a
// turn is held past it.
//
// Nesting. Any handler may call PumpWaiting(), which is a turn that does not
// wait; handlers therefore run inside other handlers, and whatever a caller
// held before a pump must be checked again after it. Nesting is bounded so
// that sustained load can never overflow the stack:
//   - up to kInputDepth nested pumps, a pump handles everything;
//   - deeper, a pump reads no new input and accepts no client (it waits in
//     the kernel and nothing is lost) but still flushes output, handles
//     hang-ups, posted events and timers;
//   - deeper than kHandlerDepth, a pump only flushes output and runs no
//     handler at all.
// A timer never re-enters its own handler: a tick that falls due while that
// handler is still running (inside a pump) is skipped. Work that would keep
// a handler busy for long (a broadcast pausing at every board) therefore
// runs between turns (RunBetweenTurns): at the end of an outermost turn,
// one piece per turn, with every timer free to tick inside its pumps.
class EventLoop final : public EventPump {
 public:
  static constexpr int kInputDepth = 64;
  static constexpr int kHandlerDepth = 96;

  // What a dispatch of readiness may do at the current depth.
  enum class Mode { kAll, kNoInput, kFlushOnly };

  // Receives readiness for the keys it registered.
  class IoHandler {
   public:
    virtual ~IoHandler() = default;
    virtual void OnReady(uint64_t key, uint32_t what, Mode mode) = 0;
    // Writes output the handlers queued during the turn.
    virtual void FlushDeferred() {}
  };

  explicit EventLoop(Clock& clock);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void SetIoHandler(IoHandler* handler) { io_handler_ = handler; }
  // The clock the loop's timers run on; I/O handlers stamp their times with it.
  const Clock& clock() const { return clock_; }
  Poller& poller() { return poller_; }

  // Runs fn as an event of its own in a later turn (or pump).
  void Post(std::function<void()> fn);

  // An interval timer; the first tick comes one interval from now.
  int AddTimer(std::chrono::milliseconds interval, std::function<void()> fn);

  // One turn; waits at most max_wait for readiness when nothing is posted
  // or due. Returns the number of events handled.
  size_t RunOnce(std::chrono::milliseconds max_wait);
  void PumpWaiting() override;
  void RunBetweenTurns(std::function<void()> work) override;

  // Turns until Stop() is called.
  void Run();
  void Stop() { stopped_ = true; }

  int depth() const { return depth_; }
  Mode CurrentMode() const;

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds next_due;
    std::function<void()> fn;
    bool running = false;
  };

  size_t FireDueTimers();
  size_t RunPosted();
  int MillisUntilNextTimer(std::chrono::milliseconds max_wait) const;
  void FlushOutput();
  size_t RunBetweenTurnsWork();

  Clock& clock_;
  Poller poller_;
  IoHandler* io_handler_ = nullptr;
  std::deque<std::function<void()>> posted_;
  std::deque<std::function<void()>> between_turns_;
  std::vector<Timer> timers_;
  int depth_ = 0;
  bool stopped_ = false;
};

}  // namespace parlix
