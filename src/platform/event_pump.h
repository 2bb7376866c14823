#pragma once

#include <chrono>
#include <functional>

namespace parlix {

// Where a handler leaves work for later. Nothing here waits: a handler that
// has more to do after a pause asks for a timer and returns, so every
// handler runs to its end before the next one begins, and nothing a handler
// holds can change under it. The server's EventLoop implements it; tests
// drive a fake one by hand.
class EventPump {
 public:
  virtual ~EventPump() = default;
  // Runs `work` once the handler under way has ended: after the current turn
  // of the loop, one piece per turn, so that requests and timers are served
  // between two pieces.
  virtual void RunBetweenTurns(std::function<void()> work) = 0;
  // Runs `work` once, `delay` from now (or in the first turn after that).
  virtual void RunAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

}  // namespace parlix
