/*
 * A test Clock whose wall and monotonic times move only through SetUtc and Advance. Wall time is
 * one millisecond count built by SetUtc, and At turns it back into a civil date; local time adds a
 * fixed offset. Advance moves both counts together, while SetUtc changes only wall time.
 */
#pragma once

#include <chrono>
#include <functional>

#include "platform/clock.h"

namespace parlix {

// Time moves only when a test (or the fake pump, to a timer) moves it. Local
// time is UTC plus a fixed offset in seconds.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-03-05 09:03:07 UTC (a Tuesday).
  FakeClock() { SetUtc(CivilTime{2024, 3, 5, 9, 3, 7, 0}); }

  void SetUtc(const CivilTime& t) {
    // Leaves monotonic time as it is, so jumping the date moves no timer.
    epoch_ms_ = CivilSeconds(t) * 1000 + t.millisecond;
  }
  void SetLocalOffsetSeconds(int64_t offset) { local_offset_s_ = offset; }
  void Advance(std::chrono::milliseconds d) {
    epoch_ms_ += d.count();
    monotonic_ += d;
  }

  std::chrono::milliseconds Monotonic() const override { return monotonic_; }
  CivilTime UtcNow() const override { return At(epoch_ms_); }
  CivilTime LocalNow() const override { return At(epoch_ms_ + local_offset_s_ * 1000); }

 private:
  static CivilTime At(int64_t ms) {
    // Rounds toward minus infinity, so ms = -1 gives secs = -1 and millisecond 999.
    int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    CivilTime t;
    t.millisecond = static_cast<int>(ms - secs * 1000);
    // Floored too: secs = -1 gives days = -1 and rem = 86399, that is 23:59:59.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rem = secs - days * 86400;
    t.hour = static_cast<int>(rem / 3600);
    t.minute = static_cast<int>(rem % 3600 / 60);
    t.second = static_cast<int>(rem % 60);
    // civil_from_days (Howard Hinnant)
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // mp counts months from March, so January and February belong to the following year.
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
    return WithWeekday(t);
  }

  int64_t epoch_ms_ = 0;
  int64_t local_offset_s_ = 0;
  std::chrono::milliseconds monotonic_{1000000};
};

}  // namespace parlix
