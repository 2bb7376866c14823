#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace parlix {

// "<SPAN CLASS=Stamp>(07:04:09 PM)</SPAN> ": the time on the 12-hour clock,
// two digits each, midnight as 12 AM and noon as 12 PM. Every board line
// starts with one.
std::string StampPrefix(const CivilTime& local);
std::string StampPrefixNow(const Clock& clock);

// The newest board lines (arrivals and departures, never messages), each
// stored with the stamp of the moment it was stored. A board page opened
// later shows them after the names. Entry 0 is the oldest.
class MessageHistory {
 public:
  explicit MessageHistory(const Clock& clock, int history_count = 1);
  MessageHistory(const MessageHistory&) = delete;
  MessageHistory& operator=(const MessageHistory&) = delete;

  int HistoryCount() const { return static_cast<int>(history_.size()); }
  // Entries 0 .. HistoryCount() - 1; empty texts until lines are stored.
  const std::vector<std::string>& History() const { return history_; }

  // Drops the oldest entry and stores the stamp prefix followed by `line`
  // as the newest. Does not pause.
  void AddToHistory(std::string_view line);

 private:
  const Clock& clock_;
  std::vector<std::string> history_;
};

}  // namespace parlix
