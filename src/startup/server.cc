#include "startup/server.h"

#include <cerrno>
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
  Reconfigure(limits, pause_ms);
  loop_.AddTimer(milliseconds(500), [this] {
    pool_.WatchListener();
    // The request and progress deadlines are checked on the same tick, so
    // they are kept to within half a second without timers of their own.
    pool_.CloseOverdue();
    pool_.CloseStalledOutput();
    // An outermost turn can last as long as a broadcast; the report does
    // not wait for it.
    AnswerStatusRequest();
    // A count of lines held back is told without waiting for the next line.
    if (log_ != nullptr) log_->FlushSuppressed();
  });
  loop_.AddTimer(milliseconds(ChatRoom::kSessionIntervalMs), [this] { chat_.SessionTick(); });
  loop_.AddTimer(milliseconds(ChatRoom::kKeepAliveIntervalMs), [this] { chat_.KeepAliveTick(); });
}

void Server::SetLogger(Logger* log) {
  // Behind a trusted proxy the socket knows only the proxy: the pool names
  // the client it forwarded.
  sockets_.SetLogger(log, [this](ConnHandle conn) { return pool_.ClientText(conn); });
  pool_.SetLogger(log);
  intake_.SetLogger(log);
  chat_.SetLogger(log);
  log_ = log;
}

bool Server::StartListening(int port, const std::optional<IpAddress>& address) {
  if (port < 1 || port > 65535) {  // 0 would make the kernel pick a port
    listen_error_ = EINVAL;
    return false;
  }
  if (sockets_.Listen(port, address)) return true;
  listen_error_ = sockets_.ListenError();
  return false;
}

void Server::Reconfigure(const SafetyLimits& limits, int pause_ms) {
  pool_.SetLimits(limits);
  intake_.SetHeldBudget(limits.held_request_budget);
  sockets_.SetOutputLimits(limits.max_output_per_conn, limits.output_budget);
  chat_.SetMaxNewUsersPerAddress(limits.max_new_users_per_address);
  chat_.SetPostLimits(limits.post_burst, limits.post_rate);
  chat_.SetLoginLimits(limits.login_burst, limits.login_rate);
  chat_.SetPauseMs(pause_ms);
}

void Server::WatchSignal(volatile std::sig_atomic_t* flag, std::function<void()> action) {
  loop_.AddTimer(milliseconds(500), [flag, action = std::move(action)] {
    if (*flag == 0) return;
    *flag = 0;
    action();
  });
}

void Server::LoadTemplates() { parlix::LoadTemplates(clock_, &pages_); }

void Server::Run(volatile std::sig_atomic_t* status_requested) {
  WatchStatusFlag(status_requested);
  while (true) {
    loop_.RunOnce(milliseconds(1000));
    AnswerStatusRequest();
  }
}

void Server::AnswerStatusRequest() {
  if (status_requested_ == nullptr || *status_requested_ == 0) return;
  *status_requested_ = 0;
  WriteAll(2, StatusReport());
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
  report += "line broadcasts waiting or under way: " +
            std::to_string(chat.queued_broadcasts + (chat.line_broadcast_running ? 1 : 0)) + "\n";
  report += std::string("registry consistent: ") + (chat.lists_agree ? "yes" : "NO") + "\n";
  report += "connections in use: " + std::to_string(pool_.InUseCount()) + "\n";
  report += "open sockets: " + std::to_string(sockets_.OpenConnections()) + "\n";
  report += "pending output bytes: " + std::to_string(sockets_.PendingOutputBytes()) + "\n";
  report += "bytes held for unfinished requests: " + std::to_string(intake_.TotalHeldBytes()) + "\n";
  return report;
}

}  // namespace parlix
