#include "chat/chat_room.h"

#include <algorithm>
#include <vector>

#include "chat/chat_text.h"
#include "http/field_values.h"
#include "http/text_codecs.h"
#include "http/response_headers.h"

namespace parlix {
namespace {

// The most bytes a browser posts for one character of a name: one that the
// page's code page lacks goes as a reference of up to seven digits,
// "&#1114111;", percent-encoded to "%26%231114111%3B".
constexpr size_t kMaxPostedBytesPerCharacter = 16;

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
      slot_address_(SessionRegistry::kUserSlots),
      held_arrival_(SessionRegistry::kUserSlots),
      login_seq_(SessionRegistry::kUserSlots),
      bound_seq_(SessionRegistry::kUserSlots),
      noticed_at_(SessionRegistry::kUserSlots) {}

void ChatRoom::Send(ConnHandle conn, std::string_view text) {
  // An answer to a connection that has gone meanwhile has nobody to reach.
  (void)sockets_.SendData(conn, text);
}

std::string ChatRoom::FramesetResponse(std::string_view id) const {
  return WithHtmlHeader(clock_, ReplaceAll(pages_.FramesetTemplate, "<CHATUSERID>", id));
}

void ChatRoom::EnterRoom(std::string_view request, ConnHandle conn) {
  // The client as the pool counts it: behind a trusted proxy, the one the
  // proxy names, not the proxy.
  const ClientAddress address = pool_.ClientOf(conn);
  const std::chrono::milliseconds now = clock_.Monotonic();
  // The paces first: a crowd's logins past them cost two lookups, and
  // nothing is decoded or walked for them.
  if (const std::string* refusal = PaceRefusal(address, now)) {
    Send(conn, *refusal);
    return;
  }
  std::string name = FormUserName(request);
  std::string display = UrlDecode(name);
  int slot = -1;
  int make_room = -1;
  if (const std::string* refusal = LoginRefusal(name, display, address, &slot, &make_room)) {
    Send(conn, *refusal);
    return;
  }
  // The slot of the user who makes room, once that user has gone.
  if (slot < 0) slot = *registry_.ListIndex(make_room);
  Client* client = ClientEntry(KeyOf(address, slot));
  if (client == nullptr) {
    if (log_ != nullptr)
      LimitWarning(log_, "room-full",
                   {"no room to remember another client: room-full page for a login from ",
                    ClientAddressText(address)});
    Send(conn, pages_.RoomFullResponse);
    return;
  }
  // An address that could not be read is not counted as anyone's. Both
  // buckets were refilled and found to hold a login by PaceRefusal.
  if (address.family != 0) {
    if (login_refill_per_ms_ > 0) client->logins.credit -= kWhole;
    if (prefix_login_refill_per_ms_ > 0) {
      Prefix& prefix = PrefixEntry(PrefixOf(address));
      prefix.logins.credit -= kWhole;
      prefix.last_used = now;
    }
  }
  if (make_room >= 0) {
    if (log_ != nullptr) {
      LimitWarning(log_, "room-full-made-room",
                   {"no free user slot: the user who had waited longest without a board gave way "
                    "to a login from ",
                    ClientAddressText(address)});
    }
    RemoveUser(make_room);
  }
  // A user whose address is unknown is a client of its own: its slot's
  // last user left nothing for it.
  if (address.family == 0) client->posts = Bucket{PostBurstOf(*client), now};
  ++client->users;
  client->last_used = now;
  slot_address_[static_cast<size_t>(slot)] = address;
  noticed_at_[static_cast<size_t>(slot)].reset();
  const std::string id = NewUserId();
  std::string encoded = HtmlEncode(name);

  // All of the user's rows go in at once: a second login with the same name
  // is refused from now on. Nobody can reach the new row by its id yet,
  // since the frameset carrying it is sent last.
  SessionRegistry::UserRow row;
  row.name = name;
  row.user_id = id;
  row.login_time = NowStamp(clock_);
  (void)registry_.AddUser(slot, std::move(row),
                          SessionRegistry::OnlineEntry{std::move(display), encoded});
  ++logins_;
  held_arrival_[static_cast<size_t>(slot)] = std::move(encoded);
  login_seq_[static_cast<size_t>(slot)] = ++presence_seq_;
  Send(conn, FramesetResponse(id));
  // The time for opening the board starts now, with the frameset.
  registry_.SetBoardWaitSince(slot, clock_.Monotonic());
}

const std::string* ChatRoom::PaceRefusal(const ClientAddress& address,
                                         std::chrono::milliseconds now) {
  if (address.family == 0) return nullptr;
  // Looked up, not made: a client or a prefix without an entry has a full
  // bucket, and a refused login must leave nothing behind.
  const auto spent = [now](auto& table, const auto& key, int burst, int64_t refill_per_ms) {
    if (refill_per_ms <= 0) return false;
    const auto found = table.find(key);
    if (found == table.end()) return false;
    Bucket& logins = found->second.logins;
    logins.Refill(now, int64_t{burst} * kWhole, refill_per_ms);
    return logins.credit < kWhole;
  };
  if (spent(clients_, KeyOf(address, -1), login_burst_, login_refill_per_ms_)) {
    if (log_ != nullptr) {
      LimitWarning(log_, "login-pace",
                   {"logins per client passed their pace: room-full page for a login from ",
                    ClientAddressText(address)});
    }
    return &pages_.RoomFullResponse;
  }
  if (spent(prefixes_, PrefixOf(address), prefix_login_burst_, prefix_login_refill_per_ms_)) {
    if (log_ != nullptr) {
      LimitWarning(log_, "prefix-login-pace",
                   {std::string("logins per ") + (address.family == 4 ? "/24" : "/48") +
                        " passed their pace: room-full page for a login from ",
                    ClientAddressText(address)});
    }
    return &pages_.RoomFullResponse;
  }
  return nullptr;
}

const std::string* ChatRoom::LoginRefusal(std::string_view name, std::string_view display,
                                          const ClientAddress& address, int* slot,
                                          int* make_room) const {
  // A name that shows as nothing (a posted "+", a tab, "&#32;") is refused
  // as an empty one. So is a name longer than the form allows, in characters
  // or in the bytes a browser could have posted for them: it comes from no
  // browser and would be stored in everyone's board page.
  if (name.size() > kMaxNameCharacters * kMaxPostedBytesPerCharacter ||
      FormCharacterCount(display) > kMaxNameCharacters) {
    if (log_ != nullptr) {
      LimitWarning(log_, "name-too-long",
                   {"name over " + std::to_string(kMaxNameCharacters) +
                        " characters: login page again for a login from ",
                    ClientAddressText(address)});
    }
    return &pages_.LoginResponse;
  }
  // A name that would reorder what the boards show around it is refused
  // the same way: folding it could not tell which name it passes for. So is
  // one of nothing but marks and spaces.
  if (ComparedName(name).empty() || HoldsDirectionControl(name)) return &pages_.LoginResponse;
  if (registry_.NameInUse(name)) return &pages_.NameUsedResponse;
  *slot = registry_.FreeSlot();
  *make_room = -1;
  if (*slot < 0) {
    // A user who has neither opened a board nor posted was never announced
    // and is one request old; a room full of them must not keep out a
    // browser that comes to stay. The one who has waited longest would be
    // the next to go at a tick anyway.
    *make_room = OldestUnannouncedRow();
    if (*make_room < 0) {
      if (log_ != nullptr)
        LimitWarning(
            log_, "room-full",
            {"no free user slot: room-full page for a login from ", ClientAddressText(address)});
      return &pages_.RoomFullResponse;
    }
  }
  // Users who have not opened their board yet cost a slot and 30 s of
  // presence for one request each; one address may not fill the room so,
  // nor many addresses of one home, office or tenant together.
  if (address.family != 0 && (max_new_users_per_address_ > 0 || max_new_users_per_prefix_ > 0)) {
    int in_prefix = 0;
    const int from_address = NewUsersFrom(address, &in_prefix);
    if (max_new_users_per_address_ > 0 && from_address >= max_new_users_per_address_) {
      if (log_ != nullptr) {
        LimitWarning(
            log_, "new-users-per-address",
            {"users without an open board per client address at their limit of " +
                 std::to_string(max_new_users_per_address_) + ": room-full page for a login from ",
             ClientAddressText(address)});
      }
      return &pages_.RoomFullResponse;
    }
    if (max_new_users_per_prefix_ > 0 && in_prefix >= max_new_users_per_prefix_) {
      if (log_ != nullptr) {
        LimitWarning(
            log_, "new-users-per-prefix",
            {std::string("users without an open board per ") +
                 (address.family == 4 ? "/24" : "/48") + " at their limit of " +
                 std::to_string(max_new_users_per_prefix_) + ": room-full page for a login from ",
             ClientAddressText(address)});
      }
      return &pages_.RoomFullResponse;
    }
  }
  // Every login makes an arrival and, later, a departure; while the boards
  // are that far behind, a newcomer would only lengthen the wait.
  if (queued_presence_ >= queue_bounds_.presence_lines ||
      queued_presence_boards_ >= queue_bounds_.presence_boards) {
    if (log_ != nullptr) {
      LimitWarning(log_, "presence-queue",
                   {queued_presence_ >= queue_bounds_.presence_lines
                        ? "arrivals and departures waiting at their bound of " +
                              std::to_string(queue_bounds_.presence_lines) +
                              ": room-full page for a login from "
                        : "arrivals and departures waiting for " +
                              std::to_string(queued_presence_boards_) +
                              " boards in all, at their bound of " +
                              std::to_string(queue_bounds_.presence_boards) +
                              ": room-full page for a login from ",
                    ClientAddressText(address)});
    }
    return &pages_.RoomFullResponse;
  }
  return nullptr;
}

int ChatRoom::OldestUnannouncedRow() const {
  // Rows are in login order: a login appends one, a removal closes the gap.
  const int rows = registry_.RowCount();
  for (int row = 0; row < rows; ++row)
    if (held_arrival_[static_cast<size_t>(*registry_.ListIndex(row))]) return row;
  return -1;
}

void ChatRoom::ReleaseArrival(int row) {
  const std::optional<int> slot = registry_.ListIndex(row);
  if (!slot) return;
  std::optional<std::string>& held = held_arrival_[static_cast<size_t>(*slot)];
  if (!held) return;
  const std::string encoded = std::move(*held);
  held.reset();
  const std::string* id = registry_.ListUserID(row);
  const std::string arrival = "<font color=green>" + encoded + " entered the chat room</font><br>";
  history_.AddToHistory(arrival);
  Broadcast broadcast;
  broadcast.line = StampPrefixNow(clock_) + arrival;
  broadcast.sequences = {{Line(), Text("<script>addName('" + ScriptStringText(encoded) +
                                       "');</script>"),
                          kPause, Text(" "), kPause, Text(" ")}};
  // Boards opened since the login list the newcomer already, its own too.
  broadcast.recipients = TakeRecipients([&](int r) {
    return r == row || BoundSince(*registry_.ListIndex(r), *slot) ? -1 : 0;
  });
  broadcast.arrival_of = *id;
  broadcast.name = *registry_.ComparedNameAt(row);
  StartLineBroadcast(std::move(broadcast));
}

int ChatRoom::NewUsersFrom(const ClientAddress& address, int* in_prefix) const {
  int n = 0;
  *in_prefix = 0;
  const ClientKey prefix = PrefixOf(address);
  const int rows = registry_.RowCount();
  for (int i = 0; i < rows; ++i) {
    const int slot = *registry_.ListIndex(i);
    if (!registry_.UserStreamConn(slot).IsNull()) continue;
    const ClientAddress& from = slot_address_[static_cast<size_t>(slot)];
    if (from.family != address.family || PrefixOf(from) != prefix) continue;
    ++*in_prefix;
    if (from == address) ++n;
  }
  return n;
}

void ChatRoom::Bucket::Refill(std::chrono::milliseconds now, int64_t full, int64_t per_ms) {
  const int64_t elapsed_ms = std::max<int64_t>(0, (now - refilled_at).count());
  const int64_t missing = std::max<int64_t>(0, full - credit);
  // Compared before multiplying: a bucket left alone for years must not
  // overflow.
  credit = per_ms <= 0 || elapsed_ms >= (missing + per_ms - 1) / per_ms
               ? std::max(credit, full)
               : credit + elapsed_ms * per_ms;
  // A bucket for fewer users than when it filled holds no more than theirs.
  credit = std::min(credit, full);
  refilled_at = now;
}

bool ChatRoom::Bucket::Full(std::chrono::milliseconds now, int64_t full, int64_t per_ms) const {
  Bucket b = *this;
  b.Refill(now, full, per_ms);
  return b.credit >= full;
}

bool ChatRoom::Forgettable(const Client& c, std::chrono::milliseconds now) const {
  return c.users == 0 && c.queued_messages == 0 &&
         c.posts.Full(now, PostBurstOf(c), post_refill_per_ms_) &&
         c.logins.Full(now, int64_t{login_burst_} * kWhole, login_refill_per_ms_);
}

ChatRoom::Client* ChatRoom::ClientEntry(const ClientKey& key) {
  const auto found = clients_.find(key);
  if (found != clients_.end()) return &found->second;
  const std::chrono::milliseconds now = clock_.Monotonic();
  if (clients_.size() >= kMaxClients) {
    // Entries that hold nothing go first, all at once, so that the walk is
    // paid once per many newcomers.
    std::erase_if(clients_, [&](const auto& entry) { return Forgettable(entry.second, now); });
  }
  if (clients_.size() >= kMaxClients) {
    // Then the one unused longest that has no user and nothing waiting: its
    // debt is forgiven, which only a crowd of other addresses can bring about.
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      const Client& c = it->second;
      if (c.users == 0 && c.queued_messages == 0 &&
          (oldest == clients_.end() || c.last_used < oldest->second.last_used))
        oldest = it;
    }
    if (oldest == clients_.end()) return nullptr;
    clients_.erase(oldest);
  }
  Client fresh;
  fresh.posts = Bucket{int64_t{post_burst_} * kWhole, now};
  fresh.logins = Bucket{int64_t{login_burst_} * kWhole, now};
  fresh.last_used = now;
  return &clients_.emplace(key, fresh).first->second;
}

ChatRoom::Prefix& ChatRoom::PrefixEntry(const ClientKey& key) {
  const auto found = prefixes_.find(key);
  if (found != prefixes_.end()) return found->second;
  const std::chrono::milliseconds now = clock_.Monotonic();
  const int64_t full = int64_t{prefix_login_burst_} * kWhole;
  if (prefixes_.size() >= kMaxClients) {
    std::erase_if(prefixes_, [&](const auto& entry) {
      return entry.second.logins.Full(now, full, prefix_login_refill_per_ms_);
    });
  }
  if (prefixes_.size() >= kMaxClients) {
    // Its debt is forgiven; only logins from more prefixes than the table
    // holds, each within its pace, bring that about.
    prefixes_.erase(std::min_element(prefixes_.begin(), prefixes_.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.second.last_used < b.second.last_used;
                                     }));
  }
  Prefix fresh;
  fresh.logins = Bucket{full, now};
  fresh.last_used = now;
  return prefixes_.emplace(key, fresh).first->second;
}

