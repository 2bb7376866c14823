// Broadcasts in steps: every board gets a step at once and the next a pause
// later, whatever the number of boards; departures, posts and arrivals made
// between two pieces of a broadcast, with the timed pause and at pause 0.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

constexpr std::string_view kMarker = "<font color=green>* </font>";

// Enough boards that a step turns the loop before its last board, so
// something can happen in the middle of it in both pause modes.
constexpr int kBoards = 2 * ChatRoom::kBoardsPerTurn + 1;

// The parameter is the pause in milliseconds.
class BroadcastTest : public ChatRoomTest, public ::testing::WithParamInterface<int> {
 protected:
  BroadcastTest() : ChatRoomTest(GetParam()) {}

  void SetUp() override {
    for (int i = 0; i < kBoards; ++i) {
      std::string id;
      boards_.push_back(Join("u" + std::to_string(100 + i), &id));
      ids_.push_back(id);
    }
    for (const ConnHandle board : boards_) before_.push_back(sockets_.Sends(board).size());
    ResetClock();
  }

  std::vector<std::string> Got(int i) const { return SendsAfter(boards_[i], before_[i]); }
  // What the user on board `i` posts to everyone.
  std::string PostBy(int i, std::string_view text) const {
    return Post(ids_[i], "Everyone", text);
  }
  // Runs `action` as a handler of its own once the next broadcast has served
  // its first kBoardsPerTurn boards.
  void DuringNextBroadcast(std::function<void()> action) { pump_.Interject(std::move(action)); }
  // With a pause, a line made while a step's lines still go round the
  // boards joins that step; at pause 0 the step is whole in one pass and
  // the line waits for the next.
  bool Joins() const { return GetParam() > 0; }
  // What board `i` got, each send shortened to what tells it apart.
  std::vector<std::string> Shape(int i) const {
    std::vector<std::string> shape;
    for (const std::string& sent : Got(i)) {
      const size_t text = sent.find("</font></SPAN>");
      if (sent.starts_with("<script>addName(")) {
        shape.push_back("add");
      } else if (sent.starts_with("<script>delName(")) {
        shape.push_back("del");
      } else if (sent.ends_with(" exited.</font><br>")) {
        shape.push_back("exit");
      } else if (const size_t entered = sent.find(" entered the chat room</font><br>");
                 entered != std::string::npos) {
        const size_t name = sent.rfind('>', entered) + 1;
        shape.push_back("+" + sent.substr(name, entered - name));
      } else if (text != std::string::npos) {
        shape.push_back(sent.substr(sent.rfind('>', text) + 1, text - sent.rfind('>', text) - 1));
      } else {
        shape.push_back(sent);
      }
    }
    return shape;
  }

  std::vector<ConnHandle> boards_;
  std::vector<std::string> ids_;
  std::vector<size_t> before_;
};

INSTANTIATE_TEST_SUITE_P(Pauses, BroadcastTest, ::testing::Values(50, 0),
                         [](const auto& info) { return "PauseMs" + std::to_string(info.param); });

TEST_P(BroadcastTest, EveryBoardGetsItsFragmentsAndAMessageTakesTwoPausesWhateverTheBoards) {
  const auto start = clock_.Monotonic();
  room_.PostMessage(PostBy(3, "hi"), {});
  for (int i = 0; i < kBoards; ++i) {
    SCOPED_TRACE(i);
    const auto got = Got(i);
    ASSERT_EQ(3u, got.size());
    EXPECT_NE(std::string::npos, got[0].find(">hi<"));
    EXPECT_EQ(i == 3, got[0].starts_with(kMarker));
    EXPECT_EQ(" ", got[1]);
    EXPECT_EQ(" ", got[2]);
  }
  // Two pauses for the room, not two per board.
  EXPECT_EQ(std::chrono::milliseconds(2 * GetParam()), clock_.Monotonic() - start);
  EXPECT_EQ(1, pump_.deepest());
}

TEST_P(BroadcastTest, RemovalDuringABroadcastCostsNoOtherBoardItsLine) {
  // Two rounds, two ways to leave. In each, the user of board `r` leaves in
  // the broadcast's first turn of the loop and the sender sits right after
  // it: the board a shift of rows used to skip.
  struct Round {
    int r;
    std::function<void()> leave;
  };
  const Round kRounds[] = {
      {0, [&] { room_.ExitUser("/exit.htm?CHATUSERID=" + ids_[0]); }},
      {1,
       [&] {
         pool_.OnClose(boards_[1]);
         room_.SessionTick();
       }},
  };
  for (const Round& round : kRounds) {
    SCOPED_TRACE(round.r);
    for (int i = 0; i < kBoards; ++i) before_[i] = sockets_.Sends(boards_[i]).size();
    DuringNextBroadcast(round.leave);
    room_.PostMessage(PostBy(round.r + 1, "hi"), {});
    for (int i = round.r + 1; i < kBoards; ++i) {
      SCOPED_TRACE(i);
      const auto got = Got(i);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(i == round.r + 1, got[0].starts_with(kMarker));
      EXPECT_EQ((Joins() ? std::vector<std::string>{"hi", "exit", "del", " ", " "}
                        : std::vector<std::string>{"hi", " ", " ", "exit", "del", "   "}),
                Shape(i));
      EXPECT_NE(std::string::npos,
                got[Joins() ? 1 : 3].find("u" + std::to_string(100 + round.r) + " exited."));
    }
    EXPECT_EQ(kBoards - 1 - round.r, room_.registry().RowCount());
    EXPECT_TRUE(room_.Status().lists_agree);
  }
}

