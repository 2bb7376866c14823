// Entering the room: the login post, the arrival broadcast and the frameset.

#include <gtest/gtest.h>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

using EnteringTest = ChatRoomTest;

std::string Arrival(std::string_view encoded) {
  return "<font color=green>" + std::string(encoded) + " entered the chat room</font><br>";
}

TEST_F(EnteringTest, FirstUserTakesSlotZeroAndGetsTheFrameset) {
  const ConnHandle conn = Connect();
  room_.EnterRoom(LoginRequest("Ann"), conn);

  const SessionRegistry& reg = room_.registry();
  ASSERT_EQ(1, reg.RowCount());
  EXPECT_EQ("Ann", *reg.ListName(0));
  EXPECT_EQ(0, reg.ListIndex(0));
  EXPECT_EQ("2024-3-5 15:7:9", *reg.ListTime(0));
  EXPECT_TRUE(reg.UserSlotInUse(0));
  EXPECT_EQ((std::vector<std::string>{"Ann"}), OnlineDisplays());
  const std::string id = *reg.ListUserID(0);
  ASSERT_EQ(24u, id.size());

  ASSERT_EQ(1u, sockets_.Sends(conn).size());
  const std::string& reply = sockets_.Sends(conn)[0];
  const std::string body = "[frames board=" + id + " bottom=" + id + "]";
  EXPECT_EQ(0u, reply.rfind("HTTP/1.0 200 OK\r\n", 0));
  EXPECT_NE(std::string::npos, reply.find("Content-Length: " + std::to_string(body.size())));
  EXPECT_TRUE(reply.ends_with("\r\n\r\n" + body)) << reply;

  // The arrival waits for the board: the history has it once the board
  // opens, and with nobody to tell there is no pause.
  EXPECT_EQ("", room_.history().History()[0]);
  const ConnHandle board = OpenBoard(id);
  EXPECT_EQ(0, pump_.timers_fired());
  EXPECT_EQ(std::string(kStamp) + Arrival("Ann"), room_.history().History()[0]);
  EXPECT_EQ("[head NameArray=('Ann')]" + std::string(kStamp) + Arrival("Ann"),
            sockets_.SentText(board));
}

TEST_F(EnteringTest, OthersWithOpenBoardsGetLineScriptAndTwoFillers) {
  const ConnHandle ann = Join("Ann");
  Login("Cy");  // registered, board not open: gets nothing
  const size_t before = sockets_.Sends(ann).size();
  ResetClock();
  const int sleeps = pump_.timers_fired();

  const ConnHandle conn = Connect();
  room_.EnterRoom(LoginRequest("Bob"), conn);
  EXPECT_EQ(1u, sockets_.Sends(conn).size());
  // Announced once Bob's board opens, not before.
  EXPECT_TRUE(SendsAfter(ann, before).empty());
  EXPECT_EQ(0, pump_.timers_fired() - sleeps);
  const ConnHandle bob = OpenBoard(NewestId());

  EXPECT_EQ((std::vector<std::string>{std::string(kStamp) + Arrival("Bob"),
                                      "<script>addName('Bob');</script>", " ", " "}),
            SendsAfter(ann, before));
  EXPECT_EQ(2, pump_.timers_fired() - sleeps);
  // Bob's own page lists everyone present, Cy too.
  EXPECT_TRUE(sockets_.Sends(bob).at(0).starts_with("[head NameArray=('Ann','Bob','Cy')]"));
}

TEST_F(EnteringTest, EmptyOrBlankNamesGetTheLoginPage) {
  const char* kRequests[] = {
      "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=",
      "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=+",
      "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=%20%20",
      // Names that show as nothing: a tab and form feed, a referenced blank.
      "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=%09%0C",
      "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=+%26%2332%3B+",
      "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=%AD%A0",
      "POST /parlix.htm HTTP/1.0\r\n\r\nName=Ann",
      "GET /parlix.htm HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: x\r\n\r\n",
  };
  for (const char* request : kRequests) {
    SCOPED_TRACE(request);
    const ConnHandle conn = Connect();
    room_.EnterRoom(request, conn);
    EXPECT_EQ((std::vector<std::string>{"[login]"}), sockets_.Sends(conn));
  }
  EXPECT_EQ(0, room_.registry().RowCount());
  EXPECT_EQ(0, room_.registry().SlotsInUse());
  EXPECT_EQ("", room_.history().History()[0]);
}

