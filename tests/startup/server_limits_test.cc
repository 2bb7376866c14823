// The whole server over real loopback sockets, with small limits injected
// and the clock moved by hand. Each simulated visitor has its own 127.x.y.z
// source address, as a visitor on the internet has its own address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "startup/server.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

// 127.0.<hi>.<lo> in host byte order.
uint32_t Loopback(uint32_t n) { return 0x7F000000u | (n & 0xFFFFu); }

class Client {
 public:
  // Connects from `source` (a 127.x.y.z address); the server accepts it on
  // its next turn.
  Client(int port, uint32_t source) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Thousands of these take ephemeral ports; marked reusable, they do not
    // keep a server started meanwhile by another test (which binds with
    // SO_REUSEADDR) off a port it was given.
    const int one = 1;
    (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    (void)bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    (void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads what has arrived; notes the server's end of the connection.
  void Poll() {
    char buf[65536];
    while (!ended_) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ended_ = true;
      } else {
        return;
      }
    }
  }
  const std::string& got() {
    Poll();
    return got_;
  }
  bool ended() {
    Poll();
    return ended_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string got_;
};

class ServerLimitsTest : public ::testing::Test {
 protected:
  void Start(const SafetyLimits& limits) {
    server_ = std::make_unique<Server>(clock_, /*pause_ms=*/0, limits);
    ASSERT_TRUE(server_->ListenOnAnyPortForTest());
    server_->LoadTemplates();
    port_ = server_->BoundPort();
  }

  // Turns the server until `done` holds; false after a bounded number of turns.
  bool TurnUntil(const std::function<bool()>& done, int turns = 500) {
    for (int i = 0; i < turns; ++i) {
      if (done()) return true;
      server_->TurnForTest(milliseconds(5));
    }
    return done();
  }
  void Turns(int n) {
    for (int i = 0; i < n; ++i) server_->TurnForTest(milliseconds(1));
  }

  std::unique_ptr<Client> Connect(uint32_t source) {
    auto c = std::make_unique<Client>(port_, source);
    EXPECT_TRUE(c->connected());
    return c;
  }

