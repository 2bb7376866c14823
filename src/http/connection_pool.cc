#include "http/connection_pool.h"

#include <algorithm>
#include <optional>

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

void ConnectionPool::OnConnectionRequest() {
  int16_t index = 0;
  for (int16_t i = 1; i <= capacity_; ++i) {
    if (!conn_in_use_[i]) {
      index = i;
      break;
    }
  }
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
  waiting_[index] = true;
  accept_order_[index] = ++accepts_;
  accepted_at_[index] = clock_ != nullptr ? clock_->Monotonic() : std::chrono::milliseconds(0);
  address_[index] = sockets_.PeerAddress(conn);
  // Every visitor behind a proxy arrives from its address: counted there,
  // they would all be one client. Each is counted once its request names it.
  const IpAddress peer = sockets_.PeerIp(conn);
  awaiting_client_[index] = false;
  for (const AddressBlock& block : limits_.trusted_proxies)
    if (block.Contains(peer)) awaiting_client_[index] = true;
  if (awaiting_client_[index]) address_[index] = ClientAddress{};
  CountAddress(index, +1);
  (void)KeepAddressLimit(conn);
}

bool ConnectionPool::LearnClient(ConnHandle conn, ClientAddress client) {
  if (!Owns(conn)) return false;
  if (!awaiting_client_[conn.index]) return true;  // counted already
  awaiting_client_[conn.index] = false;
  address_[conn.index] = client;
  CountAddress(conn.index, +1);
  return KeepAddressLimit(conn);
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
    LogLimit(
        "conn-per-address",
        "connections per client address at their limit of " + std::to_string(limit) +
            (victim.IsNull() ? ": closed a new connection of " + ClientText(conn) + " unanswered"
                             : ": closed the connection of " + ClientText(victim) +
                                   " that had waited longest for its request"));
  }
  Evict(victim.IsNull() ? conn : victim);
  return !victim.IsNull();
}

