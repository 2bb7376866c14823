#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_room.h"

namespace parlix {

// One series of a figure: its labels as written between the braces
// (`reason="pace"`; empty for none) and its value as written.
struct MetricSample {
  std::string labels;
  std::string value;
};

// A figure as a monitor reads it: a name, what it means, whether it only
// grows ("counter") or goes up and down ("gauge"), and its series.
struct MetricFamily {
  std::string name;
  std::string help;
  std::string type;
  std::vector<MetricSample> samples;
};

// What the server's parts say about themselves at one moment; plain
// numbers, so the figures made of them can be checked without a server.
struct ServerFigures {
  std::string version;  // "1.11"
  std::chrono::milliseconds uptime{0};
  ChatRoomStatus chat;
  size_t connections_in_use = 0;
  size_t connections_waiting = 0;  // no complete request yet
  size_t connections_board = 0;    // board streams
  size_t open_sockets = 0;
  size_t output_bytes_waiting = 0;
  uint64_t bytes_sent = 0;
  size_t request_bytes_held = 0;
  // Clients a limit refused or closed since the start, by the limit's
  // short name, the lines the log held back included.
  std::map<std::string, uint64_t, std::less<>> limits;
};

// The limits a monitor sees from the start, at 0 until they first act; a
// limit not named here appears once it has.
inline constexpr std::string_view kKnownLimits[] = {
    // Requests and connections.
    "request-deadline", "request-cap", "held-budget", "tls-hello", "conn-per-address",
    "pool-full-refused", "pool-full-waiting", "pool-full-stalled",
    // Output.
    "output-stalled", "output-cap", "output-budget",
    // Logins and posts.
    "room-full", "new-users-per-address", "name-too-long", "post-pace", "post-queue",
    "post-length",
};

// The figures, every name starting "parlix_", in a fixed order whose last
// figure is parlix_registry_consistent: readers of the status report take
// that line as its end.
std::vector<MetricFamily> ServerMetrics(const ServerFigures& figures);

// The figures in the text format monitors scrape: "# HELP" and "# TYPE"
// before each figure's series, one "name{labels} value" line each.
std::string ExpositionText(const std::vector<MetricFamily>& families);

// The same series for the log, one a line at info level, after a line that
// says a status report follows: "<6>parlix_users_present 12".
std::string StatusReportText(const std::vector<MetricFamily>& families);

// A label value as the text format writes it between its quotes.
std::string LabelValue(std::string_view text);

}  // namespace parlix
