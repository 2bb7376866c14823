#include <optional>
#include <string>

#include "chat/chat_room.h"
#include "chat/chat_text.h"
#include "chat/field_values.h"
#include "content/text_codecs.h"

namespace parlix {
namespace {

// A user whose board has not been opened this many seconds after the
// frameset went out is dropped.
constexpr int64_t kMaxSecondsWithoutStream = 30;

}  // namespace

void ChatRoom::ExitUser(std::string_view target) {
  const std::string id = QueryChatUserId(target);
  if (id.empty()) return;
  const int row = registry_.FindById(id);
  if (row >= 0) RemoveUser(row);
}

void ChatRoom::RemoveUser(int row) {
  const std::string* name = registry_.ListName(row);
  if (name == nullptr) return;
  const std::string raw = *name;
  const std::string display = UrlDecode(raw);
  const std::optional<SessionRegistry::Removed> removed = registry_.RemoveRow(row, display);
  if (!removed) return;
  // Through the handle: if the stream's connection has ended and its index
  // now carries another connection, that one keeps its flag.
  if (!removed->stream.IsNull()) pool_.ClearStreamOf(removed->stream);

  const std::string prefix = StampPrefixNow(clock_);
  // Encoded from the posted name, decoded once, exactly as at the arrival,
  // so delName finds the entry that addName made.
  const std::string encoded = HtmlEncode(raw);
  const std::string departure = "<font color=green>" + encoded + " exited.</font><br>";
  const std::string line = prefix + departure;
  const std::string script = "<script>delName('" + ScriptStringText(encoded) + "');</script>";

  Broadcast broadcast;
  broadcast.sequences = {{line, script, kPause, "   "}};
  broadcast.recipients = TakeRecipients([](int) { return 0; });
  // Recorded once everyone present has been told.
  broadcast.done = [this, departure] { history_.AddToHistory(departure); };
  StartLineBroadcast(std::move(broadcast));
}

void ChatRoom::SessionTick() {
  // Nothing in the scan pauses before its one removal, so the time and the
  // rows stay as they are until then.
  const std::optional<int64_t> now = ParseStamp(NowStamp(clock_));
  const int n = registry_.RowCount();
  for (int i = 0; i < n; ++i) {
    const std::optional<int> slot = registry_.ListIndex(i);
    const std::string* list_time = registry_.ListTime(i);
    if (!slot || list_time == nullptr) return;
    const ConnHandle c = registry_.UserStreamConn(*slot);
    bool due = false;
    if (c.IsNull()) {
      // The time counts from the frameset's send (ListTime is set again
      // then); before it the browser cannot know the id to open the board.
      const bool counting = !registry_.AwaitingFrameset(*slot);
      const std::optional<int64_t> since = ParseStamp(*list_time);
      // A time that does not read back counts as due.
      due = (counting && (!since || !now || *now - *since > kMaxSecondsWithoutStream)) ||
            sockets_.ListenerState() == SocketState::kError;
    } else {
      // The handle decides, not the index: once the stream's connection has
      // ended, a newer connection on the same index does not keep the user.
      const bool ended = !pool_.ConnInUse(c.index) || sockets_.Current(c.index) != c;
      due = ended || sockets_.State(c) == SocketState::kError;
    }
    if (due) {
      // At most one removal per tick; whatever else is due waits for the next.
      RemoveUser(i);
      return;
    }
  }
}

}  // namespace parlix
