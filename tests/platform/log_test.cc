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
  // Every line given counts for its kind, the ones held back too.
  const std::map<std::string, uint64_t, std::less<>> kCounts = {{"a", 6}, {"b", 1}};
  EXPECT_EQ(kCounts, log.LimitedCounts());
}

}  // namespace
}  // namespace parlix
