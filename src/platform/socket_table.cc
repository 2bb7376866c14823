#include "platform/socket_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace parlix {
namespace {

constexpr uint64_t Key(int16_t index, uint32_t generation) {
  return (uint64_t{generation} << 16) | static_cast<uint16_t>(index);
}

int OpenReserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

IpAddress PeerOf(const sockaddr_storage& ss) {
  IpAddress a;
  if (ss.ss_family == AF_INET) {
    a.family = 4;
    const in_addr& addr = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    std::memcpy(a.bytes.data(), &addr, 4);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& addr = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&addr)) {
      // An IPv4 client on the dual-stack listener is the same client as on
      // a plain IPv4 one.
      a.family = 4;
      std::memcpy(a.bytes.data(), addr.s6_addr + 12, 4);
    } else {
      a.family = 6;
      std::memcpy(a.bytes.data(), addr.s6_addr, 16);
    }
  }
  return a;
}

}  // namespace

SocketTable::SocketTable(EventLoop& loop) : loop_(loop), elements_(kConnSlots) {
  loop_.SetIoHandler(this);
  reserve_fd_ = OpenReserve();
}

SocketTable::~SocketTable() {
  for (Element& e : elements_) Shut(e);
  if (held_fd_ >= 0) close(held_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
  loop_.SetIoHandler(nullptr);
}

namespace {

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

bool SocketTable::OpenListener() {
  if (listen_port_ < 0 || listen_port_ > 65535) {
    listen_error_ = EINVAL;
    return false;
  }
  const int fd = BoundSocket(listen_port_, listen_address_);
  if (fd < 0) {
    listen_error_ = errno;
    return false;
  }
  // Pushed fragments are small and must not wait for the next one; accepted
  // sockets inherit the option, which saves a call per connection.
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (listen(fd, SOMAXCONN) != 0) {
    listen_error_ = errno;
    close(fd);
    return false;
  }
  listener_generation_ = next_generation_++;
  if (next_generation_ == 0) next_generation_ = 1;
  if (!loop_.poller().Add(fd, Key(0, listener_generation_), true, false)) {
    listen_error_ = errno;
    close(fd);
    return false;
  }
  listen_fd_ = fd;
  listen_error_ = 0;
  listener_state_ = SocketState::kListening;
  return true;
}

bool SocketTable::Listen(int port, const std::optional<IpAddress>& address) {
  CloseListener();
  listen_port_ = port;
  listen_address_ = address;
  if (!OpenListener()) return false;
  // Listening again after a failure must take the same port, also when the
  // kernel chose it.
  listen_port_ = BoundPort();
  return true;
}

void SocketTable::CloseListener() {
  if (listen_fd_ >= 0) {
    loop_.poller().Remove(listen_fd_);
    close(listen_fd_);
    listen_fd_ = -1;
  }
  listener_state_ = SocketState::kClosed;
  accept_waiting_ = false;
}

bool SocketTable::Relisten() {
  CloseListener();
  if (OpenListener()) return true;
  // Stays failed, so the next watch tick tries again.
  listener_state_ = SocketState::kError;
  return false;
}

int SocketTable::BoundPort() const {
  if (listen_fd_ < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void SocketTable::BreakListenerForTest() {
  // A listening socket that has been shut down fails every accept.
  if (listen_fd_ >= 0) (void)shutdown(listen_fd_, SHUT_RDWR);
}

int SocketTable::TakeClient(sockaddr_storage* peer) {
  if (listen_fd_ < 0) return -1;
  socklen_t peer_len = sizeof *peer;
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(peer), &peer_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case EAGAIN:
        accept_waiting_ = false;
        break;
      case EMFILE:
      case ENFILE:
        // Out of descriptors: spend the reserve to take the client off the
        // queue and close it, or the listener would stay ready for ever.
        Refuse();
        break;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        break;  // this client is gone; others may still wait
      case ENOBUFS:
      case ENOMEM:
        accept_waiting_ = false;  // try again in a later turn
        break;
      default:
        // The listener itself is broken: the watch timer listens again.
        listener_state_ = SocketState::kError;
        loop_.poller().Remove(listen_fd_);
        accept_waiting_ = false;
        break;
    }
  }
  return fd;
}

ConnHandle SocketTable::Accept(int16_t index) {
  if (index < 1 || index > kMaxConn) return {};
  Element& e = elements_[index];
  if (e.generation != 0) return {};  // the pool hands out free indices only
  sockaddr_storage peer{};
  int fd = -1;
  if (held_fd_ >= 0) {
    fd = held_fd_;
    peer = held_peer_;
    held_fd_ = -1;
  } else {
    fd = TakeClient(&peer);
  }
  if (fd < 0) return {};
  e = Element{};
  e.fd = fd;
  e.peer = PeerOf(peer);
  e.generation = next_generation_++;
  if (next_generation_ == 0) next_generation_ = 1;
  e.state = SocketState::kConnected;
  if (!loop_.poller().Add(fd, Key(index, e.generation), true, false)) {
    close(fd);
    e = Element{};
    return {};
  }
  return ConnHandle{index, e.generation};
}

void SocketTable::Refuse() {
  if (held_fd_ >= 0) {
    close(held_fd_);
    held_fd_ = -1;
    return;
  }
  if (listen_fd_ < 0) return;
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve_fd_ >= 0) {
    close(reserve_fd_);
    fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    reserve_fd_ = -1;
  }
  if (fd >= 0) {
    close(fd);
  } else if (errno == EAGAIN || errno == EMFILE || errno == ENFILE) {
    accept_waiting_ = false;
  }
  if (reserve_fd_ < 0) reserve_fd_ = OpenReserve();
}

std::optional<ClientAddress> SocketTable::WaitingClient() {
  if (held_fd_ < 0) {
    held_peer_ = sockaddr_storage{};
    held_fd_ = TakeClient(&held_peer_);
    if (held_fd_ < 0) return std::nullopt;
  }
  return ClientKeyOf(PeerOf(held_peer_));
}

bool SocketTable::IsCurrent(ConnHandle conn) const {
  return conn.index >= 1 && conn.index <= kMaxConn && conn.generation != 0 &&
         elements_[conn.index].generation == conn.generation;
}

bool SocketTable::IsOpen(ConnHandle conn) const {
  return IsCurrent(conn) && elements_[conn.index].fd >= 0;
}

ConnHandle SocketTable::Current(int16_t index) const {
  if (index < 1 || index > kMaxConn) return {};
  const Element& e = elements_[index];
  if (e.generation == 0) return {};
  return ConnHandle{index, e.generation};
}

SocketState SocketTable::State(ConnHandle conn) const {
  if (!IsCurrent(conn)) return SocketState::kClosed;
  return elements_[conn.index].state;
}

ClientAddress SocketTable::PeerAddress(ConnHandle conn) const {
  if (!IsCurrent(conn)) return {};
  return ClientKeyOf(elements_[conn.index].peer);
}

IpAddress SocketTable::PeerIp(ConnHandle conn) const {
  if (!IsCurrent(conn)) return {};
  return elements_[conn.index].peer;
}

void SocketTable::RequestSendComplete(ConnHandle conn) {
  if (!IsOpen(conn)) return;
  const Element& e = elements_[conn.index];
  // Output still waiting raises the event when it has drained.
  if (e.out_pos < e.out.size() || e.file_fd >= 0) return;
  PostSendComplete(conn.index);
}

std::string SocketTable::GetData(ConnHandle conn) {
  if (!IsCurrent(conn)) return {};
  std::string data;
  data.swap(elements_[conn.index].in);
  return data;
}

bool SocketTable::SendData(ConnHandle conn, std::string_view bytes) {
  return Queue(conn, bytes, /*page=*/false);
}

bool SocketTable::SendPage(ConnHandle conn, std::string_view bytes) {
  return Queue(conn, bytes, /*page=*/true);
}

size_t SocketTable::PageWaiting(const Element& e) {
  // Where the peer has got to, in the count of bytes ever queued.
  const uint64_t written = e.queued_ever - Waiting(e);
  const uint64_t from = std::max(written, e.page_start);
  return e.page_end > from ? static_cast<size_t>(e.page_end - from) : 0;
}

bool SocketTable::Queue(ConnHandle conn, std::string_view bytes, bool page) {
  if (!IsOpen(conn)) return false;
  Element& e = elements_[conn.index];
  if (e.state != SocketState::kConnected && e.state != SocketState::kClosing) return false;
  // A second page behind one still waiting is capped: a client asking for
  // page after page without reading would otherwise hold them all.
  const bool free_of_cap = page && PageWaiting(e) == 0;
  const size_t capped = free_of_cap ? 0 : bytes.size();
  // Output of this turn that has not been offered to the kernel yet is
  // written before it counts: the cap is about what the peer leaves unread.
  if (e.deferred && CappedWaiting(e) + capped > max_output_) {
    if (!Flush(conn.index)) {
      Fail(conn.index);
      return false;
    }
  }
  if (!AdmitOutput(conn.index, bytes.size(), capped)) return false;
  if (e.out_pos == e.out.size()) {
    EmptyOutput(e);
  } else if (e.out_pos >= e.out.size() - e.out_pos) {
    // A client that reads, but never quite catches up, would otherwise keep
    // everything ever sent to it in front of what still waits.
    e.out.erase(0, e.out_pos);
    e.out_pos = 0;
  }
  if (free_of_cap) {
    e.page_start = e.queued_ever;
    e.page_end = e.queued_ever + bytes.size();
  }
  e.out.append(bytes);
  e.queued_ever += bytes.size();
  Reaccount(e);
  // Written once at the end of the turn, with whatever else this turn gives
  // the connection; one waiting for writability is written when it gets it.
  if (!e.deferred && !e.want_write) {
    e.deferred = true;
    deferred_.push_back(conn);
  }
  return true;
}

void SocketTable::Reaccount(Element& e) {
  const size_t waiting = e.out.size() - e.out_pos;
  queued_total_ = queued_total_ - e.accounted + waiting;
  e.accounted = waiting;
}

bool SocketTable::AdmitOutput(int16_t index, size_t adding, size_t capped) {
  Element& e = elements_[index];
  // Every byte counts, the first fragment's too: what the kernel will take
  // is not known before the write, and a single huge fragment would
  // otherwise be kept whole for a client that never reads it.
  if (CappedWaiting(e) + capped > max_output_) {
    if (log_ != nullptr)
      LogOutputLimit(index, "output-cap",
                     "output waiting on one connection over its cap of " +
                         std::to_string(max_output_) + " bytes",
                     capped);
    Fail(index);
    return false;
  }
  while (queued_total_ + adding > output_budget_) {
    // The connections holding the most are the ones that read the least.
    int16_t largest = index;
    size_t most = e.out.size() - e.out_pos;
    for (int16_t i = 1; i <= kMaxConn; ++i) {
      const Element& other = elements_[i];
      const size_t waiting = other.out.size() - other.out_pos;
      if (waiting > most) {
        most = waiting;
        largest = i;
      }
    }
    if (log_ != nullptr)
      LogOutputLimit(largest, "output-budget",
                     "output waiting on all connections over the budget of " +
                         std::to_string(output_budget_) + " bytes",
                     largest == index ? adding : 0);
    Fail(largest);
    if (largest == index) return false;
  }
  return true;
}

void SocketTable::LogOutputLimit(int16_t index, std::string_view kind, std::string_view limit,
                                 size_t adding) {
  const ConnHandle conn{index, elements_[index].generation};
  const std::string client =
      client_text_ ? client_text_(conn) : ClientAddressText(ClientKeyOf(elements_[index].peer));
  std::string text = std::string(limit) + ": closed a connection of " + client + " with " +
                     std::to_string(Waiting(elements_[index])) + " bytes waiting";
  if (adding > 0) text += " and " + std::to_string(adding) + " more to queue";
  log_->Limited(LogLevel::kWarning, kind, text);
}

void SocketTable::FlushDeferred() {
  if (deferred_.empty()) return;
  // Swapped out: a failure below posts events but queues no output, and
  // the vector's storage is kept for the next turn.
  std::vector<ConnHandle> batch;
  batch.swap(deferred_);
  for (const ConnHandle conn : batch) {
    if (!IsOpen(conn)) continue;
    Element& e = elements_[conn.index];
    e.deferred = false;
    if (e.out_pos == e.out.size() || e.want_write) continue;
    if (!Flush(conn.index)) Fail(conn.index);
  }
  batch.clear();
  if (deferred_.empty()) deferred_.swap(batch);
}

void SocketTable::SetStreaming(ConnHandle conn, bool streaming) {
  if (IsCurrent(conn)) elements_[conn.index].streaming = streaming;
}

bool SocketTable::SendFile(ConnHandle conn, std::string_view header, int fd, int64_t size) {
  if (!IsOpen(conn) || elements_[conn.index].file_fd >= 0 ||
      (elements_[conn.index].state != SocketState::kConnected &&
       elements_[conn.index].state != SocketState::kClosing)) {
    if (fd >= 0) close(fd);
    return false;
  }
  Element& e = elements_[conn.index];
  e.out.append(header);
  e.queued_ever += header.size();
  e.file_fd = fd;
  e.file_sent = 0;
  e.file_size = size;
  if (!Flush(conn.index)) {
    Fail(conn.index);
    return false;
  }
  return true;
}

void SocketTable::EmptyOutput(Element& e) {
  // A board keeps its connection for hours after its page has gone out;
  // holding on to a page-sized buffer for each would dominate the memory of
  // a full room.
  if (e.out.capacity() > kKeptOutputCapacity)
    std::string().swap(e.out);
  else
    e.out.clear();
  e.out_pos = 0;
}

bool SocketTable::Flush(int16_t index) {
  const bool written = WriteQueued(index);
  // What the kernel took no longer counts against the output budget.
  Reaccount(elements_[index]);
  return written;
}

bool SocketTable::WriteQueued(int16_t index) {
  Element& e = elements_[index];
  // With file bytes still to follow, the header waits for them: a small
  // file then leaves as one segment instead of two.
  const int more = e.file_fd >= 0 && e.file_sent < e.file_size ? MSG_MORE : 0;
  bool progressed = false;
  while (e.out_pos < e.out.size()) {
    const ssize_t n =
        send(e.fd, e.out.data() + e.out_pos, e.out.size() - e.out_pos, MSG_NOSIGNAL | more);
    if (n > 0) {
      e.out_pos += static_cast<size_t>(n);
      bytes_sent_ += static_cast<uint64_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      NoteWaiting(e, progressed);
      UpdateInterest(index);
      return true;
    }
    return false;
  }
  EmptyOutput(e);
  while (e.file_fd >= 0 && e.file_sent < e.file_size) {
    off_t offset = e.file_sent;
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(e.file_size - e.file_sent, 1 << 20));
    const ssize_t n = sendfile(e.fd, e.file_fd, &offset, chunk);
    if (n > 0) {
      e.file_sent += n;
      bytes_sent_ += static_cast<uint64_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      NoteWaiting(e, progressed);
      UpdateInterest(index);
      return true;
    }
    // n == 0: the file shrank after its length went out. Padding would send
    // bytes that are not the file, so the connection is dropped instead.
    return false;
  }
  if (e.file_fd >= 0) {
    close(e.file_fd);
    e.file_fd = -1;
  }
  e.stalled_since.reset();  // nothing waits any more
  UpdateInterest(index);
  if (e.streaming) {
    // No completion is coming to do it: a half-closed stream ends here.
    MaybeCloseAfterEof(index);
  } else {
    PostSendComplete(index);
  }
  return true;
}

