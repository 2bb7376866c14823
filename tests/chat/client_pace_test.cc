// The pace, the queue share and the logins of a client (one address, as the
// per-address limits count it), whatever number of users it brings and
// however often they come and go.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kTooFastReply = "[refused you are posting too fast.]";
constexpr std::string_view kBusyReply = "[refused the room is busy, please try again in a moment.]";

int CountOf(const std::vector<std::string>& sends, std::string_view text) {
  int n = 0;
  for (const std::string& s : sends) n += s.find(text) != std::string::npos ? 1 : 0;
  return n;
}

class ClientPaceTest : public ChatRoomTest {
 protected:
  // One client's figures, with the bounds on its whole network lifted.
  explicit ClientPaceTest(int pause_ms = 0) : ChatRoomTest(pause_ms) {
    room_.SetMaxNewUsersPerAddress(0);
    room_.SetMaxNewUsersPerPrefix(0);
    room_.SetPrefixLoginLimits(1, 0);
  }

  // The connections opened from now on come from `ip`.
  void From(const char* ip) { sockets_.next_ip = *ParseIpAddress(ip); }

  // Posts on a connection of its own and returns what that connection was
  // answered (nothing yet while the message waits in the queue).
  std::string PostOn(const std::string& id, const std::string& text,
                     ConnHandle* conn_out = nullptr) {
    const ConnHandle conn = Connect();
    if (conn_out != nullptr) *conn_out = conn;
    room_.PostMessage(Post(id, "Everyone", text), AnswerOn(conn));
    return Answer(conn);
  }
  // What `conn` was answered, without the header a refusal's page has.
  std::string Answer(ConnHandle conn) const {
    const std::string text = sockets_.SentText(conn);
    const size_t body = text.find("\r\n\r\n");
    return body == std::string::npos ? text : text.substr(body + 4);
  }

  void Exit(const std::string& id) { room_.ExitUser("/exit.htm?CHATUSERID=" + id); }
};

// A user who leaves and comes back, under the same name or another, finds
// the bucket as it left it: the burst belongs to the address.
TEST_F(ClientPaceTest, LoggingInAgainStartsNoNewBurst) {
  room_.SetPostLimits(5, 1.0);
  room_.SetLoginLimits(100, 0);
  From("192.0.2.1");
  const ConnHandle watcher = Join("watcher");
  From("203.0.113.9");
  const char* kNames[] = {"Ann", "Ann", "Ann", "Bea", "Ann"};
  std::vector<int> sent_per_visit;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const size_t before = sockets_.Sends(watcher).size();
    const std::string id = Login(name);
    int refused = 0;
    for (int i = 0; i < 5; ++i) {
      const std::string answer = PostOn(id, "p" + std::to_string(i));
      if (answer == kTooFastReply) {
        ++refused;
      } else {
        EXPECT_EQ("[submit]", answer);
      }
    }
    Exit(id);
    const int sent = CountOf(SendsAfter(watcher, before), "<font color=#FF0000>p");
    EXPECT_EQ(5, sent + refused);
    sent_per_visit.push_back(sent);
  }
  EXPECT_EQ((std::vector<int>{5, 0, 0, 0, 0}), sent_per_visit);

  // The rate still refills it: one post a second.
  clock_.Advance(milliseconds(1000));
  const std::string id = Login("Ann");
  EXPECT_EQ("[submit]", PostOn(id, "later"));
  EXPECT_EQ(kTooFastReply, PostOn(id, "again"));
  // Another address has its own.
  From("198.51.100.20");
  const std::string other = Login("Cy");
  EXPECT_EQ("[submit]", PostOn(other, "c"));
}

// Up to four users of one client multiply its allowance; more do not.
TEST_F(ClientPaceTest, AClientsAllowanceGrowsWithItsUsersUpToFour) {
  room_.SetLoginLimits(100, 0);
  struct Case {
    int users;
    int burst_sent;  // posts that go out at once, from all its users together
  };
  const Case kCases[] = {{1, 3}, {2, 6}, {4, 12}, {7, 12}};
  int address = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.users);
    room_.SetPostLimits(3, 1.0);
    const std::string ip = "203.0.113." + std::to_string(++address);
    From(ip.c_str());
    std::vector<std::string> ids;
    for (int u = 0; u < c.users; ++u) ids.push_back(Login("a" + std::to_string(address * 10 + u)));
    // A user who joins adds to what the bucket can hold, not to what it
    // holds: that fills at the rate.
    clock_.Advance(milliseconds(60000));
    int sent = 0;
    for (int round = 0; round < 20; ++round)
      for (const std::string& id : ids) sent += PostOn(id, "m") == "[submit]" ? 1 : 0;
    EXPECT_EQ(c.burst_sent, sent);
    // The rate grows alike: after a second, one post per user up to four.
    clock_.Advance(milliseconds(1000));
    sent = 0;
    for (int round = 0; round < 5; ++round)
      for (const std::string& id : ids) sent += PostOn(id, "m") == "[submit]" ? 1 : 0;
    EXPECT_EQ(std::min(c.users, ChatRoom::kUsersSharingAPace), sent);
    for (const std::string& id : ids) Exit(id);
  }
}

