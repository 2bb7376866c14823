#include "platform/output_queue.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "fakes/fake_clock.h"

namespace parlix {
namespace {

using std::chrono::seconds;

// A queue writing to one end of a local socket pair. Such a pair's buffers
// fill at once and stay full until the test reads the other end, so what
// moves and what waits is up to the test alone, however busy the machine.
class OutputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_));
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Earlier output the kernel took and the peer has not read: the socket
  // takes nothing more.
  void FillTheKernel() {
    const std::string chunk(65536, 'k');
    while (send(fds_[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(-1, send(fds_[0], "k", 1, MSG_NOSIGNAL));
  }
  void ReadEverything() {
    char buf[65536];
    while (recv(fds_[1], buf, sizeof buf, 0) > 0) {
    }
  }
  int writer() const { return fds_[0]; }

  FakeClock clock_;
  int fds_[2] = {-1, -1};
};

// A file of `size` bytes, as a descriptor the queue may take.
int FileOf(size_t size) {
  const int fd = memfd_create("parlix-output", MFD_CLOEXEC);
  const std::string bytes(size, 'f');
  if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(size)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Output queued after everything before it drained, onto a socket whose
// buffers are still full of that earlier output: its very first write moves
// nothing, and that is when its stall begins. Undated, it would never be
// judged stalled, and a board behind it would keep its place for ever.
TEST_F(OutputQueueTest, AStallIsDatedFromAFirstWriteThatMovesNothing) {
  struct Case {
    const char* what;
    std::function<void(OutputQueue&)> queue;
  };
  const Case kCases[] = {
      {"data", [](OutputQueue& q) { q.Append("a line<br>", false); }},
      {"a page", [](OutputQueue& q) { q.Append("<html>the board</html>", true); }},
      {"a file", [](OutputQueue& q) { q.AppendFile("", FileOf(1000), 1000); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    OutputQueue queue;
    queue.Append("earlier", false);
    ASSERT_EQ(OutputQueue::WriteResult::kDrained, queue.Write(writer(), clock_));
    ASSERT_FALSE(queue.stalled_since().has_value());
    FillTheKernel();

    clock_.Advance(seconds(10));
    const auto queued_at = clock_.Monotonic();
    c.queue(queue);
    EXPECT_EQ(OutputQueue::WriteResult::kWaiting, queue.Write(writer(), clock_));
    EXPECT_EQ(queued_at, queue.stalled_since());
    // Tried again later, still nothing moves: the stall keeps its date.
    clock_.Advance(seconds(5));
    EXPECT_EQ(OutputQueue::WriteResult::kWaiting, queue.Write(writer(), clock_));
    EXPECT_EQ(queued_at, queue.stalled_since());

    // The peer reads: everything goes, nothing is stalled.
    ReadEverything();
    clock_.Advance(seconds(1));
    EXPECT_EQ(OutputQueue::WriteResult::kDrained, queue.Write(writer(), clock_));
    EXPECT_FALSE(queue.stalled_since().has_value());
    ReadEverything();
  }
}

}  // namespace
}  // namespace parlix
