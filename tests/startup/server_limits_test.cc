// The whole server over real loopback sockets, with small limits injected
// and the clock moved by hand. Each simulated visitor has its own 127.x.y.z
// source address, as a visitor on the internet has its own address.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/loopback_client.h"
#include "platform/ip_address.h"
#include "platform/log.h"
#include "startup/server.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

using Client = LoopbackClient;

// The test's own temporary folder as the working directory, where the
// server looks for static files; the old one again at the end.
class TemporaryWorkingDirectory {
 public:
  TemporaryWorkingDirectory() : old_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    char path[] = "/tmp/parlix_files_XXXXXX";
    if (mkdtemp(path) != nullptr && chdir(path) == 0) path_ = path;
  }
  ~TemporaryWorkingDirectory() {
    for (const std::string& name : files_) (void)unlink(name.c_str());
    if (old_ >= 0) {
      (void)!fchdir(old_);
      close(old_);
    }
    if (!path_.empty()) (void)rmdir(path_.c_str());
  }
  TemporaryWorkingDirectory(const TemporaryWorkingDirectory&) = delete;
  TemporaryWorkingDirectory& operator=(const TemporaryWorkingDirectory&) = delete;

  // Writes `size` bytes to `name` in it.
  bool Write(const std::string& name, size_t size) {
    if (path_.empty()) return false;
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    files_.push_back(name);
    const std::string block(size_t{1} << 20, 'j');
    bool ok = true;
    for (size_t left = size; ok && left > 0;) {
      const size_t n = std::min(left, block.size());
      ok = write(fd, block.data(), n) == static_cast<ssize_t>(n);
      left -= n;
    }
    close(fd);
    return ok;
  }

 private:
  int old_;
  std::string path_;
  std::vector<std::string> files_;
};

