#pragma once

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/message_history.h"
#include "chat/session_registry.h"
#include "content/pages.h"
#include "chat/chat_routes.h"
#include "http/connection_pool.h"
#include "platform/clock.h"
#include "platform/conn_handle.h"
#include "platform/event_pump.h"
#include "platform/log.h"
#include "platform/socket_array.h"

namespace parlix {

// A read-only snapshot of the room for a status dump.
struct ChatRoomStatus {
  size_t rows = 0;          // rows of ListName, ListUserID, ListIndex and ListTime
  size_t online_names = 0;  // entries of OnlineList
  size_t slots_in_use = 0;
  size_t open_streams = 0;   // users whose bound stream is live
  size_t history_lines = 0;  // non-empty history entries
  // Line broadcasts made and not yet begun, and the bytes of their lines.
  size_t queued_broadcasts = 0;
  size_t queued_line_bytes = 0;
  size_t queued_presence_lines = 0;  // of them, arrivals and departures
  size_t queued_list_updates = 0;    // and list updates, which carry no line
  size_t remembered_clients = 0;     // entries of the per-client table
  bool line_broadcast_running = false;  // one has begun and not ended
  // Message posts whose id named a registered user, and the broadcasts
  // begun from them (a post with an empty name, addressee or text, or one
  // refused by a limit, makes none; one still waiting is not counted yet).
  // Both only grow: when a line goes missing, they tell whether the server
  // ever had it.
  uint64_t posts_from_known_senders = 0;
  uint64_t message_broadcasts = 0;
  // Message posts refused (not broadcast) for the poster's pace, a full
  // queue or share of it, and a length past the form's.
  uint64_t posts_refused_pace = 0;
  uint64_t posts_refused_busy = 0;
  uint64_t posts_refused_length = 0;
  // Users logged in and users gone (by exit, expiry or a closed board), and
  // line broadcasts begun and ended; all only grow. Broadcasts waiting while
  // none ends is a room that is stuck.
  uint64_t logins = 0;
  uint64_t departures = 0;
  uint64_t line_broadcasts_begun = 0;
  uint64_t line_broadcasts_ended = 0;
  // Every row's slot marked in use, no slot twice, no other slot in use, and
  // OnlineList holding exactly the rows' display names.
  bool lists_agree = true;
};

// The chat room: registry, history and every handler that changes them.
//
// Every handler here runs to its end; nothing waits inside one. A broadcast
// is cut into steps at its pauses: the first step goes to every recipient at
// once (a few dozen boards per turn of the loop, so that a step to thousands
// of boards never holds a request for long), the next step one pause after
// the last board had the one before, and so on. So a message takes two
// pauses however many boards are open, and each board still gets its
// fragments in order with at least a pause between a line and the filler
// after it. At a pause of 0 a step has no length: each board gets all its
// steps at once, batch by batch.
//
// A broadcast takes its recipients once, when it is made, as the board
// streams bound at that moment (in row order), and pushes through those
// handles: rows that shift or vanish between its steps cost nobody a
// fragment, a user who arrives meanwhile does not get it, and a connection
// that ended is never mistaken for a newer one on the same index.
//
// Broadcasts that carry chat lines (arrivals, messages, departures) wait in
// a queue that the loop starts between its turns, and go out in steps of
// lines: a step takes every line waiting, in the queue's order, up to
// kMaxLinesPerStep lines and kMaxStepBytes, and each board gets all of its
// lines of the step in one turn (so in one write), then one set of fillers
// at the pauses. Lines made while a step's lines still go round the boards
// (a step to a thousand boards takes a dozen turns) join it: the boards
// already passed get them in a pass of their own before the pause.
// The next step begins once the last filler of the one before has reached
// every board, with the lines made meanwhile, so every board gets the same
// lines in the same order and the room's rate is set by its bandwidth, not
// by the pause. Keep-alives carry no line; their steps go out beside the
// lines', between their steps.
//
// The queue runs oldest first, except that while a message waits, two
// arrivals or departures never run one after the other: a crowd logging in
// and out holds the conversation back by at most one line per message.
// Arrivals and departures keep their order (the lists' scripts ride on
// them). Messages take turns by client: the next to go is the oldest of the
// client whose last message went out longest ago, so a client with many
// waiting puts anyone else's back by one of its own at most; each client's
// messages keep their order. A poster whose arrival still waits is
// announced in its message's turn, ahead of the arrivals and departures of
// other names; while an earlier line of its name waits (a departure of the
// name's last visit), its client's messages wait too. A line's stamp is the
// time its step goes out.
//
// Messages are paced and bounded, so that no client can fill the queue.
// The pace belongs to the client (the address a user logged in from, as the
// per-address limits count it: an IPv4 address, an IPv6 /64, or the client
// a trusted proxy named at the login), not to the user. It is the login's
// client and not the post's connection that pays: the same client counts
// the user among its users, and an id carried to a connection from
// elsewhere brings no fresh bucket with it. a burst, then a steady rate (a
// token bucket, two numbers updated when a post comes; a message costs one
// post for each started kCharactersPerPost characters). A client with
// several users present gets the figures of each, up to
// kUsersSharingAPace of them, so a family behind one address can talk while
// forty users from it post no faster than four. The bucket outlives the
// client's users: logging in again, or under another name, starts no new
// burst. A user may have only so many posts waiting, a client only a fixed
// share of the queue, and the queue itself only so many messages and bytes
// of them, so a crowd from one address leaves room for everyone else. A
// message longer than the input form allows is refused. A post past any of
// these is not broadcast; its answer says why, and the poster's own board
// is told too, at most once a second.
//
// A newcomer is announced when its board opens, or with its first message
// if that comes sooner, not at the login: a login whose browser never
// shows the room (a script, a crowd of logins that open nothing) is news
// for nobody, and announcing each would take the room two pauses of every
// board's time. The arrival then goes to the boards that were open at the
// login, as it would have then; a board opened since lists the newcomer in
// its page already. Until then the arrival is not in the history, and if
// the newcomer leaves first, no line is told: the boards opened since its
// login, which list it, get only the script that takes it off their list.
// That script waits in the queue as a list update, a departure without a
// line: a tick that ends a thousand such visits must not bury every board
// under a thousand scripts in one turn, and a later arrival of the name
// must not reach a list before it. A board gets the list updates of a
// step in one script.
//
// Arrivals and departures are bounded as well: logins have a pace per
// client (a burst, then a rate; a visit's departure is paid for by its
// login), and a login is refused while too many of them wait. A departure
// whose arrival has not gone out yet takes the arrival out of the queue:
// the boards taken for that arrival never hear of the visit, and only
// boards opened since (whose page named the visitor) get the departure;
// unless the visit has messages waiting, which keep their arrival, go out
// after it, and the departure after them to every board. A message never
// goes out before its poster's arrival.
//
// The state kept per client is bounded: an entry with no user, nothing
// waiting and full buckets is worth nothing and is dropped when room is
// needed; failing that, the longest-unused entry without users or waiting
// messages goes.
//
// Many addresses together are bounded as well. Users without a board and
// logins are also counted per wider prefix (an IPv4 /24, an IPv6 /48: a
// home, an office, a cloud tenant), and a login past either gets the
// room-full page; these refuse newcomers only, never a user present. And a
// user who has neither opened a board nor posted holds its slot only while
// the room has one to spare: when none is free, a login takes the slot of
// the one of them who has waited longest. That user was never announced, so
// it goes without a word; its board, if it asks after all, gets the exit
// page. Only users whose board has opened, or who have posted, fill the
// room for good.
class ChatRoom final : public ChatRoutes {
 public:
  // `pause_ms` (0..50) sets the length of a pause between two steps of a
  // broadcast.
  ChatRoom(SocketArray& sockets, ConnectionPool& pool, EventPump& pump, Clock& clock,
           const Pages& pages, int pause_ms = 50);
  ChatRoom(const ChatRoom&) = delete;
  ChatRoom& operator=(const ChatRoom&) = delete;

