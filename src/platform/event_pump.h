#pragma once

namespace parlix {

// Runs the events already waiting (socket events, posted events, due timers)
// and returns. Any handler may run inside, another pump included, so callers
// re-check whatever they hold afterwards: a row may have moved, a connection
// may have ended. The server's EventLoop implements it; tests script it.
class EventPump {
 public:
  virtual ~EventPump() = default;
  virtual void PumpWaiting() = 0;
};

}  // namespace parlix
