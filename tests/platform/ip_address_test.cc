/*
 * Tests for IP address parsing and printing, the per-client key taken from an address, and address
 * blocks with prefix matching. Most cases parse text with ParseIpAddress, pass the result through
 * another function and compare the outcome.
 */
#include "platform/ip_address.h"

#include <gtest/gtest.h>

namespace parlix {
namespace {

TEST(IpAddressTest, ParsesWhatOperatorsAndProxiesWrite) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;  // IpAddressText of the result
  };
  // Accepted forms are a bare address or a bracketed IPv6 one, and an IPv4-mapped IPv6 address
  // comes back as plain IPv4. A port, a zone suffix, a host name, surrounding space or a
  // three-part IPv4 are all rejected.
  const Case kCases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"::1", true, "::1"},
      {"[2001:db8::7]", true, "2001:db8::7"},
      {"::ffff:10.1.2.3", true, "10.1.2.3"},  // mapped IPv4 is IPv4
      {"", false, ""},
      {"localhost", false, ""},
      {"10.0.0.1:80", false, ""},
      {"1.2.3", false, ""},
      {" 1.2.3.4", false, ""},
      {"fe80::1%eth0", false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto a = ParseIpAddress(c.text);
    ASSERT_EQ(c.ok, a.has_value());
    if (a) {
      EXPECT_EQ(c.back, IpAddressText(*a));
    }
  }
}

TEST(IpAddressTest, ClientKeyIsTheIpv4AddressOrTheIpv6Slash64) {
  const ClientAddress v4 = ClientKeyOf(*ParseIpAddress("::ffff:1.2.3.4"));
  EXPECT_EQ(4, v4.family);
  EXPECT_EQ(0x01020304u, v4.bits);
  EXPECT_EQ(ClientKeyOf(*ParseIpAddress("2001:db8:1:2::1")),
            ClientKeyOf(*ParseIpAddress("2001:db8:1:2:ffff::9")));
  EXPECT_NE(ClientKeyOf(*ParseIpAddress("2001:db8:1:2::1")),
            ClientKeyOf(*ParseIpAddress("2001:db8:1:3::1")));
}

TEST(IpAddressTest, ClientTextIsTheDottedIpv4AddressOrTheIpv6Slash64) {
  struct Case {
    const char* address;
    const char* text;
  };
  // An IPv6 key is printed as its /64 prefix in compressed form, so "2001:db8::1" gives
  // "2001:db8::/64" and "::1" gives "::/64". A default-constructed ClientAddress prints as "an
  // unknown address".
  const Case kCases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"fd00:a:b:c:d::", "fd00:a:b:c::/64"},
      {"::1", "::/64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.text, ClientAddressText(ClientKeyOf(*ParseIpAddress(c.address))));
  }
  EXPECT_EQ("an unknown address", ClientAddressText(ClientAddress{}));
}

TEST(AddressBlockTest, ContainsByPrefixAndFamily) {
  struct Case {
    const char* block;
    const char* address;
    bool inside;
  };
  // Host bits past the prefix are cleared before comparing, and a block with no prefix must match
  // the whole address. A /0 block matches every address of its own family only. With /33, the top
  // bit of the third group decides, so 7fff is inside and 8000 is not.
  const Case kCases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits past the prefix are cleared
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // an IPv4 block holds no IPv6 address
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::1", "::1", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.block) + " " + c.address);
    const auto block = ParseAddressBlock(c.block);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(c.inside, block->Contains(*ParseIpAddress(c.address)));
  }
  // Rejected: a prefix longer than the family's bit count, an empty, non-numeric or negative
  // prefix, and a missing address.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "/8", "10.0.0.0/-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseAddressBlock(bad).has_value());
  }
  // The printed block is the masked network, not the text it was parsed from.
  EXPECT_EQ("10.0.0.0/8", AddressBlockText(*ParseAddressBlock("10.1.2.3/8")));
}

}  // namespace
}  // namespace parlix
