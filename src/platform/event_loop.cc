#include "platform/event_loop.h"

#include <algorithm>

namespace parlix {
namespace {

// Restores a counter on every way out of a scope.
class ScopedIncrement {
 public:
  explicit ScopedIncrement(int& value) : value_(value) { ++value_; }
  ~ScopedIncrement() { --value_; }
  ScopedIncrement(const ScopedIncrement&) = delete;
  ScopedIncrement& operator=(const ScopedIncrement&) = delete;

 private:
  int& value_;
};

}  // namespace

EventLoop::EventLoop(Clock& clock) : clock_(clock) {}

void EventLoop::Post(std::function<void()> fn) { posted_.push_back(std::move(fn)); }

void EventLoop::RunBetweenTurns(std::function<void()> work) {
  between_turns_.push_back(std::move(work));
}

int EventLoop::AddTimer(std::chrono::milliseconds interval, std::function<void()> fn) {
  timers_.push_back(Timer{interval, clock_.Monotonic() + interval, std::move(fn)});
  return static_cast<int>(timers_.size()) - 1;
}

EventLoop::Mode EventLoop::CurrentMode() const {
  if (depth_ > kHandlerDepth) return Mode::kFlushOnly;
  if (depth_ > kInputDepth) return Mode::kNoInput;
  return Mode::kAll;
}

int EventLoop::MillisUntilNextTimer(std::chrono::milliseconds max_wait) const {
  auto wait = max_wait;
  const auto now = clock_.Monotonic();
  for (const Timer& t : timers_) {
    if (t.running) continue;
    wait = std::min(wait, std::max(std::chrono::milliseconds(0), t.next_due - now));
  }
  return static_cast<int>(std::max<int64_t>(0, wait.count()));
}

size_t EventLoop::RunOnce(std::chrono::milliseconds max_wait) {
  const Mode mode = CurrentMode();
  const bool has_posted = !posted_.empty() && mode != Mode::kFlushOnly;
  const bool has_work = depth_ == 0 && !between_turns_.empty();
  const int timeout = has_posted || has_work ? 0 : MillisUntilNextTimer(max_wait);

  std::vector<ReadyEvent> batch;  // local: a nested turn gets its own
  FlushOutput();
  poller_.Wait(timeout, &batch);
  size_t handled = 0;
  for (const ReadyEvent& e : batch) {
    if (io_handler_ == nullptr) break;
    io_handler_->OnReady(e.key, e.what, CurrentMode());
    ++handled;
  }
  FlushOutput();
  if (CurrentMode() == Mode::kFlushOnly) return handled;
  handled += RunPosted();
  handled += FireDueTimers();
  FlushOutput();
  // Only the outermost turn is outside every handler; a pump is not.
  if (depth_ == 0) handled += RunBetweenTurnsWork();
  return handled;
}

size_t EventLoop::RunBetweenTurnsWork() {
  // What was asked for before this point; work asked for meanwhile (a piece
  // that asks again for its next one) waits for the next turn, so every
  // piece is followed by a whole turn of the loop.
  size_t n = between_turns_.size();
  size_t handled = 0;
  while (n-- > 0 && !between_turns_.empty()) {
    std::function<void()> work = std::move(between_turns_.front());
    between_turns_.pop_front();
    if (work) work();
    FlushOutput();
    ++handled;
  }
  return handled;
}

void EventLoop::FlushOutput() {
  if (io_handler_ != nullptr) io_handler_->FlushDeferred();
}

size_t EventLoop::RunPosted() {
  // Only what was posted before this point: a handler that posts again must
  // not keep this turn going for ever.
  size_t n = posted_.size();
  size_t handled = 0;
  while (n-- > 0 && !posted_.empty()) {
    std::function<void()> fn = std::move(posted_.front());
    posted_.pop_front();
    if (fn) fn();
    ++handled;
  }
  return handled;
}

size_t EventLoop::FireDueTimers() {
  size_t fired = 0;
  for (size_t i = 0; i < timers_.size(); ++i) {
    const auto now = clock_.Monotonic();
    if (timers_[i].next_due > now) continue;
    // Schedule the next tick first; a tick that falls due while this one is
    // still running is skipped, and a late loop does not catch up in a burst.
    timers_[i].next_due += timers_[i].interval;
    if (timers_[i].next_due <= now) timers_[i].next_due = now + timers_[i].interval;
    if (timers_[i].running) continue;
    timers_[i].running = true;
    // Copied: a timer added inside the handler may move the vector.
    std::function<void()> fn = timers_[i].fn;
    fn();
    timers_[i].running = false;
    ++fired;
  }
  return fired;
}

void EventLoop::PumpWaiting() {
  ScopedIncrement nested(depth_);
  RunOnce(std::chrono::milliseconds(0));
}

void EventLoop::Run() {
  stopped_ = false;
  while (!stopped_) RunOnce(std::chrono::milliseconds(1000));
}

}  // namespace parlix
