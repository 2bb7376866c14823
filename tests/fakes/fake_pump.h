#pragma once

#include <deque>
#include <functional>

#include "platform/event_pump.h"

namespace parlix {

// A pump that runs what the test queued for it: each PumpWaiting() runs the
// actions queued before it started, in order (a peer close, a login, ...).
//
// The test's own code stands for the outermost loop: work asked for there
// to run between turns runs at once, before the call that asked returns.
// Work asked for inside a PumpWaiting() is inside a handler, so it waits
// until the test calls EndTurn().
class FakePump final : public EventPump {
 public:
  void Queue(std::function<void()> fn) { queued_.push_back(std::move(fn)); }
  void PumpWaiting() override {
    ++pumps_;
    ++depth_;
    size_t n = queued_.size();
    while (n-- > 0 && !queued_.empty()) {
      auto fn = std::move(queued_.front());
      queued_.pop_front();
      fn();
    }
    --depth_;
  }
  void RunBetweenTurns(std::function<void()> work) override {
    between_turns_.push_back(std::move(work));
    if (depth_ == 0) EndTurn();
  }
  // Runs the work waiting for the end of the turn, including whatever it
  // asks for in turn (a loop, not a recursion).
  void EndTurn() {
    if (ending_turn_) return;
    ending_turn_ = true;
    while (!between_turns_.empty()) {
      auto work = std::move(between_turns_.front());
      between_turns_.pop_front();
      work();
    }
    ending_turn_ = false;
  }
  int pumps() const { return pumps_; }
  size_t waiting_between_turns() const { return between_turns_.size(); }

 private:
  std::deque<std::function<void()>> queued_;
  std::deque<std::function<void()>> between_turns_;
  int pumps_ = 0;
  int depth_ = 0;
  bool ending_turn_ = false;
};

}  // namespace parlix
