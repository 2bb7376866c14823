#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/conn_handle.h"
#include "platform/event_loop.h"
#include "platform/ip_address.h"
#include "platform/log.h"

namespace parlix {

// The poller key of connection `index` (0: the listener) in its generation.
constexpr uint64_t SocketKey(int16_t index, uint32_t generation) {
  return (uint64_t{generation} << 16) | static_cast<uint16_t>(index);
}

// A listening socket and the one client taken off it ahead of its accept:
// element 0 of the socket array, and the status endpoint's listener. The listener is one IPv6 socket that
// also takes IPv4 (plain IPv4 where the machine has no IPv6), or, given an
// address, a socket of that address's family bound to it. Its readiness
// arrives through the loop's poller under key(): SocketKey(0, generation())
// with the listener's tag (see EventLoop::TaggedKey); a newer socket gets a
// newer generation, so readiness of an old one is told apart.
//
// A failed accept is judged by its reason. Most concern only the client
// being taken, or the network under it (a reset before the accept, an
// unreachable network, a firewall's refusal): the listener stays, and the
// next client is taken. A shortage of descriptors or kernel memory stops
// accepting for kAcceptPause, out of the poller, since asking again at once
// would fail the same way and spin the loop; waiting clients stay in the
// kernel's queue meanwhile. Any other reason means the socket itself is
// broken: it is marked so, and the listener watch opens it again. Each of
// these is logged, at most once a second per kind, with the system's reason.
class Listener {
 public:
  static constexpr std::chrono::milliseconds kAcceptPause{500};

  // `tag` marks the keys of a second listener on the same loop (0: the
  // socket array's own).
  explicit Listener(EventLoop& loop, uint16_t tag = 0);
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
  uint64_t key() const { return EventLoop::TaggedKey(tag_, SocketKey(0, generation_)); }
  bool IsOpen() const { return fd_ >= 0; }

  // Where failures and recoveries are told (null: nowhere).
  void SetLogger(Logger* log) { log_ = log; }

  // The socket has failed with `error` (0: unknown): it is broken, and out
  // of the poller.
  void MarkBroken(int error);
  // Accepting stopped for a shortage: whether it still is.
  bool Paused() const { return paused_; }
  // Puts the socket back into the poller once the pause is over; called at
  // every turn of the loop.
  void ResumeIfDue();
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
  // For tests: every accept goes through `accept` (accept4's arguments and
  // result, errno set on failure); an empty function restores accept4.
  using AcceptCall = std::function<int(int, sockaddr*, socklen_t*, int)>;
  void SetAcceptForTest(AcceptCall accept) { accept_ = std::move(accept); }

 private:
  bool Open();
  int CallAccept(sockaddr* peer, socklen_t* len, int flags);
  void Pause(int error);

  EventLoop& loop_;
  const uint16_t tag_;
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
  Logger* log_ = nullptr;
  AcceptCall accept_;
  bool paused_ = false;
  std::chrono::milliseconds resume_at_{};
  // Set while the socket is broken, until it listens again; the reason.
  bool broken_ = false;
  int broken_error_ = 0;
};

}  // namespace parlix
