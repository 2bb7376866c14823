#include "startup/server.h"

#include <cerrno>
#include <chrono>
#include <new>

#include "platform/message_box.h"
#include "startup/config_file.h"
#include "startup/main_flow.h"

namespace parlix {

using std::chrono::milliseconds;

namespace {

// Marks the status endpoint's keys in the poller, apart from the sockets'.
constexpr uint16_t kStatusTag = 1;

}  // namespace

Server::Server(Clock& clock, int pause_ms, const SafetyLimits& limits)
    : loop_(clock),
      clock_(loop_.clock()),
      sockets_(loop_),
      pool_(sockets_, loop_, clock_, limits),
      files_(sockets_, clock_, pages_),
      chat_(sockets_, pool_, loop_, clock_, pages_, pause_ms),
      intake_(sockets_, pool_, clock_, pages_, chat_, files_),
      status_(loop_, kStatusTag),
      started_at_(clock_.Monotonic()) {
  // Time in which the process was stopped is no client's fault.
  loop_.SkipStoppedSpells(true);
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
    status_.Watch();
    // Also answered after every turn; here at the latest half a second on,
    // should a signal come just before the loop waits.
    AnswerStatusRequest();
    // A count of lines held back is told without waiting for the next line.
    if (log_ != nullptr) log_->FlushSuppressed();
  }, "the half-second watch");
  loop_.AddTimer(milliseconds(ChatRoom::kSessionIntervalMs), [this] { chat_.SessionTick(); },
                 "the session tick");
  loop_.AddTimer(milliseconds(ChatRoom::kKeepAliveIntervalMs), [this] { chat_.KeepAliveTick(); },
                 "the keep-alive tick");
}

