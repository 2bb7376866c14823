#include "platform/log.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"

namespace parlix {
namespace {

TEST(LoggerTest, LinesCarryTheJournalPriorityAndStayOneLine) {
  FakeClock clock;
  Logger log(clock);
  std::string out;
  log.CaptureForTest(&out);
  log.Error("bind failed");
  log.Warning("config.ini line 3 ignored");
  log.Info("a\r\nb");
  EXPECT_EQ("<3>bind failed\n<4>config.ini line 3 ignored\n<6>a  b\n", out);
}

TEST(LoggerTest, LimitedWritesOneLineASecondPerKindAndCountsTheRest) {
  FakeClock clock;
  Logger log(clock);
  std::string out;
  log.CaptureForTest(&out);
  log.Limited(LogLevel::kWarning, "a", "first a");
  log.Limited(LogLevel::kWarning, "a", "second a");  // held back
  log.Limited(LogLevel::kWarning, "b", "first b");   // another kind is not held back
  log.Limited(LogLevel::kWarning, "a", "third a");   // held back
  clock.Advance(std::chrono::milliseconds(999));
  log.Limited(LogLevel::kWarning, "a", "fourth a");  // still inside the second
  clock.Advance(std::chrono::milliseconds(1));
  log.Limited(LogLevel::kWarning, "a", "fifth a");
  clock.Advance(std::chrono::seconds(5));
  log.Limited(LogLevel::kWarning, "a", "sixth a");
  EXPECT_EQ(
      "<4>first a\n<4>first b\n<4>fifth a (3 more suppressed)\n<4>sixth a\n", out);
}

// A count of held lines comes out on the tick after its second is over,
// not with the next line of its kind, which may never come.
TEST(LoggerTest, FlushSuppressedTellsTheHeldLinesOnceTheirSecondIsOver) {
  FakeClock clock;
  Logger log(clock);
  std::string out;
  log.CaptureForTest(&out);
  log.Limited(LogLevel::kWarning, "a", "first a");
  log.FlushSuppressed();  // nothing held back: nothing to say
  log.Limited(LogLevel::kWarning, "a", "second a");
  log.Limited(LogLevel::kInfo, "a", "third a");
  log.Limited(LogLevel::kWarning, "b", "first b");
  log.Limited(LogLevel::kWarning, "b", "second b");
  clock.Advance(std::chrono::milliseconds(999));
  log.FlushSuppressed();  // still inside the second
  EXPECT_EQ("<4>first a\n<4>first b\n", out);
  clock.Advance(std::chrono::milliseconds(1));
  log.FlushSuppressed();
  // The last line held, at its own level, with the count of the others.
  EXPECT_EQ("<4>first a\n<4>first b\n<6>third a (1 more suppressed)\n<4>second b\n", out);
  // A flushed line starts a new second: the next line inside it is held,
  // and told on a later tick.
  out.clear();
  log.FlushSuppressed();
  log.Limited(LogLevel::kWarning, "a", "fourth a");
  EXPECT_EQ("", out);
  clock.Advance(std::chrono::milliseconds(500));
  log.FlushSuppressed();
  EXPECT_EQ("", out);
  clock.Advance(std::chrono::milliseconds(500));
  log.FlushSuppressed();
  log.FlushSuppressed();
  EXPECT_EQ("<4>fourth a\n", out);
  // Nothing is left to tell, and the next line after a quiet second goes
  // out at once, with no count.
  clock.Advance(std::chrono::seconds(2));
  log.Limited(LogLevel::kWarning, "a", "fifth a");
  EXPECT_EQ("<4>fourth a\n<4>fifth a\n", out);
}

}  // namespace
}  // namespace parlix
