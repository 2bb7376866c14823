/*
 * Parses, prints and classifies IP addresses and CIDR blocks, and turns addresses into the keys
 * that the per-client limits count by. Both parsing and reading a socket peer fold an IPv4-mapped
 * IPv6 address into plain IPv4, so equality, block tests and client keys treat a client alike on
 * either listener. A block keeps its base with the bits past the prefix cleared, and Contains
 * masks the candidate the same way before comparing.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace parlix {

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // A text this long cannot be an address, so it is rejected before the copy is made.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);  // inet_pton needs the terminating NUL
  IpAddress a;
  if (inet_pton(AF_INET, copy.c_str(), a.bytes.data()) == 1) {
    a.family = 4;
    return a;
  }
  if (inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a.bytes.begin(), a.bytes.begin() + 12, kMapped)) {
    IpAddress v4;
    v4.family = 4;
    std::copy(a.bytes.begin() + 12, a.bytes.end(), v4.bytes.begin());
    return v4;
  }
  a.family = 6;
  return a;
}

std::string IpAddressText(const IpAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int af = address.family == 4 ? AF_INET : address.family == 6 ? AF_INET6 : 0;
  if (af == 0 || inet_ntop(af, address.bytes.data(), buf, sizeof buf) == nullptr) return "?";
  return buf;
}

ClientAddress ClientKeyOf(const IpAddress& address) {
  ClientAddress key;
  if (address.family == 4) {
    key.family = 4;
    for (int i = 0; i < 4; ++i) key.bits = (key.bits << 8) | address.bytes[i];
  } else if (address.family == 6) {
    key.family = 6;
    for (int i = 0; i < 8; ++i) key.bits = (key.bits << 8) | address.bytes[i];
  }
  return key;
}

std::string ClientAddressText(const ClientAddress& client) {
  IpAddress address;
  address.family = client.family;
  const int bytes = client.family == 4 ? 4 : client.family == 6 ? 8 : 0;
  if (bytes == 0) return "an unknown address";
  // The bytes are unpacked most significant first; the other IPv6 bytes stay zero, so the text
  // ends in "::/64".
  for (int i = 0; i < bytes; ++i)
    address.bytes[static_cast<size_t>(i)] =
        static_cast<uint8_t>(client.bits >> (8 * (bytes - 1 - i)));
  return client.family == 6 ? IpAddressText(address) + "/64" : IpAddressText(address);
}

namespace {

int Width(const IpAddress& a) { return a.family == 4 ? 32 : 128; }

void ClearPast(IpAddress* a, int prefix) {
  for (int bit = prefix; bit < Width(*a); ++bit)
    a->bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

}  // namespace

bool AddressBlock::Contains(const IpAddress& address) const {
  // An empty block matches nothing, and an IPv6 address never matches an IPv4 block.
  if (base.family == 0 || address.family != base.family) return false;
  IpAddress masked = address;
  ClearPast(&masked, prefix);
  return masked == base;
}

std::optional<AddressBlock> ParseAddressBlock(std::string_view text) {
  AddressBlock block;
  const size_t slash = text.find('/');
  const std::optional<IpAddress> base = ParseIpAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  block.base = *base;
  block.prefix = Width(*base);
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    int prefix = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        prefix < 0 || prefix > Width(*base))
      return std::nullopt;
    block.prefix = prefix;
  }
  ClearPast(&block.base, block.prefix);
  return block;
}

std::string AddressBlockText(const AddressBlock& block) {
  return IpAddressText(block.base) + "/" + std::to_string(block.prefix);
}

IpAddress IpAddressOf(const sockaddr_storage& ss) {
  IpAddress a;
  if (ss.ss_family == AF_INET) {
    a.family = 4;
    const in_addr& addr = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    std::memcpy(a.bytes.data(), &addr, 4);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& addr = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&addr)) {
      // An IPv4 client on the dual-stack listener is the same client as on
      // a plain IPv4 one.
      a.family = 4;
      std::memcpy(a.bytes.data(), addr.s6_addr + 12, 4);
    } else {
      a.family = 6;
      std::memcpy(a.bytes.data(), addr.s6_addr, 16);
    }
  }
  return a;
}

bool IsLoopbackAddress(const IpAddress& address) {
  if (address.family == 4) return address.bytes[0] == 127;
  if (address.family != 6) return false;
  // Only ::1 counts here; mapped IPv4 loopback was already folded into family 4.
  for (size_t i = 0; i < 15; ++i)
    if (address.bytes[i] != 0) return false;
  return address.bytes[15] == 1;
}

}  // namespace parlix
