#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/conn_handle.h"

struct sockaddr_storage;

namespace parlix {

// One whole IP address, as a listening address, a proxy's peer address or
// an X-Forwarded-For entry is. An IPv4-mapped IPv6 address is held as the
// IPv4 address it maps, so a client is the same client on either listener.
struct IpAddress {
  uint8_t family = 0;              // 0 none, 4 or 6
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first 4

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Dotted IPv4 or textual IPv6 ("::1", "2001:db8::7"); an IPv6 address may
// stand in brackets. Nothing else: no names, no ports, no zone ids.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
std::string IpAddressText(const IpAddress& address);
// The address of a socket peer (family 0 for one that is neither IPv4 nor
// IPv6); an IPv4 client on a dual-stack listener is its IPv4 address.
IpAddress IpAddressOf(const sockaddr_storage& peer);
// 127.0.0.0/8 or ::1.
bool IsLoopbackAddress(const IpAddress& address);

// How the per-client limits count an address: IPv4 whole, IPv6 by its /64.
ClientAddress ClientKeyOf(const IpAddress& address);
// A client as the limits count it, for an operator to read: "203.0.113.7",
// "2001:db8:1:2::/64"; "an unknown address" when it could not be read.
std::string ClientAddressText(const ClientAddress& client);

// An address or a CIDR block of them ("10.0.0.0/8", "::1", "fd00::/8").
struct AddressBlock {
  IpAddress base;   // with the bits past the prefix cleared
  int prefix = 0;   // 0..32 or 0..128

  bool Contains(const IpAddress& address) const;
  friend bool operator==(const AddressBlock&, const AddressBlock&) = default;
};

// A block as an operator writes it; a host address without "/N" is a block
// of one. Bits set past the prefix are cleared, as routers read such blocks.
std::optional<AddressBlock> ParseAddressBlock(std::string_view text);
std::string AddressBlockText(const AddressBlock& block);

}  // namespace parlix
