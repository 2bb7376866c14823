#include "platform/socket_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/system_reason.h"

namespace parlix {
namespace {

constexpr uint64_t Key(int16_t index, uint32_t generation) { return SocketKey(index, generation); }


}  // namespace

SocketTable::SocketTable(EventLoop& loop)
    : loop_(loop), elements_(kConnSlots), listener_(loop) {
  loop_.SetIoHandler(this);
}

SocketTable::~SocketTable() {
  for (Element& e : elements_) Shut(e);
  loop_.SetIoHandler(nullptr);
}

bool SocketTable::Listen(int port, const std::optional<IpAddress>& address) {
  return listener_.Listen(port, address);
}

void SocketTable::CloseListener() { listener_.Close(); }

bool SocketTable::Relisten() { return listener_.Relisten(); }

ConnHandle SocketTable::Accept(int16_t index) {
  if (index < 1 || index > kLastIndex) return {};
  Element& e = elements_[index];
  if (e.generation != 0) return {};  // the pool hands out free indices only
  sockaddr_storage peer{};
  int fd = -1;
  fd = listener_.TakeHeld(&peer);
  if (fd < 0) fd = listener_.TakeClient(&peer);
  if (fd < 0) return {};
  e = Element{};
  e.fd = fd;
  e.peer = IpAddressOf(peer);
  e.generation = next_generation_++;
  if (next_generation_ == 0) next_generation_ = 1;
  e.state = SocketState::kConnected;
  if (!loop_.poller().Add(fd, Key(index, e.generation), true, false)) {
    const int error = errno;
    close(fd);
    e = Element{};
    if (log_ != nullptr)
      log_->Limited(LogLevel::kWarning, "watch-failed",
                    "cannot watch a new connection " + SystemReason(error) +
                        ": closed it unanswered");
    return {};
  }
  return ConnHandle{index, e.generation};
}

void SocketTable::Refuse() { listener_.Refuse(); }

std::optional<IpAddress> SocketTable::WaitingClient() {
  if (!listener_.Hold()) return std::nullopt;
  return IpAddressOf(listener_.held_peer());
}

bool SocketTable::IsCurrent(ConnHandle conn) const {
  return conn.index >= 1 && conn.index <= kLastIndex && conn.generation != 0 &&
         elements_[conn.index].generation == conn.generation;
}

bool SocketTable::IsOpen(ConnHandle conn) const {
  return IsCurrent(conn) && elements_[conn.index].fd >= 0;
}

ConnHandle SocketTable::Current(int16_t index) const {
  if (index < 1 || index > kLastIndex) return {};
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
  if (!e.out.Drained()) return;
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

bool SocketTable::Queue(ConnHandle conn, std::string_view bytes, bool page) {
  if (!IsOpen(conn)) return false;
  Element& e = elements_[conn.index];
  if (e.state != SocketState::kConnected && e.state != SocketState::kClosing) return false;
  // A second page behind one still waiting is capped: a client asking for
  // page after page without reading would otherwise hold them all.
  const bool free_of_cap = page && e.out.PageWaiting() == 0;
  const size_t capped = free_of_cap ? 0 : bytes.size();
  // Output of this turn that has not been offered to the kernel yet is
  // written before it counts: the cap is about what the peer leaves unread.
  if (e.deferred && e.out.CappedWaiting() + capped > max_output_) {
    if (!Flush(conn.index)) {
      Fail(conn.index);
      return false;
    }
  }
  if (!AdmitOutput(conn.index, bytes.size(), capped)) return false;
  e.out.Append(bytes, free_of_cap);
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
  // The budget is of memory: a buffer that doubled holds up to twice the
  // bytes waiting in it, and counting only those let the server's memory
  // reach twice the budget.
  const size_t held = e.out.Held();
  queued_total_ = queued_total_ - e.accounted + held;
  e.accounted = held;
}

bool SocketTable::AdmitOutput(int16_t index, size_t adding, size_t capped) {
  Element& e = elements_[index];
  // Every byte counts, the first fragment's too: what the kernel will take
  // is not known before the write, and a single huge fragment would
  // otherwise be kept whole for a client that never reads it.
  if (e.out.CappedWaiting() + capped > max_output_) {
    if (log_ != nullptr) {
      LimitWarning(log_, "output-cap",
                   {"output waiting on one connection over its cap of ",
                    std::to_string(max_output_), " bytes", OutputLimitText(index, capped)});
    }
    Fail(index);
    return false;
  }
  while (queued_total_ + adding > output_budget_) {
    // The connections holding the most are the ones that read the least.
    int16_t largest = index;
    size_t most = e.out.Held();
    for (int16_t i = 1; i <= kLastIndex; ++i) {
      const size_t held = elements_[i].out.Held();
      if (held > most) {
        most = held;
        largest = i;
      }
    }
    if (log_ != nullptr) {
      LimitWarning(
          log_, "output-budget",
          {"output waiting on all connections over the budget of ", std::to_string(output_budget_),
           " bytes", OutputLimitText(largest, largest == index ? adding : 0)});
    }
    Fail(largest);
    if (largest == index) return false;
  }
  return true;
}

std::string SocketTable::OutputLimitText(int16_t index, size_t adding) const {
  const ConnHandle conn{index, elements_[index].generation};
  const std::string client =
      client_text_ ? client_text_(conn) : ClientAddressText(ClientKeyOf(elements_[index].peer));
  std::string text = ": closed a connection of " + client + " with " +
                     std::to_string(elements_[index].out.Waiting()) + " bytes waiting";
  if (adding > 0) text += " and " + std::to_string(adding) + " more to queue";
  return text;
}

void SocketTable::FlushDeferred() {
  // Every turn passes here, so a pause in accepting ends within a turn of
  // its time (the listener watch turns the loop twice a second).
  listener_.ResumeIfDue();
  if (deferred_.empty()) return;
  // Swapped out: a failure below posts events but queues no output, and
  // the vector's storage is kept for the next turn.
  std::vector<ConnHandle> batch;
  batch.swap(deferred_);
  for (const ConnHandle conn : batch) {
    if (!IsOpen(conn)) continue;
    Element& e = elements_[conn.index];
    e.deferred = false;
    if (e.out.Waiting() == 0 || e.want_write) continue;
    if (!Flush(conn.index)) Fail(conn.index);
  }
  batch.clear();
  if (deferred_.empty()) deferred_.swap(batch);
}

void SocketTable::SetStreaming(ConnHandle conn, bool streaming) {
  if (IsCurrent(conn)) elements_[conn.index].streaming = streaming;
}

bool SocketTable::SendFile(ConnHandle conn, std::string_view header, int fd, int64_t size) {
  if (!IsOpen(conn) || elements_[conn.index].out.HasFile() ||
      (elements_[conn.index].state != SocketState::kConnected &&
       elements_[conn.index].state != SocketState::kClosing)) {
    if (fd >= 0) close(fd);
    return false;
  }
  elements_[conn.index].out.AppendFile(header, fd, size);
  if (!Flush(conn.index)) {
    Fail(conn.index);
    return false;
  }
  return true;
}

bool SocketTable::Flush(int16_t index) {
  const bool written = WriteQueued(index);
  // What the kernel took no longer counts against the output budget.
  Reaccount(elements_[index]);
  return written;
}

bool SocketTable::WriteQueued(int16_t index) {
  Element& e = elements_[index];
  const uint64_t handed_before = e.out.handed_to_kernel();
  const OutputQueue::WriteResult result = e.out.Write(e.fd, loop_.clock());
  bytes_sent_ += e.out.handed_to_kernel() - handed_before;
  if (result == OutputQueue::WriteResult::kFailed) return false;
  UpdateInterest(index);
  if (result == OutputQueue::WriteResult::kWaiting) return true;
  if (e.streaming) {
    // No completion is coming to do it: a half-closed stream ends here.
    MaybeCloseAfterEof(index);
  } else {
    PostSendComplete(index);
  }
  return true;
}

std::optional<std::chrono::milliseconds> SocketTable::OutputStalledSince(ConnHandle conn) const {
  if (!IsOpen(conn)) return std::nullopt;
  const Element& e = elements_[conn.index];
  if (!e.out.Drained()) return e.out.stalled_since();
  // An answer that has gone to the kernel is closed by its completion; a
  // board stays, and the kernel may hold its last lines unread.
  if (!e.streaming) return std::nullopt;
  return KernelStalledSince(e);
}

std::optional<std::chrono::milliseconds> SocketTable::KernelStalledSince(const Element& e) const {
  const std::chrono::milliseconds now = loop_.clock().Monotonic();
  // Asked at every watch tick, and for every connection when the pool is
  // full: the kernel is asked at most once an interval per connection.
  if (e.kernel_looked && now - *e.kernel_looked < kKernelLookInterval) return e.kernel_since;
  e.kernel_looked = now;
  int unacknowledged = 0;
  if (ioctl(e.fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged <= 0) {
    e.kernel_since.reset();  // nothing held, or nothing known: no stall
    return std::nullopt;
  }
  const uint64_t acked = e.out.handed_to_kernel() - static_cast<uint64_t>(unacknowledged);
  if (!e.kernel_since || acked != e.acked_seen) {
    e.kernel_since = now;
    e.acked_seen = acked;
  }
  return e.kernel_since;
}

void SocketTable::OutOfMemory(ConnHandle conn, std::string_view while_doing) {
  if (!IsCurrent(conn)) return;
  Element& e = elements_[conn.index];
  e.in_data_event = false;
  std::string().swap(e.in);
  if (log_ != nullptr) {
    const std::string client =
        client_text_ ? client_text_(conn) : ClientAddressText(ClientKeyOf(e.peer));
    log_->Limited(LogLevel::kError, "out-of-memory",
                  "out of memory while " + std::string(while_doing) + " a connection of " +
                      client + ": closed it; the other connections go on");
  }
  if (IsOpen(conn)) Fail(conn.index);
}

void SocketTable::UpdateInterest(int16_t index, bool force) {
  Element& e = elements_[index];
  if (e.fd < 0) return;
  const bool want_write = !e.out.Drained();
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
    if (!el.out.Drained()) return;
    try {
      if (events_ != nullptr) events_->OnSendComplete(conn);
    } catch (const std::bad_alloc&) {
      OutOfMemory(conn, "ending");
      return;
    }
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
  e.out.Drop();
  Reaccount(e);
  if (e.fd >= 0) loop_.poller().Remove(e.fd);
  e.want_write = false;
  PostClose(index);
}

void SocketTable::MaybeCloseAfterEof(int16_t index) {
  Element& e = elements_[index];
  if (!e.peer_eof || e.fd < 0) return;
  if (!e.out.Drained() || e.complete_posted) return;
  PostClose(index);
}

void SocketTable::OnReady(uint64_t key, uint32_t what) {
  const auto index = static_cast<int16_t>(key & 0xFFFF);
  const auto generation = static_cast<uint32_t>(key >> 16);
  if (index == 0) {
    if (generation == listener_.generation() && listener_.IsOpen()) OnListenerReady(what);
    return;
  }
  if (!IsOpen(ConnHandle{index, generation})) return;  // stale readiness of an ended connection
  OnConnectionReady(index, what);
}

void SocketTable::OnListenerReady(uint32_t what) {
  if (events_ == nullptr) return;
  if (what & kError) {
    listener_.MarkBroken(0);
    return;
  }
  // Each waiting client is one ConnectionRequest; a bounded number per turn
  // keeps the other connections served under a flood.
  listener_.BeginBurst();
  for (int i = 0; i < 64 && listener_.MoreWaiting(); ++i) events_->OnConnectionRequest();
  listener_.EndBurst();
}

void SocketTable::OnConnectionReady(int16_t index, uint32_t what) {
  const ConnHandle conn{index, elements_[index].generation};
  if (what & kWritable) {
    if (!Flush(index)) {
      Fail(index);
      return;
    }
  }
  if (what & kError) {
    Fail(index);
    return;
  }
  Element& e = elements_[index];
  if (!(what & (kReadable | kPeerHalfClosed | kHangUp)) || e.peer_eof || e.in_data_event) return;

  ReadResult read;
  // The one place a connection's request meets the room: memory running
  // out there ends this connection, not the server.
  try {
    read = ReadAvailable(e);
    if (read.bytes > 0 && events_ != nullptr) {
      e.in_data_event = true;
      events_->OnDataArrival(conn);
      if (!IsCurrent(conn)) return;
      elements_[index].in_data_event = false;
    }
  } catch (const std::bad_alloc&) {
    OutOfMemory(conn, "serving");
    return;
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
  e.out.Drop();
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
  if (e.fd >= 0 && e.deferred && e.out.Waiting() > 0) (void)Flush(conn.index);
  Shut(e);
  e.state = SocketState::kClosed;
  std::string().swap(e.in);
  Reaccount(e);
}

void SocketTable::Destroy(ConnHandle conn) {
  if (!IsCurrent(conn)) return;
  Shut(elements_[conn.index]);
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
  for (const Element& e : elements_) n += e.out.Waiting();
  return n;
}

size_t SocketTable::ConnectionsWithPendingOutput() const {
  size_t n = 0;
  for (const Element& e : elements_) n += e.out.Waiting() > 0 ? 1 : 0;
  return n;
}

}  // namespace parlix
