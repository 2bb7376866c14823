#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "platform/conn_handle.h"
#include "platform/event_loop.h"
#include "platform/ip_address.h"

namespace parlix {

// The listening socket (element 0 of the socket array) and the one client
// taken off it ahead of its accept. The listener is one IPv6 socket that
// also takes IPv4 (plain IPv4 where the machine has no IPv6), or, given an
// address, a socket of that address's family bound to it. Its readiness
// arrives through the loop's poller under Key(0, generation()); a newer
// socket gets a newer generation, so readiness of an old one is told apart.
class Listener {
 public:
  explicit Listener(EventLoop& loop);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens on `port` (0: the kernel picks) of `address`, or of
  // every interface; the port is kept for Relisten.
  bool Listen(int port, const std::optional<IpAddress>& address);
  void Close();
  // Listens again on the address and port it had; stays failed otherwise.
  bool Relisten();
  SocketState state() const { return state_; }
  // The errno of the step that made the last Listen or Relisten fail.
  int error() const { return error_; }
  // The port the socket is bound to (useful when it was asked for 0).
  int BoundPort() const;
  uint32_t generation() const { return generation_; }
  bool IsOpen() const { return fd_ >= 0; }

  // The socket has reported an error: it is broken, and out of the poller.
  void MarkBroken();
  // A burst of readiness: each waiting client is one connection request
  // until an accept finds none (or fails in a way that stops the burst).
  void BeginBurst() { more_waiting_ = true; }
  void EndBurst() { more_waiting_ = false; }
  bool MoreWaiting() const { return more_waiting_ && fd_ >= 0 && state_ == SocketState::kListening; }

  // A client taken off the socket, or -1 (the error handled as an accept's).
  int TakeClient(sockaddr_storage* peer);
  // Takes the waiting client and holds it for TakeHeld or Refuse; false
  // when nobody waits.
  bool Hold();
  const sockaddr_storage& held_peer() const { return held_peer_; }
  // The held client (its descriptor now the caller's), or -1.
  int TakeHeld(sockaddr_storage* peer);
  // Closes the held client, or else the next one waiting, unanswered.
  void Refuse();

  // For tests: makes the socket fail the way a broken socket does.
  void BreakForTest();

 private:
  bool Open();

  EventLoop& loop_;
  int fd_ = -1;
  int port_ = 0;
  std::optional<IpAddress> address_;
  int error_ = 0;
  uint32_t generation_ = 0;
  uint32_t next_generation_ = 1;
  SocketState state_ = SocketState::kClosed;
  bool more_waiting_ = false;
  int reserve_fd_ = -1;  // spent to accept-and-close when descriptors run out
  int held_fd_ = -1;
  sockaddr_storage held_peer_{};
};

// The poller key of connection `index` (0: the listener) in its generation.
constexpr uint64_t SocketKey(int16_t index, uint32_t generation) {
  return (uint64_t{generation} << 16) | static_cast<uint16_t>(index);
}

}  // namespace parlix
