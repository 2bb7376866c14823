#include "platform/poller_epoll.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace parlix {
namespace {

uint32_t Interest(bool want_read, bool want_write) {
  uint32_t e = 0;
  // The peer's end of file is input too: once it has been seen, a level-
  // triggered EPOLLRDHUP would report it again at every wait and spin the
  // loop while an answer to a client that does not read waits to drain.
  if (want_read) e |= EPOLLIN | EPOLLRDHUP;
  if (want_write) e |= EPOLLOUT;
  return e;
}

}  // namespace

Poller::Poller() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool Poller::Add(int fd, uint64_t key, bool want_read, bool want_write) {
  epoll_event ev{};
  ev.events = Interest(want_read, want_write);
  ev.data.u64 = key;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool Poller::Modify(int fd, uint64_t key, bool want_read, bool want_write) {
  epoll_event ev{};
  ev.events = Interest(want_read, want_write);
  ev.data.u64 = key;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Poller::Remove(int fd) {
  epoll_event ev{};
  // Fails harmlessly when the descriptor was never added.
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &ev);
}

void Poller::Wait(int timeout_ms, std::vector<ReadyEvent>* out) {
  epoll_event events[256];
  int n = epoll_wait(epoll_fd_, events, 256, timeout_ms);
  if (n < 0) return;  // EINTR: the caller simply turns again
  for (int i = 0; i < n; ++i) {
    uint32_t what = 0;
    const uint32_t e = events[i].events;
    if (e & EPOLLIN) what |= kReadable;
    if (e & EPOLLOUT) what |= kWritable;
    if (e & EPOLLRDHUP) what |= kPeerHalfClosed;
    if (e & EPOLLHUP) what |= kHangUp;
    if (e & EPOLLERR) what |= kError;
    out->push_back(ReadyEvent{events[i].data.u64, what});
  }
}

}  // namespace parlix