TEST_F(ClientPaceTest, LoginsHaveABurstAndARatePerClientAndARefusalIsLogged) {
  room_.SetLoginLimits(3, 1.0);
  From("203.0.113.9");
  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i) {
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest("v" + std::to_string(i)), conn);
    answers.push_back(sockets_.SentText(conn).find("[frames") != std::string::npos
                          ? "frameset"
                          : sockets_.SentText(conn));
  }
  EXPECT_EQ((std::vector<std::string>{"frameset", "frameset", "frameset", "[room full]"}), answers);
  EXPECT_EQ(
      "<4>logins per client passed their pace: room-full page for a login from 203.0.113.9\n",
      journal_);
  // Leaving gives nothing back: a visit is paid for by its login.
  Exit(*room_.registry().ListUserID(0));
  {
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest("w"), conn);
    EXPECT_EQ("[room full]", sockets_.SentText(conn));
  }
  // Another client is not held back.
  From("198.51.100.20");
  {
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest("other"), conn);
    EXPECT_NE(std::string::npos, sockets_.SentText(conn).find("[frames"));
  }
  // One login a second comes back.
  From("203.0.113.9");
  clock_.Advance(milliseconds(999));
  {
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest("x"), conn);
    EXPECT_EQ("[room full]", sockets_.SentText(conn));
  }
  clock_.Advance(milliseconds(1));
  {
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest("y"), conn);
    EXPECT_NE(std::string::npos, sockets_.SentText(conn).find("[frames"));
  }
  // A rate of 0 is no limit.
  room_.SetLoginLimits(1, 0);
  for (int i = 0; i < 30; ++i) {
    const int rows = room_.registry().RowCount();
    Login("z" + std::to_string(i));
    ASSERT_EQ(rows + 1, room_.registry().RowCount()) << i;
  }
}

// A burst of one, spent, then a second login after a wait: the refill
// takes a rate past the bound as the bound rather than overflowing into a
// crawl, and a bucket left alone for centuries at the top rate comes back
// full rather than wrapped around.
TEST_F(ClientPaceTest, TheLoginRefillNeitherOverflowsNorCrawls) {
  struct Case {
    const char* what;
    double rate;
    milliseconds wait;
    bool admitted;
  };
  const Case kCases[] = {
      {"the top rate, a millisecond on", 1000, milliseconds(1), true},
      {"the top rate, the same millisecond", 1000, milliseconds(0), false},
      {"a rate past the top, a millisecond on", 1e300, milliseconds(1), true},
      {"a rate past the top, the same millisecond", 1e300, milliseconds(0), false},
      {"the top rate, three centuries on", 1000, milliseconds(int64_t{10'000'000'000'000}), true},
      {"the slowest rate, a second on", 0.001, milliseconds(1000), false},
  };
  int visitor = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    room_.SetLoginLimits(1, c.rate);
    const std::string ip = "203.0.113." + std::to_string(++visitor);
    From(ip.c_str());
    Login("first" + std::to_string(visitor));
    clock_.Advance(c.wait);
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest("second" + std::to_string(visitor)), conn);
    EXPECT_EQ(c.admitted, sockets_.SentText(conn).find("[frames") != std::string::npos)
        << sockets_.SentText(conn);
  }
}

// Churn from ever new addresses keeps the table of clients within its
// bound, and every newcomer still gets in with a full burst.
TEST_F(ClientPaceTest, TheTableOfClientsStaysBoundedUnderChurn) {
  room_.SetPostLimits(1, 1.0);
  const size_t kVisits = ChatRoom::kMaxClients + ChatRoom::kMaxClients / 2;
  size_t most = 0;
  for (size_t i = 0; i < kVisits; ++i) {
    const std::string ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                           "." + std::to_string(i & 255);
    From(ip.c_str());
    const std::string id = Login("n");
    ASSERT_FALSE(id.empty()) << i;
    ConnHandle conn;
    ASSERT_EQ("[submit]", PostOn(id, "hi", &conn)) << i;
    pool_.OnSendComplete(conn);
    Exit(id);
    most = std::max(most, room_.Status().remembered_clients);
    // Time passes: the clients before hold nothing any more.
    if (i % 1000 == 999) clock_.Advance(milliseconds(2000));
  }
  EXPECT_LE(most, ChatRoom::kMaxClients);
  EXPECT_GT(most, ChatRoom::kMaxClients / 2);
}

