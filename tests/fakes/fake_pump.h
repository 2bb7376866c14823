#pragma once

#include <deque>
#include <functional>

#include "platform/event_pump.h"

namespace parlix {

// A pump that runs what the test queued for it: each PumpWaiting() runs the
// actions queued before it started, in order (a peer close, a login, ...).
class FakePump final : public EventPump {
 public:
  void Queue(std::function<void()> fn) { queued_.push_back(std::move(fn)); }
  void PumpWaiting() override {
    ++pumps_;
    size_t n = queued_.size();
    while (n-- > 0 && !queued_.empty()) {
      auto fn = std::move(queued_.front());
      queued_.pop_front();
      fn();
    }
  }
  int pumps() const { return pumps_; }

 private:
  std::deque<std::function<void()>> queued_;
  int pumps_ = 0;
};

}  // namespace parlix
