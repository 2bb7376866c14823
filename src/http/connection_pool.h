#pragma once

#include <array>
#include <cstdint>

#include "platform/conn_handle.h"
#include "platform/event_pump.h"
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

// Hands out connection indices 1..kMaxConn (lowest free first), closes a
// connection once its one answer has gone out unless it is a board stream,
// releases an index when the peer closes, and restarts a failed listener.
//
// A release pumps once before the element is destroyed, so other handlers,
// another release of any index included, can run inside it.
class ConnectionPool final : public SocketEvents {
 public:
  ConnectionPool(SocketArray& sockets, EventPump& pump);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void SetObserver(ConnectionObserver* observer) { observer_ = observer; }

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

  // The 500 ms listener watch.
  void WatchListener();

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

  SocketArray& sockets_;
  EventPump& pump_;
  ConnectionObserver* observer_ = nullptr;
  std::array<bool, kConnSlots> conn_in_use_{};
  std::array<bool, kConnSlots> conn_is_stream_{};
  // Generation of the connection each index was handed to; 0 once its
  // release has begun, so a second release of the same connection does nothing.
  std::array<uint32_t, kConnSlots> owner_{};
};

}  // namespace parlix
