// The status endpoint of a whole server over real loopback sockets: what
// a monitor scrapes is checked against what the test's visitors did. The
// clock moves only by hand.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/loopback_client.h"
#include "platform/log.h"
#include "startup/server.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

using Client = LoopbackClient;

// Series of the exposition text or of the status report, by
// "name{labels}"; HELP and TYPE lines and the report's first line left out.
std::map<std::string, std::string> Series(const std::string& text, std::string_view prefix) {
  std::map<std::string, std::string> series;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(std::string(prefix) + "parlix_")) continue;
    const size_t space = line.rfind(' ');
    series[line.substr(prefix.size(), space - prefix.size())] = line.substr(space + 1);
  }
  return series;
}

class StatusEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.CaptureForTest(&journal_);
    SafetyLimits limits;
    limits.post_burst = 2;
    limits.post_rate = 1;
    limits.max_new_users_per_address = 1;
    server_ = std::make_unique<Server>(clock_, /*pause_ms=*/0, limits);
    server_->SetLogger(&log_);
    ASSERT_TRUE(server_->ListenOnAnyPortForTest());
    ASSERT_TRUE(server_->StartStatusEndpoint(StatusAddress{ParseIpAddress("127.0.0.1").value(), 0}));
    server_->LoadTemplates();
    port_ = server_->BoundPort();
    status_port_ = server_->StatusPort();
    ASSERT_GT(status_port_, 0);
    ASSERT_NE(port_, status_port_);
  }

  bool TurnUntil(const std::function<bool()>& done, int turns = 1000) {
    for (int i = 0; i < turns; ++i) {
      if (done()) return true;
      server_->TurnForTest(milliseconds(5));
    }
    return done();
  }
  // Every chat client is kept to the end, so that the bytes they were sent
  // can be added up.
  Client& Connect(uint32_t source, int port = 0) {
    clients_.push_back(std::make_unique<Client>(port == 0 ? port_ : port, source));
    EXPECT_TRUE(clients_.back()->connected());
    return *clients_.back();
  }
  std::string Login(std::string_view name, uint32_t source, std::string* page = nullptr) {
    Client& c = Connect(source);
    c.Send("POST /parlix.htm HTTP/1.0\r\n\r\nUserName=" + std::string(name));
    EXPECT_TRUE(TurnUntil([&] { return c.ended(); }));
    if (page != nullptr) *page = c.got();
    const size_t at = c.got().find("CHATUSERID=");
    return at == std::string::npos ? "" : c.got().substr(at + 11, 24);
  }
  Client& OpenBoard(const std::string& id, uint32_t source) {
    Client& c = Connect(source);
    c.Send("GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(TurnUntil([&] { return c.got().find("WriteList") != std::string::npos; }));
    return c;
  }
  void Post(const std::string& id, std::string_view message, uint32_t source) {
    Client& c = Connect(source);
    c.Send("GET /submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C1&CHATUSERID=" + id +
           "&newmsg=" + std::string(message) + " HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(TurnUntil([&] { return c.ended(); }));
  }
  // What a monitor gets for `request` on the status endpoint, whole.
  std::string Scrape(std::string_view request = "GET /metrics HTTP/1.1\r\nHost: parlix\r\n\r\n") {
    Client monitor(status_port_, Loopback(0x7F7F));
    EXPECT_TRUE(monitor.connected());
    monitor.Send(request);
    EXPECT_TRUE(TurnUntil([&] { return monitor.ended(); }));
    return monitor.got();
  }
  size_t BytesReceivedByClients() {
    size_t total = 0;
    for (const auto& c : clients_) total += c->got().size();
    return total;
  }

  FakeClock clock_;
  std::string journal_;
  Logger log_{clock_};
  std::unique_ptr<Server> server_;
  std::vector<std::unique_ptr<Client>> clients_;
  int port_ = 0;
  int status_port_ = 0;
};

TEST_F(StatusEndpointTest, ScrapedFiguresAreWhatTheVisitorsDid) {
  clock_.Advance(milliseconds(1500));
  const uint32_t a = Loopback(0x101);
  const uint32_t b = Loopback(0x102);
  const uint32_t c = Loopback(0x103);
  const std::string ann = Login("Ann", a);
  const std::string bob = Login("Bob", b);
  ASSERT_FALSE(Login("Cy", c).empty());  // stays without a board
  std::string refused;
  EXPECT_EQ("", Login("Dee", c, &refused));  // a second boardless user from Cy's address
  EXPECT_NE(std::string::npos, refused.find("The chat room is full."));
  Client& ann_board = OpenBoard(ann, a);
  OpenBoard(bob, b);

  // A burst of two, then two refused for the pace within the same second
  // (the log writes one line for both), then one too long.
  for (const char* text : {"one", "two", "three", "four"}) Post(ann, text, a);
  Post(bob, "hi", b);
  Post(bob, std::string(ChatRoom::kMaxMessageCharacters + 1, 'x'), b);
  ASSERT_TRUE(TurnUntil([&] { return ann_board.got().find(">hi<") != std::string::npos; }));
  // A visitor halfway through its request.
  Client& slow = Connect(Loopback(0x104));
  slow.Send("GET / HT");
  ASSERT_TRUE(TurnUntil([&] {
    const ChatRoomStatus s = server_->chat().Status();
    return s.queued_broadcasts == 0 && !s.line_broadcast_running &&
           server_->StatusReport().find("\n<6>parlix_request_held_bytes 8\n") != std::string::npos;
  }));

  const std::string answer = Scrape();
  const size_t body_at = answer.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, body_at) << answer;
  const std::string head = answer.substr(0, body_at + 2);
  EXPECT_EQ(0u, head.find("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(std::string::npos,
            head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_NE(std::string::npos, head.find("\r\nConnection: close\r\n"));
  EXPECT_NE(std::string::npos,
            head.find("\r\nContent-Length: " + std::to_string(answer.size() - body_at - 4) + "\r\n"));
  const std::map<std::string, std::string> scraped = Series(answer.substr(body_at + 4), "");

  const std::map<std::string, std::string> kWant = {
      {"parlix_build_info{version=\"" PARLIX_VERSION "\"}", "1"},
      {"parlix_uptime_seconds", "1.5"},
      {"parlix_users_present", "3"},
      {"parlix_boards_open", "2"},
      {"parlix_users_without_board", "1"},
      {"parlix_connections_in_use", "3"},
      {"parlix_connections{state=\"waiting\"}", "1"},
      {"parlix_connections{state=\"board\"}", "2"},
      {"parlix_connections{state=\"other\"}", "0"},
      {"parlix_open_sockets", "3"},
      {"parlix_line_broadcasts_waiting", "0"},
      {"parlix_line_broadcast_running", "0"},
      // Ann's and Bob's arrivals (Cy's waits for a board) and three messages.
      {"parlix_line_broadcasts_started_total", "5"},
      {"parlix_line_broadcasts_completed_total", "5"},
      {"parlix_logins_total", "3"},
      {"parlix_departures_total", "0"},
      {"parlix_message_posts_total", "6"},
      {"parlix_posts_accepted_total", "3"},
      {"parlix_posts_refused_total{reason=\"pace\"}", "2"},
      {"parlix_posts_refused_total{reason=\"busy\"}", "0"},
      {"parlix_posts_refused_total{reason=\"length\"}", "1"},
      {"parlix_limits_total{limit=\"post-pace\"}", "2"},
      {"parlix_limits_total{limit=\"post-length\"}", "1"},
      {"parlix_limits_total{limit=\"new-users-per-address\"}", "1"},
      {"parlix_limits_total{limit=\"room-full\"}", "0"},
      {"parlix_output_waiting_bytes", "0"},
      {"parlix_request_held_bytes", "8"},
      {"parlix_registry_consistent", "1"},
  };
  for (const auto& [key, value] : kWant) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(scraped.contains(key)) << answer;
    EXPECT_EQ(value, scraped.at(key));
  }
  // The log held one of the two pace lines back; the count did not.
  size_t pace_lines = 0;
  for (size_t at = journal_.find("posting rate passed"); at != std::string::npos;
       at = journal_.find("posting rate passed", at + 1))
    ++pace_lines;
  EXPECT_EQ(1u, pace_lines) << journal_;

  // Every byte the socket layer counts as sent reached a chat client: the
  // monitor's answer is not among them.
  ASSERT_TRUE(scraped.contains("parlix_sent_bytes_total"));
  const size_t sent = std::stoull(scraped.at("parlix_sent_bytes_total"));
  EXPECT_TRUE(TurnUntil([&] { return BytesReceivedByClients() == sent; }))
      << BytesReceivedByClients() << " received, " << sent << " counted";

  // The report says the same under the same names.
  EXPECT_EQ(scraped, Series(server_->StatusReport(), "<6>"));
  EXPECT_EQ(0u, server_->StatusReport().find("<6>parlix status report\n"));
}

TEST_F(StatusEndpointTest, OtherPathsAreNotFoundAndTheChatPortServesNoFigures) {
  EXPECT_EQ(0u, Scrape("GET /board.htm HTTP/1.0\r\n\r\n").find("HTTP/1.1 404 Not Found\r\n"));
  // And the other way round: /metrics on the chat port is the chat's own
  // not-found page.
  Client& visitor = Connect(Loopback(0x201));
  visitor.Send("GET /metrics HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(TurnUntil([&] { return visitor.ended(); }));
  EXPECT_EQ(std::string::npos, visitor.got().find("parlix_"));
  EXPECT_EQ(0u, visitor.got().find("HTTP/1.0 404"));
}

}  // namespace
}  // namespace parlix
