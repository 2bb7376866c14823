#include "startup/server.h"

#include <cerrno>
#include <chrono>

#include "platform/message_box.h"
#include "startup/main_flow.h"

namespace parlix {

using std::chrono::milliseconds;

namespace {

// Marks the status endpoint's keys in the poller, apart from the sockets'.
constexpr uint16_t kStatusTag = 1;

}  // namespace

Server::Server(Clock& clock, int pause_ms, const SafetyLimits& limits)
    : clock_(clock),
      loop_(clock_),
      sockets_(loop_),
      pool_(sockets_, loop_, clock_, limits),
      files_(sockets_, clock_, pages_),
      chat_(sockets_, pool_, loop_, clock_, pages_, pause_ms),
      intake_(sockets_, pool_, clock_, pages_, chat_, files_),
      status_(loop_, kStatusTag),
      started_at_(clock_.Monotonic()) {
  sockets_.SetEvents(&pool_);
  pool_.SetObserver(&intake_);
  status_.SetMetrics([this] { return ExpositionText(Metrics()); });
  // The intake closes a connection that holds too much; the pool releases it.
  intake_.SetDropHandler([this](ConnHandle conn) { pool_.Drop(conn); });
  Reconfigure(limits, pause_ms);
  loop_.AddTimer(milliseconds(500), [this] {
    pool_.WatchListener();
    // The request and progress deadlines are checked on the same tick, so
    // they are kept to within half a second without timers of their own.
    pool_.CloseOverdue();
    pool_.CloseStalledOutput();
    status_.CloseOverdue();
    // An outermost turn can last as long as a broadcast; the report does
    // not wait for it.
    AnswerStatusRequest();
  });
  loop_.AddTimer(milliseconds(ChatRoom::kSessionIntervalMs), [this] { chat_.SessionTick(); });
  loop_.AddTimer(milliseconds(ChatRoom::kKeepAliveIntervalMs), [this] { chat_.KeepAliveTick(); });
}

void Server::SetLogger(Logger* log) {
  log_ = log;
  // Behind a trusted proxy the socket knows only the proxy: the pool names
  // the client it forwarded.
  sockets_.SetLogger(log, [this](ConnHandle conn) { return pool_.ClientText(conn); });
  pool_.SetLogger(log);
  intake_.SetLogger(log);
  chat_.SetLogger(log);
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
  chat_.SetPauseMs(pause_ms);
  status_.SetTrusted(limits.trusted_proxies);
}

bool Server::StartStatusEndpoint(const StatusAddress& where) { return status_.Listen(where); }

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

std::vector<MetricFamily> Server::Metrics() const {
  ServerFigures f;
  const std::string_view version = kVersionText;
  f.version = std::string(version.substr(version.rfind(' ') + 1));
  f.uptime = clock_.Monotonic() - started_at_;
  f.chat = chat_.Status();
  for (int16_t i = 1; i <= kMaxConn; ++i) {
    if (!pool_.ConnInUse(i)) continue;
    ++f.connections_in_use;
    if (pool_.Waiting(i)) {
      ++f.connections_waiting;
    } else if (pool_.ConnIsStream(i)) {
      ++f.connections_board;
    }
  }
  f.open_sockets = sockets_.OpenConnections();
  f.output_bytes_waiting = sockets_.PendingOutputBytes();
  f.bytes_sent = sockets_.BytesSent();
  f.request_bytes_held = intake_.TotalHeldBytes();
  if (log_ != nullptr) f.limits = log_->LimitedCounts();
  return ServerMetrics(f);
}

std::string Server::StatusReport() const { return StatusReportText(Metrics()); }

}  // namespace parlix