class ServerLimitsTest : public ::testing::Test {
 protected:
  void Start(const SafetyLimits& limits, int pause_ms = 0) {
    // A fresh journal for each server: nothing held back from an earlier one.
    server_.reset();
    journal_.clear();
    log_ = std::make_unique<Logger>(clock_);
    log_->CaptureForTest(&journal_);
    server_ = std::make_unique<Server>(clock_, pause_ms, limits);
    // The clock is moved by hand, often by many seconds at once; the test
    // that is about a stopped server turns this back on.
    server_->CountEverySpellForTest();
    server_->SetLogger(log_.get());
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

  std::unique_ptr<Client> Connect(uint32_t source, int receive_buffer = 0) {
    auto c = std::make_unique<Client>(port_, source, receive_buffer);
    EXPECT_TRUE(c->connected());
    return c;
  }
  // A figure of the status report ("parlix_boards_open", ...); -1 if absent.
  long Figure(const std::string& name) const {
    const std::string report = server_->StatusReport();
    const std::string line = "\n<6>" + name + " ";
    const size_t at = report.find(line);
    return at == std::string::npos ? -1 : std::stol(report.substr(at + line.size()));
  }

  // Logs `name` in from `source`; returns the id, or "" with the answer in
  // *page. `headers` are header lines, each ending in CR LF.
  std::string Login(std::string_view name, uint32_t source, std::string* page = nullptr,
                    std::string_view headers = "") {
    auto c = Connect(source);
    c->Send("POST /parlix.htm HTTP/1.0\r\n" + std::string(headers) + "\r\nUserName=" +
            std::string(name));
    EXPECT_TRUE(TurnUntil([&] { return c->ended(); }));
    if (page != nullptr) *page = c->got();
    const size_t at = c->got().find("CHATUSERID=");
    return at == std::string::npos ? "" : c->got().substr(at + 11, 24);
  }
  // Opens a board for `id`; it has its page once the history line is in.
  std::unique_ptr<Client> OpenBoard(const std::string& id, uint32_t source,
                                    int receive_buffer = 0, std::string_view headers = "") {
    auto c = Connect(source, receive_buffer);
    c->Send("GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n" + std::string(headers) + "\r\n");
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

  // Lines written since the last Start, one string each.
  std::vector<std::string> JournalLines() const {
    std::vector<std::string> lines;
    for (size_t at = 0; at < journal_.size();) {
      const size_t end = journal_.find('\n', at);
      lines.push_back(journal_.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  FakeClock clock_;
  // Declared before the server, which reports to it while it lives.
  std::unique_ptr<Logger> log_;
  std::string journal_;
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
      [&] { return server_->StatusReport().find("\n<6>parlix_connections_in_use 10000\n") != std::string::npos; },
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
  EXPECT_NE(std::string::npos, server_->StatusReport().find("\n<6>parlix_registry_consistent 1\n"));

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
  // At pause 0 the whole message goes out with no time passing.
  EXPECT_TRUE(TurnUntil([&] { return board->got().find(">quick<") != std::string::npos; }));
  EXPECT_TRUE(TurnUntil([&] { return !server_->chat().Status().line_broadcast_running; }));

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
  // Its fillers wait for the pause: two of them, 50 ms each.
  Turns(5);
  EXPECT_TRUE(server_->chat().Status().line_broadcast_running);
  clock_.Advance(milliseconds(50));
  Turns(5);
  EXPECT_TRUE(server_->chat().Status().line_broadcast_running);
  clock_.Advance(milliseconds(50));
  EXPECT_TRUE(TurnUntil([&] { return !server_->chat().Status().line_broadcast_running; }));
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

// A request sent whole, header block and all, is held to the same cap as
// one that trickles in: what arrives in one go is never held, and was let
// through whatever its size.
TEST_F(ServerLimitsTest, WholeRequestsPastTheSizeCapAreClosedWithoutAnAnswer) {
  Start(SafetyLimits{});
  const std::string id = Login("Ann", Loopback(0x411));
  ASSERT_FALSE(id.empty());
  // `head` filled up with a cookie to exactly `size` bytes, empty line included.
  const auto sized = [](std::string head, size_t size) {
    head += "Cookie: c=";
    const std::string end = "\r\n\r\n";
    head += std::string(size - head.size() - end.size(), 'c');
    return head + end;
  };
  std::string url = "GET /submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C1&CHATUSERID=" +
                    id + "&newmsg=";
  for (int i = 0; i < 4000; ++i) url += "%26%2365535%3B";
  url += " HTTP/1.0\r\n";
  struct Case {
    const char* what;
    std::string request;
    bool answered;
  };
  const Case cases[] = {
      {"a long message and a long cookie", sized(url, 126 * 1000), false},
      {"the header block one byte past the cap", sized("GET / HTTP/1.0\r\n", RequestIntake::kMaxPending + 1), false},
      {"the header block at the cap", sized("GET / HTTP/1.0\r\n", RequestIntake::kMaxPending), true},
      {"a login with a long cookie", sized("POST /parlix.htm HTTP/1.0\r\n", 70000) + "UserName=Bob", false},
  };
  uint32_t source = 0x420;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect(Loopback(++source));
    client->Send(c.request);
    EXPECT_TRUE(TurnUntil([&] { return client->ended(); }));
    if (c.answered) {
      EXPECT_TRUE(client->got().starts_with("HTTP/1.")) << client->got().substr(0, 40);
    } else {
      EXPECT_EQ("", client->got().substr(0, 40));
    }
  }
  EXPECT_NE(std::string::npos, journal_.find("request over 65536 bytes"));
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
  // The longest the input form sends: 24 KB once escaped.
  const std::string message(ChatRoom::kMaxMessageCharacters, '\'');
  Post(ids[0], message, Loopback(0x600));
  std::string whole;
  for (size_t i = 0; i < message.size(); ++i) whole += "&#146;";
  whole += "</font>";
  for (auto& board : boards) {
    EXPECT_TRUE(TurnUntil([&] { return board->got().find(whole) != std::string::npos; }));
    EXPECT_FALSE(board->ended());
  }
  EXPECT_NE(std::string::npos, server_->StatusReport().find("\n<6>parlix_boards_open 5\n"));
}

TEST_F(ServerLimitsTest, PostsPastTheBucketAreToldOnThePostersBoardOnly) {
  SafetyLimits limits;
  limits.post_burst = 2;
  limits.post_rate = 1.0;
  Start(limits);
  const uint32_t a = Loopback(0x701);
  const uint32_t b = Loopback(0x702);
  const std::string ann = Login("Ann", a);
  const std::string bob = Login("Bob", b);
  auto ann_board = OpenBoard(ann, a);
  auto bob_board = OpenBoard(bob, b);
  constexpr std::string_view kTooFast = "Your message was not sent: you are posting too fast.";

  for (const char* text : {"one", "two", "three"}) Post(ann, text, a);
  EXPECT_TRUE(TurnUntil([&] { return ann_board->got().find(kTooFast) != std::string::npos; }));
  // Bob's line comes after everything of Ann's on both boards.
  Post(bob, "after", b);
  EXPECT_TRUE(TurnUntil([&] {
    return bob_board->got().find(">after<") != std::string::npos &&
           ann_board->got().find(">after<") != std::string::npos;
  }));
  for (Client* board : {ann_board.get(), bob_board.get()}) {
    EXPECT_NE(std::string::npos, board->got().find(">two<"));
    EXPECT_EQ(std::string::npos, board->got().find(">three<"));
  }
  EXPECT_EQ(std::string::npos, bob_board->got().find(kTooFast));

  // A second later Ann has a post again.
  clock_.Advance(milliseconds(1000));
  Post(ann, "four", a);
  EXPECT_TRUE(TurnUntil([&] { return bob_board->got().find(">four<") != std::string::npos; }));
}

TEST_F(ServerLimitsTest, TimersKeepTheirBeatWhileTheQueueRunsForSeconds) {
  // At the default pause. Sixty-four users post the longest message the form
  // sends at once; each line (24 KB escaped) is a step of its own, two
  // pauses each, six seconds in all. Meanwhile the session tick must still
  // expire a user without a board, the request deadline still close an idle
  // connection and a status request still be answered, each long before the
  // queue has run.
  SafetyLimits limits;
  limits.request_deadline = milliseconds(3000);
  limits.max_new_users_per_prefix = 0;  // sixty-four of one /24 without a board
  Start(limits, /*pause_ms=*/50);
  constexpr uint32_t kPosters = 64;
  constexpr uint32_t kBoards = 20;
  std::vector<std::unique_ptr<Client>> boards;
  for (uint32_t i = 0; i < kBoards; ++i) {
    const uint32_t source = Loopback(0x900 + i);
    boards.push_back(OpenBoard(Login("b" + std::to_string(i), source), source));
  }
  const std::string zed = Login("Zed", Loopback(0xA00));
  // Time passes by hand to just before Zed's board is overdue: the ticks at
  // 30 and 35 s both fall inside the queue's run below.
  for (int s = 0; s < 29; ++s) {
    for (const std::unique_ptr<Client>& board : boards) (void)board->got();
    clock_.Advance(milliseconds(1000));
    Turns(1);
  }
  ASSERT_GE(server_->chat().registry().FindById(zed), 0);

  volatile std::sig_atomic_t status_requested = 0;
  server_->WatchStatusFlag(&status_requested);
  testing::internal::CaptureStderr();
  // Apostrophes, each escaped to six bytes on the boards; a token first
  // tells the lines apart.
  std::string apostrophes;
  for (int i = 0; i < 3990; ++i) apostrophes += "%27";
  std::vector<std::unique_ptr<Client>> posts;
  for (uint32_t i = 0; i < kPosters; ++i) {
    const uint32_t source = Loopback(0x800 + i);
    const std::string id = Login("k" + std::to_string(i), source);
    ASSERT_FALSE(id.empty()) << i;
    posts.push_back(Connect(source));
    posts.back()->Send("GET /submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C1&CHATUSERID=" + id +
                       "&newmsg=m" + std::to_string(i) + "z" + apostrophes + " HTTP/1.0\r\n\r\n");
  }
  const auto queued = [&] {
    const ChatRoomStatus status = server_->chat().Status();
    return static_cast<int>(status.queued_broadcasts) + (status.line_broadcast_running ? 1 : 0);
  };
  // Every post taken: a message each, the first one's step under way.
  ASSERT_TRUE(TurnUntil([&] { return queued() >= static_cast<int>(kPosters); }, 5000));

  // Ten milliseconds at a time, a turn each, while the queue runs. What the
  // queue held when each of the three things happened; -1: never.
  int queued_at_expiry = -1, queued_at_report = -1, queued_at_close = -1;
  std::unique_ptr<Client> idle;
  const auto queue_done = [&] {
    return queued() == 0 && server_->chat().registry().FindById(zed) < 0;
  };
  for (int step = 0; step < 3000 && !queue_done(); ++step) {
    // The boards read as browsers do: a board that left its lines unread
    // for a minute on the clock would be a stalled one.
    for (const std::unique_ptr<Client>& board : boards) (void)board->got();
    const ChatRoom& chat = server_->chat();
    const int now_queued = queued();
    if (step == 10) {
      status_requested = 1;
      idle = std::make_unique<Client>(port_, Loopback(0xB00));
    }
    if (queued_at_expiry < 0 && chat.registry().FindById(zed) < 0) queued_at_expiry = now_queued;
    if (queued_at_report < 0 && step > 10 && status_requested == 0) queued_at_report = now_queued;
    // The posters' connections close as their lines go out, so the idle
    // one is watched from its own end.
    if (idle != nullptr && queued_at_close < 0 && idle->ended()) queued_at_close = now_queued;
    clock_.Advance(milliseconds(10));
    Turns(1);
  }
  EXPECT_TRUE(queue_done());
  (void)testing::internal::GetCapturedStderr();

  EXPECT_GT(queued_at_expiry, 0);
  EXPECT_GT(queued_at_report, 0);
  // The report goes through the log, each line at info.
  EXPECT_NE(std::string::npos, journal_.find("<6>parlix status report\n"));
  EXPECT_GT(queued_at_close, 0);
  ASSERT_NE(nullptr, idle);
  EXPECT_TRUE(TurnUntil([&] { return idle->ended(); }));
  EXPECT_EQ("", idle->got());
  // The whole queue reached every board, in the order it was posted.
  for (size_t b = 0; b < boards.size(); ++b) {
    SCOPED_TRACE(b);
    const std::string& got = boards[b]->got();
    size_t at = 0;
    for (uint32_t i = 0; i < kPosters; ++i) {
      at = got.find("m" + std::to_string(i) + "z", at);
      ASSERT_NE(std::string::npos, at) << i;
    }
    // Zed left before or after the boards heard of the arrival: a board
    // hears both ends of the visit or neither.
    EXPECT_EQ(got.find(">Zed entered") == std::string::npos,
              got.find(">Zed exited.") == std::string::npos);
  }
  EXPECT_EQ(static_cast<int>(kBoards + kPosters), server_->chat().registry().RowCount());
}

// A name of 50 characters as the login form posts it, each character a
// 10-byte character reference; the last one tells the names apart.
std::string LongName(int n) {
  std::string name;
  for (int i = 0; i < 49; ++i) name += "%26%231114111%3B";
  return name + "%26%23" + std::to_string(1000000 + n) + "%3B";
}

TEST_F(ServerLimitsTest, BoardPagePastTheOutputCapOpensWholeForANewcomerAndOnReload) {
  SafetyLimits limits;
  limits.max_new_users_per_address = 0;  // one address fills the room here
  limits.login_rate = 0;
  limits.max_new_users_per_prefix = 0;
  limits.prefix_login_rate = 0;
  limits.post_rate = 0;
  Start(limits);
  const uint32_t source = Loopback(0x701);
  // About 500 bytes of each name go into the page: 2200 make it larger
  // than the cap on what may wait for one connection.
  constexpr int kUsers = 2200;
  // Each posts once, which announces it: a page lists only those announced.
  for (int i = 0; i < kUsers; ++i) {
    const std::string user = Login(LongName(i), source);
    ASSERT_EQ(24u, user.size()) << i;
    Post(user, "x", source);
  }
  const std::string id = Login(LongName(kUsers), source);
  ASSERT_EQ(24u, id.size());

  // The page ends with the latest line of the history: the newcomer's arrival.
  const std::string arrival = "&#" + std::to_string(1000000 + kUsers) + "; entered the chat room";
  std::vector<std::unique_ptr<Client>> boards;
  for (const char* round : {"newcomer", "reload"}) {
    SCOPED_TRACE(round);
    boards.push_back(Connect(source));
    Client& board = *boards.back();
    board.Send("GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(TurnUntil([&] { return board.got().find(arrival) != std::string::npos; }, 20000));
    const std::string& got = board.got();
    EXPECT_GT(got.size(), SafetyLimits{}.max_output_per_conn);
    EXPECT_NE(std::string::npos, got.find("<script>WriteList();</script>"));
    // Every name present is in it, each once.
    size_t names = 0;
    for (size_t at = got.find("'&#1114111;"); at != std::string::npos;
         at = got.find("'&#1114111;", at + 1))
      ++names;
    EXPECT_EQ(static_cast<size_t>(kUsers + 1), names);
    EXPECT_FALSE(board.ended());
  }
  // The reload replaced the first board, which has ended.
  EXPECT_TRUE(TurnUntil([&] { return boards[0]->ended(); }));
  EXPECT_EQ(1, Figure("parlix_boards_open"));
}

// A board that stops taking its output, with or without closing its
// sending half, beside a board that reads.
TEST_F(ServerLimitsTest, BoardWhoseOutputStopsMovingIsClosedAndItsUserLeavesWhileAReaderStays) {
  struct Case {
    const char* what;
    bool half_close;
  };
  const Case kCases[] = {{"never reads", false}, {"half-closed", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SafetyLimits limits;
    limits.post_rate = 0;  // the lines below come quicker than people post
    Start(limits);
    const uint32_t r = Loopback(0x801);
    const uint32_t s = Loopback(0x802);
    const std::string reader_id = Login("Reader", r);
    const std::string still_id = Login("Still", s);
    auto reader = OpenBoard(reader_id, r);
    auto still = OpenBoard(still_id, s, /*receive_buffer=*/4096);

    // Lines of about 24 KB each (the longest the form sends) until output
    // waits in the server for the board that does not read: the kernel's
    // buffers take megabytes first. The reader takes every line whole.
    for (int n = 0; n < 600 && Figure("parlix_output_waiting_bytes") == 0; ++n) {
      const std::string end = "end" + std::to_string(n) + "</font>";
      Post(reader_id, std::string(3990, '\'') + "end" + std::to_string(n), r);
      ASSERT_TRUE(TurnUntil([&] { return reader->got().find(end) != std::string::npos; }, 5000));
    }
    ASSERT_GT(Figure("parlix_output_waiting_bytes"), 0);
    if (c.half_close) {
      still->HalfClose();
      // With output waiting, the end of its requests does not end it.
      Turns(5);
    }
    ASSERT_EQ(2, Figure("parlix_connections_in_use"));  // the two boards

    // A minute less a second without progress; the reader keeps reading.
    for (int second = 1; second < 60; ++second) {
      clock_.Advance(milliseconds(1000));
      Turns(2);
      reader->Poll();
    }
    EXPECT_EQ(2, Figure("parlix_connections_in_use"));
    clock_.Advance(milliseconds(1000));
    ASSERT_TRUE(TurnUntil([&] {
      reader->Poll();
      return Figure("parlix_connections_in_use") == 1;
    }));
    // Its user leaves at the next session tick, and nothing of it is held.
    clock_.Advance(milliseconds(5000));
    EXPECT_TRUE(
        TurnUntil([&] { return reader->got().find("Still exited.") != std::string::npos; }));
    EXPECT_EQ(1, Figure("parlix_users_present"));
    EXPECT_EQ(0, Figure("parlix_output_waiting_bytes"));
    EXPECT_FALSE(reader->ended());
    EXPECT_TRUE(TurnUntil([&] { return still->ended(); }));
  }
}

TEST_F(ServerLimitsTest, FullPoolOfUnreadAnswersMakesRoomForANewcomer) {
  SafetyLimits limits;
  limits.max_connections = 6;
  // The server serves the folder it starts in.
  TemporaryWorkingDirectory folder;
  Start(limits);
  // Several times what the kernel's buffers take for one client.
  ASSERT_TRUE(folder.Write("big.jpg", size_t{16} << 20));
  std::vector<std::unique_ptr<Client>> downloads;
  for (uint32_t i = 0; i < 6; ++i) {
    downloads.push_back(Connect(Loopback(0x901 + i), /*receive_buffer=*/4096));
    downloads.back()->Send("GET /big.jpg HTTP/1.0\r\n\r\n");
  }
  // Each answer starts at once and goes out until the buffers are full.
  ASSERT_TRUE(TurnUntil([&] {
    return std::all_of(downloads.begin(), downloads.end(), [](auto& d) { return d->Unread() > 0; });
  }));
  ASSERT_EQ(6, Figure("parlix_connections_in_use"));

  // Stalled for less than 5 s: nothing gives way yet.
  clock_.Advance(milliseconds(4900));
  auto early = Connect(Loopback(0x910));
  early->Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(TurnUntil([&] { return early->ended(); }));
  EXPECT_EQ("", early->got());
  EXPECT_EQ(6, Figure("parlix_open_sockets"));

  // A visitor logs in, opens the board and posts: its login and its post
  // each take the place of an unread answer (the board takes the index the
  // answered login gave back).
  clock_.Advance(milliseconds(100));
  const uint32_t visitor = Loopback(0x911);
  const std::string id = Login("Vera", visitor);
  ASSERT_EQ(24u, id.size());
  auto board = OpenBoard(id, visitor);
  Post(id, "room+at+last", visitor);
  EXPECT_TRUE(TurnUntil([&] { return board->got().find("room at last") != std::string::npos; }));
  EXPECT_EQ(5, Figure("parlix_connections_in_use"));
}

TEST_F(ServerLimitsTest, OnAFullPoolAnAddressAtItsLimitMakesRoomOnlyFromItself) {
  SafetyLimits limits;
  limits.max_connections = 8;
  limits.max_conn_per_address = 3;
  Start(limits);
  // Waits longest of all, halfway through its request.
  auto innocent = Connect(Loopback(0xA01));
  innocent->Send("GET / HT");
  ASSERT_TRUE(TurnUntil([&] { return Figure("parlix_connections_in_use") == 1; }));
  std::vector<std::unique_ptr<Client>> own;  // at the address's limit
  for (int i = 0; i < 3; ++i) own.push_back(Connect(Loopback(0xA02)));
  ASSERT_TRUE(TurnUntil([&] { return Figure("parlix_connections_in_use") == 4; }));
  std::vector<std::unique_ptr<Client>> others;
  for (uint32_t i = 0; i < 4; ++i) others.push_back(Connect(Loopback(0xA03 + i % 2)));
  ASSERT_TRUE(TurnUntil([&] { return Figure("parlix_connections_in_use") == 8; }));

  auto again = Connect(Loopback(0xA02));
  EXPECT_TRUE(TurnUntil([&] { return own[0]->ended(); }));
  EXPECT_EQ("", own[0]->got());
  Turns(5);
  EXPECT_FALSE(own[1]->ended() || own[2]->ended());
  for (auto& o : others) EXPECT_FALSE(o->ended());
  EXPECT_FALSE(innocent->ended());

  innocent->Send("TP/1.0\r\n\r\n");
  EXPECT_TRUE(TurnUntil([&] { return innocent->ended(); }));
  EXPECT_NE(std::string::npos, innocent->got().find("UserName"));
  again->Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(TurnUntil([&] { return again->ended(); }));
  EXPECT_NE(std::string::npos, again->got().find("UserName"));
}

TEST_F(ServerLimitsTest, VisitorsBehindATrustedProxyAreCountedByTheAddressItForwards) {
  SafetyLimits limits;
  limits.max_conn_per_address = 3;
  limits.max_new_users_per_address = 2;
  limits.trusted_proxies = {*ParseAddressBlock("127.0.0.1")};
  Start(limits);
  const uint32_t proxy = Loopback(1);
  const auto from = [](std::string_view list) {
    return "X-Forwarded-For: " + std::string(list) + "\r\n";
  };

  // More connections from the proxy than one address may hold, none with
  // its request yet: none gives way, since none is the proxy's own.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(Connect(proxy));
  Turns(5);

  // Users without a board, per forwarded client.
  std::string page;
  const std::string ann = Login("Ann", proxy, nullptr, from("203.0.113.1"));
  const std::string bob = Login("Bob", proxy, nullptr, from("203.0.113.1"));
  EXPECT_EQ("", Login("Cy", proxy, &page, from("203.0.113.1")));
  EXPECT_NE(std::string::npos, page.find("full")) << page;
  // An address the sender put in front of the proxy's entry changes nothing.
  EXPECT_EQ("", Login("Cy", proxy, &page, from("198.51.100.9, 203.0.113.1")));
  EXPECT_EQ(24u, Login("Cy", proxy, nullptr, from("203.0.113.2")).size());
  // Without the field the proxy is the client.
  EXPECT_EQ(24u, Login("Eve", proxy).size());
  EXPECT_EQ(24u, Login("Fay", proxy).size());
  EXPECT_EQ("", Login("Gus", proxy));
  // From any other peer the field is not believed.
  const uint32_t direct = Loopback(0x701);
  EXPECT_EQ(24u, Login("Hal", direct, nullptr, from("203.0.113.3")).size());
  EXPECT_EQ(24u, Login("Ida", direct, nullptr, from("203.0.113.4")).size());
  EXPECT_EQ("", Login("Jo", direct, nullptr, from("203.0.113.5")));

  // Open connections, per forwarded client: three boards of one client
  // behind the proxy; a fourth request of that client is closed unanswered,
  // another client's is served.
  auto board_ann = OpenBoard(ann, proxy, 0, from("203.0.113.1"));
  auto board_bob = OpenBoard(bob, proxy, 0, from("203.0.113.1"));
  const std::string dee = Login("Dee", proxy, nullptr, from("203.0.113.1"));
  auto board_dee = OpenBoard(dee, proxy, 0, from("203.0.113.1"));
  auto fourth = Connect(proxy);
  fourth->Send("GET / HTTP/1.0\r\n" + from("203.0.113.1") + "\r\n");
  EXPECT_TRUE(TurnUntil([&] { return fourth->ended(); }));
  EXPECT_EQ("", fourth->got());
  auto other = Connect(proxy);
  other->Send("GET / HTTP/1.0\r\n" + from("203.0.113.2") + "\r\n");
  EXPECT_TRUE(TurnUntil([&] { return other->ended(); }));
  EXPECT_NE(std::string::npos, other->got().find("UserName"));
  EXPECT_FALSE(board_ann->ended() || board_bob->ended() || board_dee->ended());
  for (auto& c : idle) EXPECT_FALSE(c->ended());
}

// IPv6 visitors behind a trusted proxy, each /64 a client of its own: the
// bounds per /48 hold many /64s of one network together, and refuse only
// the newest logins, never a user present.
TEST_F(ServerLimitsTest, ManyIpv6ClientsOfOneNetworkBehindAProxyMeetTheBoundsOfTheirPrefix) {
  SafetyLimits limits;
  limits.max_new_users_per_prefix = 2;
  limits.prefix_login_burst = 3;
  limits.prefix_login_rate = 1;
  limits.trusted_proxies = {*ParseAddressBlock("127.0.0.1")};
  Start(limits);
  const uint32_t proxy = Loopback(1);
  const auto from = [](std::string_view client) {
    return "X-Forwarded-For: " + std::string(client) + "\r\n";
  };
  struct Case {
    const char* client;
    bool admitted;
  };
  // Two users without a board from 2001:db8:7::/48 are its bound; its
  // neighbours are other networks.
  const Case kBoardless[] = {
      {"2001:db8:7:1::5", true},
      {"2001:db8:7:ffff:1:2:3:4", true},
      {"2001:db8:7:2::5", false},
      {"2001:db8:7::1", false},
      {"2001:db8:8::1", true},
      {"2001:db8:6:ffff:ffff:ffff:ffff:ffff", true},
  };
  std::vector<std::string> ids;
  int n = 0;
  for (const Case& c : kBoardless) {
    SCOPED_TRACE(c.client);
    std::string page;
    const std::string id = Login("u" + std::to_string(++n), proxy, &page, from(c.client));
    EXPECT_EQ(c.admitted, id.size() == 24u) << page;
    if (!c.admitted) {
      EXPECT_NE(std::string::npos, page.find("full")) << page;
    }
    ids.push_back(id);
  }
  EXPECT_NE(std::string::npos,
            journal_.find("users without an open board per /48 at their limit of 2: room-full "
                          "page for a login from 2001:db8:7:2::/64"))
      << journal_;
  // Once a board has opened, the network has room for one more newcomer.
  auto board = OpenBoard(ids[0], proxy, 0, from("2001:db8:7:1::5"));
  EXPECT_EQ(24u, Login("u7", proxy, nullptr, from("2001:db8:7:3::1")).size());
  // That was the third login the network was let in of its burst of three
  // (the refused ones cost nothing): the next, from yet another /64, is past
  // the network's pace, and the users present stay.
  std::string page;
  EXPECT_EQ("", Login("u8", proxy, &page, from("2001:db8:7:4::1")));
  EXPECT_NE(std::string::npos, page.find("full")) << page;
  EXPECT_NE(std::string::npos,
            journal_.find("logins per /48 passed their pace: room-full page for a login from "
                          "2001:db8:7:4::/64"))
      << journal_;
  EXPECT_EQ(5, Figure("parlix_users_present"));
  EXPECT_FALSE(board->ended());
}

TEST_F(ServerLimitsTest, TlsHelloOnThePlainPortIsClosedAtOnce) {
  Start(SafetyLimits{});
  // The start of a client hello: a handshake record of TLS 1.0's framing.
  auto tls = Connect(Loopback(0x801));
  tls->Send(std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
  // Nothing moves the clock: only the hello itself can have closed it.
  EXPECT_TRUE(TurnUntil([&] { return tls->ended(); }));
  EXPECT_EQ("", tls->got());
  EXPECT_TRUE(LoginPageServed(Loopback(0x802)));
}

// Every limit that refuses or closes a client says so once, naming the
// limit and the client (the forwarded one behind a trusted proxy), and
// nothing that could identify a user or what was written.
TEST_F(ServerLimitsTest, EachLimitThatRefusesOrClosesAClientTellsTheOperatorWhichAndWhom) {
  // The dotted form of Loopback(n).
  const auto at = [](uint32_t n) {
    return "127.0." + std::to_string(n >> 8) + "." + std::to_string(n & 0xFF);
  };
  const std::string proxy_field = "X-Forwarded-For: 203.0.113.9\r\n";
  // Each server starts in a folder of its own, which it serves.
  std::unique_ptr<TemporaryWorkingDirectory> folder;
  // A download the client stops reading once the kernel's buffers are full.
  const auto stalled_download = [&](uint32_t source) {
    EXPECT_TRUE(folder->Write("big.jpg", size_t{16} << 20));
    auto d = Connect(source, /*receive_buffer=*/4096);
    d->Send("GET /big.jpg HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(TurnUntil([&] { return d->Unread() > 0; }));
    return d;
  };
  const auto until_told = [&] { EXPECT_TRUE(TurnUntil([&] { return !journal_.empty(); })); };

  struct Case {
    const char* limit;
    std::function<void(SafetyLimits&)> set;
    std::function<void()> trigger;
    std::string told;
  };
  const Case kCases[] = {
      {"request deadline", [](SafetyLimits&) {},
       [&] {
         auto idle = Connect(Loopback(0xB01));
         Turns(5);
         clock_.Advance(milliseconds(30500));
         EXPECT_TRUE(TurnUntil([&] { return idle->ended(); }));
       },
       "no complete request within 30 s: closed a connection of " + at(0xB01) + " unanswered"},
      {"connections per address: the oldest waiting one gives way",
       [](SafetyLimits& l) { l.max_conn_per_address = 1; },
       [&] {
         auto first = Connect(Loopback(0xB02));
         Turns(5);
         auto second = Connect(Loopback(0xB02));
         EXPECT_TRUE(TurnUntil([&] { return first->ended(); }));
       },
       "connections per client address at their limit of 1: closed the connection of " + at(0xB02) +
           " that had waited longest for its request"},
      {"connections per address: nothing to give way",
       [](SafetyLimits& l) { l.max_conn_per_address = 1; },
       [&] {
         auto board = OpenBoard(Login("Ann", Loopback(0xB03)), Loopback(0xB03));
         auto more = Connect(Loopback(0xB03));
         more->Send("GET / HTTP/1.0\r\n\r\n");
         EXPECT_TRUE(TurnUntil([&] { return more->ended(); }));
       },
       "connections per client address at their limit of 1: closed a new connection of " +
           at(0xB03) + " unanswered"},
      {"all connections: the oldest waiting one gives way",
       [](SafetyLimits& l) { l.max_connections = 1; },
       [&] {
         auto idle = Connect(Loopback(0xB04));
         EXPECT_TRUE(TurnUntil([&] { return Figure("parlix_connections_in_use") == 1; }));
         auto newcomer = Connect(Loopback(0xB05));
         EXPECT_TRUE(TurnUntil([&] { return idle->ended(); }));
       },
       "all 1 connections in use: closed the connection of " + at(0xB04) +
           " that had waited longest for its request, for " + at(0xB05)},
      {"all connections: nothing to give way", [](SafetyLimits& l) { l.max_connections = 1; },
       [&] {
         auto board = OpenBoard(Login("Ann", Loopback(0xB06)), Loopback(0xB06));
         auto refused = Connect(Loopback(0xB07));
         EXPECT_TRUE(TurnUntil([&] { return refused->ended(); }));
       },
       "all 1 connections in use and none can give way: refused a connection from " + at(0xB07)},
      {"all connections: a stalled answer gives way",
       [](SafetyLimits& l) { l.max_connections = 1; },
       [&] {
         auto download = stalled_download(Loopback(0xB08));
         clock_.Advance(milliseconds(5000));
         auto newcomer = Connect(Loopback(0xB09));
         until_told();
       },
       "all 1 connections in use: closed a connection of " + at(0xB08) +
           " whose output had not moved for 5 s, for " + at(0xB09)},
      {"output progress deadline", [](SafetyLimits&) {},
       [&] {
         auto download = stalled_download(Loopback(0xB0A));
         clock_.Advance(milliseconds(60000));
         until_told();
       },
       "output not taken for 60 s: closed a connection of " + at(0xB0A)},
      {"request size cap", [](SafetyLimits&) {},
       [&] {
         auto big = Connect(Loopback(0xB0B));
         big->Send("GET /" + std::string(RequestIntake::kMaxPending, 'a'));
         EXPECT_TRUE(TurnUntil([&] { return big->ended(); }));
       },
       "request over 65536 bytes: closed a connection of " + at(0xB0B) + " unanswered"},
      {"held request bytes", [](SafetyLimits& l) { l.held_request_budget = 1000; },
       [&] {
         auto most = Connect(Loopback(0xB0C));
         most->Send("GET /" + std::string(600, 'a'));
         EXPECT_TRUE(
             TurnUntil([&] { return Figure("parlix_request_held_bytes") == 605; }));
         auto less = Connect(Loopback(0xB0D));
         less->Send("GET /" + std::string(500, 'b'));
         EXPECT_TRUE(TurnUntil([&] { return most->ended(); }));
       },
       "bytes held for unfinished requests over the budget of 1000 (this one held 605): closed a "
       "connection of " +
           at(0xB0C) + " unanswered"},
      {"TLS hello", [](SafetyLimits&) {},
       [&] {
         auto tls = Connect(Loopback(0xB0E));
         tls->Send(std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
         EXPECT_TRUE(TurnUntil([&] { return tls->ended(); }));
       },
       "TLS hello on the plain HTTP port: closed a connection of " + at(0xB0E) + " unanswered"},
      {"users without a board per address",
       [](SafetyLimits& l) { l.max_new_users_per_address = 1; },
       [&] {
         EXPECT_EQ(24u, Login("Ann", Loopback(0xB0F)).size());
         EXPECT_EQ("", Login("Bob", Loopback(0xB0F)));
       },
       "users without an open board per client address at their limit of 1: room-full page for a "
       "login from " +
           at(0xB0F)},
      {"name length", [](SafetyLimits&) {},
       [&] { EXPECT_EQ("", Login(std::string(51, 'n'), Loopback(0xB10))); },
       "name over 50 characters: login page again for a login from " + at(0xB10)},
      {"posting rate", [](SafetyLimits& l) { l.post_burst = 1; },
       [&] {
         const std::string id = Login("Ann", Loopback(0xB11));
         Post(id, "first", Loopback(0xB11));
         Post(id, "second", Loopback(0xB11));
       },
       "posting rate passed: message of a user from " + at(0xB11) + " not sent"},
      {"behind a trusted proxy: the forwarded client",
       [](SafetyLimits& l) {
         l.max_new_users_per_address = 1;
         l.trusted_proxies = {*ParseAddressBlock("127.0.0.1")};
       },
       [&] {
         EXPECT_EQ(24u, Login("Ann", Loopback(1), nullptr, proxy_field).size());
         EXPECT_EQ("", Login("Bob", Loopback(1), nullptr, proxy_field));
       },
       "users without an open board per client address at their limit of 1: room-full page for a "
       "login from 203.0.113.9"},
      {"behind a trusted proxy: before the client is named",
       [](SafetyLimits& l) { l.trusted_proxies = {*ParseAddressBlock("127.0.0.1")}; },
       [&] {
         auto idle = Connect(Loopback(1));
         Turns(5);
         clock_.Advance(milliseconds(30500));
         EXPECT_TRUE(TurnUntil([&] { return idle->ended(); }));
       },
       "no complete request within 30 s: closed a connection of proxy 127.0.0.1 (client not named "
       "yet) unanswered"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.limit);
    SafetyLimits limits;
    c.set(limits);
    folder.reset();
    folder = std::make_unique<TemporaryWorkingDirectory>();
    Start(limits);
    c.trigger();
    Turns(5);
    EXPECT_EQ(std::vector<std::string>{"<4>" + c.told}, JournalLines());
  }
  server_.reset();
  folder.reset();
}

TEST_F(ServerLimitsTest, AFloodOfOneLimitIsToldOnceASecondWithTheCountHeldBack) {
  Start(SafetyLimits{});
  const auto hello = [&](uint32_t source) {
    auto tls = Connect(Loopback(source));
    tls->Send(std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
    EXPECT_TRUE(TurnUntil([&] { return tls->ended(); }));
  };
  for (uint32_t n = 0; n < 5; ++n) hello(0xC01 + n);
  clock_.Advance(milliseconds(999));
  hello(0xC06);
  // Other limits are not held back by this one's flood.
  auto big = Connect(Loopback(0xC07));
  big->Send("GET /" + std::string(RequestIntake::kMaxPending, 'a'));
  EXPECT_TRUE(TurnUntil([&] { return big->ended(); }));
  const std::string tls = "<4>TLS hello on the plain HTTP port: closed a connection of 127.0.12.";
  EXPECT_EQ((std::vector<std::string>{
                tls + "1 unanswered",
                "<4>request over 65536 bytes: closed a connection of 127.0.12.7 unanswered"}),
            JournalLines());
  // Once the second is over, the half-second tick tells what was held back
  // without waiting for another hello: the last one, with the count of the
  // others.
  clock_.Advance(milliseconds(1));
  Turns(2);
  EXPECT_EQ((std::vector<std::string>{
                tls + "1 unanswered",
                "<4>request over 65536 bytes: closed a connection of 127.0.12.7 unanswered",
                tls + "6 unanswered (4 more suppressed)"}),
            JournalLines());
  // A hello inside the next second is held in its turn, and told a second
  // after the line before.
  hello(0xC08);
  EXPECT_EQ(3u, JournalLines().size());
  clock_.Advance(milliseconds(1000));
  Turns(2);
  EXPECT_EQ(tls + "8 unanswered", JournalLines().back());
}

// A burst of status requests (SIGUSR1 sent in a loop) gives at most one
// report a second; every request seen is answered, by its own report or
// counted in the next one, which comes once its second is over even when
// no further request does.
TEST_F(ServerLimitsTest, ABurstOfStatusRequestsGivesOneReportASecondAndCountsTheRest) {
  Start(SafetyLimits{});
  volatile std::sig_atomic_t status_requested = 0;
  server_->WatchStatusFlag(&status_requested);
  const std::string kFirst = "<6>parlix status report";
  const std::string kAlso = "<6>this report also answers ";
  const auto reports_so_far = [&] {
    const std::vector<std::string> lines = JournalLines();
    return std::count(lines.begin(), lines.end(), kFirst);
  };
  // When each report came, on the server's clock.
  std::vector<milliseconds> report_times;
  const auto turn = [&] {
    const auto before = reports_so_far();
    Turns(1);
    if (reports_so_far() > before) report_times.push_back(clock_.Monotonic());
    EXPECT_LE(reports_so_far(), before + 1);
  };
  // 300 requests 10 ms apart: 3 s of them.
  int sent = 0;
  for (int i = 0; i < 300; ++i) {
    status_requested = 1;
    ++sent;
    turn();
    clock_.Advance(milliseconds(10));
  }
  // Those held last are answered once their second is over, with no
  // request after them.
  for (int i = 0; i < 4; ++i) {
    turn();
    clock_.Advance(milliseconds(500));
  }
  EXPECT_EQ(0, status_requested);
  ASSERT_GE(report_times.size(), 3u);
  EXPECT_LE(report_times.size(), 5u);
  for (size_t i = 1; i < report_times.size(); ++i)
    EXPECT_GE(report_times[i] - report_times[i - 1], Server::kStatusReportInterval) << i;
  long answered_too = 0;
  const std::vector<std::string> lines = JournalLines();
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == kFirst && lines[i + 1].starts_with(kAlso))
      answered_too += std::stol(lines[i + 1].substr(kAlso.size()));
  }
  EXPECT_EQ(sent, static_cast<long>(report_times.size()) + answered_too);
  // A request alone, long after the last report, is answered at once.
  clock_.Advance(milliseconds(5000));
  status_requested = 1;
  turn();
  EXPECT_EQ(clock_.Monotonic(), report_times.back());
}

// The server stopped (SIGSTOP, a suspended machine) for 40 s just after a
// login's frameset went out: the board request that waited meanwhile is
// read before any deadline counts those 40 s against its user.
TEST_F(ServerLimitsTest, TimeTheServerDidNotRunDoesNotCountAgainstItsClients) {
  Start(SafetyLimits{});
  server_->SkipStoppedSpellsForTest(true);
  const uint32_t source = Loopback(0xC01);
  const std::string id = Login("Sleeper", source);
  ASSERT_FALSE(id.empty());
  auto idle = Connect(Loopback(0xC02));
  Turns(3);
  auto board = Connect(source);
  board->Send("GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n");
  // Forty seconds pass in which the loop does not turn.
  clock_.Advance(milliseconds(40000));
  EXPECT_TRUE(TurnUntil([&] { return board->got().find("WriteList") != std::string::npos; }));
  Turns(5);
  EXPECT_EQ(0, server_->chat().registry().FindById(id));
  EXPECT_FALSE(board->ended());
  // The idle connection's request deadline did not count the spell either...
  EXPECT_FALSE(idle->ended());
  // ...but counts on from where it was once the server runs again.
  for (int s = 0; s < 40 && !idle->ended(); ++s) {
    clock_.Advance(milliseconds(1000));
    Turns(2);
  }
  EXPECT_TRUE(idle->ended());
}

}  // namespace
}  // namespace parlix
