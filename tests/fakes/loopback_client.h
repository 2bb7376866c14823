#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace parlix {

// 127.0.<hi>.<lo> in host byte order: each visitor its own address.
inline uint32_t Loopback(uint32_t n) { return 0x7F000000u | (n & 0xFFFFu); }

// A non-blocking client of a server run in the test's own loop.
class LoopbackClient {
 public:
  // Connects from `source` (a 127.x.y.z address); the server accepts it on
  // its next turn. A `receive_buffer` above 0 sets the socket's receive
  // buffer first (a small one makes a client that does not read fill up soon).
  LoopbackClient(int port, uint32_t source, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Thousands of these take ephemeral ports; marked reusable, they do not
    // keep a server started meanwhile by another test (which binds with
    // SO_REUSEADDR) off a port it was given.
    const int one = 1;
    (void)setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    (void)bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    (void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~LoopbackClient() {
    if (fd_ >= 0) close(fd_);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  // Sends nothing more; the server reads the end of the request stream.
  void HalfClose() { (void)shutdown(fd_, SHUT_WR); }
  // Bytes arrived and not read yet, without reading them.
  int Unread() const {
    int n = 0;
    return ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
  }
  void Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads what has arrived; notes the server's end of the connection.
  void Poll() {
    char buf[65536];
    while (!ended_) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got_.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ended_ = true;
      } else {
        return;
      }
    }
  }
  const std::string& got() {
    Poll();
    return got_;
  }
  bool ended() {
    Poll();
    return ended_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string got_;
};

}  // namespace parlix
