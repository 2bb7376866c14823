// The board stream: binding, the board page, keep-alives, the gate and Pause.

#include <gtest/gtest.h>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

using BoardStreamTest = ChatRoomTest;

TEST_F(BoardStreamTest, RegisteredUserGetsTheBoardPageAndAStream) {
  const std::string bob = Login("Bob");
  const std::string id = Login("Ann");

  const ConnHandle board = OpenBoard(id);
  EXPECT_TRUE(pool_.ConnIsStream(board.index));
  EXPECT_EQ(board, room_.registry().UserStreamConn(1));
  // Ann's page lists everyone present and shows her own arrival, made as
  // her board opened; Bob's board has not opened, so his has not.
  const std::string history = room_.history().History()[0];
  EXPECT_TRUE(history.ends_with("Ann entered the chat room</font><br>"));
  EXPECT_EQ((std::vector<std::string>{"[head NameArray=('Ann','Bob')]" + history}),
            sockets_.Sends(board));

  // Bob's arrival goes to the boards open at his login: none. Ann's board,
  // opened since, listed him in its page.
  const ConnHandle bobs = OpenBoard(bob);
  EXPECT_TRUE(room_.history().History().back().ends_with("Bob entered the chat room</font><br>"));
  EXPECT_EQ("[head NameArray=('Ann','Bob')]" + room_.history().History().back(),
            sockets_.SentText(bobs));
  EXPECT_EQ(1u, sockets_.Sends(board).size());
}

TEST_F(BoardStreamTest, UnknownIdsGetTheExitPage) {
  const std::string id = Login("Ann");
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
  for (const std::string& target :
       {std::string("/board.htm"), std::string("/board.htm?CHATUSERID="),
        "/board.htm?CHATUSERID=" + lower, "/board.htm?CHATUSERID=" + id.substr(1)}) {
    SCOPED_TRACE(target);
    const ConnHandle conn = Connect();
    room_.OpenBoardStream(target, conn);
    EXPECT_EQ((std::vector<std::string>{"[exit]"}), sockets_.Sends(conn));
    EXPECT_FALSE(pool_.ConnIsStream(conn.index));
  }
  EXPECT_TRUE(room_.registry().UserStreamConn(0).IsNull());
}

TEST_F(BoardStreamTest, ReopenedBoardTakesOverThePushes) {
  std::string ann_id;
  const ConnHandle old_board = Join("Ann", &ann_id);
  const ConnHandle new_board = OpenBoard(ann_id);
  const size_t old_before = sockets_.Sends(old_board).size();
  const size_t new_before = sockets_.Sends(new_board).size();

  room_.KeepAliveTick();
  EXPECT_EQ(0u, SendsAfter(old_board, old_before).size());
  EXPECT_EQ((std::vector<std::string>{"<!-- KeepAlive -->", "   "}),
            SendsAfter(new_board, new_before));
  // The old connection is no longer a stream, and closes once its output
  // has gone, as an ordinary answer does.
  EXPECT_FALSE(pool_.ConnIsStream(old_board.index));
  EXPECT_TRUE(sockets_.SendCompleteRequested(old_board));
  EXPECT_FALSE(sockets_.SendCompleteRequested(new_board));
  pool_.OnSendComplete(old_board);
  EXPECT_TRUE(sockets_.ClosedByProgram(old_board));
  EXPECT_FALSE(sockets_.ClosedByProgram(new_board));
}

TEST_F(BoardStreamTest, NamesArrayIsEmptyWithNobodyAndEncodedOnceForScripts) {
  EXPECT_EQ("[head NameArray=()]", room_.BuildBoardPage(pages_.BoardHead));
  for (const char* name :
       {"C%2B%2B", "O%27Neil", "%3Cb%3E", "a%5C", "x%0Ay", "AT%26T", "Ann+Lee"}) {
    Join(name);
  }
  std::string history;
  for (const std::string& line : room_.history().History()) history += line;
  // Sorted by display name; encoded as the arrival did, then escaped for a
  // script string.
  EXPECT_EQ("[head NameArray=('&lt;b&gt;','a\\\\','Ann Lee','AT&T','C++','O&#146;Neil','x\\ny')]" +
                history,
            room_.BuildBoardPage(pages_.BoardHead));
}

TEST_F(BoardStreamTest, KeepAliveReachesOpenStreamsOnly) {
  const ConnHandle ann = Join("Ann");
  Login("Bob");  // no board
  const ConnHandle cy = Join("Cy");
  const size_t ann_before = sockets_.Sends(ann).size();
  const size_t cy_before = sockets_.Sends(cy).size();
  const int sleeps = pump_.timers_fired();

  room_.KeepAliveTick();
  const std::vector<std::string> expected{"<!-- KeepAlive -->", "   "};
  EXPECT_EQ(expected, SendsAfter(ann, ann_before));
  EXPECT_EQ(expected, SendsAfter(cy, cy_before));
  // One pause for every board together.
  EXPECT_EQ(1, pump_.timers_fired() - sleeps);
}