  // The login form's own limit on a name, counted by FormCharacterCount.
  static constexpr size_t kMaxNameCharacters = 50;
  // The input form's limit on a message, counted the same way.
  static constexpr size_t kMaxMessageCharacters = 4000;
  // A message costs one post of the pace for each started this many characters.
  static constexpr size_t kCharactersPerPost = 1000;
  // How many registered users one client address may have whose board has
  // not opened yet (0: no limit); a login past it gets the room-full page.
  void SetMaxNewUsersPerAddress(int limit) { max_new_users_per_address_ = limit; }
  // The same per IPv4 /24 or IPv6 /48 (0: no limit).
  void SetMaxNewUsersPerPrefix(int limit) { max_new_users_per_prefix_ = limit; }
  // Each client's messages: a burst of `burst` (at least 1), then `rate` a
  // second on average (to a thousandth of a post), for each of its users
  // present up to kUsersSharingAPace; a rate of 0 means no limit.
  void SetPostLimits(int burst, double rate);
  static constexpr int kUsersSharingAPace = 4;
  // Each client's logins: a burst of `burst` (at least 1), then `rate` a
  // second; a rate of 0 means no limit. A login past it gets the room-full
  // page.
  void SetLoginLimits(int burst, double rate);
  // The same for all clients of one IPv4 /24 or IPv6 /48 together.
  void SetPrefixLoginLimits(int burst, double rate);

