#pragma once

#include <chrono>
#include <cstdint>

namespace parlix {

// A calendar date and time of day, in whatever zone the caller asked for.
struct CivilTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 4;  // 0 = Sunday; 1 January 1970 was a Thursday
};

// Every reading of time goes through this, so tests can drive time by hand.
// Nothing sleeps: the process waits only in the event loop's poller. The
// server uses SystemClock.
class Clock {
 public:
  virtual ~Clock() = default;
  // Steady time for timers; never goes back.
  virtual std::chrono::milliseconds Monotonic() const = 0;
  virtual CivilTime UtcNow() const = 0;
  virtual CivilTime LocalNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::milliseconds Monotonic() const override;
  CivilTime UtcNow() const override;
  CivilTime LocalNow() const override;
};

// Another clock's time, less the spells its owner says the process did not
// run (stopped by a signal, a suspended machine): steady time measured by it
// counts only time in which the process could have served its clients.
class RunningClock final : public Clock {
 public:
  explicit RunningClock(const Clock& inner) : inner_(inner) {}
  std::chrono::milliseconds Monotonic() const override { return inner_.Monotonic() - skipped_; }
  CivilTime UtcNow() const override { return inner_.UtcNow(); }
  CivilTime LocalNow() const override { return inner_.LocalNow(); }
  void Skip(std::chrono::milliseconds gap) { skipped_ += gap; }
  std::chrono::milliseconds Skipped() const { return skipped_; }
  const Clock& inner() const { return inner_; }

 private:
  const Clock& inner_;
  std::chrono::milliseconds skipped_{0};
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int year, int month, int day);
// Seconds since 1970-01-01 00:00:00 of the civil fields, as if the zone had
// no offset; differences between two such values are elapsed wall seconds.
int64_t CivilSeconds(const CivilTime& t);
// Seconds since midnight of t, with its fraction, as a 32-bit float.
float SecondsSinceMidnight(const CivilTime& t);
// Fills weekday from the date fields.
CivilTime WithWeekday(CivilTime t);

}  // namespace parlix
