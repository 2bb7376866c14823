// Admission while crowds log in: a room full of users who never showed up
// makes room for a newcomer, and the bounds per IPv4 /24 and IPv6 /48 hold
// many addresses of one network together.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

class CrowdedRoomTest : public ChatRoomTest {
 protected:
  CrowdedRoomTest() : ChatRoomTest(0) {}

  // The connections opened from now on come from `ip`.
  void From(const char* ip) { sockets_.next_ip = *ParseIpAddress(ip); }

  // Logs `name` in on a connection of its own; the id, or "" with the page
  // in *page.
  std::string TryLogin(const std::string& name, std::string* page = nullptr) {
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest(name), conn);
    const std::string answer = sockets_.SentText(conn);
    pool_.OnSendComplete(conn);
    if (page != nullptr) *page = answer;
    const size_t at = answer.find("[frames board=");
    return at == std::string::npos ? "" : answer.substr(at + 14, 24);
  }

  // Fills every free slot with users who log in and do nothing else; the
  // setup logins have no connection and no address.
  void FillWithSilentUsers() {
    for (int i = room_.registry().RowCount(); i < SessionRegistry::kUserSlots; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "u%05d", i);
      room_.EnterRoom(LoginRequest(name), ConnHandle{});
    }
    ASSERT_EQ(SessionRegistry::kUserSlots, room_.registry().RowCount());
  }
};

TEST_F(CrowdedRoomTest, AFullRoomOfUsersWhoNeverCameMakesRoomForANewcomer) {
  // A chatter whose board was open before the crowd came, then the crowd,
  // of which the first posts and the second opens a board.
  std::string chatter_id;
  const ConnHandle chatter = Join("chatter", &chatter_id);
  FillWithSilentUsers();
  const std::string poster = *room_.registry().ListUserID(1);
  const std::string late_board = *room_.registry().ListUserID(2);
  room_.PostMessage(Post(poster, "Everyone", "hi"), nullptr);
  const ConnHandle board = OpenBoard(late_board);
  const std::string oldest_silent = *room_.registry().ListUserID(3);
  const std::string next_silent = *room_.registry().ListUserID(4);
  const size_t chatter_before = sockets_.Sends(chatter).size();
  const size_t board_before = sockets_.Sends(board).size();

  From("203.0.113.5");
  std::string page;
  const std::string newcomer = TryLogin("newcomer", &page);
  ASSERT_EQ(24u, newcomer.size()) << page;
  EXPECT_EQ(-1, room_.registry().FindById(oldest_silent));
  EXPECT_EQ(SessionRegistry::kUserSlots, room_.registry().RowCount());
  for (const std::string& id : {chatter_id, poster, late_board, next_silent, newcomer})
    EXPECT_GE(room_.registry().FindById(id), 0) << id;
  // The one who gave way was never announced, so nobody hears of it: the
  // board opened before it came has nothing, the one opened since (whose
  // list names it) only the script that takes it off the list.
  EXPECT_TRUE(SendsAfter(chatter, chatter_before).empty());
  EXPECT_EQ((std::vector<std::string>{"<script>delName('u00003');</script>"}),
            SendsAfter(board, board_before));
  // Its board, asked for after all, gets the exit page, as an expired
  // user's does.
  const ConnHandle gone = OpenBoard(oldest_silent);
  EXPECT_EQ((std::vector<std::string>{"[exit]"}), sockets_.Sends(gone));
  EXPECT_NE(std::string::npos, journal_.find("gave way to a login from 203.0.113.5")) << journal_;

  // The next newcomer takes the next one's slot.
  From("203.0.113.6");
  ASSERT_EQ(24u, TryLogin("second").size());
  EXPECT_EQ(-1, room_.registry().FindById(next_silent));
  EXPECT_GE(room_.registry().FindById(newcomer), 0);
  EXPECT_TRUE(room_.Status().lists_agree);
}

