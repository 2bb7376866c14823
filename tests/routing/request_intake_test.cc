#include "routing/request_intake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_pump.h"
#include "fakes/fake_socket_array.h"
#include "http/response_headers.h"
#include "routing/router.h"

namespace parlix {
namespace {

using Lines = std::vector<std::string>;

constexpr char kFileBytes[] = "GIF89a-logo";

// Writes one line per chat call, in order, through `record`; `inside` runs
// in every handler, where the real ones may pause and let other events in.
class RecordingChat final : public ChatRoutes {
 public:
  std::function<void(std::string)> record;
  std::function<void(ConnHandle)> inside;
  std::vector<ConnHandle> conns;  // the handles given to EnterRoom and OpenBoardStream

  void EnterRoom(std::string_view request, ConnHandle conn) override {
    conns.push_back(conn);
    Called("EnterRoom " + std::string(request), conn);
  }
  void OpenBoardStream(std::string_view target, ConnHandle conn) override {
    conns.push_back(conn);
    Called("OpenBoardStream " + std::string(target), conn);
  }
  // The answer of the last post, for the test to tell when it likes.
  PostAnswer post_answer;
  void PostMessage(std::string_view target, PostAnswer answer) override {
    post_answer = std::move(answer);
    Called("PostMessage " + std::string(target), {});
  }
  void ExitUser(std::string_view target) override { Called("ExitUser " + std::string(target), {}); }

