#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/chat_room.h"
#include "chat/chat_text.h"
#include "http/field_values.h"
#include "http/text_codecs.h"

namespace parlix {
namespace {

// A user whose board has not been opened more than this long after the
// frameset went out is dropped.
constexpr std::chrono::milliseconds kMaxTimeWithoutStream = std::chrono::seconds(30);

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
  const std::string compared = *registry_.ComparedNameAt(row);
  const std::optional<SessionRegistry::Removed> removed = registry_.RemoveRow(row, display);
  if (!removed) return;
  ++departures_;
  // Through the handle: if the stream's connection has ended and its index
  // now carries another connection, that one keeps its flag.
  if (!removed->stream.IsNull()) {
    pool_.ClearStreamOf(removed->stream);
    // Nothing will be pushed to it again; a board without a user would
    // otherwise hold its connection for as long as the browser keeps it.
    pool_.EndStream(removed->stream);
  }

  const int slot = removed->row.slot;
  const std::chrono::milliseconds now = clock_.Monotonic();
  if (auto client = clients_.find(KeyOfSlot(slot)); client != clients_.end()) {
    --client->second.users;
    client->second.last_used = now;
  }
  // Encoded from the posted name, decoded once, exactly as at the arrival,
  // so delName finds the entry that addName made.
  const std::string encoded = HtmlEncode(raw);
  // A visit never announced ends without a line. Only the boards opened
  // since the login list the visitor; they get the script that takes it
  // off, as a list update in the queue: stepped like a line, and in order
  // with the arrival of whoever takes the name next. Nothing else in the
  // queue names this visit.
  std::optional<std::string>& held = held_arrival_[static_cast<size_t>(slot)];
  if (held) {
    held.reset();
    const uint64_t login = login_seq_[static_cast<size_t>(slot)];
    if (last_bound_seq_ <= login) return;  // no board lists it
    Broadcast update;
    update.sequences = {{Text("delName('" + ScriptStringText(encoded) + "');")}};
    update.name = compared;
    update.listed_since = login;
    update.listed_until = ++presence_seq_;
    StartLineBroadcast(std::move(update));
    return;
  }

  const std::string script = "<script>delName('" + ScriptStringText(encoded) + "');</script>";
  const std::string prefix = StampPrefixNow(clock_);
  const std::string departure = "<font color=green>" + encoded + " exited.</font><br>";

  Broadcast broadcast;
  broadcast.line = prefix + departure;
  broadcast.sequences = {{Line(), Text(script), kPause, Text("   ")}};
  broadcast.recipients = TakeRecipients([](int) { return 0; });
  broadcast.name = compared;
  // A visit whose arrival has not gone out is news for nobody who would
  // have had it: both lines are dropped for them. A board opened since the
  // login named the visitor in its page, so it still needs the departure.
  // But a visit with messages waiting keeps its arrival, and the departure
  // goes to everyone after them: its messages were taken from the poster,
  // and a message never goes out from a poster never announced.
  std::optional<std::vector<Recipient>> unheard;
  if (QueuedPostsOf(removed->row.user_id) == 0) unheard = CancelQueuedArrival(removed->row.user_id);
  if (unheard) {
    std::erase_if(broadcast.recipients, [&](const Recipient& r) {
      return std::any_of(unheard->begin(), unheard->end(),
                         [&](const Recipient& u) { return u.stream == r.stream; });
    });
    if (broadcast.recipients.empty()) {
      // The arrival is in the history already; a board opened later must
      // not show the visitor as still here.
      history_.AddToHistory(departure);
      return;
    }
  }
  // Recorded once everyone present has been told.
  broadcast.done = [this, departure] { history_.AddToHistory(departure); };
  StartLineBroadcast(std::move(broadcast));
}

bool ChatRoom::RowDue(int row, std::chrono::milliseconds now) const {
  const std::optional<int> slot = registry_.ListIndex(row);
  if (!slot) return false;
  const ConnHandle c = registry_.UserStreamConn(*slot);
  if (c.IsNull()) {
    // The time counts from the frameset's send, the moment the browser can
    // know the id to open the board. It is steady time: a clock set back an
    // hour (or on) must not keep a boardless user an hour longer (or drop
    // one at once).
    return now - registry_.BoardWaitSince(*slot) > kMaxTimeWithoutStream ||
           sockets_.ListenerState() == SocketState::kError;
  }
  // The handle decides, not the index: once the stream's connection has
  // ended, a newer connection on the same index does not keep the user.
  const bool ended = !pool_.ConnInUse(c.index) || sockets_.Current(c.index) != c;
  return ended || sockets_.State(c) == SocketState::kError;
}

void ChatRoom::SessionTick() {
  // Everyone due is found first. Departures queue rather than pause here,
  // but anything that lets other handlers run between two removals would
  // shift rows and let users come and go, so each one is found again by
  // its id and its rule tested again before it goes.
  // Removing them all in one tick keeps a room filled with users who never
  // open a board from staying full for hours.
  std::chrono::milliseconds now = clock_.Monotonic();
  std::vector<std::pair<int, std::string>> due;
  const int n = registry_.RowCount();
  for (int i = 0; i < n; ++i) {
    const std::string* id = registry_.ListUserID(i);
    if (id != nullptr && RowDue(i, now)) due.emplace_back(i, *id);
  }
  // In row order, as they logged in. Each removal so far moved the later
  // rows up by one, so the remembered row less that count is usually still
  // right; the search by id is for when something else moved them.
  int removed = 0;
  for (const auto& [first_row, user_id] : due) {
    const int guess = first_row - removed;
    const std::string* id = registry_.ListUserID(guess);
    const int row = id != nullptr && *id == user_id ? guess : registry_.FindById(user_id);
    now = clock_.Monotonic();
    if (row >= 0 && RowDue(row, now)) {
      RemoveUser(row);
      ++removed;
    }
  }
}

}  // namespace parlix
