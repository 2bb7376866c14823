#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/log.h"
#include "platform/socket_array.h"

namespace parlix {

// The real socket control array over non-blocking TCP sockets. The listener
// is one IPv6 socket that also takes IPv4 (plain IPv4 where the machine has
// no IPv6), or, given an address, a socket of that address's family bound to
// it. It raises its events through the loop it was given.
//
// Output. SendData queues its bytes; the queued output of every connection
// is written once per turn of the loop (after the turn's readiness has been
// handled, again at its end, and before the loop waits), so the fragments a
// turn gives one connection leave in one call and one segment. Whatever the
// kernel does not take waits for writability. Every queued byte counts
// against two limits: a connection's own cap (kMaxQueuedOutput unless set
// otherwise) and a budget for all connections together (kOutputBudget); a
// page sent with SendPage counts against the budget only. A send that would
// pass its connection's cap fails that connection (after the turn's untried
// output has been offered to the kernel); a send that would pass the budget
// fails the connections with the most output waiting first until it fits.
// A failed connection is closed and reported like a reset, so the pool
// releases it at once and its user leaves at the next session tick. The
// pushes of the chat room are far below the cap, so only a client that
// stops reading for long ever meets it.
//
// Progress. Each connection notes, on the loop's clock, when its waiting
// output last moved (OutputStalledSince); the pool decides what a stall costs.
//
// Send-complete events are raised only for connections that asked for them
// (every connection does until SetStreaming says otherwise): a board stream
// never closes on completion, so posting one per push would be wasted work.
//
// Half-close. A peer that half-closes after its request still gets the whole
// answer: its Close is raised once the queued output has gone out.
class SocketTable final : public SocketArray, private EventLoop::IoHandler {
 public:
  static constexpr size_t kMaxQueuedOutput = size_t{1} << 20;
  static constexpr size_t kOutputBudget = size_t{256} << 20;
  // Read at most this much per readiness, so one fast sender cannot starve
  // the others; the rest is read in the next turn.
  static constexpr size_t kReadChunk = 64 * 1024;
  // An output buffer larger than this is given back once it has drained.
  static constexpr size_t kKeptOutputCapacity = 4096;

  explicit SocketTable(EventLoop& loop);
  ~SocketTable() override;
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;

  void SetEvents(SocketEvents* events) { events_ = events; }
  // Where a connection closed by the cap or the budget is reported (null:
  // nowhere). `client_text` names the connection's client in that line;
  // without it the line names the peer.
  void SetLogger(Logger* log, std::function<std::string(ConnHandle)> client_text = {}) {
    log_ = log;
    client_text_ = std::move(client_text);
  }
  // The per-connection cap and the budget for all connections' output.
  void SetOutputLimits(size_t per_connection, size_t total) {
    max_output_ = per_connection;
    output_budget_ = total;
  }

  bool Listen(int port, const std::optional<IpAddress>& address = std::nullopt) override;
  SocketState ListenerState() const override { return listener_state_; }
  void CloseListener() override;
  bool Relisten() override;
  ConnHandle Accept(int16_t index) override;
  void Refuse() override;
  std::optional<ClientAddress> WaitingClient() override;
  ConnHandle Current(int16_t index) const override;
  SocketState State(ConnHandle conn) const override;
  ClientAddress PeerAddress(ConnHandle conn) const override;
  IpAddress PeerIp(ConnHandle conn) const override;
  void RequestSendComplete(ConnHandle conn) override;
  std::string GetData(ConnHandle conn) override;
  bool SendData(ConnHandle conn, std::string_view bytes) override;
  bool SendPage(ConnHandle conn, std::string_view bytes) override;
  bool SendFile(ConnHandle conn, std::string_view header, int fd, int64_t size) override;
  std::optional<std::chrono::milliseconds> OutputStalledSince(ConnHandle conn) const override;
  void SetStreaming(ConnHandle conn, bool streaming) override;
  void Close(ConnHandle conn) override;
  void Destroy(ConnHandle conn) override;

  // Writes the output queued since the last write on every connection.
  void FlushDeferred() override;

  // The port the listener is bound to (useful when it was asked for 0 in tests).
  int BoundPort() const;
  // The errno of the step that made the last Listen or Relisten fail.
  int ListenError() const { return listen_error_; }
  // Diagnostics: open connections and bytes queued for output.
  size_t OpenConnections() const;
  size_t PendingOutputBytes() const;
  // Output waiting on all connections, as the budget counts it.
  size_t QueuedOutputTotal() const { return queued_total_; }
  // Bytes the kernel has taken from every connection since the start,
  // pages, lines and files alike.
  uint64_t BytesSent() const { return bytes_sent_; }
  // For tests: makes the listener fail the way a broken socket does.
  void BreakListenerForTest();