TEST_P(BroadcastTest, AStaleStreamOnAReusedIndexGetsNothing) {
  // Board 5's connection ends, and before the session tick removes its user
  // a newcomer's board takes the same index. The user still holds the old
  // handle: the gate must refuse it by the handle, not pass it by the index,
  // or the newcomer would get every line twice.
  const ConnHandle stale = boards_[5];
  pool_.OnClose(stale);
  const ConnHandle late = Join("late");
  ASSERT_EQ(stale.index, late.index);
  ASSERT_NE(stale, late);
  const size_t late_before = sockets_.Sends(late).size();
  const size_t stale_before = sockets_.Sends(stale).size();
  room_.PostMessage(PostBy(3, "hi"), {});
  EXPECT_EQ(3u, sockets_.Sends(late).size() - late_before);
  EXPECT_EQ(stale_before, sockets_.Sends(stale).size());
}

TEST_P(BroadcastTest, ABoardReopenedDuringABroadcastEndsTheOldBoardsTurn) {
  // The last user reopens the board before the broadcast reaches it. The old
  // board is no longer the user's, nor a live stream: it gets nothing; the
  // new one was not there when the broadcast was made.
  const int last = kBoards - 1;
  const ConnHandle old_board = boards_[last];
  ConnHandle new_board;
  DuringNextBroadcast([&] { new_board = OpenBoard(ids_[last]); });
  room_.PostMessage(PostBy(0, "hi"), {});
  EXPECT_TRUE(Got(last).empty());
  ASSERT_EQ(1u, sockets_.Sends(new_board).size());
  EXPECT_TRUE(sockets_.Sends(new_board)[0].starts_with("[head"));
  for (int i = 0; i < last; ++i) EXPECT_EQ(3u, Got(i).size()) << i;
  EXPECT_FALSE(pool_.IsLiveStream(old_board));
}

TEST_P(BroadcastTest, LinesMadeInOneHandlerGoInOneStepInOneOrderOnEveryBoard) {
  pump_.RunBetweenTurns([&] {
    room_.PostMessage(PostBy(7, "first"), {});
    room_.ExitUser("/exit.htm?CHATUSERID=" + ids_[kBoards - 1]);
    room_.PostMessage(PostBy(8, "second"), {});
  });
  for (int i = 0; i < kBoards - 1; ++i) {
    SCOPED_TRACE(i);
    const auto got = Got(i);
    // The three lines and the script together, then the first line's
    // fillers only.
    ASSERT_EQ(6u, got.size());
    EXPECT_NE(std::string::npos, got[0].find(">first<"));
    EXPECT_TRUE(got[1].ends_with("exited.</font><br>")) << got[1];
    EXPECT_TRUE(got[2].starts_with("<script>delName(")) << got[2];
    EXPECT_NE(std::string::npos, got[3].find(">second<"));
    EXPECT_EQ(" ", got[4]);
    EXPECT_EQ(" ", got[5]);
  }
  EXPECT_EQ(1, pump_.deepest());
}

TEST_P(BroadcastTest, PostDuringABroadcastArrivesAfterItWholeOnEveryBoard) {
  DuringNextBroadcast([&] { room_.PostMessage(PostBy(5, "second"), {}); });
  room_.PostMessage(PostBy(4, "first"), {});
  for (int i = 0; i < kBoards; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((Joins() ? std::vector<std::string>{"first", "second", " ", " "}
                      : std::vector<std::string>{"first", " ", " ", "second", " ", " "}),
              Shape(i));
  }
}

TEST_P(BroadcastTest, ArrivalDuringABroadcastDoesNotGetItsLine) {
  // Registered before the post, board opened during it.
  const std::string late_id = Login("late");
  for (int i = 0; i < kBoards; ++i) before_[i] = sockets_.Sends(boards_[i]).size();
  ConnHandle late_board;
  const ConnHandle login = Connect();
  size_t login_sends_during = 99;
  DuringNextBroadcast([&] {
    late_board = OpenBoard(late_id);
    room_.EnterRoom(LoginRequest("newcomer"), login);
    login_sends_during = sockets_.Sends(login).size();
    OpenBoard(NewestId());
  });
  room_.PostMessage(PostBy(0, "hi"), {});

  // The board opened meanwhile has its page and then the newcomer's arrival,
  // not the message.
  const auto late = sockets_.Sends(late_board);
  ASSERT_EQ(5u, late.size());
  EXPECT_TRUE(late[0].starts_with("[head")) << late[0];
  EXPECT_TRUE(late[1].ends_with("newcomer entered the chat room</font><br>")) << late[1];
  // The newcomer gets its frameset at once, without waiting for the message
  // or its own arrival to go out; the arrival still follows the message.
  EXPECT_EQ(1u, login_sends_during);
  ASSERT_EQ(1u, sockets_.Sends(login).size());
  EXPECT_TRUE(sockets_.Sends(login)[0].starts_with("HTTP/1.0 200 OK"));
  for (int i = 0; i < kBoards; ++i) {
    SCOPED_TRACE(i);
    // The message, then the arrivals in the order the boards opened.
    EXPECT_EQ((Joins() ? std::vector<std::string>{"hi", "+late", "add", "+newcomer", "add", " ", " "}
                      : std::vector<std::string>{"hi", " ", " ", "+late", "add", "+newcomer", "add",
                                                 " ", " "}),
              Shape(i));
  }
}

}  // namespace
}  // namespace parlix
