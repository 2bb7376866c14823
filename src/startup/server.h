#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include "chat/chat_room.h"
#include "content/pages.h"
#include "http/connection_pool.h"
#include "routing/request_intake.h"
#include "http/safety_limits.h"
#include "routing/static_files.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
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

  // Makes the listener listen on `port` (1..65535).
  [[nodiscard]] bool StartListening(int port);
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

  // Lengths of the lists, slots, streams and pending bytes, and whether the
  // registry is consistent; one line per figure.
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
};

}  // namespace parlix
