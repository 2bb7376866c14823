#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include "chat/chat_room.h"
#include "content/pages.h"
#include "http/connection_pool.h"
#include "http/status_listener.h"
#include "routing/request_intake.h"
#include "http/safety_limits.h"
#include "routing/static_files.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/ip_address.h"
#include "platform/log.h"
#include "platform/socket_table.h"
#include "startup/metrics.h"

namespace parlix {

// The chat server in one object: the loop and its three timers, the socket
// array, the pool, the pages, the chat room and the request intake, wired
// together. Nothing is handled before Run().
class Server {
 public:
  Server(Clock& clock, int pause_ms, const SafetyLimits& limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the listener listen on `port` (1..65535) of `address`, or of every
  // interface. On failure ListenError() says why.
  [[nodiscard]] bool StartListening(int port, const std::optional<IpAddress>& address = {});
  // The errno of the failed listen; EINVAL for a port outside 1..65535.
  int ListenError() const { return listen_error_; }
  // Builds every prebuilt response; the last step of start-up.
  void LoadTemplates();
  // Turns the loop, watching `status_requested` (see WatchStatusFlag), until
  // `stop_requested` (set by a signal handler to the signal's number) is
  // found set; then stops (see Stop) and returns.
  //
  // `give_up` is called (and must not return: it ends the process) when the
  // stop could not finish: the line under way still running after
  // kStopGrace, or output left that nobody takes. It is told what was cut.
  void Run(volatile std::sig_atomic_t* status_requested,
           volatile std::sig_atomic_t* stop_requested,
           std::function<void(const std::string& what_was_cut)> give_up);
  // The end of the server: the listener is closed at once, so no new client
  // comes, and the loop keeps turning (timers, output, a broadcast's next
  // pieces) until the line broadcast under way has reached every open board
  // and its output has been handed to the system, or kStopGrace has passed
  // since the stop was asked for. A line whose poster was answered is thus
  // on every board before the process ends; broadcasts that have not begun
  // are dropped. Once no line is under way, output that has not moved for
  // kStopStall is left: it waits for boards that stopped reading, which
  // would otherwise hold the stop for the whole grace.
  void Stop();
  static constexpr std::chrono::milliseconds kStopGrace{2000};
  static constexpr std::chrono::milliseconds kStopStall{250};
  // Where the limits report the clients they refuse or close (null: nowhere).
  void SetLogger(Logger* log);
  // The flag is polled after every outermost turn and at every listener
  // watch (twice a second, also inside a long broadcast) and, when set,
  // cleared and answered with a status report on stderr: at most one a
  // second (kStatusReportInterval). A request within a second of the last
  // report is counted and answered by one report once the second is over,
  // which says how many it answers.
  static constexpr std::chrono::milliseconds kStatusReportInterval{1000};
  void WatchStatusFlag(volatile std::sig_atomic_t* status_requested) {
    status_requested_ = status_requested;
  }

  // Runs `action` whenever `flag` (set by a signal handler) is found set,
  // clearing it first. The flag is looked at every 500 ms by a timer, which
  // also ticks inside the nested turns of a long broadcast, so the signal is
  // answered within a second whatever the loop is doing.
  void WatchSignal(volatile std::sig_atomic_t* flag, std::function<void()> action);

  // New limits and pause for a running server: connections, users and
  // posts from now on are held to them; what is open stays open. The two
  // memory budgets are first fitted to the memory limit, if one is set.
  void Reconfigure(const SafetyLimits& limits, int pause_ms);
  // The memory the process may use (nothing: no limit known); the budgets
  // are fitted to it from now on, on every Reconfigure too.
  void SetMemoryLimit(std::optional<uint64_t> bytes);
  // The limits in force, the budgets as fitted.
  const SafetyLimits& limits() const { return fitted_; }

  // Starts the status endpoint on `where`, whose figures are Metrics(). On
  // failure StatusListenError() says why; the chat is served either way.
  [[nodiscard]] bool StartStatusEndpoint(const StatusAddress& where);
  int StatusListenError() const { return status_.ListenError(); }
  int StatusPort() const { return status_.BoundPort(); }

  // The figures of the room, the connections, the output and the limits,
  // as the status endpoint serves them.
  std::vector<MetricFamily> Metrics() const;
  // The same figures for the log, one "<6>name value" line each, after a
  // line saying that a status report follows and two naming the limits and
  // the pause in use.
  std::string StatusReport() const;
  int BoundPort() const { return sockets_.BoundPort(); }

  // For tests: listens on a port the kernel picks, and turns the loop once
  // as Run does, a status request seen after the turn.
  [[nodiscard]] bool ListenOnAnyPortForTest() { return sockets_.Listen(0); }
  void TurnForTest(std::chrono::milliseconds max_wait) {
    loop_.RunOnce(max_wait);
    AnswerStatusRequest();
  }
  // For tests that move a fake clock by whole seconds between two turns, as
  // if the server had run through them: such a jump is not a stopped spell.
  void CountEverySpellForTest() { loop_.SkipStoppedSpells(false); }
  void SkipStoppedSpellsForTest(bool on) { loop_.SkipStoppedSpells(on); }
  const ChatRoom& chat() const { return chat_; }

 private:
  void AnswerStatusRequest();
  void ReportStatusOutOfMemory();
  void BeginStop();
  void WatchStop();

  EventLoop loop_;
  // The loop's clock: what the server's deadlines read leaves out the
  // spells in which the process did not run.
  Clock& clock_;
  SocketTable sockets_;
  ConnectionPool pool_;
  Pages pages_;
  StaticFiles files_;
  ChatRoom chat_;
  RequestIntake intake_;
  StatusListener status_;
  Logger* log_ = nullptr;
  std::chrono::milliseconds started_at_;
  volatile std::sig_atomic_t* status_requested_ = nullptr;
  uint64_t status_requests_waiting_ = 0;  // seen since the last report
  std::optional<std::chrono::milliseconds> last_status_report_;
  volatile std::sig_atomic_t* stop_requested_ = nullptr;
  std::function<void(const std::string&)> give_up_;
  bool stopping_ = false;
  std::chrono::milliseconds stop_deadline_{};
  int listen_error_ = 0;
  SafetyLimits limits_;  // as configured
  SafetyLimits fitted_;  // as applied
  int pause_ms_ = 0;      // as last given to the chat room
  std::optional<uint64_t> memory_limit_;
};

}  // namespace parlix
