// Visits that end before they were announced: the boards that list such a
// visitor are told by a list update, stepped like a line, a bounded number
// of boards a turn, each board's updates of a step in one send, and in
// order with the arrival of whoever takes the name next.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ListUpdateTest : public ChatRoomTest {
 protected:
  // `ghosts` users log in and never open a board, then `watchers` join
  // (their boards list every ghost).
  void Fill(int ghosts, int watchers, const std::string& last_ghost = {}) {
    room_.SetMaxNewUsersPerAddress(0);
    for (int i = 0; i < ghosts; ++i) Login("g" + std::to_string(1000 + i));
    if (!last_ghost.empty()) Login(last_ghost);
    for (int i = 0; i < watchers; ++i) boards_.push_back(Join("w" + std::to_string(1000 + i)));
    // Every ghost is due at the next tick, no watcher is.
    clock_.Advance(seconds(31));
  }

  // From now on, which piece of the loop's work made each send, by board.
  void RecordSends() {
    sockets_.on_send = [this](ConnHandle h) { sends_[pump_.pieces()][h.generation] += 1; };
  }

  // The session tick as the loop runs it: a piece of work of its own.
  // Returns that piece's number; `then` runs inside it, after the tick.
  int TickAsAHandler(const std::function<void()>& then = {}) {
    int piece = -1;
    pump_.RunBetweenTurns([&] {
      piece = pump_.pieces();
      room_.SessionTick();
      if (then) then();
    });
    return piece;
  }

  // The board's list: its page's names, then every addName and delName it
  // was sent, in order. A name listed twice shows twice.
  std::multiset<std::string> ListOf(ConnHandle board) const {
    const std::string text = sockets_.SentText(board);
    std::multiset<std::string> names;
    const size_t open = text.find("NameArray=(");
    const size_t close = text.find(")]", open);
    EXPECT_NE(std::string::npos, open);
    static const std::regex kQuoted("'([^']*)'");
    const std::string array = text.substr(open, close - open);
    for (auto it = std::sregex_iterator(array.begin(), array.end(), kQuoted);
         it != std::sregex_iterator(); ++it)
      names.insert((*it)[1].str());
    static const std::regex kScript("(addName|delName)\\('([^']*)'\\)");
    for (auto it = std::sregex_iterator(text.begin() + static_cast<long>(close), text.end(),
                                        kScript);
         it != std::sregex_iterator(); ++it) {
      if ((*it)[1].str() == "addName") {
        names.insert((*it)[2].str());
      } else if (const auto found = names.find((*it)[2].str()); found != names.end()) {
        names.erase(found);
      } else {
        names.insert("<delName of an unlisted " + (*it)[2].str() + ">");
      }
    }
    return names;
  }

  std::multiset<std::string> Present() const {
    std::multiset<std::string> names;
    for (const auto& entry : room_.registry().OnlineList()) names.insert(entry.encoded);
    return names;
  }

  std::vector<ConnHandle> boards_;
  // piece -> board generation -> sends made in that piece
  std::map<int, std::map<uint32_t, int>> sends_;
};

TEST_F(ListUpdateTest, ATickEndingManyUnannouncedVisitsTellsTheBoardsStepByStep) {
  struct Case {
    const char* name;
    int ghosts;
    int watchers;
  };
  const std::vector<Case> cases = {
      {"more boards than a turn serves", 100, 150},
      {"more updates than a step carries", static_cast<int>(2 * ChatRoom::kMaxLinesPerStep + 8),
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boards_.clear();
    sends_.clear();
    Fill(c.ghosts, c.watchers);
    ASSERT_EQ(c.ghosts + c.watchers, room_.registry().RowCount());
    RecordSends();
    const int tick = TickAsAHandler();
    pump_.Advance(milliseconds(1000));
    sockets_.on_send = nullptr;
    ASSERT_EQ(c.watchers, room_.registry().RowCount());
    EXPECT_EQ(0u, room_.Status().queued_broadcasts);
    EXPECT_FALSE(room_.Status().line_broadcast_running);
    // The tick's own handler pushes to a turn's worth of boards at most;
    // so does every piece after it, and no board gets two sends in one.
    ASSERT_FALSE(sends_.empty());
    EXPECT_LE(sends_[tick].size(), ChatRoom::kBoardsPerTurn);
    for (const auto& [piece, boards] : sends_) {
      SCOPED_TRACE(piece);
      EXPECT_LE(boards.size(), ChatRoom::kBoardsPerTurn);
      for (const auto& [board, sends] : boards) EXPECT_EQ(1, sends) << board;
    }
    // Every board's list is the room's again, each ghost taken off once;
    // the updates came as scripts alone, no line.
    for (const ConnHandle board : boards_) {
      EXPECT_EQ(Present(), ListOf(board));
      EXPECT_EQ(std::string::npos, sockets_.SentText(board).find("g1000 exited"));
    }
    // Whatever the room's size, a step's updates reach a board in one send.
    const size_t steps =
        (static_cast<size_t>(c.ghosts) + ChatRoom::kMaxLinesPerStep - 1) / ChatRoom::kMaxLinesPerStep;
    size_t sends_to_first = 0;
    for (const auto& [piece, boards] : sends_)
      if (const auto it = boards.find(boards_[0].generation); it != boards.end()) ++sends_to_first;
    EXPECT_EQ(steps, sends_to_first);
    // Clear the room for the next case.
    for (const ConnHandle board : boards_) pool_.OnClose(board);
    room_.SessionTick();
    pump_.Advance(milliseconds(10000));
    ASSERT_EQ(0, room_.registry().RowCount());
  }
}

TEST_F(ListUpdateTest, ANameTakenAgainAfterItsHolderExpiredIsAddedAfterItWasTakenOff) {
  // Sam's visit ends unannounced at a tick that ends many others before
  // it, and the name is taken again at once: by a visitor who opens a board,
  // or by one who posts first (whose arrival goes in its message's turn,
  // ahead of the other names' updates).
  struct Case {
    const char* name;
    bool posts;
  };
  for (const Case& c : {Case{"the new Sam opens a board", false}, Case{"the new Sam posts", true}}) {
    SCOPED_TRACE(c.name);
    boards_.clear();
    Fill(100, 80, "Sam");
    TickAsAHandler([&] {
      ASSERT_FALSE(room_.registry().NameInUse("Sam"));
      const std::string id = Login("Sam");
      if (c.posts) {
        room_.PostMessage(Post(id, "Everyone", "again"), {});
      } else {
        boards_.push_back(OpenBoard(id));
      }
    });
    pump_.Advance(milliseconds(1000));
    EXPECT_EQ(0u, room_.Status().queued_broadcasts);
    for (const ConnHandle board : boards_) {
      const std::string text = sockets_.SentText(board);
      const size_t page_end = text.find(")]");
      const size_t del = text.find("delName('Sam')", page_end);
      const size_t add = text.find("addName('Sam')", page_end);
      if (board == boards_.back() && !c.posts) {
        // The new Sam's own board lists only the new Sam.
        EXPECT_EQ(std::string::npos, del);
      } else {
        ASSERT_NE(std::string::npos, add);
        EXPECT_LT(del, add);
      }
      EXPECT_EQ(Present(), ListOf(board));
      EXPECT_EQ(1u, ListOf(board).count("Sam"));
    }
    for (const ConnHandle board : boards_) pool_.OnClose(board);
    clock_.Advance(seconds(31));
    room_.SessionTick();
    pump_.Advance(milliseconds(10000));
    ASSERT_EQ(0, room_.registry().RowCount());
  }
}

}  // namespace
}  // namespace parlix