  // Messages waiting to be broadcast: one past either of the first two
  // bounds, or past its poster's or its client's share, is refused as the
  // room being busy. A client's share is an eighth of `messages`, or
  // `posts_per_user` if that is more. A login while `presence_lines`
  // arrivals and departures wait, or while their lists of boards name
  // `presence_boards` boards in all, gets the room-full page: each waiting
  // arrival or departure remembers every board it goes to, so at 10,000
  // open boards the second bound is met at 200 lines, not 2048 (330 MB).
  struct LineQueueBounds {
    size_t messages = 64;
    size_t message_bytes = size_t{16} << 20;
    size_t posts_per_user = 2;
    size_t presence_lines = 2048;
    size_t presence_boards = size_t{2} << 20;
  };
  size_t ClientShare() const {
    return std::max(queue_bounds_.posts_per_user, queue_bounds_.messages / 8);
  }
  // Clients whose pace and share are remembered at most; a login from a new
  // client finds room by dropping entries that hold nothing.
  static constexpr size_t kMaxClients = SessionRegistry::kUserSlots + 1024;
  size_t RememberedClients() const { return clients_.size(); }
  size_t RememberedPrefixes() const { return prefixes_.size(); }
  void SetLineQueueBounds(const LineQueueBounds& bounds) { queue_bounds_ = bounds; }
  // Where a login or a message refused by a limit is reported, with the
  // client's address; never a name, an id or a message (null: nowhere).
  void SetLogger(Logger* log) { log_ = log; }

  // A new pause length (0..50 ms); a broadcast under way takes it from its
  // next step on.
  void SetPauseMs(int pause_ms) { pause_ms_ = pause_ms; }

  // Routes.
  void EnterRoom(std::string_view request, ConnHandle conn) override;
  void OpenBoardStream(std::string_view target, ConnHandle conn) override;
  void PostMessage(std::string_view target, PostAnswer answer) override;
  void ExitUser(std::string_view target) override;

  // Deletes the user in row `row` and tells everyone else. Does nothing for
  // a row that does not exist.
  void RemoveUser(int row);

  // The board page: `board_head` with the present names filled in and the
  // history appended.
  std::string BuildBoardPage(std::string_view board_head) const;
  // The answer to a successful login.
  std::string FramesetResponse(std::string_view id) const;