// The bounds per prefix, for each family: a network's users without a board
// up to the bound, then its newest logins refused; the neighbouring
// networks on either side are networks of their own.
TEST_F(CrowdedRoomTest, UsersWithoutABoardAreBoundedPerSlash24AndSlash48) {
  room_.SetLoginLimits(100, 0);
  room_.SetPrefixLoginLimits(100, 0);
  room_.SetMaxNewUsersPerPrefix(3);
  struct Case {
    const char* network;
    std::vector<const char*> members;     // the first three are let in
    std::vector<const char*> neighbours;  // each let in
  };
  const Case kCases[] = {
      {"198.51.100.0/24",
       {"198.51.100.1", "198.51.100.1", "198.51.100.254", "198.51.100.0", "198.51.100.255"},
       {"198.51.101.0", "198.51.99.255", "199.51.100.1"}},
      {"2001:db8:5::/48",
       {"2001:db8:5::1", "2001:db8:5:ffff::1", "2001:db8:5:1:2:3:4:5", "2001:db8:5:8000::",
        "2001:db8:5:ffff:ffff:ffff:ffff:ffff"},
       {"2001:db8:6::", "2001:db8:4:ffff:ffff:ffff:ffff:ffff", "2002:db8:5::1"}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.network);
    std::vector<std::string> admitted;
    for (size_t i = 0; i < c.members.size(); ++i) {
      SCOPED_TRACE(c.members[i]);
      From(c.members[i]);
      std::string page;
      const std::string id = TryLogin("m" + std::to_string(++n), &page);
      if (i < 3) {
        EXPECT_EQ(24u, id.size()) << page;
        admitted.push_back(id);
      } else {
        EXPECT_EQ("[room full]", page);
      }
    }
    for (const char* neighbour : c.neighbours) {
      SCOPED_TRACE(neighbour);
      From(neighbour);
      EXPECT_EQ(24u, TryLogin("n" + std::to_string(++n)).size());
    }
    // Those present stay; one whose board opens no longer counts.
    for (const std::string& id : admitted) EXPECT_GE(room_.registry().FindById(id), 0);
    OpenBoard(admitted[0]);
    From(c.members.back());
    EXPECT_EQ(24u, TryLogin("m" + std::to_string(++n)).size());
  }
  EXPECT_NE(std::string::npos,
            journal_.find("users without an open board per /24 at their limit of 3"))
      << journal_;
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(CrowdedRoomTest, LoginsArePacedPerSlash24AndSlash48) {
  room_.SetLoginLimits(100, 0);
  room_.SetMaxNewUsersPerAddress(0);
  room_.SetMaxNewUsersPerPrefix(0);
  room_.SetPrefixLoginLimits(3, 1.0);
  struct Case {
    const char* network;
    const char* members[4];  // the fourth login is past the burst of three
    const char* neighbour;
  };
  const Case kCases[] = {
      {"192.0.2.0/24", {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.200"}, "192.0.3.1"},
      {"2001:db8:9::/48", {"2001:db8:9:1::1", "2001:db8:9:2::1", "2001:db8:9:3::1",
                           "2001:db8:9:4::1"}, "2001:db8:a::1"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.network);
    std::vector<std::string> ids;
    for (const char* member : c.members) {
      From(member);
      ids.push_back(TryLogin("p" + std::to_string(++n)));
    }
    EXPECT_EQ(24u, ids[0].size());
    EXPECT_EQ(24u, ids[1].size());
    EXPECT_EQ(24u, ids[2].size());
    EXPECT_EQ("", ids[3]);
    From(c.neighbour);
    EXPECT_EQ(24u, TryLogin("p" + std::to_string(++n)).size());
    // The pace refuses the newest only.
    for (int i = 0; i < 3; ++i) EXPECT_GE(room_.registry().FindById(ids[i]), 0);
    // One login a second comes back for the whole network.
    clock_.Advance(std::chrono::milliseconds(1000));
    From(c.members[3]);
    EXPECT_EQ(24u, TryLogin("p" + std::to_string(++n)).size());
    From(c.members[0]);
    EXPECT_EQ("", TryLogin("p" + std::to_string(++n)));
  }
  EXPECT_NE(std::string::npos,
            journal_.find("logins per /24 passed their pace: room-full page for a login from "
                          "192.0.2.200"))
      << journal_;
}

// A refused login leaves nothing behind: no client or network is
// remembered for it, however many come.
TEST_F(CrowdedRoomTest, RefusedLoginsAreRememberedNowhere) {
  room_.SetLoginLimits(1, 1.0);
  room_.SetPrefixLoginLimits(100, 1.0);
  room_.SetMaxNewUsersPerPrefix(0);
  From("192.0.2.1");
  ASSERT_EQ(24u, TryLogin("first").size());
  const size_t clients = room_.RememberedClients();
  const size_t prefixes = room_.RememberedPrefixes();
  // Past the client's pace, then past the network's with the burst spent
  // by other addresses, then names in use from new networks.
  EXPECT_EQ("", TryLogin("again"));
  for (int i = 2; i <= 100; ++i) {
    From(("192.0.2." + std::to_string(i)).c_str());
    ASSERT_EQ(24u, TryLogin("x" + std::to_string(i)).size()) << i;
  }
  const size_t clients_after_burst = room_.RememberedClients();
  for (int i = 101; i < 200; ++i) {
    From(("192.0.2." + std::to_string(i)).c_str());
    EXPECT_EQ("", TryLogin("y" + std::to_string(i))) << i;
  }
  for (int i = 0; i < 100; ++i) {
    From(("10.0." + std::to_string(i) + ".1").c_str());
    std::string page;
    EXPECT_EQ("", TryLogin("first", &page));
    EXPECT_EQ("[name used]", page);
  }
  EXPECT_EQ(clients + 99, clients_after_burst);
  EXPECT_EQ(clients_after_burst, room_.RememberedClients());
  EXPECT_EQ(prefixes, room_.RememberedPrefixes());
}

}  // namespace
}  // namespace parlix