 private:
  void Called(std::string line, ConnHandle conn) {
    if (record) record(std::move(line));
    if (inside) inside(conn);
  }
};

// Short distinct pages, so every send can be named; a directory holding one
// picture for the static route.
class RoutingFixture : public ::testing::Test {
 protected:
  RoutingFixture() {
    pages_.LoginResponse = "<login>";
    pages_.SubmitReply = "<submit>";
    pages_.TitleResponse = "<title>";
    pages_.NotFoundResponse = "<notfound>";
    pages_.CssResponse = "<css>";
    pages_.ExitResponse = "<exit>";
    pages_.BottomTemplate = "[<CHATUSERID>|<CHATUSERID>]";
    chat_.record = [this](std::string line) {
      FlushSends();
      log_.push_back(std::move(line));
    };
  }
  static void SetUpTestSuite() {
    // One fresh folder per process: CTest runs each test in its own process,
    // in parallel, and a shared fixed path would be created and removed by
    // two of them at once.
    std::string pattern = testing::TempDir() + "parlix_intake_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "pics");
    std::ofstream(root_ / "pics" / "logo.gif", std::ios::binary) << kFileBytes;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

  // Everything that happened on the watched connection: chat calls and the
  // sends made on it, in order.
  Lines Log() {
    FlushSends();
    return log_;
  }
  void Watch(ConnHandle conn) {
    watched_ = conn;
    log_.clear();
    seen_sends_ = 0;
  }
  std::string NameOf(const std::string& sent) const {
    const std::pair<const std::string*, const char*> kNames[] = {
        {&pages_.LoginResponse, "login"}, {&pages_.SubmitReply, "submit"},
        {&pages_.TitleResponse, "title"}, {&pages_.NotFoundResponse, "notfound"},
        {&pages_.CssResponse, "css"},     {&pages_.ExitResponse, "exit"},
    };
    for (const auto& [page, name] : kNames)
      if (sent == *page) return std::string("send ") + name;
    if (sent.ends_with(kFileBytes) && sent.find("image/gif") != std::string::npos)
      return "send file";
    return "send " + sent;
  }

  FakeSocketArray sockets_;
  FakeClock clock_;
  Pages pages_;
  RecordingChat chat_;
  StaticFiles files_{sockets_, clock_, pages_, root_.string()};

 private:
  void FlushSends() {
    const auto& sends = sockets_.Sends(watched_);
    for (; seen_sends_ < sends.size(); ++seen_sends_) log_.push_back(NameOf(sends[seen_sends_]));
  }

  static inline std::filesystem::path root_;
  ConnHandle watched_;
  size_t seen_sends_ = 0;
  Lines log_;
};

// ---------------------------------------------------------------- routing

TEST(RoutePathTest, ReducesTheTargetToALowerCasePath) {
  struct Case {
    const char* target;
    const char* path;
  };
  const Case kCases[] = {
      {"/LOGIN.HTM", "/login.htm"},
      {"/Pics/Logo.GIF?Name=X", "/pics/logo.gif"},  // the query is cut off first
      {"/?x=1", "/"},
      {"/x?a=..", "/x"},
      {"", ""},
      {"?CHATUSERID=AB", ""},
      {"/caf\xC9.gif", "/caf\xC9.gif"},  // only ASCII letters are folded
      // ".." is removed, never resolved.
      {"/a/../login.htm", "/a//login.htm"},
      {"/../../etc/x.gif", "///etc/x.gif"},
      {"/a..b", "/ab"},
      {"/..../x", "//x"},
      {"/.../x", "/./x"},
      // Absolute targets keep what follows the first "/" after "http://".
      {"http://chat.example:90/board.htm?CHATUSERID=AB", "/board.htm"},
      {"HTTP://Host/Title.HTM", "/title.htm"},
      {"http://host", "/"},
      {"http:", "/"},
      {"http:x", "/"},
      {"http:/x/board.htm", "/board.htm"},  // the search starts at the 8th character
      {"http://../board.htm", "/board.htm"},
      {"/http://host/title.htm", "/http://host/title.htm"},  // only at the start
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.target));
    EXPECT_EQ(c.path, RoutePath(c.target));
  }
}

class RouterTest : public RoutingFixture {
 protected:
  Router router_{sockets_, clock_, pages_, chat_, files_};
};

TEST_F(RouterTest, FirstExactMatchOfTheTableAnswers) {
  struct Case {
    const char* request;
    Lines log;
  };
  const std::string kPost = "POST /Parlix.htm HTTP/1.0\r\nHost: a\r\n\r\nUserName=bob";
  const Case kCases[] = {
      {"GET / HTTP/1.0\r\n\r\n", {"send login"}},
      {"GET /LOGIN.HTM HTTP/1.0\r\n\r\n", {"send login"}},
      {"GET /?x=1 HTTP/1.0\r\n\r\n", {"send login"}},
      {"GET http: HTTP/1.0\r\n\r\n", {"send login"}},
      {"GET http://host/login.htm?x HTTP/1.0\r\n\r\n", {"send login"}},
      {kPost.c_str(), {"EnterRoom " + kPost}},
      // No target (one space, or two adjacent ones): the empty path enters.
      {"GET /title.htm\r\n\r\n", {"EnterRoom GET /title.htm\r\n\r\n"}},
      {"GET  /title.htm HTTP/1.0\r\n\r\n", {"EnterRoom GET  /title.htm HTTP/1.0\r\n\r\n"}},
      {"GET http://chat.example:90/BOARD.htm?CHATUSERID=AB HTTP/1.0\r\n\r\n",
       {"OpenBoardStream http://chat.example:90/BOARD.htm?CHATUSERID=AB"}},
      {"GET /Title.htm HTTP/1.0\r\n\r\n", {"send title"}},
      {"HEAD /title.htm HTTP/1.0\r\n\r\n", {"send title"}},  // the method is not looked at
      // A post is answered once the room tells what became of it.
      {"GET /submit.htm?newmsg=Hi HTTP/1.0\r\n\r\n",
       {"PostMessage /submit.htm?newmsg=Hi"}},
      {"POST /submit.htm HTTP/1.0\r\n\r\nnewmsg=Hi", {"PostMessage /submit.htm"}},
      {"GET /chat.css HTTP/1.0\r\n\r\n", {"send css"}},
      // The exit route answers with the login page, after the user is gone.
      {"GET /exit.htm?CHATUSERID=AB HTTP/1.0\r\n\r\n",
       {"ExitUser /exit.htm?CHATUSERID=AB", "send login"}},
      {"GET /a/../login.htm HTTP/1.0\r\n\r\n", {"send notfound"}},
      {"GET /login.htm/ HTTP/1.0\r\n\r\n", {"send notfound"}},
      {"GET /nothing.gif HTTP/1.0\r\n\r\n", {"send notfound"}},
      {"GET /PICS/LOGO.GIF HTTP/1.0\r\n\r\n", {"send file"}},
      {"GET /pics/lo..go.gif?v=2 HTTP/1.0\r\n\r\n", {"send file"}},
  };
  int16_t index = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    const ConnHandle conn = sockets_.Open(index++);
    Watch(conn);
    chat_.conns.clear();
    router_.Route(c.request, conn);
    EXPECT_EQ(c.log, Log());
    for (const ConnHandle& given : chat_.conns) EXPECT_EQ(conn, given);
  }
}

constexpr char kId[] = "ABCDEFGHIJKLMNOPQRSTUVWX";