  // Boards a step of a broadcast serves in one turn of the loop: a request
  // arriving meanwhile waits at most this many boards' work.
  static constexpr size_t kBoardsPerTurn = 64;
  // What one step of lines carries at most: this many lines, and no more
  // line bytes than kMaxStepBytes unless a single line is longer. At two
  // pauses a step that is 2,500 lines a second at the default pause, more
  // than a crowd opening its boards at once brings; a board's write stays
  // a few dozen KiB, so kBoardsPerTurn of them stay a short turn.
  static constexpr size_t kMaxLinesPerStep = 256;
  static constexpr size_t kMaxStepBytes = size_t{40} << 10;

  // Timers, wired by the event loop's owner.
  static constexpr int kKeepAliveIntervalMs = 20000;  // Timer2
  static constexpr int kSessionIntervalMs = 5000;     // TimerSession
  void KeepAliveTick();
  // Removes every user whose stream never opened within 30 seconds of the
  // frameset being sent, has ended or has failed, each with its departure.
  void SessionTick();

  const SessionRegistry& registry() const { return registry_; }
  const MessageHistory& history() const { return history_; }
  ChatRoomStatus Status() const;

 private:
  // One board a broadcast goes to, as it was when the broadcast was made.
  struct Recipient {
    int slot = -1;
    ConnHandle stream;
    int sequence = 0;  // which of the broadcast's sequences it gets
  };
  // One step of what a board gets: the broadcast's line with `text` in
  // front of it, pushed as one fragment; `text` alone; or a pause.
  struct Fragment {
    enum class Kind : uint8_t { kLine, kText, kPause };
    Kind kind = Kind::kText;
    std::string text;
  };
  static Fragment Line(std::string before = {}) {
    return {Fragment::Kind::kLine, std::move(before)};
  }
  static Fragment Text(std::string text) { return {Fragment::Kind::kText, std::move(text)}; }
  static const Fragment kPause;
  using Sequence = std::vector<Fragment>;
  struct Broadcast {
    // Held once, however many sequences push it: a long message waiting in
    // the queue costs about its own size.
    std::string line;
    std::vector<Sequence> sequences;
    std::vector<Recipient> recipients;
    std::function<void()> done;  // runs once every recipient has had its last step
    std::string poster_id;       // a message's sender; empty for the others
    PostAnswer answer;           // a message's post, told when it begins
    std::pair<uint8_t, uint64_t> client;  // a message's client (see ClientKey)
    std::string arrival_of;      // an arrival's newcomer, by id
    // An arrival's or a departure's name as names are compared: two visits
    // of one name, however each spelt it, must be told in the order they
    // happened.
    std::string name;
    // A list update (listed_until != 0): no line, only its script, to the
    // boards bound after presence count `listed_since` and before
    // `listed_until`, which are those that list the visitor. They are found
    // when its step begins rather than held while it waits: a tick may end
    // a thousand such visits in a room of ten thousand boards.
    uint64_t listed_since = 0;
    uint64_t listed_until = 0;
  };
  // A board a run goes to: which of the run's lines it gets (bit i for line
  // i) and, for the one or two it gets marked, which sequence.
  struct Board {
    int slot = -1;
    ConnHandle stream;
    std::bitset<kMaxLinesPerStep> lines;
    std::bitset<kMaxLinesPerStep> sent;  // of them, pushed in step 0 so far
    std::vector<std::pair<uint16_t, uint8_t>> marked;  // (line, sequence) other than 0
  };
  // Lines going out together, or a keep-alive: the step under way and the
  // next board of it. Step 0 is every line a board gets, in the run's order,
  // each with what rides on it (a list's script, the focus script); each
  // later step is one filler, which the first of the board's lines that has
  // that step gives.
  struct Run {
    std::vector<Broadcast> lines;
    std::vector<Board> boards;  // in order of first appearance in the lines
    std::unordered_map<uint64_t, size_t> board_of;  // stream -> index in boards
    size_t steps = 0;  // the most steps any sequence of its lines has
    size_t step = 0;
    size_t next = 0;
    // Lines made while step 0 went round join it at the end of its pass
    // (see JoinLineStep); the boards then owe them, and step 0 takes
    // another pass before the pause.
    bool takes_late_lines = false;
    bool owed = false;
    size_t line_bytes = 0;
    std::string stamp;
    size_t reached = 0;  // boards of the step that passed the gate
  };
  // A token bucket in millionths of a post (or login), so that refills add
  // up exactly.
  static constexpr int64_t kWhole = 1000000;
  struct Bucket {
    int64_t credit = 0;
    std::chrono::milliseconds refilled_at{0};
    // Refilled for the time since the last refill, never past `full`.
    void Refill(std::chrono::milliseconds now, int64_t full, int64_t per_ms);
    bool Full(std::chrono::milliseconds now, int64_t full, int64_t per_ms) const;
  };
  // A client as the limits count it: (family, bits) of its address. A user
  // whose address is unknown is a client of its own, keyed by its slot
  // under family 0.
  using ClientKey = std::pair<uint8_t, uint64_t>;
  struct Client {
    Bucket posts;
    Bucket logins;
    int users = 0;                 // registered now
    size_t queued_messages = 0;    // waiting in the line queue
    uint64_t last_served = 0;      // when its last message began (0: never)
    std::chrono::milliseconds last_used{0};
  };
  ClientKey KeyOf(const ClientAddress& address, int slot) const {
    return address.family != 0 ? ClientKey{address.family, address.bits}
                               : ClientKey{0, static_cast<uint64_t>(slot)};
  }
  ClientKey KeyOfSlot(int slot) const {
    return KeyOf(slot_address_[static_cast<size_t>(slot)], slot);
  }
  // The wider prefix of a known address: (family, its first 24 or 48 bits).
  static ClientKey PrefixOf(const ClientAddress& address) {
    return {address.family, address.family == 4 ? address.bits >> 8 : address.bits >> 16};
  }
  // A prefix's logins, as a client's are paced.
  struct Prefix {
    Bucket logins;
    std::chrono::milliseconds last_used{0};
  };
  // The entry of `key`, made (with a full bucket) if need be. An entry
  // with a full bucket holds nothing and is dropped when room is needed;
  // failing that, the one unused longest goes.
  Prefix& PrefixEntry(const ClientKey& key);
  // The entry of `key`, made (with full buckets) if need be; null when the
  // table is full of clients that hold something.
  Client* ClientEntry(const ClientKey& key);
  // Whether nothing would be lost by forgetting the client now.
  bool Forgettable(const Client& c, std::chrono::milliseconds now) const;
  int64_t PostBurstOf(const Client& c) const {
    return int64_t{post_burst_} * std::clamp(c.users, 1, kUsersSharingAPace) * kWhole;
  }
  int64_t PostRefillOf(const Client& c) const {
    return post_refill_per_ms_ * std::clamp(c.users, 1, kUsersSharingAPace);
  }

