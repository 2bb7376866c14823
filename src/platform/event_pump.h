#pragma once

#include <functional>

namespace parlix {

// Runs the events already waiting (socket events, posted events, due timers)
// and returns. Any handler may run inside, another pump included, so callers
// re-check whatever they hold afterwards: a row may have moved, a connection
// may have ended. The server's EventLoop implements it; tests script it.
class EventPump {
 public:
  virtual ~EventPump() = default;
  virtual void PumpWaiting() = 0;
  // Runs `work` between two turns of the outermost loop, where no handler is
  // under way, so that it may pump for as long as it likes without holding
  // up a timer (which never re-enters its own handler) or whatever called
  // it. Asked for inside a handler, it waits for the end of the outermost
  // turn; the loop does not wait for readiness while such work is pending.
  virtual void RunBetweenTurns(std::function<void()> work) = 0;
};

}  // namespace parlix