// The room tells what became of a post, at once or when its broadcast
// begins; the router answers then, once, with the reply or the reason.
TEST_F(RouterTest, APostIsAnsweredWhenTheRoomTellsWhatBecameOfIt) {
  pages_.SubmitRefusedTemplate = "[refused <REASON>]";
  struct Case {
    PostOutcome outcome;
    const char* answer;  // how the sent page ends
    bool header;         // a page built for the reason carries its own header
  };
  const Case kCases[] = {
      {{PostOutcome::Kind::kBegun, {}}, "<submit>", false},
      {{PostOutcome::Kind::kNothing, {}}, "<submit>", false},
      {{PostOutcome::Kind::kRefused, "you are posting too fast."},
       "[refused you are posting too fast.]", true},
  };
  int16_t index = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    const ConnHandle conn = sockets_.Open(index++);
    router_.Route("GET /submit.htm?newmsg=Hi HTTP/1.0\r\n\r\n", conn);
    EXPECT_TRUE(sockets_.Sends(conn).empty());  // nothing until the room tells
    ASSERT_TRUE(chat_.post_answer);
    chat_.post_answer(c.outcome);
    ASSERT_EQ(1u, sockets_.Sends(conn).size());
    EXPECT_TRUE(sockets_.Sends(conn)[0].ends_with(c.answer)) << sockets_.Sends(conn)[0];
    EXPECT_EQ(c.header, sockets_.Sends(conn)[0].starts_with("HTTP/1.0 200 OK\r\n"));
  }
}

TEST_F(RouterTest, InputFormCarriesOnlyAnIdShapedIdAndAFreshHeader) {
  struct Case {
    std::string target;
    bool written;
  };
  const std::string kPath = "/bottom.htm?CHATUSERID=";
  const std::string kAlmost = "ABCDEFGHIJKLMNOPQRSTUVW";  // 23 letters
  const Case kCases[] = {
      {kPath + kId, true},
      {"/BOTTOM.HTM?x=1&chatuserid=" + std::string(kId) + "&y=2", true},
      {"/bottom.htm", false},
      {kPath, false},
      {kPath + "x\");alert(1);//\"><script>alert(2)</script>", false},
      {kPath + kAlmost + "\"", false},
      {kPath + kAlmost + "'", false},
      {kPath + kAlmost + "\\", false},  // no browser escapes a backslash
      {kPath + kAlmost + "<", false},
      {kPath + kAlmost + ">", false},
      {kPath + kAlmost + "%41", false},  // the id is never decoded
      {kPath + kAlmost, false},
      {kPath + kId + "Y", false},
      {kPath + "abcdefghijklmnopqrstuvwx", false},
      {kPath + "<CHATUSERID>", false},
  };
  int16_t index = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const ConnHandle conn = sockets_.Open(index++);
    router_.Route("GET " + c.target + " HTTP/1.0\r\n\r\n", conn);
    ASSERT_EQ(1u, sockets_.Sends(conn).size());
    const std::string page = c.written ? "[" + std::string(kId) + "|" + kId + "]" : "[|]";
    EXPECT_EQ(WithHtmlHeader(clock_, page), sockets_.Sends(conn)[0]);
  }

  // The header is built for each request, so its Date moves with the clock.
  const std::string request = "GET " + kPath + kId + " HTTP/1.0\r\n\r\n";
  const ConnHandle earlier = sockets_.Open(index++);
  router_.Route(request, earlier);
  clock_.Advance(std::chrono::hours(25));
  const ConnHandle later = sockets_.Open(index++);
  router_.Route(request, later);
  EXPECT_EQ(WithHtmlHeader(clock_, "[" + std::string(kId) + "|" + kId + "]"),
            sockets_.SentText(later));
  EXPECT_NE(sockets_.SentText(earlier), sockets_.SentText(later));
}

TEST_F(RouterTest, InputFormPageHoldsTheIdInItsExitScriptAndHiddenField) {
  LoadTemplates(clock_, &pages_, testing::TempDir() + "no-such-chat.css");
  const std::string exit_script = "parent.location.replace(\"exit.htm?CHATUSERID=";
  const std::string hidden_field = "<input type=\"hidden\" name=\"CHATUSERID\" value=\"";
  struct Case {
    std::string id;
    std::string written;
  };
  const Case kCases[] = {
      {kId, kId},
      {"x\");alert(1);//\"><script>alert(2)</script>", ""},
      {"ABCDEFGHIJKLMNOPQRSTUVW\\", ""},
  };
  int16_t index = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    const ConnHandle conn = sockets_.Open(index++);
    router_.Route("GET /bottom.htm?CHATUSERID=" + c.id + " HTTP/1.0\r\n\r\n", conn);
    const std::string page = sockets_.SentText(conn);
    EXPECT_NE(std::string::npos, page.find(exit_script + c.written + "\");")) << page;
    EXPECT_NE(std::string::npos, page.find(hidden_field + c.written + "\">")) << page;
    EXPECT_EQ(std::string::npos, page.find("alert("));
    EXPECT_EQ(std::string::npos, page.find("<CHATUSERID>"));
  }
}