  // The users registered now, in row order, whose board stream is bound,
  // each with the sequence `pick` gives its row (-1 leaves it out).
  std::vector<Recipient> TakeRecipients(const std::function<int(int row)>& pick) const;
  // A message as its post gives it, the sender found in the registry.
  struct PostedMessage {
    std::string id;
    int sender_row = -1;
    int sender_slot = -1;
    std::string sender;  // the sender's name as posted at its login
    std::string to;      // the addressee as posted
    std::string sender_label;  // both as shown: HtmlEncode of the posted names
    std::string to_label;
    std::string fore;    // colours, made safe
    std::string back;
    std::string text;    // the message, still form-encoded
    size_t characters = 0;  // as the form counts them
  };
  // The post's fields, or nothing when its id names nobody.
  std::optional<PostedMessage> ReadPost(std::string_view target) const;
  // The message's line, stamped now, and its variants for plain readers,
  // the sender and the addressee.
  Broadcast MessageBroadcast(const PostedMessage& post) const;
  // Counts, logs and tells the poster's board that a message was refused.
  void RefusePost(const PostedMessage& post, const char* why);
  // Queues a broadcast that carries a chat line; the loop runs it between
  // turns, after those queued before it.
  void StartLineBroadcast(Broadcast broadcast);
  // Asks the loop for a turn of the queue unless one is asked for or under way.
  void AskForLineTurn();
  // Begins the next step of queued lines, and more while those reach nobody.
  void RunNextLineBroadcast();
  // False when the step begun reaches no board.
  bool BeginNextLineStep();
  // The recipients of the step's list updates, in one walk of the rows.
  void TakeListedBoards(std::vector<Broadcast>& lines) const;
  // The queued line to go next by the queue's rules (see the class comment).
  std::deque<Broadcast>::iterator NextLine();
  // The message to go out next: the oldest one of the client served least
  // recently, or its poster's arrival while that still waits; end() if no
  // message may go now.
  std::deque<Broadcast>::iterator NextMessage();
  // Takes `line` out of the queue and its counts.
  Broadcast TakeFromQueue(std::deque<Broadcast>::iterator line);
  // Serves the next batch of the line broadcast under way; when it has
  // ended, asks for the next one.
  void ContinueLineBroadcast();
  void ContinueKeepAlive();
  static Run StartRun(std::vector<Broadcast> lines);
  // Adds lines to a run: their boards, and which of them each board gets.
  static void AddToRun(Run& run, std::vector<Broadcast> lines);
  // The lines the step may still take by the queue's rules and its bounds,
  // stamped and told to their posters.
  std::vector<Broadcast> TakeStepLines(size_t lines, size_t bytes, const std::string& stamp);
  // Lines made while the step's lines went round the boards, before its
  // first pause, join it within its bounds.
  void JoinLineStep(Run& run);
  // Pushes the next batch of the run's step and asks for whatever comes
  // after it (`again`: the next batch in the next turn, or the next step a
  // pause later). True once the run has ended.
  bool AdvanceRun(Run& run, std::function<void()> again);
  // Steps `first` to `last` of what the board gets; false when the board no
  // longer takes any.
  bool PushSteps(const Run& run, Board& board, size_t first, size_t last);
  // Why a message of user `id` from client `key` with a line of
  // `line_bytes` costing `posts` of the pace may not go out now, or null
  // when it may; then it has taken its posts.
  const char* PostRefusal(const ClientKey& key, const std::string& id, size_t line_bytes,
                          int64_t posts);
  // Messages of user `id` waiting in the queue.
  size_t QueuedPostsOf(const std::string& id) const;
  // Takes the queued arrival of user `id` out of the queue; its recipients,
  // or nothing when none waits.
  std::optional<std::vector<Recipient>> CancelQueuedArrival(const std::string& id);
  // Tells the user in `slot`, on that user's own board only, that a message
  // was not sent and why; at most once a second.
  void TellPosterNotSent(int slot, std::string_view why);
  // Whether the recipient's user is still bound to the stream it was taken with.
  bool StillBound(int slot, ConnHandle stream) const {
    return registry_.UserStreamConn(slot) == stream;
  }

