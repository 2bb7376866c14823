#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include "chat/chat_room.h"
#include "content/pages.h"
#include "http/connection_pool.h"
#include "routing/request_intake.h"
#include "http/safety_limits.h"
#include "routing/static_files.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/ip_address.h"
#include "platform/log.h"
#include "platform/socket_table.h"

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
  // Turns the loop for ever, watching `status_requested` (see WatchStatusFlag).
  void Run(volatile std::sig_atomic_t* status_requested);
  // The flag is polled after every outermost turn and at every listener
  // watch (twice a second, also inside a long broadcast) and, when set,
  // cleared and answered with a status report on stderr.
  // Where the limits report the clients they refuse or close (null: nowhere).
  void SetLogger(Logger* log);
  void WatchStatusFlag(volatile std::sig_atomic_t* status_requested) {
    status_requested_ = status_requested;
  }

  // Runs `action` whenever `flag` (set by a signal handler) is found set,
  // clearing it first. The flag is looked at every 500 ms by a timer, which
  // also ticks inside the nested turns of a long broadcast, so the signal is
  // answered within a second whatever the loop is doing.
  void WatchSignal(volatile std::sig_atomic_t* flag, std::function<void()> action);

  // New limits and pause for a running server: connections, users and
  // posts from now on are held to them; what is open stays open.
  void Reconfigure(const SafetyLimits& limits, int pause_ms);

  // Lengths of the lists, slots, streams and pending bytes, whether the
  // registry is consistent, and the message posts and broadcasts counted
  // since the start; one line per figure.
  std::string StatusReport() const;
  int BoundPort() const { return sockets_.BoundPort(); }

  // For tests: listens on a port the kernel picks, and turns the loop once.
  [[nodiscard]] bool ListenOnAnyPortForTest() { return sockets_.Listen(0); }
  void TurnForTest(std::chrono::milliseconds max_wait) { loop_.RunOnce(max_wait); }
  const ChatRoom& chat() const { return chat_; }

 private:
  void AnswerStatusRequest();

  Clock& clock_;
  EventLoop loop_;
  SocketTable sockets_;
  ConnectionPool pool_;
  Pages pages_;
  StaticFiles files_;
  ChatRoom chat_;
  RequestIntake intake_;
  volatile std::sig_atomic_t* status_requested_ = nullptr;
  int listen_error_ = 0;
  Logger* log_ = nullptr;
};

}  // namespace parlix