// At the default pause, so that what is posted while a broadcast goes out
// waits in the queue.
class ClientQueueTest : public ClientPaceTest {
 protected:
  ClientQueueTest() : ClientPaceTest(50) {}

  // The messages and arrivals on `board` since `before`, in order: a
  // message as its text, an arrival as "+name", a departure as "-name".
  std::vector<std::string> Lines(ConnHandle board, size_t before) const {
    std::vector<std::string> lines;
    for (const std::string& s : SendsAfter(board, before)) {
      const size_t msg = s.find("<font color=#FF0000>");
      const size_t green = s.find("<font color=green>");
      if (msg != std::string::npos) {
        lines.push_back(s.substr(msg + 20, s.find('<', msg + 20) - msg - 20));
      } else if (green != std::string::npos && s.find("entered") != std::string::npos) {
        lines.push_back("+" + s.substr(green + 18, s.find(' ', green + 18) - green - 18));
      } else if (green != std::string::npos && s.find("exited") != std::string::npos) {
        lines.push_back("-" + s.substr(green + 18, s.find(' ', green + 18) - green - 18));
      }
    }
    return lines;
  }
};

// Forty users behind one address keep two posts each waiting; the client
// holds its share of the queue and no more, and a visitor from elsewhere
// still posts, each message taken.
TEST_F(ClientQueueTest, FortyUsersOfOneClientLeaveRoomForAnotherClient) {
  room_.SetLoginLimits(100, 0);
  From("192.0.2.1");
  std::string visitor_id;
  const ConnHandle visitor_board = Join("visitor", &visitor_id);
  From("203.0.113.9");
  std::vector<std::string> crowd;
  for (int i = 0; i < 40; ++i) {
    std::string id;
    Join("c" + std::to_string(i), &id);
    crowd.push_back(id);
  }
  const size_t before = sockets_.Sends(visitor_board).size();
  const size_t share = room_.ClientShare();
  ASSERT_EQ(8u, share);

  pump_.HoldTimers();
  // A line under way: everything posted now waits.
  PostOn(crowd[0], "first");
  int busy = 0;
  std::vector<ConnHandle> waiting;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& id : crowd) {
      ConnHandle conn;
      const std::string answer = PostOn(id, "crowd", &conn);
      if (answer.empty()) {
        waiting.push_back(conn);
      } else {
        EXPECT_EQ(kBusyReply, answer);
        ++busy;
      }
    }
  }
  EXPECT_EQ(share, waiting.size());
  EXPECT_EQ(80 - static_cast<int>(share), busy);
  // The visitor's messages are taken as the room drains, while the crowd,
  // trying again each time, is held to its share; and since messages take
  // turns by client, each of the visitor's goes out after at most the one
  // of the crowd's already under way, not after the crowd's whole share.
  std::vector<std::string> expected{"first"};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      size_t taken = 0;
      for (const std::string& id : crowd)
        if (PostOn(id, "again") != kBusyReply) ++taken;
      EXPECT_EQ(share + 1, taken);  // one goes out at once, its share waits
      expected.push_back("again");
    }
    ConnHandle conn;
    EXPECT_EQ("", PostOn(visitor_id, "v" + std::to_string(i), &conn));
    expected.push_back("v" + std::to_string(i));
    for (size_t k = 0; k < share; ++k) expected.push_back(i == 0 ? "crowd" : "again");
    pump_.Advance(milliseconds(2000));
    EXPECT_EQ("[submit]", Answer(conn));
  }
  pump_.Advance(milliseconds(60000));
  // Every line the room took went out, in the order it was taken.
  const std::vector<std::string> got = Lines(visitor_board, before);
  std::vector<std::string> visitor_lines;
  for (const std::string& line : got)
    if (line[0] == 'v') visitor_lines.push_back(line);
  EXPECT_EQ((std::vector<std::string>{"v0", "v1", "v2", "v3", "v4", "v5"}), visitor_lines);
  EXPECT_EQ(expected, got);
  for (const ConnHandle conn : waiting) EXPECT_EQ("[submit]", Answer(conn));
  EXPECT_EQ(0u, room_.Status().queued_broadcasts);
}

