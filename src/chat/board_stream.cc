#include "chat/chat_room.h"
#include "chat/chat_text.h"
#include "http/text_codecs.h"
#include "http/field_values.h"

namespace parlix {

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
  bound_seq_[static_cast<size_t>(*slot)] = last_bound_seq_ = ++presence_seq_;
  // Before the page is built: its history then holds the arrival, and its
  // names the newcomer.
  ReleaseArrival(row);
  // The page carries every name present, so a full room's is larger than the
  // cap on what may wait for one connection; the room bounds its size.
  (void)sockets_.SendPage(conn, BuildBoardPage(pages_.BoardHead));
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

}  // namespace parlix