  // The row's stream connection, read afresh from the row; null when the
  // row is gone or has no stream bound.
  ConnHandle RowStream(int row) const;
  // The stream gate: the connection is a live board stream and connected.
  bool GatePasses(ConnHandle stream) const;
  void Send(ConnHandle conn, std::string_view text);
  // Whether the tick's rules remove the user in `row` now.
  bool RowDue(int row, std::chrono::milliseconds now) const;
  // The page that refuses this login, or null when it may enter; then
  // `slot` is the free slot it takes.
  // `slot` is -1 when none is free and the login makes room by the user in
  // `make_room` instead.
  const std::string* LoginRefusal(std::string_view name, std::string_view display,
                                  const ClientAddress& address, int* slot, int* make_room) const;
  // The page that refuses a login from `address` for its client's or its
  // prefix's login pace, or null; takes nothing from either bucket.
  const std::string* PaceRefusal(const ClientAddress& address, std::chrono::milliseconds now);
  // The first row (the earliest login) of a user who has neither opened a
  // board nor posted; -1 when there is none.
  int OldestUnannouncedRow() const;
  // Queues the arrival of the newcomer in `row`, if it is still held, to
  // the boards open since before its login, and records it in the history.
  void ReleaseArrival(int row);
  // Whether the board bound to `slot` was opened after `user_slot`'s login.
  bool BoundSince(int slot, int user_slot) const {
    return bound_seq_[static_cast<size_t>(slot)] > login_seq_[static_cast<size_t>(user_slot)];
  }
  // Registered users from `address` whose board has not opened yet, and
  // (in *in_prefix) those from its prefix.
  int NewUsersFrom(const ClientAddress& address, int* in_prefix) const;

