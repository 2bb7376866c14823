#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/conn_handle.h"
#include "platform/ip_address.h"

namespace parlix {

// The bounds that keep one client from taking the room from the others.
// (The cap on one pending request is RequestIntake::kMaxPending.)
// A count of 0 means no limit. The defaults are the production values; the
// two per-address counts can be changed in config.ini, and tests inject
// small values.
struct SafetyLimits {
  // A connection that has not delivered a complete request this long after
  // its accept is closed.
  std::chrono::milliseconds request_deadline{30000};
  // Connections in all (1..kMaxConn; production uses every index).
  int max_connections = kMaxConn;
  // Open connections per client address (IPv4 address, IPv6 /64).
  int max_conn_per_address = 256;
  // Registered users per client address whose board has not opened yet.
  int max_new_users_per_address = 16;
  // Bytes held for unfinished requests on all connections together.
  size_t held_request_budget = size_t{16} << 20;
  // Output waiting on one connection, and on all of them together.
  size_t max_output_per_conn = size_t{1} << 20;
  size_t output_budget = size_t{256} << 20;
  // A connection whose waiting output has not moved for this long is closed,
  // as a web server's send time-out closes it (0: never).
  std::chrono::milliseconds output_progress_deadline{60000};
  // The same for a board that has ended (its user gone, or a newer board of
  // the same user open): nobody waits for the rest of it, and a client that
  // keeps old boards open unread would otherwise hold a page apiece for the
  // whole progress deadline.
  std::chrono::milliseconds ended_stream_deadline{5000};
  // With every connection past its request, one whose output has not moved
  // for at least this long makes room for a newcomer.
  std::chrono::milliseconds stall_before_eviction{5000};
  // Posts per client: a burst of post_burst, then post_rate a second on
  // average (a token bucket), for each of its users present up to four;
  // post_rate 0 means no limit.
  int post_burst = 5;
  double post_rate = 1.0;
  // Logins per client: a burst of login_burst, then login_rate a second;
  // login_rate 0 means no limit.
  int login_burst = 10;
  double login_rate = 1.0;
  // The same bounds per wider prefix (an IPv4 /24, an IPv6 /48), for all
  // its clients together: users whose board has not opened yet, and logins.
  // Loose enough for a campus or a mobile carrier behind one /24, whose
  // browsers open their boards within a second of the login.
  int max_new_users_per_prefix = 256;
  int prefix_login_burst = 256;
  double prefix_login_rate = 10.0;
  // Peers whose X-Forwarded-For names the client the per-address limits
  // count (a reverse proxy in front of the server). Empty: nobody's.
  std::vector<AddressBlock> trusted_proxies;
};

// `limits` with each of the two memory budgets (all output, held requests)
// at most a quarter of the `memory` the process may use: a budget larger
// than the memory behind it would never be reached, and the process would
// fail its allocations instead of closing the connections that hold the most.
inline SafetyLimits FitToMemory(SafetyLimits limits, uint64_t memory) {
  const uint64_t quarter = memory / 4;
  limits.output_budget = static_cast<size_t>(std::min<uint64_t>(limits.output_budget, quarter));
  limits.held_request_budget =
      static_cast<size_t>(std::min<uint64_t>(limits.held_request_budget, quarter));
  return limits;
}

}  // namespace parlix
