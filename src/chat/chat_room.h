#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/message_history.h"
#include "chat/session_registry.h"
#include "content/pages.h"
#include "chat/chat_routes.h"
#include "http/connection_pool.h"
#include "platform/clock.h"
#include "platform/conn_handle.h"
#include "platform/event_pump.h"
#include "platform/socket_array.h"

namespace parlix {

// A read-only snapshot of the room for a status dump.
struct ChatRoomStatus {
  size_t rows = 0;          // rows of ListName, ListUserID, ListIndex and ListTime
  size_t online_names = 0;  // entries of OnlineList
  size_t slots_in_use = 0;
  size_t open_streams = 0;   // users whose bound stream is live
  size_t history_lines = 0;  // non-empty history entries
  // Message posts whose id named a registered user, and the broadcasts made
  // from them (a post with an empty name, addressee or text makes none).
  // Both only grow: when a line goes missing, they tell whether the server
  // ever had it.
  uint64_t posts_from_known_senders = 0;
  uint64_t message_broadcasts = 0;
  // Every row's slot marked in use, no slot twice, no other slot in use, and
  // OnlineList holding exactly the rows' display names.
  bool lists_agree = true;
};

// The chat room: registry, history and every handler that changes them.
//
// Broadcasts pause between their pushes, and a pause pumps the event loop,
// so any handler here (another login, a post, an exit, a timer tick, a
// connection's release) can run inside another one. A broadcast therefore
// takes its recipients once, when it is made, as the board streams bound at
// that moment (in row order), and pushes through those handles: rows that
// shift or vanish meanwhile cost nobody a line, a user who arrives meanwhile
// does not get it, and a connection that ended is never mistaken for a newer
// one on the same index.
//
// Broadcasts that carry chat lines (arrivals, messages, departures) go out
// one after the other: one made while another is under way waits for it, so
// every board gets them whole and in the order they were made. Keep-alives
// carry no line and go out at once.
class ChatRoom final : public ChatRoutes {
 public:
  // `pause_ms` (0..50) sets the length of a pause: sleep that long, then
  // one turn of the loop. At 0 a broadcast turns the loop once per
  // kBoardsPerTurn boards instead of at every pause.
  ChatRoom(SocketArray& sockets, ConnectionPool& pool, EventPump& pump, Clock& clock,
           const Pages& pages, int pause_ms = 50);
  ChatRoom(const ChatRoom&) = delete;
  ChatRoom& operator=(const ChatRoom&) = delete;

  // The login form's own limit on a name, counted by FormCharacterCount.
  static constexpr size_t kMaxNameCharacters = 50;
  // How many registered users one client address may have whose board has
  // not opened yet (0: no limit); a login past it gets the room-full page.
  void SetMaxNewUsersPerAddress(int limit) { max_new_users_per_address_ = limit; }

  // Routes.
  void EnterRoom(std::string_view request, ConnHandle conn) override;
  void OpenBoardStream(std::string_view target, ConnHandle conn) override;
  void PostMessage(std::string_view target) override;
  void ExitUser(std::string_view target) override;

  // Deletes the user in row `row` and tells everyone else. Does nothing for
  // a row that does not exist.
  void RemoveUser(int row);

  // The board page: `board_head` with the present names filled in and the
  // history appended.
  std::string BuildBoardPage(std::string_view board_head) const;
  // The answer to a successful login.
  std::string FramesetResponse(std::string_view id) const;

  // One sleep of pause_ms, then one turn of the loop; what was queued
  // before it is written first. A timed loop would decide nothing: every
  // broadcast asks for 0.01 s, and one 50 ms sleep is already longer.
  void Pause();

  // Boards served between two turns of the loop in a broadcast at pause 0:
  // each turn writes their output in one call per board, and a request
  // arriving meanwhile waits at most this many boards' work.
  static constexpr int kBoardsPerTurn = 32;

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
  // Fragments in the order a board gets them; kPause (the one empty
  // fragment) marks a pause.
  using Sequence = std::vector<std::string>;
  struct Broadcast {
    std::vector<Sequence> sequences;
    std::vector<Recipient> recipients;
    std::function<void()> done;  // runs once every recipient has had its turn
  };
  static const std::string kPause;

  // The users registered now, in row order, whose board stream is bound,
  // each with the sequence `pick` gives its row (-1 leaves it out).
  std::vector<Recipient> TakeRecipients(const std::function<int(int row)>& pick) const;
  // Queues a broadcast that carries a chat line and, unless one is under
  // way already, runs the queue.
  void StartLineBroadcast(Broadcast broadcast);
  void RunBroadcast(const Broadcast& broadcast);
  // Whether the recipient's user is still bound to the stream it was taken with.
  bool StillBound(const Recipient& r) const {
    return registry_.UserStreamConn(r.slot) == r.stream;
  }

  // The row's stream connection, read afresh from the row; null when the
  // row is gone or has no stream bound.
  ConnHandle RowStream(int row) const;
  // The stream gate: the connection is a live board stream and connected.
  bool GatePasses(ConnHandle stream) const;
  void Send(ConnHandle conn, std::string_view text);
  // Whether the tick's rules remove the user in `row` now.
  bool RowDue(int row, std::optional<int64_t> now) const;
  // The page that refuses this login, or null when it may enter; then
  // `slot` is the free slot it takes.
  const std::string* LoginRefusal(std::string_view name, std::string_view display,
                                  const ClientAddress& address, int* slot) const;
  // The arrival line to everyone present, then the frameset to the newcomer.
  void AnnounceArrival(const std::string& encoded, const std::string& id, ConnHandle conn);
  // Registered users from `address` whose board has not opened yet.
  int NewUsersFrom(const ClientAddress& address) const;

  SocketArray& sockets_;
  ConnectionPool& pool_;
  EventPump& pump_;
  Clock& clock_;
  const Pages& pages_;
  const int pause_ms_;
  SessionRegistry registry_;
  MessageHistory history_;
  int max_new_users_per_address_ = 16;
  // The client address each user slot logged in from.
  std::vector<ClientAddress> slot_address_;
  std::deque<Broadcast> line_broadcasts_;
  bool line_broadcast_running_ = false;
  uint64_t posts_from_known_senders_ = 0;
  uint64_t message_broadcasts_ = 0;
};

}  // namespace parlix