ChatRoomStatus ChatRoom::Status() const {
  ChatRoomStatus status;
  const int n = registry_.RowCount();
  status.rows = static_cast<size_t>(n);
  status.online_names = registry_.OnlineList().size();
  status.slots_in_use = static_cast<size_t>(registry_.SlotsInUse());
  for (const std::string& line : history_.History()) status.history_lines += line.empty() ? 0 : 1;
  status.queued_broadcasts = line_broadcasts_.size();
  status.queued_line_bytes = queued_line_bytes_;
  status.queued_presence_lines = queued_presence_;
  status.queued_list_updates = static_cast<size_t>(
      std::count_if(line_broadcasts_.begin(), line_broadcasts_.end(),
                    [](const Broadcast& b) { return b.listed_until != 0; }));
  status.remembered_clients = clients_.size();
  status.line_broadcast_running = line_run_.has_value();
  status.posts_from_known_senders = posts_from_known_senders_;
  status.message_broadcasts = message_broadcasts_;
  status.posts_refused_pace = posts_refused_pace_;
  status.posts_refused_busy = posts_refused_busy_;
  status.posts_refused_length = posts_refused_length_;
  status.logins = logins_;
  status.departures = departures_;
  status.line_broadcasts_begun = line_broadcasts_begun_;
  status.line_broadcasts_ended = line_broadcasts_ended_;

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
