#pragma once

#include <cstdint>
#include <vector>

namespace parlix {

// Readiness bits, independent of the kernel's names.
enum Readiness : uint32_t {
  kReadable = 1u << 0,
  kWritable = 1u << 1,
  kPeerHalfClosed = 1u << 2,
  kHangUp = 1u << 3,
  kError = 1u << 4,
};

struct ReadyEvent {
  uint64_t key = 0;
  uint32_t what = 0;  // Readiness bits
};

// Level-triggered readiness of file descriptors. Waiting runs no handler.
// The only file that includes <sys/epoll.h>.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  [[nodiscard]] bool Add(int fd, uint64_t key, bool want_read, bool want_write);
  [[nodiscard]] bool Modify(int fd, uint64_t key, bool want_read, bool want_write);
  void Remove(int fd);
  // Appends what is ready to *out; waits at most timeout_ms (0: not at all).
  void Wait(int timeout_ms, std::vector<ReadyEvent>* out);

 private:
  int epoll_fd_ = -1;
};

}  // namespace parlix
