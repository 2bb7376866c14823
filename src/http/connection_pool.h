#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/safety_limits.h"
#include "platform/ip_address.h"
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

// Hands out connection indices (lowest free first), at most max_connections
// of them counted for clients (see below for the few past them),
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
// Who makes room for a newcomer when the pool is full (capacity connections
// counted for their clients, or every index taken): a client already at its
// per-address limit only ever from itself (its own longest-waiting
// connection, or it is refused); anyone else from the longest-waiting
// connection, else from the connection whose output has stalled longest (at
// least stall_before_eviction), else it is refused.
//
// Clients behind a trusted proxy. A connection from a peer in
// SafetyLimits::trusted_proxies carries a client named only in its
// request's header block. Until then it is unnamed: counted under no
// address and as none of the connections in all, so nobody makes room for
// it. While the pool is full it goes into one of kUnnamedReserve indices
// past the capacity, or is refused when those are taken too; that bounds
// what a proxy can hold before its clients are known, and nobody's
// connection is closed for a client nobody knows yet (who might be at its
// own limit, and would then only have to give way itself). Once its request
// is read (ReadClient), the connection is counted for that client and
// judged as a direct newcomer is at its accept: its client's own
// longest-waiting other connection gives way, or this one; then, if the
// pool is over its capacity, the full pool's rule makes room, or this one
// is closed. At most one connection is closed for it either way.
//
// Trust follows the settings of the moment: each request is judged by
// whether its peer is trusted now, so a proxy a reload removed is its own
// client from its connections' next request on, and one a reload added
// speaks for its clients from then on.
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
  // for the progress deadline (an ended board's: its shorter deadline).
  void CloseStalledOutput();
  // A board whose user is gone or has a newer board: clears its stream flag
  // so that the send-complete raised once its queued output has gone closes
  // and releases it, as after any ordinary answer.
  void EndStream(ConnHandle conn);

  // The 500 ms listener watch.
  void WatchListener();

  // Whether `conn` is a trusted proxy's whose client is not named yet.
  bool AwaitsClient(ConnHandle conn) const { return Owns(conn) && awaiting_client_[conn.index]; }
  // The one place a connection's client is learnt: called with each request
  // whose header block is in, before it is routed. The client is the one
  // X-Forwarded-For names when the peer is a trusted proxy at this moment
  // (ForwardedClient), else the peer itself. A connection counted under
  // another address until now (or under none) is counted under this client
  // and judged as a newcomer (see above). The first X-Forwarded-For from a
  // peer not trusted is logged, once. Returns false when `conn` itself was
  // closed and released (or is stale): nothing is left to route.
  [[nodiscard]] bool ReadClient(ConnHandle conn, std::string_view request);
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
  static bool InRange(int16_t index) { return index >= 1 && index <= kLastIndex; }
  bool Owns(ConnHandle conn) const {
    return InRange(conn.index) && conn.generation != 0 && owner_[conn.index] == conn.generation;
  }
  // The lowest index free for a newcomer, counting the reserve; 0 if none.
  int16_t FreeIndex() const;
  bool Trusted(const IpAddress& peer) const;
  void Release(ConnHandle conn);
  // Closes and releases a connection at once to make room for a newcomer.
  void Evict(ConnHandle conn);
  // With the pool full: an index for the client waiting on the listener
  // (freed for it, or in the reserve), or 0 when it is to be refused.
  int16_t MakeRoom();
  // The connection the full pool's rule closes for a newcomer other than
  // `except`: the counted one that has waited longest, else the one whose
  // output has stalled longest; a null handle if there is none. `stalled`
  // tells which. Only counted connections when `counted_only`, since closing
  // an unnamed one frees no place among the connections in all.
  ConnHandle PoolVictim(ConnHandle except, bool counted_only, bool* stalled) const;
  // Logs what the full pool's rule did for `newcomer` (a client's text);
  // `refusal` says what became of the newcomer when nothing gave way.
  void LogPoolFull(ConnHandle victim, bool stalled, const std::string& newcomer,
                   const std::string& refusal) const;
  // The connection whose output has stalled longest, for at least `least`;
  // a null handle if there is none.
  ConnHandle LongestStalled(std::chrono::milliseconds least) const;
  bool AtLimit(const ClientAddress& address) const;
  // The waiting connection accepted first, of `address` when one is given,
  // other than `except`, and counted for a client when `counted_only`; a
  // null handle if there is none.
  ConnHandle LongestWaiting(const ClientAddress* address, ConnHandle except,
                            bool counted_only = false) const;
  int ConnectionsFrom(const ClientAddress& address) const;
  // Keeps the address of `conn` within its limit; false when `conn` itself
  // had to go.
  bool KeepAddressLimit(ConnHandle conn);
  // Keeps the connections counted for clients within the capacity after
  // `conn` has come to count; false when `conn` itself had to go.
  bool KeepCapacity(ConnHandle conn);
  // Counts the connection on `index` for its address (and among the
  // connections in all, unless unnamed), or stops counting it.
  void Count(int16_t index, int delta);
  // The first X-Forwarded-For from a peer that is no trusted proxy is logged, once.
  void NoteUntrustedForwarder(std::string_view request, const IpAddress& peer);

  SocketArray& sockets_;
  EventPump& pump_;
  const Clock* clock_ = nullptr;
  SafetyLimits limits_;
  // Connections counted for clients at most; indices 1..capacity_ +
  // kUnnamedReserve are handed out.
  int16_t capacity_ = kMaxConn;
  ConnectionObserver* observer_ = nullptr;
  Logger* log_ = nullptr;
  std::array<bool, kConnSlots> conn_in_use_{};
  std::array<bool, kConnSlots> conn_is_stream_{};
  // A board that EndStream ended: judged by the shorter stall deadline.
  std::array<bool, kConnSlots> stream_ended_{};
  // Generation of the connection each index was handed to; 0 once its
  // release has begun, so a second release of the same connection does nothing.
  std::array<uint32_t, kConnSlots> owner_{};
  std::array<bool, kConnSlots> waiting_{};
  std::array<uint64_t, kConnSlots> accept_order_{};  // a count, for "longest"
  std::array<std::chrono::milliseconds, kConnSlots> accepted_at_{};
  std::array<ClientAddress, kConnSlots> address_{};
  // From a trusted proxy, its client not named yet; meaningful while owned.
  std::array<bool, kConnSlots> awaiting_client_{};
  // Connections counted for their clients: every one in use but the unnamed.
  int counted_ = 0;
  bool told_untrusted_forwarder_ = false;
  // Connections held per known client address (family, bits), kept as they
  // are accepted and released: counting them at every accept would walk
  // all 10000 indexes.
  std::map<std::pair<uint8_t, uint64_t>, int> per_address_;
  uint64_t accepts_ = 0;
};

}  // namespace parlix