TEST_F(BoardStreamTest, KeepAliveWithoutOpenStreamsDoesNotPause) {
  room_.KeepAliveTick();
  Login("Ann");
  const int pieces = pump_.pieces();
  room_.KeepAliveTick();
  EXPECT_EQ(0, pump_.timers_fired());
  EXPECT_EQ(pieces, pump_.pieces());
}

TEST_F(BoardStreamTest, GateNeedsAConnectedStream) {
  const ConnHandle ann = Join("Ann");
  const ConnHandle bob = Join("Bob");
  sockets_.SetState(ann, SocketState::kClosing);
  sockets_.SetState(bob, SocketState::kError);
  const size_t ann_before = sockets_.Sends(ann).size();
  const int sleeps = pump_.timers_fired();
  room_.KeepAliveTick();
  EXPECT_EQ(0u, SendsAfter(ann, ann_before).size());
  EXPECT_EQ(sleeps, pump_.timers_fired());
}

TEST_F(BoardStreamTest, ReusedIndexNoLongerGetsTheFirstUsersPushes) {
  std::string ann_id;
  const ConnHandle ann = Join("Ann", &ann_id);
  pool_.OnClose(ann);  // the browser closed Ann's board
  ASSERT_FALSE(pool_.ConnInUse(ann.index));

  std::string bob_id;
  const ConnHandle bob = Join("Bob", &bob_id);  // takes the same index
  ASSERT_EQ(ann.index, bob.index);
  ASSERT_NE(ann, bob);
  const size_t bob_before = sockets_.Sends(bob).size();

  room_.KeepAliveTick();
  room_.PostMessage(Post(bob_id, "Everyone", "hi"), {});
  const auto sends = SendsAfter(bob, bob_before);
  // One keep-alive and one message, Bob's own, nothing for Ann.
  ASSERT_EQ(5u, sends.size());
  EXPECT_EQ("<!-- KeepAlive -->", sends[0]);
  EXPECT_TRUE(sends[2].starts_with("<font color=green>* </font>")) << sends[2];

  // Ann is dropped at the next tick; Bob's stream keeps its flag.
  room_.SessionTick();
  EXPECT_EQ(-1, room_.registry().FindById(ann_id));
  EXPECT_EQ(0, room_.registry().FindById(bob_id));
  EXPECT_TRUE(pool_.ConnIsStream(bob.index));
  EXPECT_TRUE(pool_.IsLiveStream(bob));
}

TEST_F(BoardStreamTest, BoardRequestOnAStaleHandleMarksNothing) {
  const std::string id = Login("Ann");
  const ConnHandle gone = Connect();
  pool_.OnClose(gone);
  const ConnHandle other = Connect();  // same index, another client
  ASSERT_EQ(gone.index, other.index);
  room_.OpenBoardStream("/board.htm?CHATUSERID=" + id, gone);
  EXPECT_FALSE(pool_.ConnIsStream(other.index));
  EXPECT_TRUE(room_.registry().UserStreamConn(0).IsNull());
  EXPECT_TRUE(sockets_.Sends(other).empty());
}

class ShortPauseTest : public ChatRoomTest {
 protected:
  ShortPauseTest() : ChatRoomTest(20) {}
};

TEST_F(ShortPauseTest, TheFillerFollowsTheConfiguredPauseLaterAndNotBefore) {
  const ConnHandle ann = Join("Ann");
  const size_t before = sockets_.Sends(ann).size();
  pump_.HoldTimers();
  room_.KeepAliveTick();
  EXPECT_EQ((std::vector<std::string>{"<!-- KeepAlive -->"}), SendsAfter(ann, before));
  pump_.Advance(std::chrono::milliseconds(19));
  EXPECT_EQ(1u, SendsAfter(ann, before).size());
  pump_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ((std::vector<std::string>{"<!-- KeepAlive -->", "   "}), SendsAfter(ann, before));
  // A new length applies from the next broadcast's steps on.
  room_.SetPauseMs(35);
  room_.KeepAliveTick();
  pump_.Advance(std::chrono::milliseconds(34));
  EXPECT_EQ(3u, SendsAfter(ann, before).size());
  pump_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(4u, SendsAfter(ann, before).size());
}

class NoPauseTest : public ChatRoomTest {
 protected:
  NoPauseTest() : ChatRoomTest(0) {}
};

TEST_F(NoPauseTest, PushesAndFillersStayTheSame) {
  const ConnHandle ann = Join("Ann");
  const size_t before = sockets_.Sends(ann).size();
  const ConnHandle login = Connect();
  room_.EnterRoom(LoginRequest("Bob"), login);
  OpenBoard(NewestId());
  room_.KeepAliveTick();
  const auto sends = SendsAfter(ann, before);
  ASSERT_EQ(6u, sends.size());
  EXPECT_EQ("<script>addName('Bob');</script>", sends[1]);
  EXPECT_EQ((std::vector<std::string>{" ", " ", "<!-- KeepAlive -->", "   "}),
            std::vector<std::string>(sends.begin() + 2, sends.end()));
  EXPECT_EQ(0, pump_.timers_fired());
}

}  // namespace
}  // namespace parlix
