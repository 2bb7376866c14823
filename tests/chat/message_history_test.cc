/*
 * Tests the twelve-hour stamp put before chat lines and the history that keeps the newest lines.
 * MessageHistory reads a fake clock to stamp each added line, keeping at most its capacity, one by
 * default.
 */
#include "chat/message_history.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"

namespace parlix {
namespace {

// Hour 0 shows as 12 AM and hour 12 as 12 PM, and each field keeps two digits, so 15:07:09 becomes
// 03:07:09 PM.
TEST(StampPrefixTest, TwelveHourClockWithTwoDigits) {
  struct Case {
    int hour, minute, second;
    const char* time;
  };
  const Case kCases[] = {
      {0, 0, 0, "12:00:00 AM"},    {0, 5, 9, "12:05:09 AM"},    {1, 2, 3, "01:02:03 AM"},
      {11, 59, 59, "11:59:59 AM"}, {12, 0, 0, "12:00:00 PM"},   {15, 7, 9, "03:07:09 PM"},
      {19, 4, 9, "07:04:09 PM"},   {23, 59, 59, "11:59:59 PM"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.time);
    const CivilTime t{2006, 7, 4, c.hour, c.minute, c.second, 0};
    EXPECT_EQ(std::string("<SPAN CLASS=Stamp>(") + c.time + ")</SPAN> ", StampPrefix(t));
  }
}

TEST(MessageHistoryTest, StartsWithOneEmptyEntry) {
  FakeClock clock;
  MessageHistory history(clock);
  EXPECT_EQ(1, history.HistoryCount());
  ASSERT_EQ(1u, history.History().size());
  EXPECT_EQ("", history.History()[0]);
}

TEST(MessageHistoryTest, NewestLineReplacesTheStoredOneWithItsOwnStamp) {
  FakeClock clock;
  clock.SetUtc(CivilTime{2024, 3, 5, 19, 4, 9, 0});
  MessageHistory history(clock);
  history.AddToHistory("<font color=green>Ann entered the chat room</font><br>");
  // 19:04:09 plus 61 seconds is 19:05:10, stamped 07:05:10 PM; at capacity one, Bob's line
  // replaces Ann's.
  clock.Advance(std::chrono::seconds(61));
  history.AddToHistory("<font color=green>Bob exited.</font><br>");
  ASSERT_EQ(1, history.HistoryCount());
  EXPECT_EQ("<SPAN CLASS=Stamp>(07:05:10 PM)</SPAN> <font color=green>Bob exited.</font><br>",
            history.History()[0]);
}

TEST(MessageHistoryTest, LargerCapacityShiftsTowardsEntryZero) {
  FakeClock clock;
  clock.SetUtc(CivilTime{2024, 3, 5, 0, 0, 1, 0});
  // The third line pushes out "a", so "b" moves to entry 0 and "c" fills entry 1.
  MessageHistory history(clock, 2);
  history.AddToHistory("a");
  history.AddToHistory("b");
  history.AddToHistory("c");
  const std::string stamp = "<SPAN CLASS=Stamp>(12:00:01 AM)</SPAN> ";
  EXPECT_EQ((std::vector<std::string>{stamp + "b", stamp + "c"}), history.History());
}

TEST(MessageHistoryTest, LocalTimeIsUsed) {
  FakeClock clock;
  clock.SetUtc(CivilTime{2024, 3, 5, 23, 30, 0, 0});
  clock.SetLocalOffsetSeconds(3600);  // local 00:30 the next day
  EXPECT_EQ("<SPAN CLASS=Stamp>(12:30:00 AM)</SPAN> ", StampPrefixNow(clock));
}

}  // namespace
}  // namespace parlix
