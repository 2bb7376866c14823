#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/listener.h"
#include "platform/log.h"
#include "platform/output_queue.h"
#include "platform/socket_array.h"

namespace parlix {

// The real socket control array over non-blocking TCP sockets: element 0 is
// the Listener, every other element a connection with its OutputQueue. It
// raises its events through the loop it was given.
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
// A board's last lines may sit in the kernel's socket buffers, unread, with
// nothing waiting here: for a streaming connection the bytes the peer has
// acknowledged (what the kernel was given less what it still holds unsent
// or unacknowledged, SIOCOUTQ) are looked at, at most once every
// kKernelLookInterval, and a count that has not grown since the last look
// is a stall too, dated from the look that first saw it so.
//
// Memory. A handler that runs out of memory (std::bad_alloc) while serving
// one connection's data or completion ends that connection, with an error
// line; the other connections go on.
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
  static constexpr std::chrono::milliseconds kKernelLookInterval{1000};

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
    listener_.SetLogger(log);
  }
  // The per-connection cap and the budget for all connections' output.
  void SetOutputLimits(size_t per_connection, size_t total) {
    max_output_ = per_connection;
    output_budget_ = total;
  }

  bool Listen(int port, const std::optional<IpAddress>& address = std::nullopt) override;
  SocketState ListenerState() const override { return listener_.state(); }
  void CloseListener() override;
  bool Relisten() override;
  ConnHandle Accept(int16_t index) override;
  void Refuse() override;
  std::optional<IpAddress> WaitingClient() override;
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
  int BoundPort() const { return listener_.BoundPort(); }
  // The errno of the step that made the last Listen or Relisten fail.
  int ListenError() const { return listener_.error(); }
  // Diagnostics: open connections and bytes queued for output.
  size_t OpenConnections() const;
  size_t PendingOutputBytes() const;
  // Connections with output waiting.
  size_t ConnectionsWithPendingOutput() const;
  // Output waiting on all connections, as the budget counts it.
  size_t QueuedOutputTotal() const { return queued_total_; }
  // Bytes the kernel has taken from every connection since the start,
  // pages, lines and files alike.
  uint64_t BytesSent() const { return bytes_sent_; }
  // For tests: makes the listener fail the way a broken socket does.
  void BreakListenerForTest() { listener_.BreakForTest(); }
  // For tests: accepts go through `accept` (see Listener::SetAcceptForTest).
  void SetAcceptForTest(Listener::AcceptCall accept) { listener_.SetAcceptForTest(std::move(accept)); }
  // For tests: a new listening socket has a new generation.
  uint32_t ListenerGeneration() const { return listener_.generation(); }

 private:
  struct Element {
    int fd = -1;
    uint32_t generation = 0;  // 0 while the element does not exist
    SocketState state = SocketState::kClosed;
    IpAddress peer;
    std::string in;
    OutputQueue out;
    bool want_write = false;
    bool complete_posted = false;
    bool close_posted = false;
    bool peer_eof = false;
    bool in_data_event = false;
    size_t accounted = 0;  // this element's share of queued_total_
    bool deferred = false;   // on deferred_, waiting for the turn's write
    bool streaming = false;  // raises no send-complete events
    // The kernel's share of a stream's output: acknowledged bytes at the
    // last look, when that was, and since when they have not grown.
    mutable uint64_t acked_seen = 0;
    mutable std::optional<std::chrono::milliseconds> kernel_looked;
    mutable std::optional<std::chrono::milliseconds> kernel_since;
  };

  void OnReady(uint64_t key, uint32_t what) override;
  void OnListenerReady(uint32_t what);
  void OnConnectionReady(int16_t index, uint32_t what);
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
  // SendData and SendPage: `page` asks for the page's freedom from the cap.
  bool Queue(ConnHandle conn, std::string_view bytes, bool page);
  // Writes queued output and file bytes; false when the connection failed.
  bool Flush(int16_t index);
  // Flush without the budget bookkeeping.
  bool WriteQueued(int16_t index);
  void UpdateInterest(int16_t index, bool force = false);
  // Brings queued_total_ up to date with the element's waiting output; called
  // wherever that output may have changed.
  void Reaccount(Element& e);
  // Whether `adding` more bytes, `capped` of them under the cap, may be
  // queued on `index`; fails the connection itself when it would pass its
  // cap, and the connections with the most output waiting when the budget
  // would be passed.
  bool AdmitOutput(int16_t index, size_t adding, size_t capped);
  void Fail(int16_t index);  // reset or send error: state 9 and a Close event
  // What a warning says after the limit that closes the connection on
  // `index`, which was to queue `adding` more bytes.
  std::string OutputLimitText(int16_t index, size_t adding) const;
  // Since when the bytes the kernel holds for a stream have not been
  // acknowledged; nothing while it holds none.
  std::optional<std::chrono::milliseconds> KernelStalledSince(const Element& e) const;
  // A handler ran out of memory serving `conn`: ends that connection alone.
  void OutOfMemory(ConnHandle conn, std::string_view while_doing);
  void PostSendComplete(int16_t index);
  void PostClose(int16_t index);
  void MaybeCloseAfterEof(int16_t index);
  void Shut(Element& e);

  EventLoop& loop_;
  SocketEvents* events_ = nullptr;
  Logger* log_ = nullptr;
  std::function<std::string(ConnHandle)> client_text_;
  std::vector<Element> elements_;
  // Connections with output queued in this turn and not yet tried.
  std::vector<ConnHandle> deferred_;
  uint32_t next_generation_ = 1;
  Listener listener_;
  size_t max_output_ = kMaxQueuedOutput;
  size_t output_budget_ = kOutputBudget;
  size_t queued_total_ = 0;
  uint64_t bytes_sent_ = 0;
};

}  // namespace parlix
