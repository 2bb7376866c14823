#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/safety_limits.h"
#include "platform/clock.h"
#include "platform/conn_handle.h"
#include "platform/event_pump.h"
#include "platform/log.h"
#include "platform/socket_array.h"

namespace parlix {

// Told about the life of connections by the pool: data to read, and the end
// of an index (so per-connection state of other subsystems dies with it).
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void OnDataArrival(ConnHandle conn) = 0;
  virtual void OnReleased(int16_t index) = 0;
};

// Hands out connection indices 1..max_connections (lowest free first),
// closes a connection once its one answer has gone out unless it is a board
// stream, releases an index when the peer closes, and restarts a failed
// listener.
//
// A release runs no other handler: the element is destroyed at once.
//
// Waiting connections. From its accept until the intake reports its first
// complete request (RequestComplete), a connection is waiting. A waiting
// connection is closed once the request deadline has passed
// (CloseOverdue), and it is what makes room when the pool is full or its
// client address has as many connections open as it may: the one that has
// waited longest goes first.
//
// Stalled connections. Once its request is in, a connection is judged by its
// output: one whose waiting output has not moved for the progress deadline
// is closed (CloseStalledOutput), whatever it is (an answer, a file, a board,
// ended or not, half-closed or not). A board that reads is never touched.
//
// Who makes room for a newcomer when every index is taken: a client already
// at its per-address limit only ever from itself (its own longest-waiting
// connection, or it is refused); anyone else from the longest-waiting
// connection, else from the connection whose output has stalled longest (at
// least stall_before_eviction), else it is refused.
class ConnectionPool final : public SocketEvents {
 public:
  // Without a clock no deadline applies (the per-address limit still does).
  ConnectionPool(SocketArray& sockets, EventPump& pump);
  ConnectionPool(SocketArray& sockets, EventPump& pump, const Clock& clock,
                 const SafetyLimits& limits);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void SetObserver(ConnectionObserver* observer) { observer_ = observer; }
  // New limits, for the connections accepted and the deadlines checked from
  // now on; connections already open stay.
  void SetLimits(const SafetyLimits& limits) { limits_ = limits; }
  // Where the pool reports each connection a limit closes or refuses, with
  // its client (null: nowhere).
  void SetLogger(Logger* log) { log_ = log; }

  bool ConnInUse(int16_t index) const { return InRange(index) && conn_in_use_[index]; }
  bool ConnIsStream(int16_t index) const { return InRange(index) && conn_is_stream_[index]; }
  // A stream's connection raises no send-complete events while flagged.
  void SetConnIsStream(int16_t index, bool value);
  // Clears the stream flag only while `conn` is still the connection there.
  void ClearStreamOf(ConnHandle conn);
  // True when `conn` is the live connection of its index and carries a stream.
  bool IsLiveStream(ConnHandle conn) const;
  size_t InUseCount() const;

  // Closes a connection the program gives up on (a request past its cap, say)
  // and releases its index, as a completed answer would.
  void Drop(ConnHandle conn);

  // The intake has a complete request on `conn`: it no longer waits.
  void RequestComplete(ConnHandle conn);
  bool Waiting(int16_t index) const { return InRange(index) && waiting_[index]; }
  // Closes and releases every waiting connection past the request deadline.
  void CloseOverdue();
  // Closes and releases every connection whose waiting output has not moved
  // for the progress deadline.
  void CloseStalledOutput();
  // A board whose user is gone or has a newer board: clears its stream flag
  // so that the send-complete raised once its queued output has gone closes
  // and releases it, as after any ordinary answer.
  void EndStream(ConnHandle conn);

  // The 500 ms listener watch.
  void WatchListener();

