#include "chat/chat_room.h"

#include <algorithm>
#include <vector>

#include "chat/chat_text.h"
#include "http/field_values.h"
#include "http/text_codecs.h"
#include "http/response_headers.h"

namespace parlix {
namespace {

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace

ChatRoom::ChatRoom(SocketArray& sockets, ConnectionPool& pool, EventPump& pump, Clock& clock,
                   const Pages& pages, int pause_ms)
    : sockets_(sockets),
      pool_(pool),
      pump_(pump),
      clock_(clock),
      pages_(pages),
      pause_ms_(pause_ms),
      history_(clock),
      slot_address_(SessionRegistry::kUserSlots) {}

void ChatRoom::Send(ConnHandle conn, std::string_view text) {
  // An answer to a connection that has gone meanwhile has nobody to reach.
  (void)sockets_.SendData(conn, text);
}

std::string ChatRoom::FramesetResponse(std::string_view id) const {
  return WithHtmlHeader(clock_, ReplaceAll(pages_.FramesetTemplate, "<CHATUSERID>", id));
}

void ChatRoom::EnterRoom(std::string_view request, ConnHandle conn) {
  std::string name = FormUserName(request);
  std::string display = UrlDecode(name);
  const ClientAddress address = sockets_.PeerAddress(conn);
  int slot = -1;
  if (const std::string* refusal = LoginRefusal(name, display, address, &slot)) {
    Send(conn, *refusal);
    return;
  }
  slot_address_[static_cast<size_t>(slot)] = address;
  const std::string id = NewUserId();
  std::string encoded = HtmlEncode(name);

  // All of the user's rows go in before the broadcast pauses: the lists stay
  // aligned whatever runs inside the pauses, and a second login with the same
  // name meanwhile is refused. Nobody can reach the new row by its id yet,
  // since the frameset carrying it is sent last.
  SessionRegistry::UserRow row;
  row.name = name;
  row.user_id = id;
  row.login_time = NowStamp(clock_);
  (void)registry_.AddUser(slot, std::move(row),
                          SessionRegistry::OnlineEntry{std::move(display), encoded});
  registry_.SetAwaitingFrameset(slot, true);
  AnnounceArrival(encoded, id, conn);
}

const std::string* ChatRoom::LoginRefusal(std::string_view name, std::string_view display,
                                          const ClientAddress& address, int* slot) const {
  // A posted "+" decodes to a single space and is refused here too.
  // A name longer than the form allows comes from no browser; it is
  // answered as an empty one rather than stored in everyone's board page.
  if (IsBlank(name) || IsBlank(display) || FormCharacterCount(display) > kMaxNameCharacters)
    return &pages_.LoginResponse;
  if (registry_.NameInUse(name)) return &pages_.NameUsedResponse;
  *slot = registry_.FreeSlot();
  // Users who have not opened their board yet cost a slot and 30 s of
  // presence for one request each; one address may not fill the room so.
  const bool over_address_limit = max_new_users_per_address_ > 0 && address.family != 0 &&
                                  NewUsersFrom(address) >= max_new_users_per_address_;
  if (*slot < 0 || over_address_limit) return &pages_.RoomFullResponse;
  return nullptr;
}

void ChatRoom::AnnounceArrival(const std::string& encoded, const std::string& id,
                               ConnHandle conn) {
  const std::string arrival = "<font color=green>" + encoded + " entered the chat room</font><br>";
  history_.AddToHistory(arrival);
  const std::string line = StampPrefixNow(clock_) + arrival;
  const std::string script = "<script>addName('" + ScriptStringText(encoded) + "');</script>";

  Broadcast broadcast;
  broadcast.sequences = {{line, script, kPause, " ", kPause, " "}};
  // The connection that carries this login is never pushed to.
  broadcast.recipients = TakeRecipients([&](int r) { return RowStream(r) == conn ? -1 : 0; });
  broadcast.done = [this, conn, id] {
    Send(conn, FramesetResponse(id));
    // The time for opening the board starts now: the arrival broadcast
    // before it takes a pause per open board and can outlast it.
    const int r = registry_.FindById(id);
    const std::optional<int> s = registry_.ListIndex(r);
    if (!s) return;
    registry_.SetListTime(r, NowStamp(clock_));
    registry_.SetAwaitingFrameset(*s, false);
  };
  StartLineBroadcast(std::move(broadcast));
}

int ChatRoom::NewUsersFrom(const ClientAddress& address) const {
  int n = 0;
  const int rows = registry_.RowCount();
  for (int i = 0; i < rows; ++i) {
    const std::optional<int> slot = registry_.ListIndex(i);
    if (slot && registry_.UserStreamConn(*slot).IsNull() &&
        slot_address_[static_cast<size_t>(*slot)] == address)
      ++n;
  }
  return n;
}

ChatRoomStatus ChatRoom::Status() const {
  ChatRoomStatus status;
  const int n = registry_.RowCount();
  status.rows = static_cast<size_t>(n);
  status.online_names = registry_.OnlineList().size();
  status.slots_in_use = static_cast<size_t>(registry_.SlotsInUse());
  for (const std::string& line : history_.History()) status.history_lines += line.empty() ? 0 : 1;
  status.posts_from_known_senders = posts_from_known_senders_;
  status.message_broadcasts = message_broadcasts_;

  std::vector<int> slots;
  std::vector<std::string> displays;
  slots.reserve(status.rows);
  displays.reserve(status.rows);
  for (int i = 0; i < n; ++i) {
    const int slot = *registry_.ListIndex(i);
    slots.push_back(slot);
    displays.push_back(UrlDecode(*registry_.ListName(i)));
    if (!registry_.UserSlotInUse(slot)) status.lists_agree = false;
    if (GatePasses(RowStream(i))) ++status.open_streams;
  }
  std::sort(slots.begin(), slots.end());
  if (std::adjacent_find(slots.begin(), slots.end()) != slots.end()) status.lists_agree = false;
  if (status.slots_in_use != status.rows) status.lists_agree = false;

  std::vector<std::string> online;
  online.reserve(status.online_names);
  for (const auto& entry : registry_.OnlineList()) online.push_back(entry.display);
  std::sort(online.begin(), online.end());
  std::sort(displays.begin(), displays.end());
  if (online != displays) status.lists_agree = false;
  return status;
}

}  // namespace parlix
