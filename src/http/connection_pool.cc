#include "http/connection_pool.h"

namespace parlix {

ConnectionPool::ConnectionPool(SocketArray& sockets, EventPump& pump)
    : sockets_(sockets), pump_(pump) {}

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
  for (int16_t i = 1; i <= kMaxConn; ++i) {
    if (!conn_in_use_[i]) {
      index = i;
      break;
    }
  }
  if (index == 0) {
    // Every index is taken: the client gets a closed connection, not a hang.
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
  // Other handlers run here. The index stays marked in use until the end, so
  // no new connection can be accepted into it meanwhile.
  pump_.PumpWaiting();
  sockets_.Destroy(conn);  // does nothing if the element is already gone
  conn_in_use_[index] = false;
  conn_is_stream_[index] = false;
  if (observer_ != nullptr) observer_->OnReleased(index);
}

void ConnectionPool::WatchListener() {
  if (sockets_.ListenerState() != SocketState::kError) return;
  sockets_.CloseListener();
  pump_.PumpWaiting();
  // Failure is left for the next tick: the listener stays in its error state.
  (void)sockets_.Relisten();
}

}  // namespace parlix