void SocketTable::NoteWaiting(Element& e, bool progressed) {
  // Only the slow path reads the clock: output that leaves at once, as every
  // push to a reading board does, never gets here.
  if (progressed || !e.stalled_since) e.stalled_since = loop_.clock().Monotonic();
}

std::optional<std::chrono::milliseconds> SocketTable::OutputStalledSince(ConnHandle conn) const {
  if (!IsOpen(conn)) return std::nullopt;
  const Element& e = elements_[conn.index];
  if (Waiting(e) == 0 && e.file_fd < 0) return std::nullopt;
  return e.stalled_since;
}

void SocketTable::UpdateInterest(int16_t index, bool force) {
  Element& e = elements_[index];
  if (e.fd < 0) return;
  const bool want_write = e.out_pos < e.out.size() || e.file_fd >= 0;
  if (want_write == e.want_write && !force) return;
  e.want_write = want_write;
  // Once the peer has half-closed, reading would only report the end again.
  (void)loop_.poller().Modify(e.fd, Key(index, e.generation), !e.peer_eof, want_write);
}

void SocketTable::PostSendComplete(int16_t index) {
  Element& e = elements_[index];
  if (e.complete_posted) return;
  e.complete_posted = true;
  const ConnHandle conn{index, e.generation};
  loop_.Post([this, conn] {
    if (!IsCurrent(conn)) return;
    Element& el = elements_[conn.index];
    el.complete_posted = false;
    if (el.fd < 0) return;
    // More output was queued since: completion waits for that too.
    if (el.out_pos < el.out.size() || el.file_fd >= 0) return;
    if (events_ != nullptr) events_->OnSendComplete(conn);
    // The handler may have closed and released the connection, and the
    // index may hold a newer client by now.
    if (IsCurrent(conn)) MaybeCloseAfterEof(conn.index);
  });
}

