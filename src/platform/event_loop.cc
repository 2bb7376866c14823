#include "platform/event_loop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace parlix {

EventLoop::EventLoop(const Clock& clock) : clock_(clock) {}

template <typename Fn>
void EventLoop::Contained(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::bad_alloc&) {
    ReportOutOfMemory(what);
  }
}

void EventLoop::ReportOutOfMemory(const char* what) {
  ++out_of_memory_;
  if (log_ == nullptr) return;
  // The line needs memory too; when there is none even for that, the count
  // above is all that is kept.
  try {
    log_->Limited(LogLevel::kError, "out-of-memory",
                  std::string("out of memory in ") + what +
                      ": that step was left unfinished; the server goes on");
  } catch (const std::bad_alloc&) {
  }
}

void EventLoop::SetTaggedHandler(uint16_t tag, IoHandler* handler) {
  if (handler == nullptr) {
    tagged_handlers_.erase(tag);
  } else if (tag != 0) {
    tagged_handlers_[tag] = handler;
  }
}

void EventLoop::Post(std::function<void()> fn) { posted_.push_back(std::move(fn)); }

void EventLoop::RunBetweenTurns(std::function<void()> work) {
  between_turns_.push_back(std::move(work));
}

void EventLoop::RunAfter(std::chrono::milliseconds delay, std::function<void()> work) {
  one_shots_.emplace(clock_.Monotonic() + std::max(std::chrono::milliseconds(0), delay),
                     std::move(work));
}

int EventLoop::AddTimer(std::chrono::milliseconds interval, std::function<void()> fn,
                        const char* name) {
  timers_.push_back(Timer{interval, clock_.Monotonic() + interval, std::move(fn), name});
  return static_cast<int>(timers_.size()) - 1;
}

int EventLoop::MillisUntilNextTimer(std::chrono::milliseconds max_wait) const {
  auto wait = max_wait;
  const auto now = clock_.Monotonic();
  for (const Timer& t : timers_)
    wait = std::min(wait, std::max(std::chrono::milliseconds(0), t.next_due - now));
  if (!one_shots_.empty())
    wait = std::min(wait, std::max(std::chrono::milliseconds(0), one_shots_.begin()->first - now));
  return static_cast<int>(std::max<int64_t>(0, wait.count()));
}

size_t EventLoop::RunOnce(std::chrono::milliseconds max_wait) {
  if (in_turn_) {
    // Nothing may turn the loop from inside a handler: the handler under way
    // would find the registry, its rows and its connections changed under it.
    std::fputs("<2>parlix: the event loop was entered from inside a handler\n", stderr);
    std::abort();
  }
  in_turn_ = true;
  const bool has_work = !posted_.empty() || !between_turns_.empty();
  const int timeout = has_work ? 0 : MillisUntilNextTimer(max_wait);

  std::vector<ReadyEvent> batch;
  const std::chrono::milliseconds zero{0};
  Checkpoint(zero);
  FlushOutput();
  Checkpoint(zero);
  poller_.Wait(timeout, &batch);
  Checkpoint(std::chrono::milliseconds(timeout));
  size_t handled = 0;
  for (const ReadyEvent& e : batch) {
    Checkpoint(zero);
    if (const uint16_t tag = static_cast<uint16_t>(e.key >> 48); tag != 0) {
      const auto it = tagged_handlers_.find(tag);
      if (it != tagged_handlers_.end())
        Contained("a readiness handler", [&] { it->second->OnReady(e.key, e.what); });
      ++handled;
      continue;
    }
    if (io_handler_ == nullptr) continue;
    Contained("a readiness handler", [&] { io_handler_->OnReady(e.key, e.what); });
    ++handled;
  }
  // Each handler below takes its own checkpoint first; a flush takes one
  // too, as it stamps the time output stopped moving.
  Checkpoint(zero);
  FlushOutput();
  handled += RunPosted();
  handled += FireDueTimers();
  Checkpoint(zero);
  FlushOutput();
  handled += RunBetweenTurnsWork();
  in_turn_ = false;
  return handled;
}

void EventLoop::Checkpoint(std::chrono::milliseconds allowed) {
  const std::chrono::milliseconds now = clock_.inner().Monotonic();
  if (last_checkpoint_) {
    const std::chrono::milliseconds excess = now - *last_checkpoint_ - allowed;
    if (skip_stopped_ && excess > kStoppedSpell) clock_.Skip(excess);
  }
  last_checkpoint_ = now;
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
    Checkpoint(std::chrono::milliseconds(0));
    if (work) Contained("a step of work between turns", work);
    FlushOutput();
    ++handled;
  }
  return handled;
}

void EventLoop::FlushOutput() {
  if (io_handler_ != nullptr) Contained("writing output", [this] { io_handler_->FlushDeferred(); });
}

size_t EventLoop::RunPosted() {
  // Only what was posted before this point: a handler that posts again must
  // not keep this turn going for ever.
  size_t n = posted_.size();
  size_t handled = 0;
  while (n-- > 0 && !posted_.empty()) {
    std::function<void()> fn = std::move(posted_.front());
    posted_.pop_front();
    Checkpoint(std::chrono::milliseconds(0));
    if (fn) Contained("a posted event", fn);
    ++handled;
  }
  return handled;
}

size_t EventLoop::FireDueTimers() {
  size_t fired = 0;
  for (size_t i = 0; i < timers_.size(); ++i) {
    Checkpoint(std::chrono::milliseconds(0));
    const auto now = clock_.Monotonic();
    if (timers_[i].next_due > now) continue;
    // A late loop does not catch up in a burst.
    timers_[i].next_due += timers_[i].interval;
    if (timers_[i].next_due <= now) timers_[i].next_due = now + timers_[i].interval;
    // Copied: a timer added inside the handler may move the vector.
    std::function<void()> fn = timers_[i].fn;
    Contained(timers_[i].name, fn);
    ++fired;
  }
  // One-shots due now; one asked for by these (even with no delay) waits
  // for the next turn, so a chain of them cannot keep this turn going.
  const auto now = clock_.Monotonic();
  std::vector<std::function<void()>> due;
  while (!one_shots_.empty() && one_shots_.begin()->first <= now) {
    due.push_back(std::move(one_shots_.begin()->second));
    one_shots_.erase(one_shots_.begin());
  }
  for (std::function<void()>& fn : due) {
    Checkpoint(std::chrono::milliseconds(0));
    if (fn) Contained("a timed step", fn);
    ++fired;
  }
  return fired;
}

void EventLoop::Run() {
  stopped_ = false;
  while (!stopped_) RunOnce(std::chrono::milliseconds(1000));
}

}  // namespace parlix