TEST_F(EnteringTest, NamesLongerThanTheFormAllowsGetTheLoginPage) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string kPost = "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=";
  struct Case {
    const char* label;
    std::string request;
    bool registered;
  };
  const Case kCases[] = {
      {"50 letters", kPost + repeat("a", 50), true},
      {"50 character references", kPost + repeat("%26%2312354%3B", 50), true},
      {"49 letters and a 7-digit reference", kPost + repeat("c", 49) + "%26%231114111%3B", true},
      {"50 letters with + for blanks", kPost + "x" + repeat("+", 48) + "y", true},
      {"51 letters", kPost + repeat("b", 51), false},
      {"51 character references", kPost + repeat("%26%2312354%3B", 51), false},
      {"50 references and one letter", kPost + repeat("%26%2312354%3B", 50) + "d", false},
      // An 8-digit reference is no browser's: its 11 bytes count one by one.
      {"40 letters and an 8-digit reference", kPost + repeat("e", 40) + "%26%2311141110%3B", false},
      // A browser posts at most 16 bytes a character ("&#1114111;" encoded).
      {"50 characters in 800 bytes", kPost + repeat("%26%231114111%3B", 50), true},
      {"50 characters in 802 bytes",
       kPost + repeat("%26%231114111%3B", 49) + "%26%23%311114111%3B", false},
      {"27 references with every byte escaped, 810 bytes",
       kPost + repeat("%26%23%31%31%31%31%31%31%31%3B", 27), false},
      {"200 KB", kPost + repeat("f", 200000), false},
      {"field in lower case, by GET with a body",
       "GET /parlix.htm HTTP/1.0\r\n\r\nusername=" + repeat("g", 51), false},
  };
  int rows = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const ConnHandle conn = Connect();
    room_.EnterRoom(c.request, conn);
    if (c.registered) {
      ++rows;
      ASSERT_EQ(1u, sockets_.Sends(conn).size());
      EXPECT_TRUE(sockets_.Sends(conn)[0].starts_with("HTTP/1.0 200 OK"));
    } else {
      EXPECT_EQ((std::vector<std::string>{"[login]"}), sockets_.Sends(conn));
    }
    EXPECT_EQ(rows, room_.registry().RowCount());
  }
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(EnteringTest, OneAddressMayHaveOnlySoManyUsersWithoutABoard) {
  room_.SetMaxNewUsersPerAddress(2);
  sockets_.next_address = ClientAddress{4, 0x7F000009};
  const std::string ann = Login("Ann");
  Login("Bob");
  const ConnHandle third = Connect();
  room_.EnterRoom(LoginRequest("Cy"), third);
  EXPECT_EQ((std::vector<std::string>{"[room full]"}), sockets_.Sends(third));
  EXPECT_FALSE(room_.registry().NameInUse("Cy"));

  // Once Ann's board is open she no longer counts.
  OpenBoard(ann);
  Login("Cy");
  EXPECT_TRUE(room_.registry().NameInUse("Cy"));
  // Another address has its own count.
  sockets_.next_address = ClientAddress{4, 0x7F00000A};
  Login("Dee");
  Login("Eve");
  EXPECT_EQ(5, room_.registry().RowCount());
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(EnteringTest, NameInUseIsTheSameNameInAnySpelling) {
  std::string bob_id;
  const ConnHandle bob = Join("Bob", &bob_id);
  struct Case {
    const char* posted;
    bool admitted;
  };
  const Case kCases[] = {
      {"Bob", false},
      {"B%6Fb", false},
      {"%42ob", false},
      {"%42%6F%62", false},
      {"%26%2366%3Bob", false},  // "&#66;ob", which a board shows as "Bob"
      {"Bob+", false},           // a final blank does not show
      {"Bob%AD", false},         // nor does a soft hyphen
      {"bob", false},            // nor does letter case
      {"BOB", false},
      {"Bo", true},
      {"Bobby", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.posted);
    const int rows = room_.registry().RowCount();
    const size_t before = sockets_.Sends(bob).size();
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest(c.posted), conn);
    ASSERT_EQ(1u, sockets_.Sends(conn).size());
    if (c.admitted) {
      EXPECT_NE(std::string::npos, sockets_.Sends(conn)[0].find("[frames board="));
      EXPECT_EQ(rows + 1, room_.registry().RowCount());
      OpenBoard(NewestId());
      EXPECT_EQ(4u, SendsAfter(bob, before).size());
    } else {
      EXPECT_EQ("[name used]", sockets_.Sends(conn)[0]);
      EXPECT_EQ(rows, room_.registry().RowCount());
      EXPECT_TRUE(SendsAfter(bob, before).empty());  // no arrival, no addName
    }
  }
  EXPECT_EQ((std::vector<std::string>{"Bo", "Bob", "Bobby"}), OnlineDisplays());

  // Once Bob has gone the name is free, in any spelling.
  room_.ExitUser("/exit.htm?CHATUSERID=" + bob_id);
  const std::string id = Login("B%6Fb");
  EXPECT_EQ(room_.registry().RowCount() - 1, room_.registry().FindById(id));
  EXPECT_EQ("B%6Fb", *room_.registry().ListName(room_.registry().FindById(id)));
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(EnteringTest, PostedNameStaysRawDisplayIsDecodedLineIsEncoded) {
  const ConnHandle ann = Join("Ann");
  struct Case {
    const char* posted;
    const char* display;
    const char* line_name;
    const char* script_name;
  };
  const Case kCases[] = {
      {"Ann+Lee", "Ann Lee", "Ann Lee", "Ann Lee"},
      {"%3Cb%3E", "<b>", "&lt;b&gt;", "&lt;b&gt;"},
      {"O%27Neil", "O'Neil", "O&#146;Neil", "O&#146;Neil"},
      {"C%2B%2B", "C++", "C++", "C++"},
      {"back%5C", "back\\", "back\\", "back\\\\"},
      {"two%0Alines", "two\nlines", "two\nlines", "two\\nlines"},
      {"cr%0D", "cr\r", "cr\r", "cr\\r"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.posted);
    const size_t before = sockets_.Sends(ann).size();
    Join(c.posted);
    const int row = room_.registry().RowCount() - 1;
    EXPECT_EQ(c.posted, *room_.registry().ListName(row));
    const auto pushes = SendsAfter(ann, before);
    ASSERT_EQ(4u, pushes.size());
    EXPECT_TRUE(pushes[0].ends_with(Arrival(c.line_name))) << pushes[0];
    EXPECT_EQ("<script>addName('" + std::string(c.script_name) + "');</script>", pushes[1]);
    const auto online = OnlineDisplays();
    EXPECT_NE(online.end(), std::find(online.begin(), online.end(), c.display));
  }
}

TEST_F(EnteringTest, LoginOnAStreamConnectionIsNotPushedTo) {
  const ConnHandle ann = Join("Ann");
  const size_t before = sockets_.Sends(ann).size();
  // Data on a stream is routed like any request and answered on it.
  room_.EnterRoom(LoginRequest("Bob"), ann);
  const auto sends = SendsAfter(ann, before);
  ASSERT_EQ(1u, sends.size());
  EXPECT_NE(std::string::npos, sends[0].find("[frames board="));
  EXPECT_EQ(2, room_.registry().RowCount());
}

TEST_F(EnteringTest, RowsAreInPlaceBeforeTheArrivalPauses) {
  Join("Ann");
  const ConnHandle first = Connect();
  room_.EnterRoom(LoginRequest("Bob"), first);
  EXPECT_NE(std::string::npos, sockets_.SentText(first).find("[frames board="));
  const ConnHandle second = Connect();
  ChatRoomStatus in_pause;
  bool ran = false;
  pump_.Interject([&] {
    ran = true;
    in_pause = room_.Status();
    room_.EnterRoom(LoginRequest("Bob"), second);
  });
  OpenBoard(NewestId());  // Bob's arrival goes out, pausing between its steps

  ASSERT_TRUE(ran);
  EXPECT_TRUE(in_pause.lists_agree);
  EXPECT_EQ(2u, in_pause.rows);
  EXPECT_EQ(2u, in_pause.online_names);
  EXPECT_EQ((std::vector<std::string>{"[name used]"}), sockets_.Sends(second));
  EXPECT_EQ(2, room_.registry().RowCount());
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(EnteringTest, FailedPushIsSkippedAndTheRestStillGoes) {
  const ConnHandle ann = Join("Ann");
  const ConnHandle bob = Join("Bob");
  const size_t ann_before = sockets_.Sends(ann).size();
  const size_t bob_before = sockets_.Sends(bob).size();
  const std::string cy = Login("Cy");
  sockets_.FailNextSend();  // Ann's arrival line
  OpenBoard(cy);
  EXPECT_EQ((std::vector<std::string>{"<script>addName('Cy');</script>", " ", " "}),
            SendsAfter(ann, ann_before));
  EXPECT_EQ(4u, SendsAfter(bob, bob_before).size());
}

TEST_F(EnteringTest, NewcomerToALargeRoomGetsItsFramesetAndKeepsItsSlot) {
  // 400 open boards at the default pause, whose arrivals took their two
  // pauses for all of them together, not two per board. The session tick
  // runs every 5 s meanwhile, as the loop's timer would.
  constexpr int kOpenBoards = 400;
  std::vector<std::string> ids;
  for (int i = 0; i < kOpenBoards; ++i) ids.push_back(Login("u" + std::to_string(1000 + i)));
  for (const std::string& id : ids) OpenBoard(id);
  auto last_tick = clock_.Monotonic();
  auto tick_when_due = [&] {
    if (clock_.Monotonic() - last_tick < std::chrono::milliseconds(ChatRoom::kSessionIntervalMs))
      return;
    last_tick = clock_.Monotonic();
    room_.SessionTick();
  };
  pump_.BeforeEachTimer(tick_when_due);
  const auto start = clock_.Monotonic();

  const ConnHandle conn = Connect();
  room_.EnterRoom(LoginRequest("newcomer"), conn);
  // Its arrival waits for its board: the login waits for no broadcast.
  EXPECT_EQ(std::chrono::milliseconds(0), clock_.Monotonic() - start);

  ASSERT_EQ(1u, sockets_.Sends(conn).size());
  const int row = room_.registry().RowCount() - 1;
  ASSERT_EQ(kOpenBoards + 1, room_.registry().RowCount());
  const std::string id = *room_.registry().ListUserID(row);
  EXPECT_NE(std::string::npos, sockets_.Sends(conn)[0].find("board=" + id));

  // The 30 s count from the frameset: the user stays for 30 s without a
  // board, and goes at the first tick after.
  for (int waited = 5; waited <= 30; waited += 5) {
    clock_.Advance(std::chrono::seconds(5));
    room_.SessionTick();
    ASSERT_EQ(row, room_.registry().FindById(id)) << "gone " << waited << " s after the frameset";
  }
  pump_.BeforeEachTimer(nullptr);
  clock_.Advance(std::chrono::seconds(1));
  room_.SessionTick();
  EXPECT_EQ(-1, room_.registry().FindById(id));
  EXPECT_EQ(kOpenBoards, room_.registry().RowCount());
}

TEST_F(EnteringTest, RoomFullAnswersWithItsOwnPageAndRegistersNothing) {
  // Fill every slot with users who have shown up: the first hundred open
  // their boards, the others post once (a user who does neither would give
  // way to a newcomer). The setup logins have no connection to answer on.
  for (int i = 0; i < SessionRegistry::kUserSlots; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%05d", i);
    room_.EnterRoom(LoginRequest(name), ConnHandle{});
    if (i < 100) {
      OpenBoard(NewestId());
    } else {
      room_.PostMessage(Post(NewestId(), "Everyone", "hi"), nullptr);
    }
  }
  ASSERT_EQ(SessionRegistry::kUserSlots, room_.registry().RowCount());
  const std::string history = room_.history().History()[0];

  sockets_.next_ip = *ParseIpAddress("2001:db8:1:2::5");
  const ConnHandle conn = Connect();
  room_.EnterRoom(LoginRequest("late"), conn);
  EXPECT_EQ((std::vector<std::string>{"[room full]"}), sockets_.Sends(conn));
  // The operator hears which limit and which client, by its /64.
  EXPECT_EQ("<4>no free user slot: room-full page for a login from 2001:db8:1:2::/64\n", journal_);
  EXPECT_EQ(SessionRegistry::kUserSlots, room_.registry().RowCount());
  EXPECT_FALSE(room_.registry().NameInUse("late"));
  EXPECT_EQ(history, room_.history().History()[0]);
  EXPECT_TRUE(room_.Status().lists_agree);
}

}  // namespace
}  // namespace parlix
