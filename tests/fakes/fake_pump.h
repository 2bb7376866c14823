#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>

#include "fakes/fake_clock.h"
#include "platform/event_pump.h"

namespace parlix {

// The loop as a test drives it, on a FakeClock.
//
// The test's own code stands for the loop: work asked for between turns
// runs before the call that asked for it returns, and each piece runs to
// its end before the next. Timers (a broadcast's pauses) run on the fake
// clock. By default the pump runs them at once too, moving the clock to
// each one's due time, so a broadcast has gone out whole when the call that
// made it returns, as the server would have sent it 100 ms later. A test
// that wants to act between two steps calls HoldTimers() and then moves
// time itself with Advance().
class FakePump final : public EventPump {
 public:
  explicit FakePump(FakeClock& clock) : clock_(clock) {}

  void RunBetweenTurns(std::function<void()> work) override {
    between_turns_.push_back(std::move(work));
    RunWaiting();
  }
  void RunAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
    timers_.emplace(clock_.Monotonic() + delay, std::move(work));
    RunWaiting();
  }

  // Timers wait for Advance() from now on.
  void HoldTimers() { hold_timers_ = true; }
  // Runs, before each timer, what the test wants to happen "during a
  // pause" (a login, a peer close); null: nothing.
  void BeforeEachTimer(std::function<void()> fn) { before_timer_ = std::move(fn); }
  // Runs `fn` once, as a handler of its own, before the next piece of work
  // (a timer or a piece between turns) after the one under way or about to
  // start: for a broadcast the test is about to make, after its first batch.
  void Interject(std::function<void()> fn) {
    interjection_ = std::move(fn);
    pieces_at_interjection_ = pieces_;
  }

  // Moves the clock by `d`, stopping at each timer due on the way to run it.
  void Advance(std::chrono::milliseconds d) {
    const std::chrono::milliseconds until = clock_.Monotonic() + d;
    while (!timers_.empty() && timers_.begin()->first <= until) FireFirstTimer();
    if (clock_.Monotonic() < until) clock_.Advance(until - clock_.Monotonic());
  }
  // Runs every timer there is, moving the clock to each in turn.
  void RunAllTimers() {
    for (int guard = 0; guard < 1000000 && !timers_.empty(); ++guard) FireFirstTimer();
  }

  size_t timers_waiting() const { return timers_.size(); }
  size_t waiting_between_turns() const { return between_turns_.size(); }
  // Handlers under way now; more than one at a time is a fault.
  int depth() const { return depth_; }
  int deepest() const { return deepest_; }
  int timers_fired() const { return timers_fired_; }
  // Pieces of work run so far, timers included.
  int pieces() const { return pieces_; }

 private:
  void RunWaiting() {
    if (running_) return;  // the loop runs it once the handler under way ends
    running_ = true;
    while (!between_turns_.empty() || (!hold_timers_ && !timers_.empty())) {
      if (!between_turns_.empty()) {
        auto work = std::move(between_turns_.front());
        between_turns_.pop_front();
        Handle(work);
      } else {
        FireFirstTimerLocked();
      }
    }
    running_ = false;
  }
  void FireFirstTimer() {
    if (running_) return;
    running_ = true;
    FireFirstTimerLocked();
    while (!between_turns_.empty()) {
      auto work = std::move(between_turns_.front());
      between_turns_.pop_front();
      Handle(work);
    }
    running_ = false;
    if (!hold_timers_) RunWaiting();
  }
  void FireFirstTimerLocked() {
    auto first = timers_.begin();
    if (clock_.Monotonic() < first->first) clock_.Advance(first->first - clock_.Monotonic());
    auto work = std::move(first->second);
    timers_.erase(first);
    ++timers_fired_;
    if (before_timer_) before_timer_();
    Handle(work);
  }
  void Handle(std::function<void()>& work) {
    if (interjection_ && pieces_ > pieces_at_interjection_) {
      auto fn = std::move(interjection_);
      interjection_ = nullptr;
      ++depth_;
      fn();
      --depth_;
    }
    ++pieces_;
    ++depth_;
    if (depth_ > deepest_) deepest_ = depth_;
    work();
    --depth_;
  }

  FakeClock& clock_;
  std::deque<std::function<void()>> between_turns_;
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers_;
  std::function<void()> before_timer_;
  std::function<void()> interjection_;
  int pieces_at_interjection_ = 0;
  int pieces_ = 0;
  bool hold_timers_ = false;
  bool running_ = false;
  int depth_ = 0;
  int deepest_ = 0;
  int timers_fired_ = 0;
};

}  // namespace parlix