// The loop's fairness lets a message pass arrivals, but never its own
// poster's: in the message's turn its poster is announced first, ahead of
// other arrivals still waiting.
TEST_F(ClientQueueTest, AMessageNeverGoesOutBeforeItsPostersArrival) {
  const ConnHandle watcher = Join("watcher");
  const size_t before = sockets_.Sends(watcher).size();
  pump_.HoldTimers();
  Join("a1");  // under way
  Join("a2");
  const std::string x = Login("x");  // announced with its first message
  PostOn(x, "hello");
  Join("a3");
  pump_.Advance(milliseconds(10000));
  EXPECT_EQ((std::vector<std::string>{"+a1", "+x", "hello", "+a2", "+a3"}), Lines(watcher, before));
}

// A visit that is over before its arrival went out is told to nobody who
// was to hear the arrival; only a board opened since, whose page named the
// visitor, hears the departure. However many such visits, nothing piles up.
TEST_F(ClientQueueTest, ADepartureCancelsItsWaitingArrivalAndNothingPilesUp) {
  room_.SetLoginLimits(1, 0);
  From("192.0.2.1");
  const ConnHandle watcher = Join("watcher");
  const size_t before = sockets_.Sends(watcher).size();
  pump_.HoldTimers();
  Join("under_way");
  From("203.0.113.9");
  for (int k = 0; k < 500; ++k) {
    std::string id;
    Join("v", &id);
    ASSERT_FALSE(id.empty()) << k;
    Exit(id);
    ASSERT_EQ(0u, room_.Status().queued_presence_lines) << k;
    ASSERT_EQ(0u, room_.Status().queued_broadcasts) << k;
  }
  // The history ends with the visit over, not with a visitor still here.
  EXPECT_NE(std::string::npos, room_.history().History().back().find("v exited."));

  // A board opened during a visit named the visitor: it hears the end.
  std::string x;
  Join("x", &x);
  const ConnHandle late = Join("late");
  const size_t late_before = sockets_.Sends(late).size();
  ASSERT_NE(std::string::npos, sockets_.SentText(late).find("'x'"));
  Exit(x);
  pump_.Advance(milliseconds(10000));
  EXPECT_EQ((std::vector<std::string>{"+under_way", "+late"}), Lines(watcher, before));
  EXPECT_EQ((std::vector<std::string>{"-x"}), Lines(late, late_before));
  EXPECT_NE(std::string::npos, sockets_.SentText(late).find("delName('x')"));
  EXPECT_EQ(0u, room_.Status().queued_presence_lines);
}

// A login whose board never opens is news for nobody: however many come
// and go, by the exit page or by the session tick, no line is told of them
// and nothing waits. A board opened during such a visit lists the visitor,
// and has it taken off its list when the visit ends, by the script alone.
TEST_F(ClientQueueTest, VisitsWhoseBoardNeverOpensAreToldToNobody) {
  room_.SetLoginLimits(1, 0);
  room_.SetMaxNewUsersPerAddress(0);
  const ConnHandle watcher = Join("watcher");
  const std::string history = room_.history().History().back();
  const size_t before = sockets_.Sends(watcher).size();
  From("203.0.113.9");
  for (int k = 0; k < 500; ++k) {
    const std::string id = Login("v" + std::to_string(k));
    if (k % 2 == 0) Exit(id);
  }
  ASSERT_EQ(251, room_.registry().RowCount());
  EXPECT_EQ(0u, room_.Status().queued_broadcasts);
  // A board opened meanwhile lists everyone present: the watcher, itself
  // and the 250 visitors still there.
  const ConnHandle late = Join("late");
  const std::string page = sockets_.SentText(late);
  EXPECT_TRUE(page.starts_with("[head NameArray=('late','v1','v101',")) << page.substr(0, 80);
  EXPECT_NE(std::string::npos, page.find("'v99','watcher')]"));
  const size_t late_before = sockets_.Sends(late).size();
  clock_.Advance(milliseconds(31000));
  room_.SessionTick();
  pump_.Advance(milliseconds(10000));
  EXPECT_EQ(2, room_.registry().RowCount());
  // The watcher heard of the late board's arrival only; the late board got
  // no line, and one delName for each visitor it listed.
  EXPECT_EQ((std::vector<std::string>{"+late"}), Lines(watcher, before));
  EXPECT_TRUE(Lines(late, late_before).empty());
  const std::vector<std::string> scripts = SendsAfter(late, late_before);
  EXPECT_EQ(250u, scripts.size());
  for (const std::string& sent : scripts) EXPECT_TRUE(sent.starts_with("<script>delName('v"));
  EXPECT_EQ(0u, room_.Status().queued_broadcasts);
  EXPECT_TRUE(room_.history().History().back().ends_with("late entered the chat room</font><br>"));
  EXPECT_NE(history, room_.history().History().back());
}

