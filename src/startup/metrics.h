#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_room.h"
#include "platform/process_figures.h"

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
  // The memory the output budget counts (the buffers of that output).
  size_t output_bytes_counted = 0;
  uint64_t bytes_sent = 0;
  size_t request_bytes_held = 0;
  // The bounds in force (budgets as fitted to the memory limit).
  size_t output_budget = 0;
  size_t held_request_budget = 0;
  size_t max_output_per_connection = 0;
  int max_connections = 0;
  ProcessFigures process;
  // Lines of each kind the log's rate limit was given since the start,
  // those it held back included: clients a limit refused or closed, and
  // the server's own events (see kKnownLimits and kKnownEvents).
  std::map<std::string, uint64_t, std::less<>> logged;
};

// The limits a monitor sees from the start, at 0 until they first act: each
// refused or closed a client.
inline constexpr std::string_view kKnownLimits[] = {
    // Requests and connections.
    "request-deadline", "request-cap", "held-budget", "tls-hello", "conn-per-address",
    "pool-full-refused", "pool-full-waiting", "pool-full-stalled", "status-full",
    // Output.
    "output-stalled", "output-cap", "output-budget",
    // Logins and posts.
    "room-full", "room-full-made-room", "new-users-per-address", "new-users-per-prefix",
    "name-too-long", "login-pace", "prefix-login-pace", "post-pace", "post-queue", "post-length",
    "presence-queue",
};

// The events a monitor sees from the start: what went wrong in the server
// or under it, whoever the client. A kind named in neither list appears
// among the events once it has happened.
inline constexpr std::string_view kKnownEvents[] = {
    "accept-paused", "accept-failed",  "listener-broken",  "listener-reopen",
    "descriptor-shed", "watch-failed", "out-of-memory", "file-unavailable",
};

// The figures, in a fixed order whose last figure is
// parlix_registry_consistent: readers of the status report take that line as
// its end. Every name starts "parlix_" but the process's own figures, which
// are named "process_" as every exporter names them.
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