void SocketTable::PostClose(int16_t index) {
  Element& e = elements_[index];
  if (e.close_posted) return;
  e.close_posted = true;
  const ConnHandle conn{index, e.generation};
  loop_.Post([this, conn] {
    if (!IsOpen(conn)) return;  // closed by the program meanwhile: no event
    elements_[conn.index].close_posted = false;
    if (events_ != nullptr) events_->OnClose(conn);
  });
}

void SocketTable::Fail(int16_t index) {
  Element& e = elements_[index];
  e.state = SocketState::kError;
  // Nothing more can go out; drop what is queued so memory is given back now.
  std::string().swap(e.out);
  e.out_pos = 0;
  Reaccount(e);
  e.stalled_since.reset();
  if (e.file_fd >= 0) {
    close(e.file_fd);
    e.file_fd = -1;
  }
  if (e.fd >= 0) loop_.poller().Remove(e.fd);
  e.want_write = false;
  PostClose(index);
}

void SocketTable::MaybeCloseAfterEof(int16_t index) {
  Element& e = elements_[index];
  if (!e.peer_eof || e.fd < 0) return;
  if (e.out_pos < e.out.size() || e.file_fd >= 0 || e.complete_posted) return;
  PostClose(index);
}

void SocketTable::OnReady(uint64_t key, uint32_t what, EventLoop::Mode mode) {
  const auto index = static_cast<int16_t>(key & 0xFFFF);
  const auto generation = static_cast<uint32_t>(key >> 16);
  if (index == 0) {
    if (generation == listener_generation_ && listen_fd_ >= 0) OnListenerReady(what, mode);
    return;
  }
  if (!IsOpen(ConnHandle{index, generation})) return;  // stale readiness of an ended connection
  OnConnectionReady(index, what, mode);
}

