#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/event_pump.h"
#include "platform/poller_epoll.h"

namespace parlix {

// One thread, one loop, and the only place the process waits. A turn polls
// for readiness (running no handler), then dispatches the batch, then the
// events posted by earlier handlers, then the timers that are due, then one
// piece of the work asked for between turns. The I/O handler's deferred
// output is written after each of these steps and before any wait, so
// nothing queued in a turn is held past it.
//
// Time the process did not run does not count. A turn that comes back from
// its wait much later than it asked for, or begins long after the last one
// ended, found the process stopped (a SIGSTOP, a suspended machine): the
// loop's clock leaves that spell out, before any handler or timer of the
// turn runs, so no deadline falls due for time in which no client could be
// served.
//
// Memory running out inside a handler (std::bad_alloc) ends that handler
// only: the loop catches it at the handler's boundary, says so in the log
// (at most once a second) and goes on with the next one. A handler that
// can mend more than that (end the one connection it served) catches it
// first itself.
//
// Handlers never turn the loop themselves: each runs to its end before the
// next begins, and work that must wait (a broadcast's next step, a pause)
// is a timer or a piece for a later turn. A turn entered from inside a
// handler is a fault of the program and ends it at once, so that no test
// can pass while handlers nest.
class EventLoop final : public EventPump {
 public:
  // Receives readiness for the keys it registered.
  class IoHandler {
   public:
    virtual ~IoHandler() = default;
    virtual void OnReady(uint64_t key, uint32_t what) = 0;
    // Writes output the handlers queued during the turn.
    virtual void FlushDeferred() {}
  };

  // A spell longer than this in which the loop did not run is left out of
  // its clock.
  static constexpr std::chrono::milliseconds kStoppedSpell{3000};

  explicit EventLoop(const Clock& clock);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void SetIoHandler(IoHandler* handler) { io_handler_ = handler; }
  // Readiness of keys whose top 16 bits hold `tag` (not 0) goes to `handler`
  // instead: a small second listener shares the poller without sharing the
  // main handler's keys, which leave those bits clear. Null removes it.
  // Its output is its own to write; FlushDeferred is not called on it.
  void SetTaggedHandler(uint16_t tag, IoHandler* handler);
  static constexpr uint64_t TaggedKey(uint16_t tag, uint64_t low) {
    return (uint64_t{tag} << 48) | (low & ((uint64_t{1} << 48) - 1));
  }
  // The clock the loop's timers run on: the given one less the spells the
  // process did not run. Whatever keeps deadlines reads this one.
  RunningClock& clock() { return clock_; }
  const RunningClock& clock() const { return clock_; }
  // Turns the leaving out of stopped spells on or off. Off by default, so a
  // test that moves a fake clock by many seconds between two turns has them
  // counted; the server turns it on.
  void SkipStoppedSpells(bool on) { skip_stopped_ = on; }
  Poller& poller() { return poller_; }

  // Runs fn as an event of its own in a later turn.
  void Post(std::function<void()> fn);

  // An interval timer; the first tick comes one interval from now. A late
  // loop does not catch up on missed ticks in a burst. `name` says in the
  // log which tick ran out of memory ("the session tick").
  int AddTimer(std::chrono::milliseconds interval, std::function<void()> fn,
               const char* name = "a timer");

  // Where a handler that ran out of memory is told (null: nowhere). The
  // logger must outlive the loop's use of it.
  void SetLogger(Logger* log) { log_ = log; }
  // Handlers that ran out of memory since the start.
  uint64_t OutOfMemoryCount() const { return out_of_memory_; }

  // One turn; waits at most max_wait for readiness when nothing is posted,
  // asked for between turns or due. Returns the number of events handled.
  size_t RunOnce(std::chrono::milliseconds max_wait);
  void RunBetweenTurns(std::function<void()> work) override;
  void RunAfter(std::chrono::milliseconds delay, std::function<void()> work) override;

  // Turns until Stop() is called.
  void Run();
  void Stop() { stopped_ = true; }

  // Whether a handler is under way (a turn is being run).
  bool InTurn() const { return in_turn_; }

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds next_due;
    std::function<void()> fn;
    const char* name;
  };

  // Runs `fn`, a handler; memory running out inside it ends it alone.
  template <typename Fn>
  void Contained(const char* what, Fn&& fn);
  void ReportOutOfMemory(const char* what);

  size_t FireDueTimers();
  size_t RunPosted();
  int MillisUntilNextTimer(std::chrono::milliseconds max_wait) const;
  void FlushOutput();
  size_t RunBetweenTurnsWork();

  // Leaves out the spell since the last checkpoint when it is longer than
  // `allowed` by more than kStoppedSpell. Taken between every two phases of
  // a turn: a stop can land anywhere, inside a handler as well as in the
  // wait, and the phases after it must not run on a clock that counts it.
  void Checkpoint(std::chrono::milliseconds allowed);

  RunningClock clock_;
  Poller poller_;
  IoHandler* io_handler_ = nullptr;
  std::map<uint16_t, IoHandler*> tagged_handlers_;
  std::deque<std::function<void()>> posted_;
  std::deque<std::function<void()>> between_turns_;
  std::vector<Timer> timers_;
  // One-shot timers by due time; equal times keep the order they were asked in.
  std::multimap<std::chrono::milliseconds, std::function<void()>> one_shots_;
  Logger* log_ = nullptr;
  uint64_t out_of_memory_ = 0;
  bool in_turn_ = false;
  bool stopped_ = false;
  bool skip_stopped_ = false;
  std::optional<std::chrono::milliseconds> last_checkpoint_;  // on the given clock
};

}  // namespace parlix