  // Logs `name` in from `source`; returns the id, or "" with the answer in *page.
  std::string Login(std::string_view name, uint32_t source, std::string* page = nullptr) {
    auto c = Connect(source);
    c->Send("POST /parlix.htm HTTP/1.0\r\n\r\nUserName=" + std::string(name));
    EXPECT_TRUE(TurnUntil([&] { return c->ended(); }));
    if (page != nullptr) *page = c->got();
    const size_t at = c->got().find("CHATUSERID=");
    return at == std::string::npos ? "" : c->got().substr(at + 11, 24);
  }
  // Opens a board for `id`; it has its page once the history line is in.
  std::unique_ptr<Client> OpenBoard(const std::string& id, uint32_t source) {
    auto c = Connect(source);
    c->Send("GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(TurnUntil([&] { return c->got().find("WriteList") != std::string::npos; }));
    return c;
  }
  void Post(const std::string& id, std::string_view message, uint32_t source) {
    auto c = Connect(source);
    c->Send("GET /submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C1&CHATUSERID=" + id +
            "&newmsg=" + std::string(message) + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(TurnUntil([&] { return c->ended(); }));
  }
  bool LoginPageServed(uint32_t source) {
    auto c = Connect(source);
    c->Send("GET / HTTP/1.0\r\n\r\n");
    return TurnUntil([&] { return c->ended(); }) && c->got().find("UserName") != std::string::npos;
  }

  FakeClock clock_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerLimitsTest, ConnectionsWithoutACompleteRequestCloseAfterTheDeadline) {
  Start(SafetyLimits{});
  auto idle = Connect(Loopback(0x101));
  auto half = Connect(Loopback(0x102));
  half->Send("GET /tit");
  const std::string id = Login("Ann", Loopback(0x103));
  auto board = OpenBoard(id, Loopback(0x103));
  Turns(5);
  clock_.Advance(milliseconds(29000));
  // Trickling bytes do not move the deadline.
  half->Send("le.h");
  Turns(5);
  EXPECT_FALSE(idle->ended());
  EXPECT_FALSE(half->ended());

  clock_.Advance(milliseconds(1500));
  EXPECT_TRUE(TurnUntil([&] { return idle->ended() && half->ended(); }));
  EXPECT_EQ("", idle->got());
  EXPECT_EQ("", half->got());
  // The board had its request long ago: it stays, and keeps getting pushes.
  clock_.Advance(std::chrono::hours(2));
  Turns(5);
  EXPECT_FALSE(board->ended());
  Post(id, "still+here", Loopback(0x103));
  EXPECT_TRUE(TurnUntil([&] { return board->got().find("still here") != std::string::npos; }));
}

// The idle flood runs in a child process, so that each process holds one
// end of the connections within the usual descriptor limit. The flood opens
// more connections than the pool has indexes; when asked, the child reports
// how many it opened, how many of them the server has ended, and how many of
// its oldest ones, in the order it opened them, are ended.
TEST_F(ServerLimitsTest, FullPoolOfIdleConnectionsMakesRoomForAVisitor) {
  constexpr int kFlood = kMaxConn + 20;
  SafetyLimits limits;
  limits.max_conn_per_address = 0;  // the flood would hit it first
  Start(limits);
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(0, pipe(to_child));
  ASSERT_EQ(0, pipe(from_child));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < kFlood; ++i) {
      // Spread over a few addresses so no source address runs short of ports.
      auto c = std::make_unique<Client>(port_, Loopback(0x210 + static_cast<uint32_t>(i % 8)));
      if (c->connected()) flood.push_back(std::move(c));
      // Paced, so the listen queue never overflows while the server takes
      // them in: a connection dropped there would count as one it ended.
      if (i % 250 == 249) usleep(100000);
    }
    char go = 0;
    (void)!write(from_child[1], &go, 1);
    (void)!read(to_child[0], &go, 1);
    int report[3] = {static_cast<int>(flood.size()), 0, 0};
    for (auto& c : flood) report[1] += c->ended() ? 1 : 0;
    while (report[2] < report[0] && flood[static_cast<size_t>(report[2])]->ended()) ++report[2];
    (void)!write(from_child[1], report, sizeof report);
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  (void)fcntl(from_child[0], F_SETFL, O_NONBLOCK);
  char ready = 0;
  ASSERT_TRUE(TurnUntil([&] { return read(from_child[0], &ready, 1) == 1; }, 40000));
  // Connections still in the listen queue are accepted (the last ones by
  // making room) before the visitor comes.
  EXPECT_TRUE(TurnUntil(
      [&] { return server_->StatusReport().find("connections in use: 10000") != std::string::npos; },
      2000))
      << server_->StatusReport();
  Turns(400);

  const uint32_t visitor = Loopback(0x202);
  const std::string id = Login("Vera", visitor);
  ASSERT_EQ(24u, id.size());
  auto board = OpenBoard(id, visitor);
  Post(id, "hello+from+a+full+house", visitor);
  EXPECT_TRUE(
      TurnUntil([&] { return board->got().find("hello from a full house") != std::string::npos; }));
  EXPECT_NE(std::string::npos, server_->StatusReport().find("registry consistent: yes"));

  (void)!write(to_child[1], &ready, 1);
  int report[3] = {-1, -1, -1};
  EXPECT_TRUE(TurnUntil(
      [&] { return read(from_child[0], report, sizeof report) == sizeof report; }, 20000));
  // Every connection past the pool's size took the place of the one that
  // had waited longest, so the ended ones are exactly the oldest: the
  // flood's own 20, and one each for the visitor's login and post (the board
  // took the index the answered login had given back).
  EXPECT_GT(report[0], kMaxConn) << report[0] << " " << report[1] << " " << report[2];
  EXPECT_EQ(report[0] - kMaxConn + 2, report[1]);
  EXPECT_EQ(report[1], report[2]);
  int status = 0;
  waitpid(child, &status, 0);
  close(to_child[1]);
  close(from_child[0]);
}

TEST_F(ServerLimitsTest, PerAddressLimitsOnConnectionsAndOnUsersWithoutABoard) {
  SafetyLimits limits;
  limits.max_conn_per_address = 3;
  limits.max_new_users_per_address = 2;
  Start(limits);
  const uint32_t a = Loopback(0x301);

  // Three idle connections from A; a fourth makes the oldest give way.
  auto a1 = Connect(a);
  auto a2 = Connect(a);
  auto a3 = Connect(a);
  Turns(5);
  EXPECT_TRUE(LoginPageServed(a));
  EXPECT_TRUE(a1->ended());
  EXPECT_FALSE(a2->ended() || a3->ended());

  // Two users from B without a board: the third login gets the room-full page.
  const uint32_t b = Loopback(0x302);
  const std::string ann = Login("Ann", b);
  const std::string bob = Login("Bob", b);
  std::string page;
  EXPECT_EQ("", Login("Cy", b, &page));
  EXPECT_NE(std::string::npos, page.find("full")) << page;
  // From another address the same login is let in.
  EXPECT_EQ(24u, Login("Cy", Loopback(0x303)).size());

  // B's three boards are open connections with their requests done: a fourth
  // connection from B has nothing to make room and is closed unanswered.
  auto board_ann = OpenBoard(ann, b);
  auto board_bob = OpenBoard(bob, b);
  const std::string dee = Login("Dee", b);
  auto board_dee = OpenBoard(dee, b);
  auto b4 = Connect(b);
  b4->Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(TurnUntil([&] { return b4->ended(); }));
  EXPECT_EQ("", b4->got());
  EXPECT_FALSE(board_ann->ended() || board_bob->ended() || board_dee->ended());
}

// What a re-read config.ini does to a running server: connections and
// broadcasts from then on follow the new values, what is open stays.
TEST_F(ServerLimitsTest, ReconfigureHoldsWhatComesNextToTheNewValues) {
  SafetyLimits limits;
  limits.max_conn_per_address = 0;
  Start(limits);  // no pause
  const uint32_t a = Loopback(0x701);
  const uint32_t b = Loopback(0x702);
  const std::string id = Login("Ann", a);
  auto board = OpenBoard(id, a);
  Post(id, "quick", b);
  EXPECT_TRUE(TurnUntil([&] { return board->got().find(">quick<") != std::string::npos; }));
  EXPECT_EQ(0, clock_.sleeps());

  auto a1 = Connect(a);
  auto a2 = Connect(a);
  Turns(5);
  SafetyLimits tighter;
  tighter.max_conn_per_address = 3;
  server_->Reconfigure(tighter, /*pause_ms=*/50);
  // A holds its board and two idle connections: a fourth makes the oldest
  // idle one give way.
  EXPECT_TRUE(LoginPageServed(a));
  EXPECT_TRUE(a1->ended());
  EXPECT_FALSE(a2->ended() || board->ended());
  Post(id, "paced", b);
  EXPECT_TRUE(TurnUntil([&] { return board->got().find(">paced<") != std::string::npos; }));
  EXPECT_GT(clock_.sleeps(), 0);
}

TEST_F(ServerLimitsTest, RequestsPastTheSizeCapAreClosedWithoutAnAnswer) {
  Start(SafetyLimits{});
  auto at_cap = Connect(Loopback(0x401));
  auto past_cap = Connect(Loopback(0x402));
  const std::string line = "GET /" + std::string(RequestIntake::kMaxPending - 5, 'a');
  at_cap->Send(line);
  past_cap->Send(line + "a");
  EXPECT_TRUE(TurnUntil([&] { return past_cap->ended(); }));
  EXPECT_EQ("", past_cap->got());
  EXPECT_FALSE(at_cap->ended());
  // The largest message the input form lets through, each character sent as
  // a reference, is still a request.
  const std::string id = Login("Ann", Loopback(0x403));
  auto board = OpenBoard(id, Loopback(0x403));
  std::string message;
  for (int i = 0; i < 4000; ++i) message += "%26%2365535%3B";
  Post(id, message, Loopback(0x403));
  EXPECT_TRUE(TurnUntil([&] { return board->got().find("&#65535;</font>") != std::string::npos; }));
}

TEST_F(ServerLimitsTest, BoardsWithoutTheirUserAreClosedAndTheNewBoardGetsEveryPush) {
  Start(SafetyLimits{});
  const uint32_t a = Loopback(0x501);
  const std::string ann = Login("Ann", a);
  const std::string bob = Login("Bob", Loopback(0x502));
  auto bob_board = OpenBoard(bob, Loopback(0x502));
  auto first = OpenBoard(ann, a);
  auto second = OpenBoard(ann, a);
  EXPECT_TRUE(TurnUntil([&] { return first->ended(); }));
  EXPECT_FALSE(second->ended());

  Post(bob, "one", Loopback(0x502));
  Post(bob, "two", Loopback(0x502));
  EXPECT_TRUE(TurnUntil([&] { return second->got().find(">two<") != std::string::npos; }));
  EXPECT_NE(std::string::npos, second->got().find(">one<"));

  // Bob exits: his board is closed, and Ann's board hears of it.
  auto exit = Connect(Loopback(0x502));
  exit->Send("GET /exit.htm?CHATUSERID=" + bob + " HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(TurnUntil([&] { return bob_board->ended() && exit->ended(); }));
  EXPECT_TRUE(TurnUntil([&] { return second->got().find("Bob exited.") != std::string::npos; }));
  EXPECT_FALSE(second->ended());
}

TEST_F(ServerLimitsTest, LongMessageOfApostrophesReachesEveryReadingBoardWhole) {
  Start(SafetyLimits{});
  std::vector<std::string> ids;
  std::vector<std::unique_ptr<Client>> boards;
  for (uint32_t i = 0; i < 5; ++i) {
    const uint32_t source = Loopback(0x600 + i);
    ids.push_back(Login("u" + std::to_string(i), source));
    boards.push_back(OpenBoard(ids.back(), source));
  }
  const std::string message(60 * 1024, '\'');
  Post(ids[0], message, Loopback(0x600));
  std::string whole;
  for (size_t i = 0; i < message.size(); ++i) whole += "&#146;";
  whole += "</font>";
  for (auto& board : boards) {
    EXPECT_TRUE(TurnUntil([&] { return board->got().find(whole) != std::string::npos; }));
    EXPECT_FALSE(board->ended());
  }
  EXPECT_NE(std::string::npos, server_->StatusReport().find("open board streams: 5"));
}

}  // namespace
}  // namespace parlix