void SocketTable::OnListenerReady(uint32_t what, EventLoop::Mode mode) {
  if (mode != EventLoop::Mode::kAll || events_ == nullptr) return;
  if (what & kError) {
    listener_state_ = SocketState::kError;
    loop_.poller().Remove(listen_fd_);
    return;
  }
  // Each waiting client is one ConnectionRequest; a bounded number per turn
  // keeps the other connections served under a flood.
  accept_waiting_ = true;
  for (int i = 0; i < 64 && accept_waiting_ && listen_fd_ >= 0 &&
                  listener_state_ == SocketState::kListening;
       ++i) {
    events_->OnConnectionRequest();
  }
  accept_waiting_ = false;
}

void SocketTable::OnConnectionReady(int16_t index, uint32_t what, EventLoop::Mode mode) {
  const ConnHandle conn{index, elements_[index].generation};
  if (what & kWritable) {
    if (!Flush(index)) {
      Fail(index);
      return;
    }
  }
  if (mode == EventLoop::Mode::kFlushOnly) return;
  if (what & kError) {
    Fail(index);
    return;
  }
  if (mode == EventLoop::Mode::kNoInput) {
    if (what & kHangUp) Fail(index);  // closes are handled even when input waits
    return;
  }
  Element& e = elements_[index];
  if (!(what & (kReadable | kPeerHalfClosed | kHangUp)) || e.peer_eof || e.in_data_event) return;

  const ReadResult read = ReadAvailable(e);
  if (read.bytes > 0 && events_ != nullptr) {
    e.in_data_event = true;
    events_->OnDataArrival(conn);
    if (!IsCurrent(conn)) return;
    elements_[index].in_data_event = false;
  }
  if (!IsOpen(conn)) return;
  if (read.failed) {
    Fail(index);
  } else if (read.eof) {
    OnPeerEof(index);
  }
}

