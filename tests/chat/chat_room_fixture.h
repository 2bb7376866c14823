#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_room.h"
#include "content/pages.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_pump.h"
#include "fakes/fake_socket_array.h"
#include "http/connection_pool.h"
#include "http/response_headers.h"
#include "http/text_codecs.h"
#include "platform/log.h"

namespace parlix {

// A room on fake sockets, a fake clock and a scripted pump, with a real
// connection pool so stream flags and releases behave as in the server.
// Pages are short markers, so a test can tell which one was sent.
class ChatRoomTest : public ::testing::Test {
 protected:
  static Pages MarkerPages() {
    Pages p;
    p.LoginResponse = "[login]";
    p.NameUsedResponse = "[name used]";
    p.ExitResponse = "[exit]";
    p.RoomFullResponse = "[room full]";
    p.SubmitReply = "[submit]";
    p.BoardHead = "[head NameArray=($ArrayString$)]";
    p.FramesetTemplate = "[frames board=<CHATUSERID> bottom=<CHATUSERID>]";
    p.SubmitRefusedTemplate = "[refused <REASON>]";
    return p;
  }

  explicit ChatRoomTest(int pause_ms = 50)
      : room_(sockets_, pool_, pump_, clock_, pages_, pause_ms) {
    // Posts are paced only where a test sets a rate; elsewhere users post
    // as fast as the test likes.
    room_.SetPostLimits(5, 0);
    ResetClock();
    log_.CaptureForTest(&journal_);
    room_.SetLogger(&log_);
  }

  // Back to 15:07:09.000 local time, the time kStamp shows; pauses move it.
  void ResetClock() { clock_.SetUtc(CivilTime{2024, 3, 5, 15, 7, 9, 0}); }
  static constexpr std::string_view kStamp = "<SPAN CLASS=Stamp>(03:07:09 PM)</SPAN> ";

  // A client connection accepted by the pool on its lowest free index.
  ConnHandle Connect() {
    int16_t index = 1;
    while (pool_.ConnInUse(index)) ++index;
    pool_.OnConnectionRequest();
    return sockets_.Current(index);
  }

  static std::string LoginRequest(std::string_view name_field) {
    return "POST /parlix.htm HTTP/1.1\r\nHost: chat\r\n\r\nUserName=" + std::string(name_field) +
           "&submit=+Enter+";
  }

  // Logs `name` (as posted) in on a connection of its own, which then ends
  // as in the server; returns the id.
  std::string Login(std::string_view name) {
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest(name), conn);
    // The answer has gone out; the pool closes and releases the connection.
    pool_.OnSendComplete(conn);
    const int row = room_.registry().RowCount() - 1;
    EXPECT_GE(row, 0);
    if (row < 0) return {};
    return *room_.registry().ListUserID(row);
  }

  // The id of the user who logged in last.
  std::string NewestId() const {
    const int row = room_.registry().RowCount() - 1;
    return row < 0 ? std::string() : *room_.registry().ListUserID(row);
  }

  ConnHandle OpenBoard(std::string_view id) {
    const ConnHandle conn = Connect();
    room_.OpenBoardStream("/board.htm?CHATUSERID=" + std::string(id), conn);
    return conn;
  }

  // Logs in and opens the board; returns the board's stream.
  ConnHandle Join(std::string_view name, std::string* id_out = nullptr) {
    const std::string id = Login(name);
    if (id_out != nullptr) *id_out = id;
    return OpenBoard(id);
  }

  // Answers a post on `conn` once the room tells what became of it, as the
  // router does: the reply, or a page naming the reason.
  PostAnswer AnswerOn(ConnHandle conn) {
    return [this, conn](const PostOutcome& outcome) {
      (void)sockets_.SendData(
          conn, outcome.kind == PostOutcome::Kind::kRefused
                    ? WithHtmlHeader(clock_, ReplaceAll(pages_.SubmitRefusedTemplate, "<REASON>",
                                                        outcome.reason))
                    : pages_.SubmitReply);
    };
  }

  // Sends on `conn` after the n-th, i.e. pushes that came after a snapshot.
  std::vector<std::string> SendsAfter(ConnHandle conn, size_t n) const {
    const auto& all = sockets_.Sends(conn);
    if (n >= all.size()) return {};
    return std::vector<std::string>(all.begin() + static_cast<long>(n), all.end());
  }

  static std::string Post(std::string_view id, std::string_view to, std::string_view msg,
                          std::string_view fcolor = "%23FF0000", std::string_view bcolor = "C13") {
    return "/submit.htm?toname=" + std::string(to) + "&fcolor=" + std::string(fcolor) +
           "&bcolor=" + std::string(bcolor) + "&autosc=ON&CHATUSERID=" + std::string(id) +
           "&newmsg=" + std::string(msg);
  }

  std::vector<std::string> OnlineDisplays() const {
    std::vector<std::string> out;
    for (const auto& e : room_.registry().OnlineList()) out.push_back(e.display);
    return out;
  }

  FakeClock clock_;
  FakeSocketArray sockets_;
  FakePump pump_{clock_};
  ConnectionPool pool_{sockets_, pump_};
  Pages pages_ = MarkerPages();
  ChatRoom room_;
  // What the room reported about the limits it applied.
  Logger log_{clock_};
  std::string journal_;
};

}  // namespace parlix
