// Leaving and expiry: ExitUser, RemoveUser and the session tick.

#include <gtest/gtest.h>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

using LeavingTest = ChatRoomTest;

// The name shown in a board line that ends with `ending`.
std::string NameIn(const std::string& line, std::string_view ending) {
  const size_t start = line.find("<font color=green>");
  if (start == std::string::npos || !line.ends_with(ending)) return "<no name>";
  return line.substr(start + 18, line.size() - ending.size() - start - 18);
}

std::string Departure(std::string_view encoded) {
  return "<font color=green>" + std::string(encoded) + " exited.</font><br>";
}

TEST_F(LeavingTest, ExitRemovesTheUserAndTellsTheOthers) {
  std::string ann_id;
  const ConnHandle ann = Join("Ann", &ann_id);
  const ConnHandle bob = Join("Bob");
  Login("Cy");  // no board
  const size_t bob_before = sockets_.Sends(bob).size();
  const size_t ann_before = sockets_.Sends(ann).size();
  ResetClock();
  const int sleeps = pump_.timers_fired();

  room_.ExitUser("/exit.htm?CHATUSERID=" + ann_id);

  EXPECT_EQ(-1, room_.registry().FindById(ann_id));
  EXPECT_FALSE(room_.registry().NameInUse("Ann"));
  EXPECT_FALSE(room_.registry().UserSlotInUse(0));
  EXPECT_EQ(2, room_.registry().RowCount());
  EXPECT_EQ((std::vector<std::string>{"Bob", "Cy"}), OnlineDisplays());
  EXPECT_TRUE(room_.Status().lists_agree);
  // Ann's old board is an ordinary connection now and hears nothing more.
  EXPECT_FALSE(pool_.ConnIsStream(ann.index));
  EXPECT_TRUE(SendsAfter(ann, ann_before).empty());

  EXPECT_EQ((std::vector<std::string>{std::string(kStamp) + Departure("Ann"),
                                      "<script>delName('Ann');</script>", "   "}),
            SendsAfter(bob, bob_before));
  EXPECT_EQ(1, pump_.timers_fired() - sleeps);
  EXPECT_EQ("<SPAN CLASS=Stamp>(03:07:09 PM)</SPAN> " + Departure("Ann"),
            room_.history().History()[0]);
}

TEST_F(LeavingTest, ExitWithoutAKnownIdChangesNothing) {
  const std::string id = Login("Ann");
  std::string lower = id;
  for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
  const std::string history = room_.history().History()[0];
  for (const std::string& target :
       {std::string("/exit.htm"), std::string("/exit.htm?CHATUSERID="),
        "/exit.htm?CHATUSERID=" + lower, "/exit.htm?CHATUSERID=" + id + "X"}) {
    SCOPED_TRACE(target);
    room_.ExitUser(target);
    EXPECT_EQ(1, room_.registry().RowCount());
    EXPECT_EQ(history, room_.history().History()[0]);
  }
}

TEST_F(LeavingTest, NameLeavesEncodedExactlyAsItArrived) {
  const ConnHandle watcher = Join("Watcher");
  for (const char* posted : {"C%2B%2B", "a%2Bb", "x%0Ay", "back%5C", "O%27Neil", "%2541"}) {
    SCOPED_TRACE(posted);
    const size_t before = sockets_.Sends(watcher).size();
    std::string id;
    Join(posted, &id);
    const auto arrival = SendsAfter(watcher, before);
    ASSERT_EQ(4u, arrival.size());
    const size_t mid = sockets_.Sends(watcher).size();
    room_.ExitUser("/exit.htm?CHATUSERID=" + id);
    const auto departure = SendsAfter(watcher, mid);
    ASSERT_EQ(3u, departure.size());

    // addName and delName carry the same text, and so do both lines.
    ASSERT_TRUE(arrival[1].starts_with("<script>addName('"));
    ASSERT_TRUE(departure[1].starts_with("<script>delName('"));
    EXPECT_EQ(arrival[1].substr(17), departure[1].substr(17));
    EXPECT_EQ(NameIn(arrival[0], " entered the chat room</font><br>"),
              NameIn(departure[0], " exited.</font><br>"));
    EXPECT_EQ((std::vector<std::string>{"Watcher"}), OnlineDisplays());
  }
}

TEST_F(LeavingTest, FailedDeparturePushIsSkippedAndHistoryStillRecordsIt) {
  std::string ann_id;
  Join("Ann", &ann_id);
  const ConnHandle bob = Join("Bob");
  const ConnHandle cy = Join("Cy");
  const size_t bob_before = sockets_.Sends(bob).size();
  const size_t cy_before = sockets_.Sends(cy).size();
  sockets_.FailNextSend();  // Bob's departure line
  room_.ExitUser("/exit.htm?CHATUSERID=" + ann_id);
  EXPECT_EQ((std::vector<std::string>{"<script>delName('Ann');</script>", "   "}),
            SendsAfter(bob, bob_before));
  EXPECT_EQ(3u, SendsAfter(cy, cy_before).size());
  EXPECT_TRUE(room_.history().History()[0].ends_with(Departure("Ann")));
}