void Server::SetLogger(Logger* log) {
  log_ = log;
  // Behind a trusted proxy the socket knows only the proxy: the pool names
  // the client it forwarded.
  sockets_.SetLogger(log, [this](ConnHandle conn) { return pool_.ClientText(conn); });
  pool_.SetLogger(log);
  files_.SetLogger(log);
  intake_.SetLogger(log);
  chat_.SetLogger(log);
  loop_.SetLogger(log);
  status_.SetLogger(log);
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

void Server::SetMemoryLimit(std::optional<uint64_t> bytes) {
  memory_limit_ = bytes;
  Reconfigure(limits_, pause_ms_);
}

void Server::Reconfigure(const SafetyLimits& configured, int pause_ms) {
  limits_ = configured;
  pause_ms_ = pause_ms;
  fitted_ = memory_limit_ ? FitToMemory(configured, *memory_limit_) : configured;
  const SafetyLimits& limits = fitted_;
  pool_.SetLimits(limits);
  intake_.SetHeldBudget(limits.held_request_budget);
  sockets_.SetOutputLimits(limits.max_output_per_conn, limits.output_budget);
  chat_.SetMaxNewUsersPerAddress(limits.max_new_users_per_address);
  chat_.SetPostLimits(limits.post_burst, limits.post_rate);
  chat_.SetLoginLimits(limits.login_burst, limits.login_rate);
  chat_.SetMaxNewUsersPerPrefix(limits.max_new_users_per_prefix);
  chat_.SetPrefixLoginLimits(limits.prefix_login_burst, limits.prefix_login_rate);
  chat_.SetPauseMs(pause_ms);
  status_.SetTrusted(limits.trusted_proxies);
}

bool Server::StartStatusEndpoint(const StatusAddress& where) { return status_.Listen(where); }

void Server::WatchSignal(volatile std::sig_atomic_t* flag, std::function<void()> action) {
  loop_.AddTimer(milliseconds(500), [flag, action = std::move(action)] {
    if (*flag == 0) return;
    *flag = 0;
    action();
  }, "a signal's action");
}

void Server::LoadTemplates() { parlix::LoadTemplates(clock_, &pages_); }

void Server::Run(volatile std::sig_atomic_t* status_requested,
                 volatile std::sig_atomic_t* stop_requested,
                 std::function<void(const std::string&)> give_up) {
  WatchStatusFlag(status_requested);
  stop_requested_ = stop_requested;
  give_up_ = std::move(give_up);
  loop_.AddTimer(milliseconds(100), [this] { WatchStop(); }, "the stop watch");
  // A signal ends the loop's wait (epoll_wait returns EINTR), so the flag is
  // seen at the end of the turn it came in; one that slips in just before
  // the wait ends it at the stop watch's next tick, a tenth of a second on.
  while (*stop_requested == 0) {
    loop_.RunOnce(milliseconds(1000));
    // Outside the loop's handlers, so contained here: a report that finds
    // no memory is skipped, and the next request is answered as usual.
    try {
      AnswerStatusRequest();
      if (log_ != nullptr) log_->Flush();
    } catch (const std::bad_alloc&) {
      ReportStatusOutOfMemory();
    }
  }
  Stop();
}

void Server::BeginStop() {
  stopping_ = true;
  stop_deadline_ = clock_.Monotonic() + kStopGrace;
  sockets_.CloseListener();
}

// A signal that comes just before the loop waits does not end the wait;
// this tick closes the listener within a tenth of a second all the same.
void Server::WatchStop() {
  if (stop_requested_ == nullptr || *stop_requested_ == 0) return;
  if (!stopping_) BeginStop();
}

void Server::Stop() {
  if (!stopping_) BeginStop();
  const milliseconds deadline = stop_deadline_;
  const auto broadcast_done = [this] { return !chat_.Status().line_broadcast_running; };
  // Output that stops moving once the line under way has gone out belongs
  // to boards that stopped reading: the stop does not wait the whole grace
  // for them.
  uint64_t sent = sockets_.BytesSent();
  milliseconds moved_at = clock_.Monotonic();
  // Never a blocking wait here: a broadcast goes on across turns, driven by
  // the loop's timers and posted events, so the loop has to keep turning.
  while (true) {
    if (broadcast_done() && sockets_.PendingOutputBytes() == 0) return;
    const milliseconds now = clock_.Monotonic();
    if (sockets_.BytesSent() != sent) {
      sent = sockets_.BytesSent();
      moved_at = now;
    }
    if (now >= deadline || (broadcast_done() && now - moved_at >= kStopStall)) break;
    loop_.RunOnce(milliseconds(10));
    if (log_ != nullptr) log_->Flush();
  }
  if (!give_up_) return;
  const std::string waiting = std::to_string(sockets_.PendingOutputBytes()) +
                              " bytes of output waiting for " +
                              std::to_string(sockets_.ConnectionsWithPendingOutput()) +
                              " connections were dropped";
  give_up_(broadcast_done()
               ? waiting + " (boards that had stopped reading)"
               : "the line broadcast under way was cut short after " +
                     std::to_string(kStopGrace.count() / 1000) + " s; " + waiting);
}

void Server::ReportStatusOutOfMemory() {
  if (log_ == nullptr) return;
  try {
    log_->Limited(LogLevel::kError, "out-of-memory",
                  "out of memory writing a status report: it was cut short; the server goes on");
  } catch (const std::bad_alloc&) {
  }
}

void Server::AnswerStatusRequest() {
  if (status_requested_ != nullptr && *status_requested_ != 0) {
    *status_requested_ = 0;
    ++status_requests_waiting_;
  }
  if (status_requests_waiting_ == 0) return;
  // A report is some forty lines: a burst of signals answered one by one
  // would fill the journal past its rate limit, which then hides the
  // warnings that matter.
  const milliseconds now = clock_.Monotonic();
  if (last_status_report_ && now - *last_status_report_ < kStatusReportInterval) return;
  const uint64_t also_answered = status_requests_waiting_ - 1;
  status_requests_waiting_ = 0;
  last_status_report_ = now;
  std::string report = StatusReport();
  if (also_answered > 0) {
    report.insert(report.find('\n') + 1,
                  "<6>this report also answers " + std::to_string(also_answered) +
                      " more status requests that came within a second of the last one\n");
  }
  if (log_ == nullptr) {
    WriteAll(2, report);
    return;
  }
  // Each line through the log: the journal files it at info like every
  // other line, and a stalled standard error cannot hold the loop.
  constexpr std::string_view kInfo = "<6>";
  size_t start = 0;
  while (start < report.size()) {
    const size_t end = report.find('\n', start);
    std::string_view line = std::string_view(report).substr(start, end - start);
    if (line.starts_with(kInfo)) line.remove_prefix(kInfo.size());
    if (!line.empty()) log_->Info(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

std::vector<MetricFamily> Server::Metrics() const {
  ServerFigures f;
  const std::string_view version = kVersionText;
  f.version = std::string(version.substr(version.rfind(' ') + 1));
  f.uptime = clock_.Monotonic() - started_at_;
  f.chat = chat_.Status();
  for (int16_t i = 1; i <= kLastIndex; ++i) {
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
  f.output_bytes_counted = sockets_.QueuedOutputTotal();
  f.bytes_sent = sockets_.BytesSent();
  f.request_bytes_held = intake_.TotalHeldBytes();
  f.output_budget = fitted_.output_budget;
  f.held_request_budget = fitted_.held_request_budget;
  f.max_output_per_connection = fitted_.max_output_per_conn;
  f.max_connections = fitted_.max_connections;
  f.process = ReadProcessFigures();
  if (log_ != nullptr) f.logged = log_->LimitedCounts();
  return ServerMetrics(f);
}

std::string Server::StatusReport() const {
  std::string report = StatusReportText(Metrics());
  // The settings in use beside the figures, after the first line: a reload
  // that kept or changed them can be checked without reading config.ini.
  const size_t first_line_end = report.find('\n') + 1;
  report.insert(first_line_end, "<6>limits in use: " + LimitsText(limits_) +
                                    "\n<6>broadcast pause in use (ms): " +
                                    std::to_string(pause_ms_) + "\n");
  return report;
}

}  // namespace parlix
