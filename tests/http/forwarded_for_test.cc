/*
 * Tests how the client address is taken from X-Forwarded-For fields, given the connecting proxy
 * and a list of trusted address blocks. ForwardedClient reads the joined list right to left, skips
 * trusted hops and returns the first untrusted entry. If it reaches a malformed entry before that
 * (a name, a port, "unknown", a folded line), it falls back to the proxy address. Only field lines
 * of the header block count: the name is matched in any case, and the colon must follow it
 * directly. HasForwardedFor is checked separately for whether the field appears in the header
 * block at all.
 */
#include "http/forwarded_for.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlix {
namespace {

// Dereferences each parse result unchecked, so every text passed here must parse as an address or
// block.
std::vector<AddressBlock> Blocks(std::initializer_list<const char*> texts) {
  std::vector<AddressBlock> blocks;
  for (const char* text : texts) blocks.push_back(*ParseAddressBlock(text));
  return blocks;
}

// The proxy the requests come from is 127.0.0.1; it and 10.0.0.0/8 (a
// second tier of proxies in front of it) are trusted.
TEST(ForwardedForTest, ClientIsTheRightMostEntryThatIsNoTrustedProxy) {
  struct Case {
    const char* label;
    std::string request;
    const char* client;
  };
  const std::string kLine = "GET /board.htm HTTP/1.0\r\n";
  const Case kCases[] = {
      {"no field: the proxy itself", kLine + "Host: chat\r\n\r\n", "127.0.0.1"},
      {"one entry", kLine + "X-Forwarded-For: 203.0.113.7\r\n\r\n", "203.0.113.7"},
      {"no blank after the colon", kLine + "X-Forwarded-For:203.0.113.7\r\n\r\n", "203.0.113.7"},
      {"field name in another case", kLine + "x-FORWARDED-for: 203.0.113.7\r\n\r\n",
       "203.0.113.7"},
      // What the sender wrote stands left of what our proxy appended.
      {"sender's own entries are passed over",
       kLine + "X-Forwarded-For: 1.1.1.1, 2.2.2.2,203.0.113.7\r\n\r\n", "203.0.113.7"},
      {"garbage the sender wrote is passed over",
       kLine + "X-Forwarded-For: <script>, unknown, 203.0.113.7\r\n\r\n", "203.0.113.7"},
      {"trusted hops are skipped",
       kLine + "X-Forwarded-For: 1.1.1.1, 203.0.113.7, 10.2.3.4, 127.0.0.1\r\n\r\n",
       "203.0.113.7"},
      {"several lines are one list, in order",
       kLine + "X-Forwarded-For: 1.1.1.1\r\nHost: chat\r\nX-Forwarded-For: 203.0.113.7, "
               "10.0.0.9\r\n\r\n",
       "203.0.113.7"},
      {"blanks, tabs and empty entries",
       kLine + "X-Forwarded-For: \t203.0.113.7 ,, \t ,10.0.0.9 ,\r\n\r\n", "203.0.113.7"},
      {"IPv6 bare", kLine + "X-Forwarded-For: 2001:db8::5\r\n\r\n", "2001:db8::5"},
      {"IPv6 in brackets", kLine + "X-Forwarded-For: 1.1.1.1, [2001:db8::5]\r\n\r\n",
       "2001:db8::5"},
      {"mapped IPv4 is IPv4", kLine + "X-Forwarded-For: ::ffff:203.0.113.7\r\n\r\n",
       "203.0.113.7"},
      {"LF line ends", "GET / HTTP/1.0\nX-Forwarded-For: 203.0.113.7\n\n", "203.0.113.7"},
      {"CR line ends", "GET / HTTP/1.0\rX-Forwarded-For: 203.0.113.7\r\r", "203.0.113.7"},
      {"only trusted hops: the farthest of them",
       kLine + "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 127.0.0.1\r\n\r\n", "10.0.0.1"},
      // An entry our side wrote that is no address: the client is unknown.
      {"unknown right-most", kLine + "X-Forwarded-For: 203.0.113.7, unknown\r\n\r\n",
       "127.0.0.1"},
      {"garbage right of a trusted hop",
       kLine + "X-Forwarded-For: 203.0.113.7, junk, 10.0.0.9\r\n\r\n", "127.0.0.1"},
      {"an address with a port", kLine + "X-Forwarded-For: 203.0.113.7:4711\r\n\r\n",
       "127.0.0.1"},
      {"IPv6 with a port", kLine + "X-Forwarded-For: [2001:db8::5]:443\r\n\r\n", "127.0.0.1"},
      {"a name", kLine + "X-Forwarded-For: client.example\r\n\r\n", "127.0.0.1"},
      {"a line folded into the field",
       kLine + "X-Forwarded-For: 1.1.1.1,\r\n 203.0.113.7\r\n\r\n", "127.0.0.1"},
      {"empty field", kLine + "X-Forwarded-For:\r\n\r\n", "127.0.0.1"},
      // Only the header block's own field lines count.
      {"blank before the colon is another field",
       kLine + "X-Forwarded-For : 203.0.113.7\r\n\r\n", "127.0.0.1"},
      {"a longer field name", kLine + "X-Forwarded-For-Real: 203.0.113.7\r\n\r\n", "127.0.0.1"},
      {"the field in the body",
       "POST /parlix.htm HTTP/1.0\r\nHost: a\r\n\r\nX-Forwarded-For: 203.0.113.7\r\n",
       "127.0.0.1"},
      {"the request line", "X-Forwarded-For: 203.0.113.7\r\n\r\n", "127.0.0.1"},
      {"a later line that only holds the field's name",
       kLine + "Via: X-Forwarded-For: 203.0.113.7\r\n\r\n", "127.0.0.1"},
      {"a folded line of another field is left alone",
       kLine + "X-Forwarded-For: 203.0.113.7\r\nX-Note: a\r\n b\r\n\r\n", "203.0.113.7"},
  };
  const IpAddress proxy = *ParseIpAddress("127.0.0.1");
  const std::vector<AddressBlock> trusted = Blocks({"127.0.0.1", "10.0.0.0/8"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // The text form is compared, so a mapped IPv4 entry must print as plain IPv4 and a bracketed
    // IPv6 entry without its brackets.
    EXPECT_EQ(c.client, IpAddressText(ForwardedClient(c.request, proxy, trusted)));
  }
}

TEST(ForwardedForTest, TrustIsTheWholeAddressNotItsNetwork) {
  // A proxy on ::1 trusts nobody else of ::/64, so an entry from there is a
  // client like any other.
  const IpAddress proxy = *ParseIpAddress("::1");
  const std::string request =
      "GET / HTTP/1.0\r\nX-Forwarded-For: 2001:db8::9, ::2, ::1\r\n\r\n";
  // Right to left: ::1 is trusted and skipped. With only ::1 trusted, ::2 is the first untrusted
  // entry. Adding ::/64 makes ::2 a trusted hop too, so the scan moves on to 2001:db8::9.
  EXPECT_EQ("::2", IpAddressText(ForwardedClient(request, proxy, Blocks({"::1"}))));
  EXPECT_EQ("2001:db8::9",
            IpAddressText(ForwardedClient(request, proxy, Blocks({"::1", "::/64"}))));
}

// The intake asks this of requests from peers it does not trust, to tell
// the operator that a proxy is missing from the list.
TEST(ForwardedForTest, PresenceOfTheFieldIsReadFromTheHeaderBlockOnly) {
  const std::string kLine = "GET / HTTP/1.0\r\n";
  // An empty field and a field holding no address both count as present. The field in the body, in
  // the request line or under a longer name does not.
  const struct {
    const char* label;
    std::string request;
    bool present;
  } kCases[] = {
      {"none", kLine + "Host: chat\r\n\r\n", false},
      {"an address", kLine + "Host: chat\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n", true},
      {"empty, in another case", kLine + "x-forwarded-FOR:\r\n\r\n", true},
      {"LF line ends", "GET / HTTP/1.0\nX-Forwarded-For: unknown\n\n", true},
      {"in the body", "POST / HTTP/1.0\r\n\r\nX-Forwarded-For: 203.0.113.7\r\n", false},
      {"in the request line", "X-Forwarded-For: 203.0.113.7\r\n\r\n", false},
      {"a longer field name", kLine + "X-Forwarded-For-Real: 1.2.3.4\r\n\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Unlike ForwardedClient, this only asks whether the field is there, never what it holds.
    EXPECT_EQ(c.present, HasForwardedFor(c.request));
  }
}

}  // namespace
}  // namespace parlix
