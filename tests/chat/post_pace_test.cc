// The post pace at the ends of the rates config.ini allows: a rate so slow
// that its refill rounds to nothing, and rates whose time per post is no
// whole number of milliseconds.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

// At pause 0 no sleep moves the clock: time passes only where a test says.
class PostPaceTest : public ChatRoomTest {
 protected:
  PostPaceTest() : ChatRoomTest(0) {}

  void SetUp() override {
    Join("Ann", &ann_id_);
    bob_ = Join("Bob");
  }

  // Whether a post of Ann's reached Bob's board.
  bool Sent(const std::string& text) {
    const size_t before = sockets_.Sends(bob_).size();
    ResetClock();
    room_.PostMessage(Post(ann_id_, "Everyone", text), {});
    for (const std::string& s : SendsAfter(bob_, before))
      if (s.find(">" + text + "<") != std::string::npos) return true;
    return false;
  }

  std::string ann_id_;
  ConnHandle bob_;
};

// After a burst of one, the next post is due when a whole post has come back,
// never a millisecond sooner: a refill time rounded down lets it in early,
// and a refill of nothing a millisecond (a very slow rate) lets everything in.
TEST_F(PostPaceTest, TheNextPostIsDueOnlyOnceAWholePostHasComeBack) {
  struct Case {
    double rate;
    int64_t due_ms;  // after the burst
  };
  const Case kCases[] = {
      {3.0, 334},        // 333.3 ms a post
      {7.0, 143},        // 142.9 ms
      {0.3, 3334},       // 3333.3 ms
      {1000.0, 1},       // the fastest rate config.ini allows
      {0.001, 1000000},  // the slowest: one post in 1000 s
      {0.0001, 1000000},  // slower still refills a thousandth a second, never nothing
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate);
    room_.SetPostLimits(1, c.rate);
    clock_.Advance(milliseconds(2000000));  // a full bucket again
    EXPECT_TRUE(Sent("first"));
    EXPECT_FALSE(Sent("second"));
    clock_.Advance(milliseconds(c.due_ms - 1));
    EXPECT_FALSE(Sent("early"));
    clock_.Advance(milliseconds(1));
    EXPECT_TRUE(Sent("due"));
    EXPECT_FALSE(Sent("again"));
  }
}

}  // namespace
}  // namespace parlix