TEST_F(LeavingTest, StreamClosingInsideTheDeparturePauseIsSkipped) {
  std::string ann_id;
  Join("Ann", &ann_id);
  const ConnHandle bob = Join("Bob");
  const ConnHandle cy = Join("Cy");
  const size_t bob_before = sockets_.Sends(bob).size();
  const size_t cy_before = sockets_.Sends(cy).size();
  // Bob's browser goes away while his notice is pausing: his filler fails.
  pump_.Interject([&] { pool_.OnClose(bob); });
  room_.ExitUser("/exit.htm?CHATUSERID=" + ann_id);
  EXPECT_EQ(2u, SendsAfter(bob, bob_before).size());
  EXPECT_EQ(3u, SendsAfter(cy, cy_before).size());
  EXPECT_TRUE(room_.history().History()[0].ends_with(Departure("Ann")));
}

TEST_F(LeavingTest, DepartureInsideADeparturePauseFollowsIt) {
  std::string ann_id, bob_id;
  Join("Ann", &ann_id);
  const ConnHandle bob = Join("Bob", &bob_id);
  const ConnHandle cy = Join("Cy");
  const size_t bob_before = sockets_.Sends(bob).size();
  const size_t cy_before = sockets_.Sends(cy).size();
  // Bob leaves while Ann's departure pauses at his board.
  pump_.Interject([&] { room_.ExitUser("/exit.htm?CHATUSERID=" + bob_id); });
  room_.ExitUser("/exit.htm?CHATUSERID=" + ann_id);
  EXPECT_EQ(1, room_.registry().RowCount());
  // Bob, gone after his pause, gets nothing more; Cy, whose row moved up,
  // still gets Ann's departure whole, then Bob's.
  const auto bob_got = SendsAfter(bob, bob_before);
  ASSERT_EQ(2u, bob_got.size());
  EXPECT_TRUE(bob_got[0].ends_with(Departure("Ann")));
  const auto cy_got = SendsAfter(cy, cy_before);
  ASSERT_EQ(6u, cy_got.size());
  EXPECT_TRUE(cy_got[0].ends_with(Departure("Ann")));
  EXPECT_EQ("<script>delName('Ann');</script>", cy_got[1]);
  EXPECT_EQ("   ", cy_got[2]);
  EXPECT_TRUE(cy_got[3].ends_with(Departure("Bob")));
  EXPECT_EQ("<script>delName('Bob');</script>", cy_got[4]);
  EXPECT_EQ("   ", cy_got[5]);
  // The history keeps the newest line: Bob's, recorded after Ann's.
  EXPECT_TRUE(room_.history().History()[0].ends_with(Departure("Bob")));
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(LeavingTest, TickDropsUsersWhoseBoardNeverOpenedAfterThirtySeconds) {
  Login("Ann");
  clock_.Advance(std::chrono::seconds(30));
  room_.SessionTick();
  EXPECT_EQ(1, room_.registry().RowCount());  // 30 seconds is not more than 30
  clock_.Advance(std::chrono::seconds(1));
  room_.SessionTick();
  EXPECT_EQ(0, room_.registry().RowCount());
  // Never announced, so nothing to take back: the history has neither line.
  EXPECT_EQ("", room_.history().History()[0]);
  EXPECT_EQ(0u, room_.Status().queued_broadcasts);
}

TEST_F(LeavingTest, TickRemovesEveryoneDueAndTellsTheOthersOfEach) {
  const ConnHandle dee = Join("Dee");
  // Ann and Bob post without ever opening a board, which announces them;
  // Eve does nothing, so her visit is told to nobody.
  for (const char* name : {"Ann", "Eve", "Bob"}) {
    const std::string id = Login(name);
    if (std::string_view(name) != "Eve") room_.PostMessage(Post(id, "Everyone", "hi"), {});
  }
  clock_.Advance(std::chrono::seconds(20));
  Login("Cy");  // 20 s younger: not due yet
  clock_.Advance(std::chrono::seconds(20));
  const size_t dee_before = sockets_.Sends(dee).size();
  room_.SessionTick();
  EXPECT_EQ((std::vector<std::string>{"Cy", "Dee"}), OnlineDisplays());
  const auto dee_got = SendsAfter(dee, dee_before);
  ASSERT_EQ(6u, dee_got.size());
  EXPECT_TRUE(dee_got[0].ends_with(Departure("Ann")));
  EXPECT_TRUE(dee_got[3].ends_with(Departure("Bob")));
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(LeavingTest, TickFindsUsersDueAgainAfterRowsShiftedInsideAPause) {
  Join("Dee");
  // Announced by a message each, so that their departures pause.
  room_.PostMessage(Post(Login("Ann"), "Everyone", "hi"), {});
  room_.PostMessage(Post(Login("Bob"), "Everyone", "hi"), {});
  const std::string eve_id = Login("Eve");
  clock_.Advance(std::chrono::seconds(40));
  // Inside Ann's departure Dee leaves (the rows shift) and Eve, due when the
  // tick began, opens her board: Bob is still found and goes, Eve stays.
  pump_.Interject([&] {
    room_.ExitUser("/exit.htm?CHATUSERID=" + *room_.registry().ListUserID(0));
    OpenBoard(eve_id);
  });
  room_.SessionTick();
  EXPECT_EQ((std::vector<std::string>{"Eve"}), OnlineDisplays());
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(LeavingTest, TickKeepsOpenStreamsWhateverTheirAge) {
  const ConnHandle ann = Join("Ann");
  clock_.Advance(std::chrono::hours(5));
  room_.SessionTick();
  EXPECT_EQ(1, room_.registry().RowCount());
  EXPECT_TRUE(pool_.IsLiveStream(ann));
}

TEST_F(LeavingTest, TickDropsUsersWhoseStreamClosedOrFailed) {
  const ConnHandle ann = Join("Ann");
  const ConnHandle bob = Join("Bob");
  Join("Cy");
  sockets_.SetState(bob, SocketState::kError);
  pool_.OnClose(ann);

  room_.SessionTick();
  EXPECT_EQ((std::vector<std::string>{"Cy"}), OnlineDisplays());
  room_.SessionTick();
  EXPECT_EQ(1, room_.registry().RowCount());
}

TEST_F(LeavingTest, TickDropsUsersWithoutStreamWhileTheListenerHasFailed) {
  Join("Ann");
  Login("Bob");
  sockets_.listener_state = SocketState::kError;
  room_.SessionTick();
  EXPECT_EQ((std::vector<std::string>{"Ann"}), OnlineDisplays());
}

TEST_F(LeavingTest, WallClockChangesDoNotMoveTheBoardDeadline) {
  // The login is at 15:07:09 local time; then the wall clock changes, in
  // its zone's offset or in itself, and only steady time decides.
  struct Case {
    const char* label;
    CivilTime utc_after;  // the wall clock stepped to this
    int64_t offset_after;
  };
  const Case kCases[] = {
      {"summer time ends", {2024, 3, 5, 15, 7, 9, 0}, -3600},
      {"summer time begins", {2024, 3, 5, 15, 7, 9, 0}, 3600},
      {"stepped back seven minutes", {2024, 3, 5, 15, 0, 9, 0}, 0},
      {"stepped back a year", {2023, 3, 5, 15, 7, 9, 0}, 0},
      {"stepped on an hour", {2024, 3, 5, 16, 7, 9, 0}, 0},
      {"stepped on a day", {2024, 3, 6, 15, 7, 9, 0}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ResetClock();
    clock_.SetLocalOffsetSeconds(0);
    const std::string id = Login("u" + std::to_string(&c - kCases));
    ASSERT_GE(room_.registry().FindById(id), 0);
    clock_.Advance(std::chrono::seconds(10));
    clock_.SetUtc(c.utc_after);
    clock_.SetLocalOffsetSeconds(c.offset_after);
    room_.SessionTick();
    EXPECT_GE(room_.registry().FindById(id), 0) << "gone 10 s after the login";
    clock_.Advance(std::chrono::seconds(20));
    room_.SessionTick();
    EXPECT_GE(room_.registry().FindById(id), 0) << "gone 30 s after the login";
    clock_.Advance(std::chrono::seconds(1));
    room_.SessionTick();
    EXPECT_EQ(-1, room_.registry().FindById(id)) << "still there 31 s after the login";
  }
}

TEST_F(LeavingTest, StaleStreamHandleClearsNothingOnRemoval) {
  std::string ann_id, bob_id;
  const ConnHandle ann = Join("Ann", &ann_id);
  pool_.OnClose(ann);
  const ConnHandle bob = Join("Bob", &bob_id);
  ASSERT_EQ(ann.index, bob.index);
  const size_t bob_before = sockets_.Sends(bob).size();

  room_.ExitUser("/exit.htm?CHATUSERID=" + ann_id);  // Ann's binding names the old connection
  EXPECT_TRUE(pool_.ConnIsStream(bob.index));
  // Bob was told, and still is told about later events.
  EXPECT_EQ(3u, SendsAfter(bob, bob_before).size());
  room_.KeepAliveTick();
  EXPECT_EQ(5u, SendsAfter(bob, bob_before).size());
}

TEST_F(LeavingTest, StatusCountsStreamsAndChecksTheLists) {
  const ConnHandle ann = Join("Ann");
  Join("Bob");
  Login("Cy");
  pool_.OnClose(ann);
  const ChatRoomStatus status = room_.Status();
  EXPECT_EQ(3u, status.rows);
  EXPECT_EQ(3u, status.online_names);
  EXPECT_EQ(3u, status.slots_in_use);
  EXPECT_EQ(1u, status.open_streams);
  EXPECT_EQ(1u, status.history_lines);
  EXPECT_TRUE(status.lists_agree);
}

}  // namespace
}  // namespace parlix
