#include "platform/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system_reason.h"

namespace parlix {
namespace {

int OpenReserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Reasons accept(2) gives that concern the client being taken or the
// network under it, not the listening socket: the next client may be
// taken at once.
bool ConcernsTheClient(int error) {
  switch (error) {
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EPERM:  // a firewall refused this client
    case EINTR:
      return true;
    default:
      return false;
  }
}

// Reasons that will fail the next accept too, until something is given back.
bool IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A socket bound to `port` of `address`, or of every interface: then one
// IPv6 socket that takes IPv4 clients as mapped addresses, or a plain IPv4
// one where the machine has no IPv6. -1 with errno set on failure.
int BoundSocket(int port, const std::optional<IpAddress>& address) {
  const int one = 1;
  const int zero = 0;
  const bool v4 = address && address->family == 4;
  int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0 && !v4;
  if (fd < 0) {
    if (address) return -1;  // an IPv6 address on a machine without IPv6
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
  }
  // A restart must not wait for TIME_WAIT; a live listener still blocks the port.
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = -1;
  if (v6) {
    // IPv4 clients arrive as mapped addresses on the same socket.
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (address) std::memcpy(addr.sin6_addr.s6_addr, address->bytes.data(), 16);
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address) std::memcpy(&addr.sin_addr.s_addr, address->bytes.data(), 4);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

Listener::Listener(EventLoop& loop, uint16_t tag)
    : loop_(loop), tag_(tag), reserve_fd_(OpenReserve()) {}

Listener::~Listener() {
  if (held_fd_ >= 0) close(held_fd_);
  if (fd_ >= 0) close(fd_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

bool Listener::Open() {
  if (port_ < 0 || port_ > 65535) {
    error_ = EINVAL;
    return false;
  }
  const int fd = BoundSocket(port_, address_);
  if (fd < 0) {
    error_ = errno;
    return false;
  }
  // Pushed fragments are small and must not wait for the next one; accepted
  // sockets inherit the option, which saves a call per connection.
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (listen(fd, SOMAXCONN) != 0) {
    error_ = errno;
    close(fd);
    return false;
  }
  generation_ = next_generation_++;
  if (next_generation_ == 0) next_generation_ = 1;
  if (!loop_.poller().Add(fd, key(), true, false)) {
    error_ = errno;
    close(fd);
    return false;
  }
  fd_ = fd;
  error_ = 0;
  state_ = SocketState::kListening;
  paused_ = false;
  return true;
}

bool Listener::Listen(int port, const std::optional<IpAddress>& address) {
  Close();
  port_ = port;
  address_ = address;
  if (!Open()) return false;
  // Listening again after a failure must take the same port, also when the
  // kernel chose it.
  port_ = BoundPort();
  return true;
}

void Listener::Close() {
  if (fd_ >= 0) {
    loop_.poller().Remove(fd_);
    close(fd_);
    fd_ = -1;
  }
  state_ = SocketState::kClosed;
  more_waiting_ = false;
  paused_ = false;
}

bool Listener::Relisten() {
  Close();
  if (Open()) {
    if (broken_ && log_ != nullptr)
      log_->Info("listening again on port " + std::to_string(port_) + " after the listener failed " +
                 SystemReason(broken_error_));
    broken_ = false;
    return true;
  }
  // Stays failed, so the next watch tick tries again.
  state_ = SocketState::kError;
  if (broken_) {
    LimitWarning(log_, "listener-reopen",
                 {"cannot listen again on port ", std::to_string(port_), " ", SystemReason(error_),
                  "; trying again in 500 ms"});
  }
  return false;
}

int Listener::BoundPort() const {
  if (fd_ < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void Listener::MarkBroken(int error) {
  if (error == 0 && fd_ >= 0) {
    socklen_t len = sizeof error;
    (void)getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);  // 0 when it cannot tell
  }
  state_ = SocketState::kError;
  if (fd_ >= 0) loop_.poller().Remove(fd_);
  more_waiting_ = false;
  paused_ = false;
  broken_ = true;
  broken_error_ = error;
  LimitWarning(log_, "listener-broken",
               {"the listener on port ", std::to_string(port_), " failed ", SystemReason(error),
                "; closing it and listening again within 500 ms"});
}

void Listener::Pause(int error) {
  more_waiting_ = false;
  if (paused_ || fd_ < 0) return;
  paused_ = true;
  resume_at_ = loop_.clock().Monotonic() + kAcceptPause;
  loop_.poller().Remove(fd_);
  LimitWarning(log_, "accept-paused",
               {"cannot accept a new client ", SystemReason(error),
                ": not accepting for 500 ms; clients wait in the kernel's queue"});
}

void Listener::ResumeIfDue() {
  if (!paused_ || fd_ < 0 || loop_.clock().Monotonic() < resume_at_) return;
  if (!loop_.poller().Add(fd_, key(), true, false)) {
    // The poller is short of memory too: another pause.
    resume_at_ = loop_.clock().Monotonic() + kAcceptPause;
    return;
  }
  paused_ = false;
}

int Listener::CallAccept(sockaddr* peer, socklen_t* len, int flags) {
  if (accept_) return accept_(fd_, peer, len, flags);
  return accept4(fd_, peer, len, flags);
}

void Listener::BreakForTest() {
  // A listening socket that has been shut down fails every accept.
  if (fd_ >= 0) (void)shutdown(fd_, SHUT_RDWR);
}

int Listener::TakeClient(sockaddr_storage* peer) {
  if (fd_ < 0) return -1;
  socklen_t peer_len = sizeof *peer;
  const int fd =
      CallAccept(reinterpret_cast<sockaddr*>(peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    more_waiting_ = false;  // nobody waits any more
  } else if (ConcernsTheClient(error)) {
    // This client is gone; others may still wait, and the listener is sound.
    if (error != EINTR)
      LimitWarning(
          log_, "accept-failed",
          {"accepting a client failed ", SystemReason(error), "; the listener stays open"});
  } else if (IsShortage(error)) {
    Pause(error);
  } else {
    // The listener itself is broken: the watch timer listens again.
    MarkBroken(error);
  }
  errno = error;
  return -1;
}

bool Listener::Hold() {
  if (held_fd_ >= 0) return true;
  held_peer_ = sockaddr_storage{};
  held_fd_ = TakeClient(&held_peer_);
  return held_fd_ >= 0;
}

int Listener::TakeHeld(sockaddr_storage* peer) {
  if (held_fd_ < 0) return -1;
  const int fd = held_fd_;
  *peer = held_peer_;
  held_fd_ = -1;
  return fd;
}

void Listener::Refuse() {
  if (held_fd_ >= 0) {
    close(held_fd_);
    held_fd_ = -1;
    return;
  }
  if (fd_ < 0) return;
  int fd = CallAccept(nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
    // Out of descriptors: the reserve takes the client off the queue, so
    // it is told at once rather than left waiting for nothing.
    const int error = errno;
    close(reserve_fd_);
    reserve_fd_ = -1;
    fd = CallAccept(nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
      LimitWarning(
          log_, "descriptor-shed",
          {"no descriptor free ", SystemReason(error), ": closed a new client unanswered"});
  }
  if (fd >= 0) {
    close(fd);
  } else if (errno == EAGAIN || errno == EMFILE || errno == ENFILE) {
    more_waiting_ = false;
  }
  if (reserve_fd_ < 0) reserve_fd_ = OpenReserve();
}

}  // namespace parlix