// Waiting arrivals and departures are bounded by their number and by the
// boards their lists name in all, which is what they cost.
struct PresenceBound {
  const char* name;
  size_t lines;
  size_t boards;
  const char* told;
};

class PresenceBoundTest : public ClientQueueTest,
                          public ::testing::WithParamInterface<PresenceBound> {};

TEST_P(PresenceBoundTest, ALoginWhileTheBoundIsMetGetsTheRoomFullPage) {
  const PresenceBound& c = GetParam();
  room_.SetLineQueueBounds({.messages = 64, .message_bytes = 1 << 20, .posts_per_user = 2,
                            .presence_lines = c.lines, .presence_boards = c.boards});
  const ConnHandle watcher = Join("watcher");
  pump_.HoldTimers();
  Join("under_way");
  // Each arrival goes to the boards open at its login: 2, 3 and 4 of them.
  for (int i = 0; i < 3; ++i) Join("w" + std::to_string(i));
  EXPECT_EQ(3u, room_.Status().queued_presence_lines);
  const ConnHandle refused = Connect();
  room_.EnterRoom(LoginRequest("late"), refused);
  EXPECT_EQ("[room full]", sockets_.SentText(refused));
  EXPECT_NE(std::string::npos, journal_.find(c.told)) << journal_;
  // Once the boards catch up, logins come in again.
  pump_.Advance(milliseconds(10000));
  const ConnHandle later = Connect();
  room_.EnterRoom(LoginRequest("late"), later);
  EXPECT_NE(std::string::npos, sockets_.SentText(later).find("[frames"));
  OpenBoard(NewestId());
  pump_.Advance(milliseconds(10000));
  EXPECT_NE(std::string::npos, sockets_.SentText(watcher).find("late entered"));
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PresenceBoundTest,
    ::testing::Values(
        PresenceBound{"lines", 3, size_t{2} << 20,
                      "arrivals and departures waiting at their bound of 3: room-full page"},
        PresenceBound{"boards", 2048, 9,
                      "arrivals and departures waiting for 9 boards in all, at their bound of "
                      "9: room-full page"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lines go out by turns, not always in the order made, so each is stamped
// when it goes out: the stamps a board shows run forward.
TEST_F(ClientQueueTest, ALineIsStampedWhenItGoesOut) {
  const ConnHandle watcher = Join("watcher");
  From("192.0.2.1");
  std::string a;
  Join("a", &a);
  From("198.51.100.7");
  std::string b;
  Join("b", &b);
  const size_t before = sockets_.Sends(watcher).size();
  pump_.HoldTimers();
  ResetClock();  // 15:07:09.000
  PostOn(a, "one");  // under way
  PostOn(a, "two");
  PostOn(a, "three");
  PostOn(b, "late");  // made at :09, after a's two, and goes before them
  clock_.Advance(milliseconds(1000));  // "one" is still under way
  pump_.Advance(milliseconds(10000));
  std::vector<std::string> stamped;  // "hh:mm:ss text" of each message
  for (const std::string& sent : SendsAfter(watcher, before)) {
    for (const char* text : {"one", "two", "three", "late"}) {
      if (sent.find(std::string(">") + text + "</font></SPAN>") != std::string::npos)
        stamped.push_back(sent.substr(19, 8) + " " + text);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"03:07:09 one", "03:07:10 late", "03:07:10 two",
                                      "03:07:10 three"}),
            stamped);
}

// The operator's count is of broadcasts begun, not of messages still waiting.
TEST_F(ClientQueueTest, MessageBroadcastsMadeCountsOnlyThoseBegun) {
  std::string id;
  Join("a", &id);
  Join("b");
  pump_.HoldTimers();
  PostOn(id, "one");
  PostOn(id, "two");
  PostOn(id, "three");
  EXPECT_EQ(1u, room_.Status().message_broadcasts);
  EXPECT_EQ(2u, room_.Status().queued_broadcasts);
  pump_.Advance(milliseconds(10000));
  EXPECT_EQ(3u, room_.Status().message_broadcasts);
  EXPECT_EQ(3u, room_.Status().posts_from_known_senders);
}

}  // namespace
}  // namespace parlix
