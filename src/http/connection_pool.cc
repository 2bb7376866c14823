#include "http/connection_pool.h"

#include <algorithm>
#include <optional>

#include "http/forwarded_for.h"

namespace parlix {
namespace {

// A deadline as the log names it: "30 s", or "1500 ms" where seconds would round.
std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

}  // namespace

ConnectionPool::ConnectionPool(SocketArray& sockets, EventPump& pump)
    : sockets_(sockets), pump_(pump) {}

ConnectionPool::ConnectionPool(SocketArray& sockets, EventPump& pump, const Clock& clock,
                               const SafetyLimits& limits)
    : sockets_(sockets),
      pump_(pump),
      clock_(&clock),
      limits_(limits),
      capacity_(static_cast<int16_t>(std::clamp<int>(limits.max_connections, 1, kMaxConn))) {}

void ConnectionPool::SetConnIsStream(int16_t index, bool value) {
  if (!InRange(index)) return;
  conn_is_stream_[index] = value;
  sockets_.SetStreaming(sockets_.Current(index), value);
}

void ConnectionPool::ClearStreamOf(ConnHandle conn) {
  if (!Owns(conn)) return;
  conn_is_stream_[conn.index] = false;
  sockets_.SetStreaming(conn, false);
}

bool ConnectionPool::IsLiveStream(ConnHandle conn) const {
  return Owns(conn) && conn_is_stream_[conn.index];
}

size_t ConnectionPool::InUseCount() const {
  size_t n = 0;
  for (bool used : conn_in_use_) n += used ? 1 : 0;
  return n;
}

int16_t ConnectionPool::FreeIndex() const {
  const int last = capacity_ + kUnnamedReserve;
  for (int16_t i = 1; i <= last; ++i)
    if (!conn_in_use_[i]) return i;
  return 0;
}

bool ConnectionPool::Trusted(const IpAddress& peer) const {
  return IsTrustedProxy(peer, limits_.trusted_proxies);
}

void ConnectionPool::OnConnectionRequest() {
  int16_t index = counted_ < capacity_ ? FreeIndex() : 0;
  if (index == 0) index = MakeRoom();
  if (index == 0) {
    // Nothing can give way: the client gets a closed connection, not a hang.
    sockets_.Refuse();
    return;
  }
  conn_in_use_[index] = true;
  const ConnHandle conn = sockets_.Accept(index);
  if (conn.IsNull()) {
    conn_in_use_[index] = false;  // nothing was accepted; the index stays free
    return;
  }
  owner_[index] = conn.generation;
  conn_is_stream_[index] = false;
  stream_ended_[index] = false;
  waiting_[index] = true;
  accept_order_[index] = ++accepts_;
  accepted_at_[index] = clock_ != nullptr ? clock_->Monotonic() : std::chrono::milliseconds(0);
  // Every visitor behind a proxy arrives from its address: counted there,
  // they would all be one client. Each is counted once its request names it.
  awaiting_client_[index] = Trusted(sockets_.PeerIp(conn));
  address_[index] = awaiting_client_[index] ? ClientAddress{} : sockets_.PeerAddress(conn);
  Count(index, +1);
  (void)KeepAddressLimit(conn);
}

bool ConnectionPool::ReadClient(ConnHandle conn, std::string_view request) {
  if (!Owns(conn)) return false;
  const int16_t index = conn.index;
  const IpAddress peer = sockets_.PeerIp(conn);
  // Judged afresh for every request: a reload may have added or removed
  // the peer since the connection's accept or its last request.
  ClientAddress client;
  if (Trusted(peer)) {
    client = ClientKeyOf(ForwardedClient(request, peer, limits_.trusted_proxies));
  } else {
    client = sockets_.PeerAddress(conn);
    NoteUntrustedForwarder(request, peer);
  }
  if (!awaiting_client_[index] && address_[index] == client) return true;  // counted there already
  Count(index, -1);
  awaiting_client_[index] = false;
  address_[index] = client;
  Count(index, +1);
  // The client at its limit gives way from its own connections, which
  // brings the connections in all back where they were; only otherwise may
  // the full pool's rule have to close someone else's.
  return KeepAddressLimit(conn) && KeepCapacity(conn);
}

bool ConnectionPool::KeepAddressLimit(ConnHandle conn) {
  const ClientAddress address = address_[conn.index];
  const int limit = limits_.max_conn_per_address;
  // An address that could not be read is not counted as anyone's.
  if (limit <= 0 || address.family == 0 || ConnectionsFrom(address) <= limit) return true;
  // One client may not hold more than its share; its own longest-waiting
  // connection makes room, or else the newcomer goes unanswered.
  const ConnHandle victim = LongestWaiting(&address, conn);
  if (log_ != nullptr) {
    LimitWarning(
        log_, "conn-per-address",
        {"connections per client address at their limit of " + std::to_string(limit) +
         (victim.IsNull() ? ": closed a new connection of " + ClientText(conn) + " unanswered"
                          : ": closed the connection of " + ClientText(victim) +
                                " that had waited longest for its request")});
  }
  Evict(victim.IsNull() ? conn : victim);
  return !victim.IsNull();
}

bool ConnectionPool::KeepCapacity(ConnHandle conn) {
  if (counted_ <= capacity_) return true;
  bool stalled = false;
  const ConnHandle victim = PoolVictim(conn, /*counted_only=*/true, &stalled);
  if (log_ != nullptr) {
    const std::string client = ClientText(conn);
    LogPoolFull(victim, stalled, client, "closed a new connection of " + client + " unanswered");
  }
  Evict(victim.IsNull() ? conn : victim);
  return !victim.IsNull();
}

int16_t ConnectionPool::MakeRoom() {
  // The client is taken off the listener first, since who pays for it
  // depends on its address; and when nobody is really there (the last
  // readiness of a burst), nobody's connection is closed for nobody.
  const std::optional<IpAddress> peer = sockets_.WaitingClient();
  if (!peer) return 0;
  if (Trusted(*peer)) {
    // A proxy's connection is nobody's until its request says whose: it
    // waits in the reserve, and is judged like anyone once it is named.
    const int16_t index = FreeIndex();
    if (index == 0 && log_ != nullptr) {
      LimitWarning(log_, "pool-full-refused",
                   {"all " + std::to_string(capacity_) + " connections in use and the " +
                    std::to_string(kUnnamedReserve) +
                    " kept for clients not named yet taken too: refused a connection from proxy " +
                    IpAddressText(*peer)});
    }
    return index;
  }
  const ClientAddress client = ClientKeyOf(*peer);
  ConnHandle victim;
  if (AtLimit(client)) {
    // It would only lose a connection of its own after the accept; taking
    // another address's first would cost that visitor its request for
    // nothing.
    victim = LongestWaiting(&client, ConnHandle{});
    if (log_ != nullptr) {
      LimitWarning(log_, "conn-per-address",
                   {"connections per client address at their limit of " +
                    std::to_string(limits_.max_conn_per_address) +
                    (victim.IsNull() ? ": refused a connection from " + ClientAddressText(client)
                                     : ": closed the connection of " + ClientText(victim) +
                                           " that had waited longest for its request")});
    }
  } else {
    // While the connections in all are at the capacity only a counted one
    // frees a place among them; otherwise every index is taken, and any
    // waiting one frees one.
    bool stalled = false;
    victim = PoolVictim(ConnHandle{}, counted_ >= capacity_, &stalled);
    if (log_ != nullptr) {
      const std::string newcomer = ClientAddressText(client);
      LogPoolFull(victim, stalled, newcomer, "refused a connection from " + newcomer);
    }
  }
  if (victim.IsNull()) return 0;
  Evict(victim);
  return conn_in_use_[victim.index] ? 0 : victim.index;
}

ConnHandle ConnectionPool::PoolVictim(ConnHandle except, bool counted_only, bool* stalled) const {
  // A connection that has not even sent its request yet goes first, so
  // idle connections cannot lock everyone out; then one whose client has
  // stopped taking its answer, so unread answers cannot either.
  ConnHandle victim = LongestWaiting(nullptr, except, counted_only);
  *stalled = victim.IsNull();
  if (*stalled) victim = LongestStalled(limits_.stall_before_eviction);
  return victim;
}

void ConnectionPool::LogPoolFull(ConnHandle victim, bool stalled, const std::string& newcomer,
                                 const std::string& refusal) const {
  const std::string full = "all " + std::to_string(capacity_) + " connections in use";
  if (victim.IsNull()) {
    LimitWarning(log_, "pool-full-refused", {full + " and none can give way: " + refusal});
  } else if (!stalled) {
    LimitWarning(log_, "pool-full-waiting",
                 {full + ": closed the connection of " + ClientText(victim) +
                  " that had waited longest for its request, for " + newcomer});
  } else {
    const auto since = sockets_.OutputStalledSince(victim);
    const auto still = since ? clock_->Monotonic() - *since : std::chrono::milliseconds(0);
    LimitWarning(log_, "pool-full-stalled",
                 {full + ": closed a connection of " + ClientText(victim) +
                  " whose output had not moved for " + DurationText(still) + ", for " + newcomer});
  }
}

bool ConnectionPool::AtLimit(const ClientAddress& address) const {
  const int limit = limits_.max_conn_per_address;
  // An address that could not be read is not counted as anyone's.
  return limit > 0 && address.family != 0 && ConnectionsFrom(address) >= limit;
}

ConnHandle ConnectionPool::LongestStalled(std::chrono::milliseconds least) const {
  if (clock_ == nullptr) return {};
  const auto now = clock_->Monotonic();
  ConnHandle found;
  std::chrono::milliseconds oldest{};
  for (int16_t i = 1; i <= kLastIndex; ++i) {
    if (owner_[i] == 0 || waiting_[i]) continue;
    const ConnHandle conn{i, owner_[i]};
    const std::optional<std::chrono::milliseconds> since = sockets_.OutputStalledSince(conn);
    if (!since || now - *since < least) continue;
    if (found.IsNull() || *since < oldest) {
      found = conn;
      oldest = *since;
    }
  }
  return found;
}

void ConnectionPool::Evict(ConnHandle conn) {
  // Released at once: no handler is working on a connection still waiting
  // for its request, nor on one whose answer sits unread (whoever holds its
  // handle finds it gone), and the one whose request is being read is left
  // alone by its reader once ReadClient says it has gone.
  Drop(conn);
}

int ConnectionPool::ConnectionsFrom(const ClientAddress& address) const {
  const auto it = per_address_.find({address.family, address.bits});
  return it == per_address_.end() ? 0 : it->second;
}

void ConnectionPool::Count(int16_t index, int delta) {
  if (awaiting_client_[index]) return;  // nobody's yet, and none of the connections in all
  counted_ += delta;
  const ClientAddress& address = address_[index];
  if (address.family == 0) return;  // an address that could not be read is nobody's
  const std::pair<uint8_t, uint64_t> key{address.family, address.bits};
  const int n = (per_address_[key] += delta);
  if (n <= 0) per_address_.erase(key);
}

ConnHandle ConnectionPool::LongestWaiting(const ClientAddress* address, ConnHandle except,
                                          bool counted_only) const {
  ConnHandle found;
  uint64_t oldest = 0;
  for (int16_t i = 1; i <= kLastIndex; ++i) {
    if (!waiting_[i] || owner_[i] == 0 || i == except.index) continue;
    if (counted_only && awaiting_client_[i]) continue;
    if (address != nullptr && !(address_[i] == *address)) continue;
    if (found.IsNull() || accept_order_[i] < oldest) {
      found = ConnHandle{i, owner_[i]};
      oldest = accept_order_[i];
    }
  }
  return found;
}

void ConnectionPool::RequestComplete(ConnHandle conn) {
  if (Owns(conn)) waiting_[conn.index] = false;
}

void ConnectionPool::CloseOverdue() {
  if (clock_ == nullptr || limits_.request_deadline.count() <= 0) return;
  const auto now = clock_->Monotonic();
  for (int16_t i = 1; i <= kLastIndex; ++i) {
    if (!waiting_[i] || owner_[i] == 0) continue;
    if (now - accepted_at_[i] < limits_.request_deadline) continue;
    const ConnHandle conn{i, owner_[i]};
    if (log_ != nullptr) {
      LimitWarning(log_, "request-deadline",
                   {"no complete request within " + DurationText(limits_.request_deadline) +
                    ": closed a connection of " + ClientText(conn) + " unanswered"});
    }
    Drop(conn);
  }
}

void ConnectionPool::CloseStalledOutput() {
  if (clock_ == nullptr || limits_.output_progress_deadline.count() <= 0) return;
  const auto now = clock_->Monotonic();
  const std::chrono::milliseconds ended_deadline =
      std::min(limits_.ended_stream_deadline, limits_.output_progress_deadline);
  for (int16_t i = 1; i <= kLastIndex; ++i) {
    if (owner_[i] == 0) continue;
    const ConnHandle conn{i, owner_[i]};
    const std::optional<std::chrono::milliseconds> since = sockets_.OutputStalledSince(conn);
    const std::chrono::milliseconds deadline =
        stream_ended_[i] ? ended_deadline : limits_.output_progress_deadline;
    if (!since || now - *since < deadline) continue;
    if (log_ != nullptr) {
      LimitWarning(
          log_, "output-stalled",
          {"output not taken for " + DurationText(deadline) + ": closed " +
           (stream_ended_[i] ? "an ended board" : "a connection") + " of " + ClientText(conn)});
    }
    Drop(conn);
  }
}

std::string ConnectionPool::ClientText(ConnHandle conn) const {
  if (Owns(conn) && awaiting_client_[conn.index])
    return "proxy " + IpAddressText(sockets_.PeerIp(conn)) + " (client not named yet)";
  return ClientAddressText(ClientOf(conn));
}

void ConnectionPool::NoteUntrustedForwarder(std::string_view request, const IpAddress& peer) {
  if (log_ == nullptr || told_untrusted_forwarder_ || !HasForwardedFor(request)) return;
  // A proxy left out of TrustedProxies= makes every visitor count as the
  // proxy, which the room shows only once it is full; one line a run is
  // enough to point at it, and anyone may send the field, so no more.
  told_untrusted_forwarder_ = true;
  log_->Warning("X-Forwarded-For arrived from " + IpAddressText(peer) +
                ", which is not in TrustedProxies=: its requests count under that address, "
                "not under the client it names (said once)");
}

void ConnectionPool::EndStream(ConnHandle conn) {
  if (!Owns(conn)) return;
  // No longer a stream, so the socket raises send-complete again: that
  // event is what closes the connection once its output has gone.
  ClearStreamOf(conn);
  stream_ended_[conn.index] = true;
  sockets_.RequestSendComplete(conn);
}

void ConnectionPool::OnDataArrival(ConnHandle conn) {
  if (!Owns(conn)) return;
  if (observer_ != nullptr) observer_->OnDataArrival(conn);
}

void ConnectionPool::OnSendComplete(ConnHandle conn) {
  if (!Owns(conn) || conn_is_stream_[conn.index]) return;
  sockets_.Close(conn);
  // A close made by the program raises no Close event, so release here.
  Release(conn);
}

void ConnectionPool::Drop(ConnHandle conn) {
  if (!Owns(conn)) return;
  sockets_.Close(conn);
  Release(conn);
}

void ConnectionPool::OnClose(ConnHandle conn) {
  if (!Owns(conn)) return;
  Release(conn);
}

void ConnectionPool::Release(ConnHandle conn) {
  if (!Owns(conn)) return;
  const int16_t index = conn.index;
  owner_[index] = 0;
  Count(index, -1);
  waiting_[index] = false;
  sockets_.Destroy(conn);  // does nothing if the element is already gone
  conn_in_use_[index] = false;
  conn_is_stream_[index] = false;
  if (observer_ != nullptr) observer_->OnReleased(index);
}

void ConnectionPool::WatchListener() {
  if (sockets_.ListenerState() != SocketState::kError) return;
  sockets_.CloseListener();
  // Failure is left for the next tick: the listener stays in its error state.
  (void)sockets_.Relisten();
}

}  // namespace parlix