  // Clients behind a trusted proxy. A connection from a peer in
  // SafetyLimits::trusted_proxies carries a client of its own, named only in
  // its request's header block, so at its accept it is counted under no
  // address and the per-address limit does not look at it (the deadline and
  // the full pool's rule still do). Once the intake has read who the client
  // is, LearnClient counts the connection under that client and applies the
  // limit then, as an accept does: the client's own longest-waiting other
  // connection gives way, or else this one is closed unanswered. Returns
  // false when `conn` itself was closed and released (or is stale).
  bool AwaitsClient(ConnHandle conn) const { return Owns(conn) && awaiting_client_[conn.index]; }
  [[nodiscard]] bool LearnClient(ConnHandle conn, ClientAddress client);
  const std::vector<AddressBlock>& TrustedProxies() const { return limits_.trusted_proxies; }
  // The client the per-address limits count `conn` under: its peer, or the
  // client its trusted proxy named. Unknown for a stale handle and for a
  // proxy's connection whose client is not known yet.
  ClientAddress ClientOf(ConnHandle conn) const {
    return Owns(conn) ? address_[conn.index] : ClientAddress{};
  }
  // ClientOf for an operator to read; a proxy's connection whose client is
  // not known yet is named by the proxy.
  std::string ClientText(ConnHandle conn) const;

  void OnConnectionRequest() override;
  void OnDataArrival(ConnHandle conn) override;
  void OnSendComplete(ConnHandle conn) override;
  void OnClose(ConnHandle conn) override;

 private:
  static bool InRange(int16_t index) { return index >= 1 && index <= kMaxConn; }
  bool Owns(ConnHandle conn) const {
    return InRange(conn.index) && conn.generation != 0 && owner_[conn.index] == conn.generation;
  }
  void Release(ConnHandle conn);
  // Closes and releases a connection at once to make room for a newcomer.
  void Evict(ConnHandle conn);
  // With every index taken: frees one for the client waiting on the
  // listener, or returns 0 when it is to be refused.
  int16_t MakeRoom();
  // The connection whose output has stalled longest, for at least `least`;
  // a null handle if there is none.
  ConnHandle LongestStalled(std::chrono::milliseconds least) const;
  bool AtLimit(const ClientAddress& address) const;
  // The waiting connection accepted first, of `address` when one is given,
  // other than `except`; a null handle if there is none.
  ConnHandle LongestWaiting(const ClientAddress* address, ConnHandle except) const;
  int ConnectionsFrom(const ClientAddress& address) const;
  // Keeps the address of `conn` within its limit; false when `conn` itself
  // had to go.
  bool KeepAddressLimit(ConnHandle conn);
  // Counts the connection on `index` for its address, or stops counting it.
  void CountAddress(int16_t index, int delta);
  // One warning line for a limit that closed or refused a client.
  void LogLimit(std::string_view kind, const std::string& text) const;

  SocketArray& sockets_;
  EventPump& pump_;
  const Clock* clock_ = nullptr;
  SafetyLimits limits_;
  int16_t capacity_ = kMaxConn;  // indices 1..capacity_ are handed out
  ConnectionObserver* observer_ = nullptr;
  Logger* log_ = nullptr;
  std::array<bool, kConnSlots> conn_in_use_{};
  std::array<bool, kConnSlots> conn_is_stream_{};
  // Generation of the connection each index was handed to; 0 once its
  // release has begun, so a second release of the same connection does nothing.
  std::array<uint32_t, kConnSlots> owner_{};
  std::array<bool, kConnSlots> waiting_{};
  std::array<uint64_t, kConnSlots> accept_order_{};  // a count, for "longest"
  std::array<std::chrono::milliseconds, kConnSlots> accepted_at_{};
  std::array<ClientAddress, kConnSlots> address_{};
  // From a trusted proxy, its client not named yet; meaningful while owned.
  std::array<bool, kConnSlots> awaiting_client_{};
  // Connections held per known client address (family, bits), kept as they
  // are accepted and released: counting them at every accept would walk
  // all 10000 indexes.
  std::map<std::pair<uint8_t, uint64_t>, int> per_address_;
  uint64_t accepts_ = 0;
};

}  // namespace parlix
