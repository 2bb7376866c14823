/*
 * Builds the time stamp that opens each board line, and keeps a fixed number of stamped lines with
 * the oldest at index 0. A history made with a count of zero or less stores nothing.
 */
#include "chat/message_history.h"

namespace parlix {
namespace {

void AppendTwoDigits(std::string* out, int value) {
  // Only the last two digits are written, so 7 becomes "07" and 123 becomes "23".
  out->push_back(static_cast<char>('0' + value / 10 % 10));
  out->push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::string StampPrefix(const CivilTime& local) {
  // Hour 0 gives 12 (AM) and hour 13 gives 1 (PM).
  const int hour12 = local.hour % 12 == 0 ? 12 : local.hour % 12;
  std::string prefix = "<SPAN CLASS=Stamp>(";
  AppendTwoDigits(&prefix, hour12);
  prefix += ':';
  AppendTwoDigits(&prefix, local.minute);
  prefix += ':';
  AppendTwoDigits(&prefix, local.second);
  prefix += local.hour < 12 ? " AM" : " PM";
  prefix += ")</SPAN> ";
  return prefix;
}

std::string StampPrefixNow(const Clock& clock) { return StampPrefix(clock.LocalNow()); }

MessageHistory::MessageHistory(const Clock& clock, int history_count)
    : clock_(clock), history_(history_count > 0 ? static_cast<size_t>(history_count) : 0) {}

void MessageHistory::AddToHistory(std::string_view line) {
  if (history_.empty()) return;
  // Each entry moves down one place, so the oldest is dropped and the last slot is free for the
  // new line.
  for (size_t i = 0; i + 1 < history_.size(); ++i) history_[i] = std::move(history_[i + 1]);
  std::string stamped = StampPrefixNow(clock_);
  stamped += line;
  history_.back() = std::move(stamped);
}

}  // namespace parlix
