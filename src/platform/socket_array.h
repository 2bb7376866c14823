#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/conn_handle.h"
#include "platform/ip_address.h"

namespace parlix {

// The events a socket array raises, one at a time, on the loop's thread;
// each handler runs to its end before the next. The array never destroys an
// element while one of its own events is being handled.
class SocketEvents {
 public:
  virtual ~SocketEvents() = default;
  // A client is waiting on the listener: accept it with Accept(), or refuse.
  virtual void OnConnectionRequest() = 0;
  // Bytes arrived on the connection; GetData() takes them.
  virtual void OnDataArrival(ConnHandle conn) = 0;
  // Everything sent on the connection has gone out. Raised as an event of its
  // own, never from inside SendData().
  virtual void OnSendComplete(ConnHandle conn) = 0;
  // The peer closed or reset the connection. A close made by the program
  // raises nothing.
  virtual void OnClose(ConnHandle conn) = 0;
};

// The socket control array: element 0 listens, elements 1..kLastIndex carry
// accepted connections. Every operation on a connection takes a handle; an
// operation through a handle whose connection has ended fails (or reads as
// closed), even when its index now carries a newer connection.
class SocketArray {
 public:
  virtual ~SocketArray() = default;

  // Listener (element 0).
  // Binds and listens on `port` of `address`, or of every interface when
  // there is none.
  [[nodiscard]] virtual bool Listen(int port, const std::optional<IpAddress>& address) = 0;
  virtual SocketState ListenerState() const = 0;
  virtual void CloseListener() = 0;
  [[nodiscard]] virtual bool Relisten() = 0;  // listen again on the address and port it had

  // Accepts the waiting client (the one WaitingClient holds, if any) into
  // element `index` (1..kLastIndex, free). Returns a null handle when nothing
  // was waiting or accepting failed.
  virtual ConnHandle Accept(int16_t index) = 0;
  // Closes the waiting client (the one WaitingClient holds, if any) at once,
  // unanswered (no free index for it).
  virtual void Refuse() = 0;
  // Takes the client waiting on the listener and holds it, unanswered, for
  // the next Accept or Refuse, so that its address can decide who makes room
  // for it. The whole peer address, since whether it is a trusted proxy is
  // decided on it. Nothing when nobody waits; an unknown address (family 0)
  // when it could not be read.
  virtual std::optional<IpAddress> WaitingClient() = 0;

  // The live connection at `index`, or a null handle.
  virtual ConnHandle Current(int16_t index) const = 0;
  virtual SocketState State(ConnHandle conn) const = 0;
  // The client's address, taken when it was accepted; unknown for a stale handle.
  virtual ClientAddress PeerAddress(ConnHandle conn) const = 0;
  // The same peer's whole address (family 0 for a stale handle): whether a
  // peer is a trusted proxy is decided on it, not on its /64.
  virtual IpAddress PeerIp(ConnHandle conn) const = 0;
  // Raises OnSendComplete once nothing queued on the connection waits any
  // more: as a later event of its own when nothing waits now.
  virtual void RequestSendComplete(ConnHandle conn) = 0;
  // Everything received and not read yet; empties the receive buffer.
  virtual std::string GetData(ConnHandle conn) = 0;
  // Queues bytes for the connection; they are written before the loop's
  // current turn ends, after everything queued on it before. Fails when the
  // handle is stale, the connection is not connected, or it failed.
  [[nodiscard]] virtual bool SendData(ConnHandle conn, std::string_view bytes) = 0;
  // Queues a page the server built itself, whose size the room bounds (the
  // board page), as SendData does; but its bytes count only against the
  // output budget of all connections, not against the connection's own cap,
  // so the page goes out whole however large it is. What is queued after it
  // counts against the cap as usual. One such page waits at a time: another
  // one queued while it still waits counts against the cap.
  [[nodiscard]] virtual bool SendPage(ConnHandle conn, std::string_view bytes) = 0;
  // Sends `header`, then `size` bytes of the open file `fd` from offset 0,
  // streamed by the kernel; takes ownership of fd (closed in every case).
  // If the file turns out shorter than `size`, the connection is closed
  // rather than padded.
  [[nodiscard]] virtual bool SendFile(ConnHandle conn, std::string_view header, int fd,
                                      int64_t size) = 0;
  // Since when (Clock::Monotonic) output has waited on the connection without
  // the peer taking any of it: the last time some of it went out, or the
  // first time it had to wait. Nothing while no output waits here; for a
  // streaming connection, output the kernel holds unacknowledged counts too
  // (a board's last lines, unread), so it stalls even with nothing here.
  virtual std::optional<std::chrono::milliseconds> OutputStalledSince(ConnHandle conn) const = 0;
  // A streaming connection raises no send-complete events (an answer that
  // never ends has nothing to complete).
  virtual void SetStreaming(ConnHandle conn, bool streaming) = 0;
  // Writes what SendData has queued on every connection, without waiting.
  virtual void FlushDeferred() = 0;
  // Shuts the connection. What is queued is tried once first, and unread
  // input is drained, so the peer's answer is not destroyed by a reset.
  // Raises no Close event.
  virtual void Close(ConnHandle conn) = 0;
  // Frees the element; the index may then be accepted into again.
  virtual void Destroy(ConnHandle conn) = 0;
};

}  // namespace parlix
