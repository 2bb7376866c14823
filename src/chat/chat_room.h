#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "chat/message_history.h"
#include "chat/session_registry.h"
#include "content/pages.h"
#include "http/chat_routes.h"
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
  // Every row's slot marked in use, no slot twice, no other slot in use, and
  // OnlineList holding exactly the rows' display names.
  bool lists_agree = true;
};

// The chat room: registry, history and every handler that changes them.
//
// Broadcasts pause between their pushes, and a pause pumps the event loop,
// so any handler here (another login, a post, an exit, a timer tick, a
// connection's release) can run inside another one. Every loop over user rows
// therefore takes its row count once and reads each row again by position
// whenever it uses it; a row that has vanished meanwhile gets nothing.
// Streams are held as handles, so a connection that ended is never mistaken
// for a newer one on the same index.
class ChatRoom final : public ChatRoutes {
 public:
  // `pause_ms` (0..50) sets the length of a pause: 50 keeps the timed pause
  // loop (sleep 50 ms, pump, until the requested time has passed); any other
  // value sleeps that long once (not at all for 0) and pumps once.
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

  // Sleeps and pumps (see the constructor); `seconds` matters only with the
  // timed loop. Every caller passes 0.01.
  void Pause(float seconds);

  // Timers, wired by the event loop's owner.
  static constexpr int kKeepAliveIntervalMs = 20000;  // Timer2
  static constexpr int kSessionIntervalMs = 5000;     // TimerSession
  void KeepAliveTick();
  // Removes every user whose stream never opened within 30 seconds of the
  // login, has ended or has failed, each with its departure.
  void SessionTick();

  const SessionRegistry& registry() const { return registry_; }
  const MessageHistory& history() const { return history_; }
  ChatRoomStatus Status() const;

 private:
  // The row's stream connection, read afresh from the row; null when the
  // row is gone or has no stream bound.
  ConnHandle RowStream(int row) const;
  // The stream gate: the row's connection is a live board stream and connected.
  bool GatePasses(int row) const;
  // One send of one fragment on the row's current stream connection.
  // False when the row is gone or the send failed.
  bool Push(int row, std::string_view fragment);
  void Send(ConnHandle conn, std::string_view text);
  // Whether the tick's rules remove the user in `row` now.
  bool RowDue(int row, std::optional<int64_t> now) const;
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
};

}  // namespace parlix
