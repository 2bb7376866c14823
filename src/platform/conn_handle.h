#pragma once

#include <cstdint>

namespace parlix {

// Index range of the socket control array: 0 is the listener, 1..kLastIndex
// carry accepted connections. kMaxConn of them at most are counted for their
// clients (the connections in all); the kUnnamedReserve past them hold only
// connections whose client is not known yet (a reverse proxy's, before its
// request names the visitor), so that such a newcomer never has to take the
// place of a visitor's connection before anyone knows whose it is. Every
// per-connection array is sized kConnSlots.
inline constexpr int16_t kMaxConn = 10000;
inline constexpr int16_t kUnnamedReserve = 64;
inline constexpr int16_t kLastIndex = kMaxConn + kUnnamedReserve;
inline constexpr int kConnSlots = kLastIndex + 1;

// Names one connection for as long as it lives. The index alone is reused by
// the next connection accepted there; the generation tells the two apart, so
// code that holds a connection from one handler to a later one (a broadcast
// between its steps, a held answer) holds a handle, never an index.
struct ConnHandle {
  int16_t index = 0;
  uint32_t generation = 0;  // 0 never names a live connection

  friend bool operator==(const ConnHandle&, const ConnHandle&) = default;
  bool IsNull() const { return generation == 0; }
};

// Where a client comes from, as the per-client limits count it: an IPv4
// address, or the /64 network of an IPv6 address (one subscriber usually
// holds a whole /64, so counting single IPv6 addresses would count nothing).
struct ClientAddress {
  uint8_t family = 0;  // 0 unknown, 4 or 6
  uint64_t bits = 0;   // the IPv4 address, or the first 64 bits of the IPv6 one

  friend bool operator==(const ClientAddress&, const ClientAddress&) = default;
};

// Socket states as the chat logic reads them.
enum class SocketState : int {
  kClosed = 0,
  kListening = 2,
  kConnected = 7,
  kClosing = 8,  // the peer has half-closed; our output may still be going out
  kError = 9,
};

}  // namespace parlix
