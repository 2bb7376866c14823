/*
 * Implements a single-threaded epoll client loop. Each connection is a Conn owned by conns_ under
 * an id. Callbacks and epoll events refer to it by that id, so one that has been closed is simply
 * not found. Open binds a loopback source address and starts a non-blocking connect. OnConnecting
 * then sends the queued request, and HandleRead either feeds board scanning or runs on_data. End
 * records a failure or a server close and calls on_end before Close releases the socket. Timers
 * sit in a heap and fire between epoll waits.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support.h"

namespace chat_load {

Loop::Loop(int port) : port_(port), ep_(epoll_create1(EPOLL_CLOEXEC)) {
  if (ep_ < 0) Die("epoll_create1");
}

Loop::~Loop() {
  for (auto& [id, c] : conns_) close(c->fd);
  close(ep_);
}

Conn* Loop::Open(std::string request, int rcvbuf, uint32_t source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  // A rcvbuf of 0 leaves the kernel's default receive buffer.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (segment_size_ > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment_size_, sizeof segment_size_);
  BindSource(fd, source != 0 ? source : NextSource());
  auto c = std::make_unique<Conn>();
  c->id = next_id_++;
  c->fd = fd;
  c->out = std::move(request);
  c->t_connect = NowNs();
  Conn* raw = c.get();
  // The Conn is registered before connect, so the deferred End below can find it by id.
  conns_[raw->id] = std::move(c);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A non-blocking connect normally returns EINPROGRESS. Only other errors are failures.
  if (rc != 0 && errno != EINPROGRESS) {
    const int e = errno;
    ++connect_errors;
    const uint64_t id = raw->id;
    // Reported from the loop, never from inside the caller.
    At(NowNs(), [this, id, e] {
      if (Conn* c = Find(id)) End(c, e);
    });
  }
  epoll_event ev{};
  // EPOLLOUT signals that the connect has completed, which OnConnecting waits for.
  ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = raw->id;
  if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
  return raw;
}

Conn* Loop::OpenBoard(const std::string& id, BoardRec* rec, int rcvbuf, uint32_t source) {
  Conn* c = Open("GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n", rcvbuf, source);
  c->board = true;
  c->rec = rec;
  rec->t_request = NowNs();
  return c;
}

Conn* Loop::Find(uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

void Loop::Write(Conn* c, std::string_view bytes) {
  c->out.append(bytes);
  // Before the connection is up, bytes only queue. OnConnecting flushes them later.
  if (c->connected) {
    if (!FlushOut(c)) return;
    SetInterest(c);
  }
}

void Loop::StopReading(Conn* c) {
  c->reading = false;
  if (c->connected) SetInterest(c);
}

void Loop::Close(Conn* c, bool reset) {
  if (reset) {
    linger lg{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  // Only the first close time is kept, so End's earlier stamp survives the Close it calls.
  if (c->rec != nullptr && c->rec->t_closed == 0) c->rec->t_closed = NowNs();
  epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
  close(c->fd);
  conns_.erase(c->id);
}

void Loop::At(int64_t t, std::function<void()> fn) {
  timers_.push_back(Timer{t, timer_seq_++, std::move(fn)});
  // Later orders the vector as a min-heap on time. The sequence number makes timers due at the
  // same time fire in the order they were added.
  std::push_heap(timers_.begin(), timers_.end(), Later);
}

bool Loop::RunUntil(const std::function<bool()>& done, int64_t deadline) {
  epoll_event evs[512];
  while (true) {
    if (done()) return true;
    const int64_t now = NowNs();
    if (now >= deadline) return false;
    int64_t wake = deadline;
    if (!timers_.empty()) wake = std::min(wake, timers_.front().t);
    // Rounds the wait up to whole milliseconds and caps it at 10 ms, so done() is rechecked often.
    // For example, a wake 2.3 ms away gives a 3 ms wait.
    const int timeout = static_cast<int>(std::clamp<int64_t>((wake - now + kMs - 1) / kMs, 0, 10));
    const int n = epoll_wait(ep_, evs, 512, timeout);
    for (int i = 0; i < n; ++i) {
      Conn* c = Find(evs[i].data.u64);
      // Looks each connection up again by id, since an earlier event's handler may have closed it.
      if (c != nullptr) OnEvent(c, evs[i].events);
    }
    FireDueTimers();
  }
}

void Loop::FireDueTimers() {
  const int64_t now = NowNs();
  for (int fired = 0; !timers_.empty() && timers_.front().t <= now && fired < 10000; ++fired) {
    std::pop_heap(timers_.begin(), timers_.end(), Later);
    // The function is moved out and popped before it runs, because it may add timers and reshape
    // the heap.
    std::function<void()> fn = std::move(timers_.back().fn);
    timers_.pop_back();
    fn();
  }
}

void Loop::RunFor(int64_t ns) {
  RunUntil([] { return false; }, NowNs() + ns);
}

uint32_t Loop::NextSource() {
  next_source_ = next_source_ % 65280 + 1;
  const uint32_t k = next_source_ - 1;
  return 0x7F010000u + ((k % 256) << 8) + k / 256 + 1;
}

void Loop::BindSource(int fd, uint32_t source) {
  // Port reuse, so thousands of client ports never keep a listener off
  // its port.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) Die("bind");
}

void Loop::SetInterest(Conn* c) {
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  if (c->reading) ev.events |= EPOLLIN;
  // Write interest is kept only while connecting or while output is pending. Otherwise a
  // level-triggered writable socket would wake every wait.
  if (!c->connected || c->out_pos < c->out.size()) ev.events |= EPOLLOUT;
  ev.data.u64 = c->id;
  epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
}

void Loop::OnEvent(Conn* c, uint32_t ev) {
  if (!c->connected) {
    OnConnecting(c, ev);
    return;
  }
  if (ev & EPOLLOUT) {
    if (!FlushOut(c)) return;
    SetInterest(c);
  }
  if (c->reading) {
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) HandleRead(c);
  } else if (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
    // The server's end, seen without reading. Left alone, a hang-up stays
    // ready and every later wait would return at once.
    int e = 0;
    socklen_t len = sizeof e;
    getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &e, &len);
    // Uses the socket error if there is one, otherwise ECONNRESET for an error or hang-up. A plain
    // peer half-close ends with 0.
    End(c, e != 0 ? e : (ev & (EPOLLERR | EPOLLHUP)) ? ECONNRESET : 0);
  }
}

void Loop::OnConnecting(Conn* c, uint32_t ev) {
  int e = 0;
  socklen_t len = sizeof e;
  getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &e, &len);
  if (e != 0) {
    ++connect_errors;
    End(c, e);
    return;
  }
  // No error but not yet writable: the connect is still under way.
  if (!(ev & EPOLLOUT)) return;
  c->connected = true;
  c->t_connected = NowNs();
  const uint64_t id = c->id;
  if (c->on_connected) c->on_connected(*c);
  c = Find(id);  // the callback may have closed it
  if (c == nullptr) return;
  if (!FlushOut(c)) return;
  SetInterest(c);
}

bool Loop::FlushOut(Conn* c) {
  while (c->out_pos < c->out.size()) {
    const ssize_t n = send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos,
                           MSG_NOSIGNAL);
    if (n > 0) {
      c->out_pos += static_cast<size_t>(n);
      c->sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    End(c, errno);
    return false;
  }
  // Swapping with an empty string releases the buffer's memory, not just its contents.
  std::string().swap(c->out);
  c->out_pos = 0;
  return true;
}

void Loop::HandleRead(Conn* c) {
  char buf[65536];
  // At most 16 reads per event, so one busy connection cannot starve the others. What is left
  // stays ready for the next wait.
  for (int round = 0; round < 16; ++round) {
    const ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
      const int64_t now = NowNs();
      c->received += n;
      if (c->board) {
        c->rec->bytes += n;
        c->in.append(buf, static_cast<size_t>(n));
        ScanBoard(c, now);
        continue;
      }
      if (c->discard) {
        // In discard mode, at most the first 4096 bytes of the answer are kept, while received
        // still counts every byte.
        if (c->in.size() < 4096) c->in.append(buf, std::min<size_t>(n, 4096 - c->in.size()));
      } else {
        c->in.append(buf, static_cast<size_t>(n));
      }
      if (c->on_data) {
        const Keep k = c->on_data(*c);
        if (k != Keep::kKeep) {
          // kClose closes in an orderly way, and kReset makes the kernel send a reset.
          Close(c, k == Keep::kReset);
          return;
        }
        if (!c->reading) return;  // it stopped reading just now
      }
      continue;
    }
    if (n == 0) {
      // A read of 0 bytes is the server's orderly close, recorded with error 0.
      End(c, 0);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    End(c, errno);
    return;
  }
}

void Loop::End(Conn* c, int err) {
  c->err = err;
  if (c->rec != nullptr) {
    c->rec->t_closed = NowNs();
    c->rec->ended_by_server = true;
  }
  // on_end runs before Close, so the connection can still be inspected and found by id inside it.
  if (c->on_end) c->on_end(*c);
  Close(c, false);
}

}  // namespace chat_load
