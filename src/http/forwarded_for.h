#pragma once

#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace parlix {

// The client a request from a trusted reverse proxy comes from.
//
// Every proxy appends the address it got the request from to the request's
// X-Forwarded-For list, so the list reads client first and nearest proxy
// last, and only what our own proxies appended can be believed: anything to
// the left of that was written by whoever sent the request. The client is
// therefore the right-most entry that is not itself in `trusted`:
//
// - All X-Forwarded-For lines of the header block count, in order, as one
//   list; entries are separated by commas, empty ones are skipped, and each
//   is an IPv4 or IPv6 address (the latter optionally in brackets) with
//   blanks around it allowed. The field name is matched without regard to case.
// - Without the field, or with no entry in it, the client is `proxy`.
// - An entry that is no address ("unknown", a name, an address with a port,
//   a line folded into the field) ends the walk, and the client is `proxy`.
//   Such an entry means a trusted proxy did not know the client either, and
//   nothing to the left of it can be believed; skipping it would let the
//   sender pick the address it is counted under.
// - A list of trusted proxies only gives its left-most entry, the hop
//   farthest from us.
//
// `request` is the request text; only its header block (up to the first
// empty line) is read. The caller decides whether `proxy` is trusted at all:
// from anyone else the field means nothing.
IpAddress ForwardedClient(std::string_view request, const IpAddress& proxy,
                          const std::vector<AddressBlock>& trusted);

// Whether the header block of `request` has an X-Forwarded-For line at all,
// whatever it holds.
bool HasForwardedFor(std::string_view request);

// Whether `address` lies in one of the `trusted` blocks.
bool IsTrustedProxy(const IpAddress& address, const std::vector<AddressBlock>& trusted);

}  // namespace parlix