int16_t ConnectionPool::MakeRoom() {
  // The client is taken off the listener first, since who pays for it
  // depends on its address; and when nobody is really there (the last
  // readiness of a burst), nobody's connection is closed for nobody.
  const std::optional<ClientAddress> client = sockets_.WaitingClient();
  if (!client) return 0;
  ConnHandle victim;
  if (AtLimit(*client)) {
    // It would only lose a connection of its own after the accept; taking
    // another address's first would cost that visitor its request for
    // nothing.
    victim = LongestWaiting(&*client, ConnHandle{});
    if (log_ != nullptr) {
      LogLimit("conn-per-address",
               "connections per client address at their limit of " +
                   std::to_string(limits_.max_conn_per_address) +
                   (victim.IsNull() ? ": refused a connection from " + ClientAddressText(*client)
                                    : ": closed the connection of " + ClientText(victim) +
                                          " that had waited longest for its request"));
    }
  } else {
    // A connection that has not even sent its request yet goes first, so
    // idle connections cannot lock everyone out; then one whose client has
    // stopped taking its answer, so unread answers cannot either.
    victim = LongestWaiting(nullptr, ConnHandle{});
    const bool stalled = victim.IsNull();
    if (stalled) victim = LongestStalled(limits_.stall_before_eviction);
    if (log_ != nullptr) {
      const std::string full = "all " + std::to_string(capacity_) + " connections in use";
      const std::string newcomer = ClientAddressText(*client);
      if (victim.IsNull()) {
        LogLimit("pool-full-refused",
                 full + " and none can give way: refused a connection from " + newcomer);
      } else if (!stalled) {
        LogLimit("pool-full-waiting", full + ": closed the connection of " + ClientText(victim) +
                                          " that had waited longest for its request, for " +
                                          newcomer);
      } else {
        const auto since = sockets_.OutputStalledSince(victim);
        const auto still = since ? clock_->Monotonic() - *since : std::chrono::milliseconds(0);
        LogLimit("pool-full-stalled", full + ": closed a connection of " + ClientText(victim) +
                                          " whose output had not moved for " + DurationText(still) +
                                          ", for " + newcomer);
      }
    }
  }
  if (victim.IsNull()) return 0;
  Evict(victim);
  return conn_in_use_[victim.index] ? 0 : victim.index;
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
  for (int16_t i = 1; i <= kMaxConn; ++i) {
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
  if (!Owns(conn)) return;
  const int16_t index = conn.index;
  // No handler is working on a connection still waiting for its request,
  // nor on one whose answer sits unread (whoever holds its handle finds it
  // gone), so it is released at once, without the pump of an ordinary
  // release: a pump here could take in further connection requests, each
  // making room again, before this one has its index.
  sockets_.Close(conn);
  sockets_.Destroy(conn);
  owner_[index] = 0;
  CountAddress(index, -1);
  waiting_[index] = false;
  conn_in_use_[index] = false;
  conn_is_stream_[index] = false;
  if (observer_ != nullptr) observer_->OnReleased(index);
}

int ConnectionPool::ConnectionsFrom(const ClientAddress& address) const {
  const auto it = per_address_.find({address.family, address.bits});
  return it == per_address_.end() ? 0 : it->second;
}

void ConnectionPool::CountAddress(int16_t index, int delta) {
  const ClientAddress& address = address_[index];
  if (address.family == 0) return;  // an address that could not be read is nobody's
  const std::pair<uint8_t, uint64_t> key{address.family, address.bits};
  const int n = (per_address_[key] += delta);
  if (n <= 0) per_address_.erase(key);
}

ConnHandle ConnectionPool::LongestWaiting(const ClientAddress* address, ConnHandle except) const {
  ConnHandle found;
  uint64_t oldest = 0;
  for (int16_t i = 1; i <= kMaxConn; ++i) {
    if (!waiting_[i] || owner_[i] == 0 || i == except.index) continue;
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
  // Each Drop pumps, so every index is looked at afresh.
  for (int16_t i = 1; i <= kMaxConn; ++i) {
    if (!waiting_[i] || owner_[i] == 0) continue;
    if (now - accepted_at_[i] < limits_.request_deadline) continue;
    const ConnHandle conn{i, owner_[i]};
    if (log_ != nullptr) {
      LogLimit("request-deadline",
               "no complete request within " + DurationText(limits_.request_deadline) +
                   ": closed a connection of " + ClientText(conn) + " unanswered");
    }
    Drop(conn);
  }
}

void ConnectionPool::CloseStalledOutput() {
  if (clock_ == nullptr || limits_.output_progress_deadline.count() <= 0) return;
  const auto now = clock_->Monotonic();
  // Each Drop pumps, so every index is looked at afresh.
  for (int16_t i = 1; i <= kMaxConn; ++i) {
    if (owner_[i] == 0) continue;
    const ConnHandle conn{i, owner_[i]};
    const std::optional<std::chrono::milliseconds> since = sockets_.OutputStalledSince(conn);
    if (!since || now - *since < limits_.output_progress_deadline) continue;
    if (log_ != nullptr) {
      LogLimit("output-stalled", "output not taken for " +
                                     DurationText(limits_.output_progress_deadline) +
                                     ": closed a connection of " + ClientText(conn));
    }
    Drop(conn);
  }
}

std::string ConnectionPool::ClientText(ConnHandle conn) const {
  if (Owns(conn) && awaiting_client_[conn.index])
    return "proxy " + IpAddressText(sockets_.PeerIp(conn)) + " (client not named yet)";
  return ClientAddressText(ClientOf(conn));
}

void ConnectionPool::LogLimit(std::string_view kind, const std::string& text) const {
  log_->Limited(LogLevel::kWarning, kind, text);
}

void ConnectionPool::EndStream(ConnHandle conn) {
  if (!Owns(conn)) return;
  // No longer a stream, so the socket raises send-complete again: that
  // event is what closes the connection once its output has gone.
  ClearStreamOf(conn);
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
  CountAddress(index, -1);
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