 private:
  struct Element {
    int fd = -1;
    uint32_t generation = 0;  // 0 while the element does not exist
    SocketState state = SocketState::kClosed;
    IpAddress peer;
    std::string in;
    std::string out;
    size_t out_pos = 0;
    int file_fd = -1;
    int64_t file_sent = 0;
    int64_t file_size = 0;
    bool want_write = false;
    bool complete_posted = false;
    bool close_posted = false;
    bool peer_eof = false;
    bool in_data_event = false;
    size_t accounted = 0;  // this element's share of queued_total_
    // Bytes ever appended to `out`; a page sent with SendPage is the range
    // [page_start, page_end) of that count, free of the cap while it waits.
    uint64_t queued_ever = 0;
    uint64_t page_start = 0;
    uint64_t page_end = 0;
    // Set once waiting output could not be written, moved on whenever some
    // of it is, cleared when nothing waits.
    std::optional<std::chrono::milliseconds> stalled_since;
    bool deferred = false;   // on deferred_, waiting for the turn's write
    bool streaming = false;  // raises no send-complete events
  };

  void OnReady(uint64_t key, uint32_t what, EventLoop::Mode mode) override;
  void OnListenerReady(uint32_t what, EventLoop::Mode mode);
  void OnConnectionReady(int16_t index, uint32_t what, EventLoop::Mode mode);
  struct ReadResult {
    size_t bytes = 0;  // appended to the element's input
    bool eof = false;
    bool failed = false;
  };
  // Reads what the socket holds, up to kReadChunk.
  ReadResult ReadAvailable(Element& e);
  // The peer has half-closed: no more reading; the answer still goes out.
  void OnPeerEof(int16_t index);
  bool IsCurrent(ConnHandle conn) const;
  bool IsOpen(ConnHandle conn) const;
  // A client taken off the listener, or -1 (errors handled as an accept's).
  int TakeClient(sockaddr_storage* peer);
  // SendData and SendPage: `page` asks for the page's freedom from the cap.
  bool Queue(ConnHandle conn, std::string_view bytes, bool page);
  // Output waiting on the element: all of it, the page's part of it, and
  // what the cap counts (the rest).
  static size_t Waiting(const Element& e) { return e.out.size() - e.out_pos; }
  static size_t PageWaiting(const Element& e);
  static size_t CappedWaiting(const Element& e) { return Waiting(e) - PageWaiting(e); }
  // Writes queued output and file bytes; false when the connection failed.
  bool Flush(int16_t index);
  // Flush without the budget bookkeeping.
  bool WriteQueued(int16_t index);
  void UpdateInterest(int16_t index, bool force = false);
  static void EmptyOutput(Element& e);
  // Brings queued_total_ up to date with the element's waiting output; called
  // wherever that output may have changed.
  void Reaccount(Element& e);
  // Whether `adding` more bytes, `capped` of them under the cap, may be
  // queued on `index`; fails the connection itself when it would pass its
  // cap, and the connections with the most output waiting when the budget
  // would be passed.
  bool AdmitOutput(int16_t index, size_t adding, size_t capped);
  // After a write that had to stop with output still waiting: `progressed`
  // when it wrote anything.
  void NoteWaiting(Element& e, bool progressed);
  void Fail(int16_t index);  // reset or send error: state 9 and a Close event
  // Reports that an output limit closes the connection on `index`, which
  // was to queue `adding` more bytes.
  void LogOutputLimit(int16_t index, std::string_view kind, std::string_view limit,
                      size_t adding);
  void PostSendComplete(int16_t index);
  void PostClose(int16_t index);
  void MaybeCloseAfterEof(int16_t index);
  void Shut(Element& e);
  bool OpenListener();

  EventLoop& loop_;
  SocketEvents* events_ = nullptr;
  Logger* log_ = nullptr;
  std::function<std::string(ConnHandle)> client_text_;
  std::vector<Element> elements_;
  // Connections with output queued in this turn and not yet tried.
  std::vector<ConnHandle> deferred_;
  uint32_t next_generation_ = 1;
  int listen_fd_ = -1;
  int listen_port_ = 0;
  std::optional<IpAddress> listen_address_;
  int listen_error_ = 0;
  uint32_t listener_generation_ = 0;
  SocketState listener_state_ = SocketState::kClosed;
  bool accept_waiting_ = false;
  int reserve_fd_ = -1;  // spent to accept-and-close when descriptors run out
  // The client WaitingClient took off the listener, until Accept or Refuse.
  int held_fd_ = -1;
  sockaddr_storage held_peer_{};
  size_t max_output_ = kMaxQueuedOutput;
  size_t output_budget_ = kOutputBudget;
  size_t queued_total_ = 0;
  uint64_t bytes_sent_ = 0;
};

}  // namespace parlix
