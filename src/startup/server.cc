#include "startup/server.h"

#include <chrono>

#include "platform/message_box.h"

namespace parlix {

using std::chrono::milliseconds;

Server::Server(Clock& clock, int pause_ms, const SafetyLimits& limits)
    : clock_(clock),
      loop_(clock_),
      sockets_(loop_),
      pool_(sockets_, loop_, clock_, limits),
      files_(sockets_, clock_, pages_),
      chat_(sockets_, pool_, loop_, clock_, pages_, pause_ms),
      intake_(sockets_, pool_, clock_, pages_, chat_, files_) {
  sockets_.SetEvents(&pool_);
  pool_.SetObserver(&intake_);
  // The intake closes a connection that holds too much; the pool releases it.
  intake_.SetDropHandler([this](ConnHandle conn) { pool_.Drop(conn); });
  intake_.SetHeldBudget(limits.held_request_budget);
  sockets_.SetOutputLimits(limits.max_output_per_conn, limits.output_budget);
  chat_.SetMaxNewUsersPerAddress(limits.max_new_users_per_address);
  loop_.AddTimer(milliseconds(500), [this] {
    pool_.WatchListener();
    // The request deadline is checked on the same tick, so it is kept to
    // within half a second without a timer of its own.
    pool_.CloseOverdue();
  });
  loop_.AddTimer(milliseconds(ChatRoom::kSessionIntervalMs), [this] { chat_.SessionTick(); });
  loop_.AddTimer(milliseconds(ChatRoom::kKeepAliveIntervalMs), [this] { chat_.KeepAliveTick(); });
}

bool Server::StartListening(int port) {
  if (port < 1 || port > 65535) return false;  // 0 would make the kernel pick a port
  return sockets_.Listen(port);
}

void Server::LoadTemplates() { parlix::LoadTemplates(clock_, &pages_); }

void Server::Run(volatile std::sig_atomic_t* status_requested) {
  while (true) {
    loop_.RunOnce(milliseconds(1000));
    if (status_requested != nullptr && *status_requested != 0) {
      *status_requested = 0;
      WriteAll(2, StatusReport());
    }
  }
}

std::string Server::StatusReport() const {
  const ChatRoomStatus chat = chat_.Status();
  std::string report = "parlix status\n";
  report += "user rows (ListName, ListUserID, ListIndex, ListTime): " + std::to_string(chat.rows) + "\n";
  report += "OnlineList entries: " + std::to_string(chat.online_names) + "\n";
  report += "user slots in use: " + std::to_string(chat.slots_in_use) + "\n";
  report += "open board streams: " + std::to_string(chat.open_streams) + "\n";
  report += "message posts from registered users: " + std::to_string(chat.posts_from_known_senders) + "\n";
  report += "message broadcasts made: " + std::to_string(chat.message_broadcasts) + "\n";
  report += std::string("registry consistent: ") + (chat.lists_agree ? "yes" : "NO") + "\n";
  report += "connections in use: " + std::to_string(pool_.InUseCount()) + "\n";
  report += "open sockets: " + std::to_string(sockets_.OpenConnections()) + "\n";
  report += "pending output bytes: " + std::to_string(sockets_.PendingOutputBytes()) + "\n";
  report += "bytes held for unfinished requests: " + std::to_string(intake_.TotalHeldBytes()) + "\n";
  return report;
}

}  // namespace parlix