// ----------------------------------------------------------------- intake

class RequestIntakeTest : public RoutingFixture {
 protected:
  explicit RequestIntakeTest(const SafetyLimits& limits = SafetyLimits{})
      : pool_(sockets_, pump_, clock_, limits) {
    pool_.SetObserver(&intake_);
    intake_.SetDropHandler([this](ConnHandle conn) {
      dropped_.push_back(conn);
      pool_.Drop(conn);  // as the server has it: the index is released
    });
  }

  // Accepts a client into the lowest free index and watches it.
  ConnHandle Connect() {
    int16_t index = 1;
    while (pool_.ConnInUse(index)) ++index;
    pool_.OnConnectionRequest();
    const ConnHandle conn = sockets_.Current(index);
    Watch(conn);
    return conn;
  }
  void Feed(ConnHandle conn, std::string_view piece) {
    sockets_.Arrive(conn, piece);
    pool_.OnDataArrival(conn);
  }

  FakePump pump_{clock_};
  ConnectionPool pool_;
  RequestIntake intake_{sockets_, pool_, clock_, pages_, chat_, files_};
  std::vector<ConnHandle> dropped_;
};

TEST_F(RequestIntakeTest, RoutesOnceWhenTheLastPieceCompletesTheRequest) {
  struct Case {
    const char* label;
    Lines pieces;
    Lines log;  // after the last piece; nothing at all before it
  };
  const std::string kLogin = "POST /parlix.htm HTTP/1.0\r\nHost: a\r\n\r\n";
  const Case kCases[] = {
      {"GET split inside its request line",
       {"GE", "T /title.htm HTTP/1.0\r\n", "\r\n"},
       {"send title"}},
      {"GET split inside its headers",
       {"GET /title.htm HTTP/1.0\r\nHost: a\r\n", "Accept: */*\r\n\r\n"},
       {"send title"}},
      {"empty line split between pieces", {"GET /title.htm HTTP/1.0\r\n\r", "\n"}, {"send title"}},
      {"LF line ends", {"GET /title.htm HTTP/1.0\n", "\n"}, {"send title"}},
      {"CR line ends", {"GET /title.htm HTTP/1.0\r", "\r"}, {"send title"}},
      {"other method", {"HEAD /title.htm HTTP/1.0\r\n", "\r\n"}, {"send title"}},
      {"login body in a later piece",
       {kLogin, "UserName=bob"},
       {"EnterRoom " + kLogin + "UserName=bob"}},
      {"field name split between pieces",
       {kLogin + "User", "Name=bob"},
       {"EnterRoom " + kLogin + "UserName=bob"}},
      // The request line of the first piece still decides the route.
      {"post in three pieces, field in the third",
       {"POST /submit.htm HTTP/1.0\r\n\r\n", "fcolor=red&", "newmsg=hi"},
       {"PostMessage /submit.htm"}},
      {"post with its header block in pieces",
       {"POST /parlix.htm HTTP/1.0\r\n", "Host: a\r\n", "\r\nUserName=bob"},
       {"EnterRoom POST /parlix.htm HTTP/1.0\r\nHost: a\r\n\r\nUserName=bob"}},
      // A field name in the target does not route a post before its headers end.
      {"field in the target",
       {"POST /submit.htm?newmsg=hi HTTP/1.0\r\n", "\r\n"},
       {"PostMessage /submit.htm?newmsg=hi"}},
      {"field cased differently is no field",
       {kLogin + "username=bob", "&UserName=bob"},
       {"EnterRoom " + kLogin + "username=bob&UserName=bob"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const ConnHandle conn = Connect();
    for (size_t i = 0; i + 1 < c.pieces.size(); ++i) {
      Feed(conn, c.pieces[i]);
      EXPECT_EQ(Lines{}, Log()) << "after piece " << i;
    }
    Feed(conn, c.pieces.back());
    EXPECT_EQ(c.log, Log());
    EXPECT_EQ(0u, intake_.HeldBytes(conn.index));
  }
}

TEST_F(RequestIntakeTest, GetDuringAPendingPostIsRoutedOnItsOwn) {
  const std::string kPost = "POST /parlix.htm HTTP/1.0\r\n\r\n";
  const struct {
    const char* label;
    Lines get_pieces;
  } kCases[] = {
      {"in one piece", {"GET /title.htm HTTP/1.0\r\n\r\n"}},
      {"in two pieces", {"GET /title.htm HTTP/1.0\r\n", "Host: a\r\n\r\n"}},
      {"lower-case method", {"get /title.htm HTTP/1.0\r\n\r\n"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const ConnHandle conn = Connect();
    Feed(conn, kPost);
    for (const std::string& piece : c.get_pieces) {
      EXPECT_EQ(Lines{}, Log());
      Feed(conn, piece);
    }
    EXPECT_EQ(Lines{"send title"}, Log());
    EXPECT_EQ(kPost, intake_.ConnPending(conn.index));  // left in place
  }
}

TEST_F(RequestIntakeTest, NewPostReplacesThePendingOneAndCompletePostLeavesIt) {
  const ConnHandle conn = Connect();
  Feed(conn, "POST /parlix.htm HTTP/1.0\r\n\r\n");
  Feed(conn, "POST /submit.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ("POST /submit.htm HTTP/1.0\r\n\r\n", intake_.ConnPending(conn.index));
  Feed(conn, "newmsg=hi");
  EXPECT_EQ((Lines{"PostMessage /submit.htm"}), Log());

  const ConnHandle other = Connect();
  Feed(other, "POST /parlix.htm HTTP/1.0\r\n\r\n");
  Feed(other, "POST /submit.htm HTTP/1.0\r\n\r\nnewmsg=hi");
  EXPECT_EQ((Lines{"PostMessage /submit.htm"}), Log());
  EXPECT_EQ("POST /parlix.htm HTTP/1.0\r\n\r\n", intake_.ConnPending(other.index));
}

TEST_F(RequestIntakeTest, HeldRequestPastTheCapIsDroppedAndClosed) {
  const std::string kPost = "POST /parlix.htm HTTP/1.0\r\n\r\n";
  const struct {
    const char* label;
    std::string first;
  } kCases[] = {
      {"post waiting for its field",
       kPost + std::string(RequestIntake::kMaxPending - kPost.size(), 'x')},
      {"header block not ended", "GET /" + std::string(RequestIntake::kMaxPending - 5, 'a')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    dropped_.clear();
    const ConnHandle conn = Connect();
    Feed(conn, c.first);  // exactly at the cap: still held
    EXPECT_EQ(RequestIntake::kMaxPending, intake_.HeldBytes(conn.index));
    EXPECT_FALSE(sockets_.ClosedByProgram(conn));

    Feed(conn, "y");
    EXPECT_EQ(0u, intake_.HeldBytes(conn.index));
    EXPECT_TRUE(sockets_.ClosedByProgram(conn));
    EXPECT_EQ(std::vector<ConnHandle>{conn}, dropped_);
    EXPECT_FALSE(pool_.ConnInUse(conn.index));
    EXPECT_EQ(Lines{}, Log());
  }
}

TEST_F(RequestIntakeTest, PostWhoseHeaderEndsPastTheCapIsDroppedAtOnce) {
  // The header block ends in the very piece that takes the request past the
  // cap, with no field yet: it must not be held until a further piece comes.
  const std::string start = "POST /parlix.htm HTTP/1.0\r\nX-Pad: ";
  const ConnHandle conn = Connect();
  Feed(conn, start + std::string(RequestIntake::kMaxPending - start.size() - 2, 'p'));
  EXPECT_FALSE(sockets_.ClosedByProgram(conn));
  Feed(conn, "pp\r\n\r\n");
  EXPECT_TRUE(sockets_.ClosedByProgram(conn));
  EXPECT_EQ(0u, intake_.HeldBytes(conn.index));
  EXPECT_FALSE(pool_.ConnInUse(conn.index));
  EXPECT_EQ(Lines{}, Log());
}

TEST_F(RequestIntakeTest, HeldBytesPastTheBudgetCloseTheLargestHolderFirst) {
  intake_.SetHeldBudget(10000);
  const ConnHandle small = Connect();
  const ConnHandle large = Connect();
  const ConnHandle post = Connect();
  Feed(small, "GET /" + std::string(3000, 's'));
  Feed(large, "GET /" + std::string(5000, 'l'));
  Feed(post, "POST /parlix.htm HTTP/1.0\r\n\r\n" + std::string(1900, 'p'));
  EXPECT_EQ(intake_.HeldBytes(small.index) + intake_.HeldBytes(large.index) +
                intake_.HeldBytes(post.index),
            intake_.TotalHeldBytes());
  EXPECT_TRUE(dropped_.empty());

  // The smallest holder's next piece passes the budget; the largest goes.
  Feed(small, std::string(500, 's'));
  EXPECT_EQ(std::vector<ConnHandle>{large}, dropped_);
  EXPECT_TRUE(sockets_.ClosedByProgram(large));
  EXPECT_EQ(0u, intake_.HeldBytes(large.index));
  EXPECT_EQ(3505u, intake_.HeldBytes(small.index));
  EXPECT_EQ(intake_.HeldBytes(small.index) + intake_.HeldBytes(post.index),
            intake_.TotalHeldBytes());

  // Completed or released requests give their share back.
  Feed(small, " HTTP/1.0\r\n\r\n");
  pool_.OnClose(post);
  EXPECT_EQ(0u, intake_.TotalHeldBytes());
}

TEST_F(RequestIntakeTest, PoolHearsOfARequestOnlyOnceItIsComplete) {
  const ConnHandle get = Connect();
  const ConnHandle post = Connect();
  Feed(get, "GET /title.htm HTTP/1.0\r\n");
  Feed(post, "POST /parlix.htm HTTP/1.0\r\n\r\n");
  // Header block not ended, and a post still without its field: both wait.
  EXPECT_TRUE(pool_.Waiting(get.index));
  EXPECT_TRUE(pool_.Waiting(post.index));
  Feed(get, "\r\n");
  Feed(post, "Name=x");
  EXPECT_FALSE(pool_.Waiting(get.index));
  EXPECT_TRUE(pool_.Waiting(post.index));
  Feed(post, "&UserName=x");
  EXPECT_FALSE(pool_.Waiting(post.index));
}

TEST_F(RequestIntakeTest, ReleaseForgetsWhatWasHeld) {
  const ConnHandle first = Connect();
  Feed(first, "POST /parlix.htm HTTP/1.0\r\n\r\n");
  pool_.OnClose(first);
  EXPECT_EQ("", intake_.ConnPending(first.index));

  // Same index, new client: its piece is a request of its own, not the rest
  // of the old post.
  const ConnHandle second = Connect();
  ASSERT_EQ(first.index, second.index);
  Feed(second, "HEAD /title.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Lines{"send title"}, Log());

  // A request line whose headers never ended is forgotten too.
  Feed(Connect(), "GET /exit.htm?CHATUSERID=AB HTTP/1.0\r\n");
  const ConnHandle third = sockets_.Current(2);
  pool_.OnClose(third);
  const ConnHandle fourth = Connect();
  ASSERT_EQ(third.index, fourth.index);
  Feed(fourth, "GET /title.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Lines{"send title"}, Log());
}

TEST_F(RequestIntakeTest, AnsweredPlainConnectionDiscardsLaterData) {
  const ConnHandle conn = Connect();
  Feed(conn, "POST /parlix.htm HTTP/1.0\r\n\r\n");
  Feed(conn, "GET /title.htm HTTP/1.0\r\n\r\n");
  Feed(conn, "GET /login.htm HTTP/1.0\r\n\r\n");
  Feed(conn, "UserName=bob");  // would complete the held post
  EXPECT_EQ(Lines{"send title"}, Log());
  EXPECT_EQ("", sockets_.GetData(conn));  // read, not left in the socket
}

TEST_F(RequestIntakeTest, BoardStreamKeepsBeingRoutedUntilItIsPlainAgain) {
  chat_.inside = [this](ConnHandle conn) {
    if (!conn.IsNull()) pool_.SetConnIsStream(conn.index, true);
  };
  const ConnHandle conn = Connect();
  Feed(conn, "GET /board.htm?CHATUSERID=AB HTTP/1.0\r\n\r\n");
  Feed(conn, "GET /title.htm HTTP/1.0\r\n");
  Feed(conn, "\r\n");
  Feed(conn, "GET /chat.css HTTP/1.0\r\n\r\n");
  EXPECT_EQ((Lines{"OpenBoardStream /board.htm?CHATUSERID=AB", "send title", "send css"}), Log());

  pool_.SetConnIsStream(conn.index, false);  // its user was removed
  Feed(conn, "GET /title.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(3u, Log().size());
}

TEST_F(RequestIntakeTest, TlsHelloIsClosedAtOnceAndTheSameByteLaterIsNot) {
  using std::string_literals::operator""s;
  const struct {
    const char* label;
    Lines pieces;
    bool closed;
  } kCases[] = {
      {"a client hello", {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s}, true},
      {"its first byte alone", {"\x16"}, true},
      {"inside a request line", {"GET /\x16 HTTP/1.0\r\n"}, false},
      {"starting the next piece of a header block", {"GET / HTTP/1.0\r\n", "\x16\x03"}, false},
      {"starting the body of a held post", {"POST /parlix.htm HTTP/1.0\r\n\r\n", "\x16\x03"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    dropped_.clear();
    const ConnHandle conn = Connect();
    for (const std::string& piece : c.pieces) Feed(conn, piece);
    EXPECT_EQ(Lines{}, Log());
    EXPECT_EQ(c.closed, sockets_.ClosedByProgram(conn));
    if (c.closed) {
      EXPECT_EQ(std::vector<ConnHandle>{conn}, dropped_);
      EXPECT_FALSE(pool_.ConnInUse(conn.index));
      EXPECT_EQ(0u, intake_.HeldBytes(conn.index));
    } else {
      EXPECT_TRUE(pool_.Waiting(conn.index));
      pool_.OnClose(conn);
    }
  }
}

// Behind a reverse proxy on 127.0.0.1: each client it names may hold one
// connection and register one user without a board.
class ProxiedIntakeTest : public RequestIntakeTest {
 protected:
  ProxiedIntakeTest() : RequestIntakeTest(Limits()) {
    sockets_.next_ip = *ParseIpAddress("127.0.0.1");
    // The chat side as the room has it: a board keeps its connection, and
    // each call notes whom the pool counted its connection under by then.
    chat_.inside = [this](ConnHandle conn) {
      if (conn.IsNull()) return;
      clients_.push_back(IpText(pool_.ClientOf(conn)));
      pool_.SetConnIsStream(conn.index, true);
    };
  }
  static SafetyLimits Limits() {
    SafetyLimits limits;
    limits.max_conn_per_address = 1;
    limits.trusted_proxies = {*ParseAddressBlock("127.0.0.1")};
    return limits;
  }
  static std::string IpText(const ClientAddress& a) {
    return a.family == 4 ? std::to_string(a.bits >> 24) + "." + std::to_string(a.bits & 0xFF)
                         : "family " + std::to_string(a.family);
  }
  static std::string Board(std::string_view forwarded_for) {
    return "GET /board.htm?CHATUSERID=AB HTTP/1.0\r\n" + std::string(forwarded_for) + "\r\n";
  }

  Lines clients_;  // "a.d" of each client address the chat side saw
};

TEST_F(ProxiedIntakeTest, RequestIsCountedUnderTheForwardedClientBeforeItIsRouted) {
  // The field arrives in pieces; nobody is counted before the block has ended.
  const ConnHandle board = Connect();
  Feed(board, "GET /board.htm?CHATUSERID=AB HTTP/1.0\r\nX-Forwarded-For: 9");
  Feed(board, "8.51.100.1, 203.0.11");
  EXPECT_TRUE(pool_.AwaitsClient(board));
  Feed(board, "3.7\r\n\r\n");
  EXPECT_EQ(Lines{"OpenBoardStream /board.htm?CHATUSERID=AB"}, Log());
  EXPECT_EQ(Lines{"203.7"}, clients_);

  // A login waiting for its field is counted once its header block is in.
  const ConnHandle login = Connect();
  Feed(login, "POST /parlix.htm HTTP/1.0\r\nX-Forwarded-For: 203.0.113.8\r\n\r\n");
  EXPECT_EQ(ClientKeyOf(*ParseIpAddress("203.0.113.8")), pool_.ClientOf(login));
  Feed(login, "UserName=bob");
  EXPECT_EQ((Lines{"203.7", "203.8"}), clients_);
}

TEST_F(ProxiedIntakeTest, ConnectionPastItsClientsLimitIsClosedUnrouted) {
  const struct {
    const char* label;
    std::string first;   // keeps its connection (a board)
    std::string second;  // same client: closed
    std::string other;   // another client: routed
  } kCases[] = {
      {"forwarded clients", Board("X-Forwarded-For: 203.0.113.7\r\n"),
       Board("X-Forwarded-For: 198.51.100.2, 203.0.113.7\r\n"),
       Board("X-Forwarded-For: 203.0.113.9\r\n")},
      // Without the field, or with one the proxy did not fill, a request
      // counts as the proxy's own.
      {"the proxy itself", Board(""), Board("X-Forwarded-For: 203.0.113.7, unknown\r\n"),
       Board("X-Forwarded-For: 203.0.113.10\r\n")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const ConnHandle first = Connect();
    Feed(first, c.first);
    EXPECT_EQ(1u, Log().size());
    const ConnHandle second = Connect();
    Feed(second, c.second);
    EXPECT_EQ(Lines{}, Log());
    EXPECT_TRUE(sockets_.ClosedByProgram(second));
    EXPECT_FALSE(pool_.ConnInUse(second.index));
    EXPECT_FALSE(sockets_.ClosedByProgram(first));
    const ConnHandle other = Connect();
    Feed(other, c.other);
    EXPECT_EQ(1u, Log().size());
    EXPECT_FALSE(sockets_.ClosedByProgram(other));
    pool_.OnClose(first);
    pool_.OnClose(other);
  }
}

TEST_F(ProxiedIntakeTest, FieldFromAnyoneElseIsIgnored) {
  sockets_.next_ip = *ParseIpAddress("192.0.2.1");
  const ConnHandle conn = Connect();
  EXPECT_FALSE(pool_.AwaitsClient(conn));
  Feed(conn, Board("X-Forwarded-For: 203.0.113.7\r\n"));
  EXPECT_EQ(Lines{"192.1"}, clients_);
}

TEST_F(ProxiedIntakeTest, AReloadDecidesForTheRequestsNotReadYet) {
  const struct {
    const char* what;
    const char* peer;
    const char* trusted_after;  // TrustedProxies= once reloaded
    const char* client;         // whom the request is counted under
  } kCases[] = {
      {"a proxy dropped is its own client", "127.0.0.1", "192.0.2.1", "127.1"},
      {"a proxy added speaks for its client", "192.0.2.1", "192.0.2.1", "203.7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    clients_.clear();
    pool_.SetLimits(Limits());
    sockets_.next_ip = *ParseIpAddress(c.peer);
    const ConnHandle conn = Connect();
    Feed(conn, "GET /board.htm?CHATUSERID=AB HTTP/1.0\r\nX-Forwarded-For: 203.0.113.7\r\n");
    SafetyLimits reloaded = Limits();
    reloaded.trusted_proxies = {*ParseAddressBlock(c.trusted_after)};
    pool_.SetLimits(reloaded);
    Feed(conn, "\r\n");
    EXPECT_EQ(Lines{c.client}, clients_);
    pool_.OnClose(conn);
  }
}

// A proxy left out of TrustedProxies= shows itself by the field it sends:
// said once a run, whoever sends it next.
TEST_F(ProxiedIntakeTest, FieldFromAnUntrustedPeerIsReportedOnce) {
  std::string journal;
  Logger log(clock_);
  log.CaptureForTest(&journal);
  intake_.SetLogger(&log);
  pool_.SetLogger(&log);
  const struct {
    const char* peer;
    std::string request;
  } kRequests[] = {
      {"127.0.0.1", Board("X-Forwarded-For: 203.0.113.7\r\n")},  // trusted: nothing said
      {"192.0.2.1", Board("")},                                   // no field: nothing said
      {"192.0.2.2", Board("X-Forwarded-For: 203.0.113.8\r\n")},  // said
      {"192.0.2.3", Board("X-Forwarded-For: 203.0.113.9\r\n")},  // said already
  };
  for (const auto& r : kRequests) {
    sockets_.next_ip = *ParseIpAddress(r.peer);
    const ConnHandle conn = Connect();
    Feed(conn, r.request);
    pool_.OnClose(conn);
  }
  EXPECT_EQ("<4>X-Forwarded-For arrived from 192.0.2.2, which is not in TrustedProxies=: its "
            "requests count under that address, not under the client it names (said once)\n",
            journal);
  EXPECT_EQ((Lines{"203.7", "192.1", "192.2", "192.3"}), clients_);
}

TEST_F(RequestIntakeTest, DataArrivingWhileARoutePausesIsNotRoutedAgain) {
  const ConnHandle conn = Connect();
  bool fed = false;
  chat_.inside = [&](ConnHandle) {
    if (std::exchange(fed, true)) return;
    Feed(conn, "GET /title.htm HTTP/1.0\r\n\r\n");
  };
  Feed(conn, "GET /parlix.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Lines{"EnterRoom GET /parlix.htm HTTP/1.0\r\n\r\n"}, Log());
}

TEST_F(RequestIntakeTest, IndexReleasedAndRetakenWhileARoutePausesStartsClean) {
  const ConnHandle first = Connect();
  ConnHandle second;
  chat_.inside = [&](ConnHandle) {
    if (!second.IsNull()) return;
    pool_.OnClose(first);  // the exiting browser goes away meanwhile
    second = Connect();
  };
  Feed(first, "GET /exit.htm?CHATUSERID=AB HTTP/1.0\r\n\r\n");
  ASSERT_EQ(first.index, second.index);
  EXPECT_TRUE(sockets_.Sends(first).empty());  // nobody left to answer

  Feed(second, "GET /title.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Lines{"send title"}, Log());
}

}  // namespace
}  // namespace parlix
