// Broadcasts step by step on the fake clock: what each board has after each
// stretch of time, for every kind of broadcast, with the loop's timers held
// so that the test moves time itself.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

constexpr int kBoards = 60;

class LockstepTest : public ChatRoomTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < kBoards; ++i) {
      std::string id;
      boards_.push_back(Join("u" + std::to_string(100 + i), &id));
      ids_.push_back(id);
    }
    pump_.HoldTimers();
    Mark();
  }
  // What each board has been sent from now on.
  void Mark() {
    before_.clear();
    for (const ConnHandle board : boards_) before_.push_back(sockets_.Sends(board).size());
  }
  std::vector<std::string> Got(int i) const { return SendsAfter(boards_[i], before_[i]); }
  // The number of fragments every board has since Mark(), when all agree.
  int CommonCount(const std::vector<int>& skip = {}) const {
    int common = -1;
    for (int i = 0; i < kBoards; ++i) {
      if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
      const int n = static_cast<int>(Got(i).size());
      if (common == -1) common = n;
      if (n != common) return -100 - i;
    }
    return common;
  }

  std::vector<ConnHandle> boards_;
  std::vector<std::string> ids_;
  std::vector<size_t> before_;
};

TEST_F(LockstepTest, EachKindOfBroadcastReachesEveryBoardStepByStepAPauseApart) {
  // What every board (but the one acting) holds after each pause, counted
  // from the broadcast being made; the last entry is what it ends with.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::vector<std::string>> steps;  // fragments each step adds
  };
  const std::string line_mark = "<line>";
  const std::vector<Case> cases = {
      {"message", [&] { room_.PostMessage(Post(ids_[0], "Everyone", "hi"), {}); },
       {{line_mark}, {" "}, {" "}}},
      {"arrival", [&] { Join("newcomer"); },
       {{line_mark, "<script>addName('newcomer');</script>"}, {" "}, {" "}}},
      {"departure", [&] { room_.ExitUser("/exit.htm?CHATUSERID=" + ids_[0]); },
       {{line_mark, "<script>delName('u100');</script>"}, {"   "}}},
      {"keep-alive", [&] { room_.KeepAliveTick(); }, {{"<!-- KeepAlive -->"}, {"   "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mark();
    c.make();
    std::vector<std::string> expected;
    for (size_t step = 0; step < c.steps.size(); ++step) {
      SCOPED_TRACE(step);
      if (step > 0) {
        // Nothing more until the whole pause has passed...
        pump_.Advance(milliseconds(49));
        EXPECT_EQ(static_cast<int>(expected.size()), CommonCount({0}));
        // ...then the next step on every board at once.
        pump_.Advance(milliseconds(1));
      }
      expected.insert(expected.end(), c.steps[step].begin(), c.steps[step].end());
      ASSERT_EQ(static_cast<int>(expected.size()), CommonCount({0}));
      for (int i = 1; i < kBoards; ++i) {
        const auto got = Got(i);
        for (size_t k = 0; k < expected.size(); ++k) {
          if (expected[k] == line_mark) {
            EXPECT_TRUE(got[k].ends_with("<br>")) << got[k];
          } else {
            EXPECT_EQ(expected[k], got[k]) << "board " << i;
          }
        }
      }
    }
    // And nothing after the last step.
    pump_.Advance(milliseconds(1000));
    EXPECT_EQ(static_cast<int>(expected.size()), CommonCount({0}));
    EXPECT_EQ(0u, pump_.timers_waiting());
    EXPECT_FALSE(room_.Status().line_broadcast_running);
  }
}

TEST_F(LockstepTest, TheFirstStepReachesTheFirstAndTheFiftiethBoardInOneTurn) {
  ASSERT_GE(ChatRoom::kBoardsPerTurn, 50u);
  const int pieces = pump_.pieces();
  room_.PostMessage(Post(ids_[5], "Everyone", "hi"), {});
  // One piece of work between two turns of the loop served them all.
  EXPECT_EQ(1, pump_.pieces() - pieces);
  EXPECT_EQ(1u, Got(0).size());
  EXPECT_EQ(1u, Got(49).size());
}

TEST_F(LockstepTest, ABoardThatClosesBetweenStepsCostsNoOneElseAFragment) {
  room_.PostMessage(Post(ids_[0], "Everyone", "hi"), {});
  ASSERT_EQ(1, CommonCount());
  pool_.OnClose(boards_[30]);
  pump_.Advance(milliseconds(50));
  EXPECT_EQ(2, CommonCount({30}));
  EXPECT_EQ(1u, Got(30).size());
  pump_.Advance(milliseconds(50));
  EXPECT_EQ(3, CommonCount({30}));
  EXPECT_EQ(1u, Got(30).size());
}

TEST_F(LockstepTest, AKeepAliveDuringAMessageLeavesTheMessagesStepsOnTime) {
  room_.PostMessage(Post(ids_[0], "Everyone", "hi"), {});
  pump_.Advance(milliseconds(20));
  room_.KeepAliveTick();
  // The keep-alive's first step goes out at once, beside the message's.
  EXPECT_EQ(2, CommonCount());
  EXPECT_EQ("<!-- KeepAlive -->", Got(59)[1]);
  pump_.Advance(milliseconds(30));  // t = 50: the message's second step
  EXPECT_EQ(3, CommonCount());
  EXPECT_EQ(" ", Got(59)[2]);
  pump_.Advance(milliseconds(20));  // t = 70: the keep-alive's second step
  EXPECT_EQ(4, CommonCount());
  EXPECT_EQ("   ", Got(59)[3]);
  pump_.Advance(milliseconds(30));  // t = 100: the message's last step
  EXPECT_EQ(5, CommonCount());
  EXPECT_EQ(" ", Got(59)[4]);
  EXPECT_FALSE(room_.Status().line_broadcast_running);
}

TEST_F(LockstepTest, ALineMadeDuringAnotherWaitsUntilItsLastStepHasGoneEverywhere) {
  room_.PostMessage(Post(ids_[0], "Everyone", "first"), {});
  pump_.Advance(milliseconds(60));
  room_.PostMessage(Post(ids_[1], "Everyone", "second"), {});
  EXPECT_EQ(2, CommonCount());
  EXPECT_EQ(1u, room_.Status().queued_broadcasts);
  pump_.Advance(milliseconds(40));  // t = 100: the first one's last step, then the second
  EXPECT_EQ(4, CommonCount());
  EXPECT_NE(std::string::npos, Got(10)[3].find(">second<"));
  pump_.Advance(milliseconds(100));
  EXPECT_EQ(6, CommonCount());
  EXPECT_EQ(1, pump_.deepest());
}

TEST_F(LockstepTest, ABoardThatRunsOutOfMemoryIsClosedAndTheRoomGoesOn) {
  // The push to board 20 cannot allocate: that board ends, with an error
  // line, and every other board still gets the whole message.
  room_.SetPauseMs(0);
  sockets_.ExhaustMemoryOnNextSendTo(boards_[20]);
  room_.PostMessage(Post(ids_[0], "Everyone", "hi"), {});
  EXPECT_EQ(3, CommonCount({20}));
  EXPECT_TRUE(Got(20).empty());
  EXPECT_FALSE(pool_.ConnInUse(boards_[20].index));
  EXPECT_NE(std::string::npos, journal_.find("<3>out of memory while pushing a line")) << journal_;
  // Its user leaves at the next session tick; the room stays consistent.
  room_.SessionTick();
  pump_.Advance(milliseconds(100));
  EXPECT_EQ(kBoards - 1, room_.registry().RowCount());
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(LockstepTest, LinesThatReachNobodyDoNotTakeATurnEach) {
  // A crowd that logs in and posts while no board is open: each post
  // announces its poster first, and neither line reaches anybody. Such
  // lines end as they begin, dozens in one piece of work.
  for (const ConnHandle board : boards_) pool_.OnClose(board);
  room_.SessionTick();
  pump_.Advance(milliseconds(1000));
  ASSERT_EQ(0, room_.registry().RowCount());
  ChatRoom::LineQueueBounds roomy;
  roomy.messages = 1024;  // the whole crowd's posts fit, shares included
  room_.SetLineQueueBounds(roomy);
  const ChatRoomStatus before = room_.Status();
  const int pieces = pump_.pieces();
  pump_.RunBetweenTurns([&] {
    for (int i = 0; i < 100; ++i)
      room_.PostMessage(Post(Login("crowd" + std::to_string(i)), "Everyone", "hi"), {});
  });
  const ChatRoomStatus after = room_.Status();
  EXPECT_EQ(0u, after.queued_broadcasts);
  EXPECT_EQ(100, room_.registry().RowCount());
  EXPECT_EQ(100u, after.message_broadcasts - before.message_broadcasts);
  EXPECT_EQ(0u, after.posts_refused_busy + after.posts_refused_pace);
  // The piece that made them, four for the two hundred lines (64 a piece)
  // and one that finds nothing left: not two hundred.
  EXPECT_LE(pump_.pieces() - pieces, 6);
}

}  // namespace
}  // namespace parlix
