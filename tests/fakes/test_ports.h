#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace parlix {

// Ports for the servers a test starts, which no other test process picks
// while this object lives and which no outgoing connection takes.
//
// A port taken by binding to port 0 and closing comes from the kernel's
// ephemeral range, which every client socket of every test running beside
// this one also draws from: by the time the server binds it, or the test
// expects silence on it, another process's connection may hold it. So the
// ports come from outside ip_local_port_range, in blocks of kBlockSize: the
// first port of a block is claimed by a listening socket held for this
// object's life (another process's claim then fails, whatever its
// SO_REUSEADDR), and the rest are handed out one by one, each probed first.
// tests/support/test_ports.js claims blocks the same way.
class TestPorts {
 public:
  static constexpr int kBlockSize = 32;
  static constexpr int kLowest = 10000;  // below: well-known services

  TestPorts() = default;
  TestPorts(const TestPorts&) = delete;
  TestPorts& operator=(const TestPorts&) = delete;
  ~TestPorts() {
    for (const int fd : claims_) close(fd);
  }

  // A port nothing listens on, free on every address for a server that
  // binds the IPv6 wildcard (and so IPv4 too); 0 when none can be found.
  int Next() {
    for (int tries = 0; tries < 64; ++tries) {
      if (next_ == 0 || next_ == block_end_) {
        if (!ClaimBlock()) return 0;
      }
      const int port = next_++;
      if (Probe(port)) return port;
    }
    return 0;
  }

  // The window outside the ephemeral range that ports come from,
  // [first, last].
  static std::pair<int, int> Window() {
    int low = 32768;
    int high = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    in >> low >> high;
    // The larger side of the ephemeral range, above kLowest.
    const int below = low - 1 - kLowest;
    const int above = 65535 - (high + 1);
    if (below >= above) return {kLowest, low - 1};
    return {high + 1, 65535};
  }

 private:
  // Binds `port` on the IPv6 wildcard with IPv4 too (or the IPv4 wildcard
  // where there is no IPv6); the socket, or -1.
  static int Bind(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      const int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
      close(fd);
      return -1;
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
  }

  // Free now: nothing bound there, not even a connection in TIME_WAIT.
  static bool Probe(int port) {
    const int fd = Bind(port);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  // Claims the next free block, starting at one chosen by the process id
  // so that processes started together seldom try the same blocks first.
  bool ClaimBlock() {
    const auto [first, last] = Window();
    const int blocks = (last - first + 1) / kBlockSize;
    if (blocks <= 0) return false;
    const int start = static_cast<int>((static_cast<unsigned>(getpid()) + claims_.size()) %
                                       static_cast<unsigned>(blocks));
    for (int i = 0; i < blocks; ++i) {
      const int base = first + ((start + i) % blocks) * kBlockSize;
      const int fd = Bind(base);
      if (fd < 0) continue;
      if (listen(fd, 1) != 0) {
        close(fd);
        continue;
      }
      claims_.push_back(fd);
      next_ = base + 1;
      block_end_ = base + kBlockSize;
      return true;
    }
    return false;
  }

  std::vector<int> claims_;  // listening sockets on the first port of each block
  int next_ = 0;
  int block_end_ = 0;
};

}  // namespace parlix
