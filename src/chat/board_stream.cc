#include <chrono>

#include "chat/chat_room.h"
#include "chat/chat_text.h"
#include "content/text_codecs.h"
#include "chat/field_values.h"

namespace parlix {
namespace {

constexpr float kSecondsPerDay = 86400.0f;
constexpr int kTimedPauseMs = 50;

}  // namespace

ConnHandle ChatRoom::RowStream(int row) const {
  const std::optional<int> slot = registry_.ListIndex(row);
  return slot ? registry_.UserStreamConn(*slot) : ConnHandle{};
}

bool ChatRoom::GatePasses(int row) const {
  const ConnHandle c = RowStream(row);
  // The handle must still name the live stream: an index that has since been
  // given to another connection fails here.
  return pool_.IsLiveStream(c) && sockets_.State(c) == SocketState::kConnected;
}

bool ChatRoom::Push(int row, std::string_view fragment) {
  // Read again at every push: a pause may have rebound or removed the user.
  const ConnHandle c = RowStream(row);
  if (c.IsNull()) return false;
  return sockets_.SendData(c, fragment);
}

void ChatRoom::OpenBoardStream(std::string_view target, ConnHandle conn) {
  const std::string id = QueryChatUserId(target);
  const int row = id.empty() ? -1 : registry_.FindById(id);
  const std::optional<int> slot = registry_.ListIndex(row);
  if (!slot) {
    Send(conn, pages_.ExitResponse);
    return;
  }
  // Only the connection the request came on may become the stream; a stale
  // handle must not mark whatever now holds its index.
  if (sockets_.Current(conn.index) != conn) return;
  // Marked before the send, so that its completion does not close it.
  const ConnHandle earlier = registry_.UserStreamConn(*slot);
  pool_.SetConnIsStream(conn.index, true);
  registry_.SetUserStreamConn(*slot, conn);
  Send(conn, BuildBoardPage(pages_.BoardHead));
  // An earlier board of the same user gets no more pushes; it ends once its
  // queued output has gone, so one id cannot keep any number of boards.
  if (!earlier.IsNull() && earlier != conn) pool_.EndStream(earlier);
}

std::string ChatRoom::BuildBoardPage(std::string_view board_head) const {
  std::string names;
  for (const SessionRegistry::OnlineEntry& entry : registry_.OnlineList()) {
    names += '\'';
    names += ScriptStringText(entry.encoded);
    names += "',";
  }
  if (!names.empty() && names.back() == ',') names.pop_back();
  std::string page = ReplaceAll(board_head, "$ArrayString$", names);
  for (const std::string& line : history_.History()) page += line;
  return page;
}

void ChatRoom::Pause(float seconds) {
  if (pause_ms_ != kTimedPauseMs) {
    if (pause_ms_ > 0) clock_.Sleep(std::chrono::milliseconds(pause_ms_));
    pump_.PumpWaiting();
    return;
  }
  // Seconds since local midnight, as a 32-bit float; a reading below the
  // start means midnight has passed, so the start moves back one day.
  float start = SecondsSinceMidnight(clock_.LocalNow());
  for (;;) {
    clock_.Sleep(std::chrono::milliseconds(kTimedPauseMs));
    if (SecondsSinceMidnight(clock_.LocalNow()) < start) start -= kSecondsPerDay;
    const float elapsed = SecondsSinceMidnight(clock_.LocalNow()) - start;
    pump_.PumpWaiting();
    if (elapsed > seconds) return;
  }
}

void ChatRoom::KeepAliveTick() {
  const int n = registry_.RowCount();
  for (int r = 0; r < n; ++r) {
    if (!GatePasses(r)) continue;
    // Failed pushes are skipped; the next row still gets its keep-alive.
    Push(r, "<!-- KeepAlive -->");
    Pause(0.01f);
    Push(r, "   ");
  }
}

}  // namespace parlix
