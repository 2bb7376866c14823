#include "platform/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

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

// Standard error as a pipe whose reader has stopped: writing never waits,
// what the pipe cannot take waits in a bounded buffer, the rest is counted,
// and once the reader drains the pipe the lines come out in order, followed
// by the count of those dropped.
TEST(LoggerTest, AStalledPipeNeverBlocksAndTheDroppedLinesAreCounted) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
  const std::string filler(4096, '.');
  size_t filled = 0;
  for (ssize_t n; (n = write(fds[1], filler.data(), filler.size())) > 0;) filled += static_cast<size_t>(n);
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, 0));  // blocking, as the journal's pipe is
  ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));

  FakeClock clock;
  Logger log(clock, fds[1]);
  constexpr int kLines = 200;
  const std::string padding(1000, 'x');
  for (int i = 0; i < kLines; ++i) log.Info("line " + std::to_string(i) + " " + padding);
  // 64 KiB wait: as many whole lines as fit, so less than one line short.
  EXPECT_LE(log.WaitingBytes(), size_t{64} * 1024);
  EXPECT_GT(log.WaitingBytes(), size_t{64} * 1024 - padding.size() - 16);
  const uint64_t dropped = log.DroppedLines();
  EXPECT_GT(dropped, 0u);

  std::string got;
  char buffer[65536];
  for (int round = 0; round < 1000 && got.find("dropped") == std::string::npos; ++round) {
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    log.Flush();
  }
  log.Info("after");
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  close(fds[1]);

  ASSERT_GE(got.size(), filled);
  const std::string lines = got.substr(filled);
  // The lines that were kept are the first ones, whole and in order.
  size_t at = 0;
  int kept = 0;
  while (lines.compare(at, 9 + std::to_string(kept).size(), "<6>line " + std::to_string(kept) + " ") == 0) {
    at = lines.find('\n', at) + 1;
    ++kept;
  }
  EXPECT_EQ(static_cast<uint64_t>(kLines - kept), dropped);
  EXPECT_EQ("<4>" + std::to_string(dropped) +
                " log lines were dropped while standard error could not take them\n<6>after\n",
            lines.substr(at));
  EXPECT_EQ(0u, log.DroppedLines());
}

// A count of held lines comes out on the tick after its second is over,
// not with the next line of its kind, which may never come.
// Standard error as a file on a disk that fills up: a write takes what
// still fits and then fails, as write(2) does on a full file system or at
// a file size limit.
class FullDisk {
 public:
  explicit FullDisk(size_t room, int error) : room_(room), error_(error) {}
  ssize_t Write(const char* data, size_t size) {
    if (room_ == 0) {
      errno = error_;
      return -1;
    }
    const size_t n = std::min(room_, size);
    file_.append(data, n);
    room_ -= n;
    return static_cast<ssize_t>(n);
  }
  void Free(size_t room) { room_ = room; }
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  size_t room_;
  int error_;
};

// Lines lost to a full disk are counted and told once writing works again;
// a line the disk cut short is ended before the next one.
TEST(LoggerTest, LinesLostToAFailingWriteAreCountedAndACutLineIsEnded) {
  struct Case {
    const char* label;
    int error;
    bool line_after;  // a new line comes once there is room; else only the tick
    std::string file;
  };
  const std::string before = "<6>first line\n<6>second";
  const auto told = [](const char* reason) {
    return std::string("<4>2 log lines were lost: writing them to standard error failed ") + reason +
           "\n";
  };
  const Case kCases[] = {
      {"a full disk, then a line", ENOSPC, true,
       before + "\n<6>fourth line\n" + told("(28: No space left on device)")},
      {"a file size limit, then a line", EFBIG, true,
       before + "\n<6>fourth line\n" + told("(27: File too large)")},
      {"a full disk, then only the tick", ENOSPC, false,
       before + "\n" + told("(28: No space left on device)")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    FakeClock clock;
    FullDisk disk(std::string("<6>first line\n<6>second").size(), c.error);
    {
      Logger log(clock);
      log.SetWriteForTest([&disk](const char* data, size_t size) { return disk.Write(data, size); });
      log.Info("first line");
      log.Info("second line");  // cut after "second"
      log.Info("third line");   // no room at all
      EXPECT_EQ(2u, log.LostLines());
      // Tries while the disk is still full tell nothing and lose nothing more.
      for (int i = 0; i < 3; ++i) {
        clock.Advance(std::chrono::milliseconds(600));
        log.Flush();
      }
      EXPECT_EQ(before, disk.file());
      EXPECT_EQ(2u, log.LostLines());
      disk.Free(4096);
      if (c.line_after) {
        log.Info("fourth line");
      } else {
        log.Flush();  // within the second after the last try: not yet
        EXPECT_EQ(before, disk.file());
        clock.Advance(std::chrono::milliseconds(1000));
        log.Flush();
      }
      EXPECT_EQ(0u, log.LostLines());
    }
    EXPECT_EQ(c.file, disk.file());
  }
}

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

// At a stop no later tick will come: what is held back is told then, its
// second over or not, and nothing twice.
TEST(LoggerTest, AStopTellsEveryCountStillHeldBack) {
  FakeClock clock;
  Logger log(clock);
  std::string out;
  log.CaptureForTest(&out);
  for (int i = 1; i <= 8; ++i) log.Limited(LogLevel::kWarning, "conn", "refused " + std::to_string(i));
  log.Limited(LogLevel::kWarning, "quiet", "only one");
  clock.Advance(std::chrono::milliseconds(100));
  log.FlushSuppressed(/*now_or_never=*/true);
  EXPECT_EQ("<4>refused 1\n<4>only one\n<4>refused 8 (6 more suppressed)\n", out);
  log.FlushSuppressed(/*now_or_never=*/true);
  EXPECT_EQ("<4>refused 1\n<4>only one\n<4>refused 8 (6 more suppressed)\n", out);
}

}  // namespace
}  // namespace parlix
