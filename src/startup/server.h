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
  // Turns the loop for ever; `status_requested` is polled after every turn
  // and, when set, cleared and answered with a status report on stderr.
  void Run(volatile std::sig_atomic_t* status_requested);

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
  Clock& clock_;
  EventLoop loop_;
  SocketTable sockets_;
  ConnectionPool pool_;
  Pages pages_;
  StaticFiles files_;
  ChatRoom chat_;
  RequestIntake intake_;
};

}  // namespace parlix