  SocketArray& sockets_;
  ConnectionPool& pool_;
  EventPump& pump_;
  Clock& clock_;
  const Pages& pages_;
  int pause_ms_;
  Logger* log_ = nullptr;
  SessionRegistry registry_;
  MessageHistory history_;
  int max_new_users_per_address_ = 16;
  int post_burst_ = 5;
  int64_t post_refill_per_ms_ = kWhole / 1000;  // one post a second; 0: no limit
  int login_burst_ = 10;
  int64_t login_refill_per_ms_ = kWhole / 1000;  // one login a second; 0: no limit
  int max_new_users_per_prefix_ = 256;
  int prefix_login_burst_ = 256;
  int64_t prefix_login_refill_per_ms_ = 10 * kWhole / 1000;  // ten a second; 0: no limit
  LineQueueBounds queue_bounds_;
  // The client address each user slot logged in from.
  std::vector<ClientAddress> slot_address_;
  // The encoded name of each slot's newcomer whose arrival is held until
  // its board opens or it posts.
  std::vector<std::optional<std::string>> held_arrival_;
  // When each slot's user logged in and when its board was last bound, on
  // one count: a board bound after a login lists that user in its page.
  std::vector<uint64_t> login_seq_;
  std::vector<uint64_t> bound_seq_;
  uint64_t presence_seq_ = 0;
  uint64_t last_bound_seq_ = 0;  // of the board bound last
  // When each slot's user was last told a message was not sent.
  std::vector<std::optional<std::chrono::milliseconds>> noticed_at_;
  std::map<ClientKey, Client> clients_;
  std::map<ClientKey, Prefix> prefixes_;
  std::deque<Broadcast> line_broadcasts_;
  std::optional<Run> line_run_;        // the step of lines under way
  std::optional<Run> keep_alive_run_;  // the keep-alive under way
  size_t queued_line_bytes_ = 0;
  size_t queued_messages_ = 0;
  size_t queued_message_bytes_ = 0;
  // Arrivals and departures waiting, and the boards in their lists, all
  // told; not list updates, which a login does not make and a visit makes
  // one of at most.
  size_t queued_presence_ = 0;
  size_t queued_presence_boards_ = 0;
  bool last_line_was_presence_ = false;  // an arrival or a departure
  bool line_turn_asked_ = false;
  uint64_t posts_from_known_senders_ = 0;
  uint64_t message_broadcasts_ = 0;
  // Logins, departures, and line broadcasts begun and ended, since the start.
  uint64_t logins_ = 0;
  uint64_t departures_ = 0;
  uint64_t line_broadcasts_begun_ = 0;
  uint64_t line_broadcasts_ended_ = 0;
  uint64_t messages_begun_ = 0;  // the clock of Client::last_served
  uint64_t posts_refused_pace_ = 0;
  uint64_t posts_refused_busy_ = 0;
  uint64_t posts_refused_length_ = 0;
};

}  // namespace parlix
