/*
 * Reads the real-time and monotonic clocks through clock_gettime, breaks real time into civil
 * fields with the reentrant gmtime_r or localtime_r, and does calendar arithmetic on day counts.
 */
#include "platform/clock.h"

#include <ctime>

namespace parlix {
namespace {

CivilTime FromTm(const std::tm& tm, int millis) {
  CivilTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second reads as :59
  t.millisecond = millis;
  t.weekday = tm.tm_wday;
  return t;
}

CivilTime Now(bool local) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  if (local)
    localtime_r(&ts.tv_sec, &tm);
  else
    gmtime_r(&ts.tv_sec, &tm);
  // Nanoseconds are truncated to whole milliseconds, so the field stays within 0..999.
  return FromTm(tm, static_cast<int>(ts.tv_nsec / 1000000));
}

}  // namespace

std::chrono::milliseconds SystemClock::Monotonic() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::milliseconds(int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000);
}

CivilTime SystemClock::UtcNow() const { return Now(false); }
CivilTime SystemClock::LocalNow() const { return Now(true); }

int64_t DaysFromCivil(int year, int month, int day) {
  // Howard Hinnant's days_from_civil.
  const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
  // Subtracting 399 makes the division round a negative year down rather than toward zero. For
  // 1970-01-01: y is 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4*146097+135080-719468
  // gives 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (month + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t CivilSeconds(const CivilTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

float SecondsSinceMidnight(const CivilTime& t) {
  return static_cast<float>(t.hour * 3600 + t.minute * 60 + t.second) +
         static_cast<float>(t.millisecond) / 1000.0f;
}

CivilTime WithWeekday(CivilTime t) {
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  // Adding 11 lifts a negative remainder: day -1 gives -1 % 7 = -1, then 10 % 7 = 3, a Wednesday.
  t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // day 0 was a Thursday (4)
  return t;
}

}  // namespace parlix