SocketTable::ReadResult SocketTable::ReadAvailable(Element& e) {
  ReadResult result;
  char buf[16 * 1024];
  while (result.bytes < kReadChunk) {
    const ssize_t n = recv(e.fd, buf, sizeof buf, 0);
    if (n > 0) {
      e.in.append(buf, static_cast<size_t>(n));
      result.bytes += static_cast<size_t>(n);
      // A short read has emptied the socket; asking again would only
      // return EAGAIN, and anything newer is reported by the next poll.
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == 0) {
      result.eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) result.failed = true;
    break;
  }
  return result;
}

void SocketTable::OnPeerEof(int16_t index) {
  Element& e = elements_[index];
  e.peer_eof = true;
  if (e.state == SocketState::kConnected) e.state = SocketState::kClosing;
  UpdateInterest(index, /*force=*/true);
  MaybeCloseAfterEof(index);
}

void SocketTable::Shut(Element& e) {
  if (e.file_fd >= 0) {
    close(e.file_fd);
    e.file_fd = -1;
  }
  if (e.fd < 0) return;
  // close() takes the descriptor out of the poller as well.
  // Closing with unread input makes the kernel send a reset, which can
  // destroy an answer still on its way; read what is there first.
  char buf[4096];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = recv(e.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  close(e.fd);
  e.fd = -1;
}

void SocketTable::Close(ConnHandle conn) {
  if (!IsCurrent(conn)) return;
  Element& e = elements_[conn.index];
  // Output queued in this turn was accepted by SendData: it gets its one try.
  if (e.fd >= 0 && e.deferred && e.out_pos < e.out.size()) (void)Flush(conn.index);
  Shut(e);
  e.state = SocketState::kClosed;
  std::string().swap(e.out);
  std::string().swap(e.in);
  e.out_pos = 0;
  e.stalled_since.reset();
  Reaccount(e);
}

void SocketTable::Destroy(ConnHandle conn) {
  if (!IsCurrent(conn)) return;
  Shut(elements_[conn.index]);
  std::string().swap(elements_[conn.index].out);
  elements_[conn.index].out_pos = 0;
  Reaccount(elements_[conn.index]);
  elements_[conn.index] = Element{};
}

size_t SocketTable::OpenConnections() const {
  size_t n = 0;
  for (size_t i = 1; i < elements_.size(); ++i)
    if (elements_[i].fd >= 0) ++n;
  return n;
}

size_t SocketTable::PendingOutputBytes() const {
  size_t n = 0;
  for (const Element& e : elements_) n += e.out.size() - e.out_pos;
  return n;
}

}  // namespace parlix
