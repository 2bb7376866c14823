/*
 * Turns one snapshot of server figures into a list of metric families and renders that list as the
 * text that monitors scrape or as info-level log lines. ServerMetrics builds the families from
 * ServerFigures in a fixed order, using the Gauge, Counter and CountsByLabel helpers to give each
 * family its series. ExpositionText and StatusReportText walk the same list and both write series
 * through SeriesLine, so a series reads the same in both outputs. Label values go through
 * LabelValue and help texts through HelpText. No state is kept between calls.
 */
#include "startup/metrics.h"

#include <algorithm>
#include <map>

namespace parlix {
namespace {

// One unlabelled series holding the value in decimal; the family is a gauge, so the value may go
// up or down between snapshots.
MetricFamily Gauge(std::string name, std::string help, uint64_t value) {
  return {std::move(name), std::move(help), "gauge", {{"", std::to_string(value)}}};
}

// Same shape as Gauge, differing only in the type written; the caller passes a figure that only
// grows.
MetricFamily Counter(std::string name, std::string help, uint64_t value) {
  return {std::move(name), std::move(help), "counter", {{"", std::to_string(value)}}};
}

// Seconds to the millisecond, without a trailing fraction when there is none.
std::string Seconds(std::chrono::milliseconds ms) {
  // Negative durations clamp to 0, so no minus sign is written. Example: 1500 ms gives "1", a
  // fraction of 500 and then "1.5"; 3000 ms gives just "3".
  const int64_t total = std::max<int64_t>(0, ms.count());
  std::string text = std::to_string(total / 1000);
  const int64_t fraction = total % 1000;
  if (fraction != 0) {
    // Adding 1000 pads the fraction to three digits: 7 ms gives "1007", then "007", so the result
    // is "0.007". The trimming loop below always stops because a nonzero fraction has a nonzero
    // digit.
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

// Escapes the value so that quotes or line breaks in it, such as in the version string, cannot end
// the label early. Example: version 1.11 gives version="1.11".
std::string Labelled(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + LabelValue(value) + "\"";
}

// A counter with one series for each of `counts`, labelled `label`.
MetricFamily CountsByLabel(std::string name, std::string help, std::string_view label,
                      const std::map<std::string, uint64_t, std::less<>>& counts) {
  // Series follow the map's order, sorted by label value, so each scrape lists them in the same
  // order.
  MetricFamily family{std::move(name), std::move(help), "counter", {}};
  for (const auto& [value, count] : counts)
    family.samples.push_back({Labelled(label, value), std::to_string(count)});
  return family;
}

// What the text format allows in a HELP line: a backslash and a line
// break escaped.
std::string HelpText(std::string_view text) {
  // Unlike LabelValue, this leaves quotes alone, because help text is not written between quotes.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string SeriesLine(const MetricFamily& family, const MetricSample& sample) {
  std::string line = family.name;
  // A series with no labels is written as the bare name, with no empty braces.
  if (!sample.labels.empty()) line += "{" + sample.labels + "}";
  return line + " " + sample.value + "\n";
}

}  // namespace

// Each backslash or quote gets a backslash before it, and a line break becomes the two characters
// \n. Example: a"b becomes a\"b.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<MetricFamily> ServerMetrics(const ServerFigures& f) {
  const ChatRoomStatus& chat = f.chat;
  // The order of the pushes below is the order of both outputs; parlix_registry_consistent must
  // stay the last push.
  std::vector<MetricFamily> m;
  m.push_back({"parlix_build_info", "The version of the running server, as a label.", "gauge",
               {{Labelled("version", f.version), "1"}}});
  m.push_back({"parlix_uptime_seconds", "Seconds since the server started (monotonic clock).",
               "gauge", {{"", Seconds(f.uptime)}}});

  m.push_back(Gauge("parlix_users_present", "Users in the room (registry rows).", chat.rows));
  m.push_back(Gauge("parlix_boards_open", "Users whose board stream is open.", chat.open_streams));
  // The subtraction is guarded: if open_streams exceeds rows, the result is 0 rather than a
  // wrapped unsigned value.
  m.push_back(Gauge("parlix_users_without_board",
                    "Users in the room whose board is not open (not yet, or no longer).",
                    chat.rows >= chat.open_streams ? chat.rows - chat.open_streams : 0));
  m.push_back(Gauge("parlix_user_slots_in_use", "User slots marked in use.", chat.slots_in_use));
  m.push_back(Gauge("parlix_online_list_entries", "Names in the list of who is present.",
                    chat.online_names));

  m.push_back(Gauge("parlix_connections_in_use", "Connection indices in use.",
                    f.connections_in_use));
  // "other" is what remains of the connections in use. Example: 10 in use, 4 waiting and 3 board
  // leave 3 other. The same guard clamps a negative result to 0.
  const size_t settled = f.connections_waiting + f.connections_board;
  m.push_back({"parlix_connections",
               "Connections in use by state: waiting for their request, board streams, other "
               "(answers and files going out).",
               "gauge",
               {{Labelled("state", "waiting"), std::to_string(f.connections_waiting)},
                {Labelled("state", "board"), std::to_string(f.connections_board)},
                {Labelled("state", "other"),
                 std::to_string(f.connections_in_use >= settled ? f.connections_in_use - settled
                                                                : 0)}}});
  m.push_back(Gauge("parlix_open_sockets", "Client sockets open.", f.open_sockets));

  m.push_back(Gauge("parlix_line_broadcasts_waiting",
                    "Line broadcasts (messages, arrivals, departures) waiting their turn.",
                    chat.queued_broadcasts));
  m.push_back(Gauge("parlix_line_broadcasts_waiting_bytes",
                    "Bytes of the lines of the broadcasts waiting.", chat.queued_line_bytes));
  m.push_back(Gauge("parlix_line_broadcast_running", "1 while a line broadcast is under way.",
                    chat.line_broadcast_running ? 1 : 0));
  m.push_back(Counter("parlix_line_broadcasts_started_total",
                      "Line broadcasts begun (messages, arrivals, departures).",
                      chat.line_broadcasts_begun));
  m.push_back(Counter("parlix_line_broadcasts_completed_total",
                      "Line broadcasts that reached every open board. Broadcasts waiting while "
                      "this does not grow: the room is stuck.",
                      chat.line_broadcasts_ended));
  m.push_back(Counter("parlix_logins_total", "Users logged in.", chat.logins));
  m.push_back(Counter("parlix_departures_total",
                      "Users gone from the room (exit, expiry, board closed).", chat.departures));

  m.push_back(Counter("parlix_message_posts_total",
                      "Message posts whose id named a user in the room.",
                      chat.posts_from_known_senders));
  m.push_back(Counter("parlix_posts_accepted_total",
                      "Message posts accepted: each made a message broadcast.",
                      chat.message_broadcasts));
  m.push_back({"parlix_posts_refused_total",
               "Message posts refused, by reason: pace (the poster's rate), busy (the queue or "
               "the poster's share of it full), length (longer than the form allows).",
               "counter",
               {{Labelled("reason", "pace"), std::to_string(chat.posts_refused_pace)},
                {Labelled("reason", "busy"), std::to_string(chat.posts_refused_busy)},
                {Labelled("reason", "length"), std::to_string(chat.posts_refused_length)}}});

  // Each kind the log counted goes to the limits or to the events, every
  // known one present from the start.
  std::map<std::string, uint64_t, std::less<>> limits;
  std::map<std::string, uint64_t, std::less<>> events;
  // Seeding every known kind at 0 makes those series appear before the first time they act.
  for (const std::string_view known : kKnownLimits) limits.emplace(std::string(known), 0);
  for (const std::string_view known : kKnownEvents) events.emplace(std::string(known), 0);
  // A logged kind that is a known limit overwrites its zero. Every other kind, whether a known
  // event or one named in neither list, goes to the events, so an unknown kind shows up as an
  // event.
  for (const auto& [kind, count] : f.logged) {
    if (const auto limit = limits.find(kind); limit != limits.end()) {
      limit->second = count;
    } else {
      events[kind] = count;
    }
  }
  // Never empty, because the known limits are always seeded.
  m.push_back(CountsByLabel("parlix_limits_total",
                            "Clients a safety limit refused or closed, by limit, lines the log "
                            "held back included.",
                            "limit", limits));
  m.push_back(CountsByLabel("parlix_events_total",
                            "Failures in the server or under it (accepting, the listener, "
                            "descriptors, memory, files), by event, lines the log held back "
                            "included.",
                            "event", events));

  m.push_back(Gauge("parlix_output_waiting_bytes", "Output bytes queued and not yet sent.",
                    f.output_bytes_waiting));
  m.push_back(Gauge("parlix_output_counted_bytes",
                    "Memory the output budget counts: the buffers of the output waiting on all "
                    "connections. Near parlix_output_budget_bytes, the clients that read least "
                    "are being closed.",
                    f.output_bytes_counted));
  m.push_back(Gauge("parlix_output_budget_bytes",
                    "The budget in force for the output waiting on all connections.",
                    f.output_budget));
  m.push_back(Gauge("parlix_output_per_connection_max_bytes",
                    "The cap in force on the output waiting on one connection.",
                    f.max_output_per_connection));
  m.push_back(Counter("parlix_sent_bytes_total", "Bytes sent to clients.", f.bytes_sent));
  m.push_back(Gauge("parlix_request_held_bytes", "Bytes held for requests not yet complete.",
                    f.request_bytes_held));
  m.push_back(Gauge("parlix_request_held_budget_bytes",
                    "The budget in force for the bytes held for requests not yet complete.",
                    f.held_request_budget));
  // A negative max_connections clamps to 0 before the cast, so it cannot wrap to a huge unsigned
  // value.
  m.push_back(Gauge("parlix_connections_max", "The most connections served at once.",
                    static_cast<uint64_t>(std::max(0, f.max_connections))));

  const ProcessFigures& p = f.process;
  m.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                    p.resident_bytes));
  m.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                    p.virtual_bytes));
  // CPU time goes through Seconds, so it keeps millisecond precision and is written without a
  // trailing fraction when it has none.
  m.push_back({"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               "counter", {{"", Seconds(p.cpu)}}});
  m.push_back(Gauge("process_open_fds", "Number of open file descriptors.", p.open_descriptors));
  m.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.",
                    p.max_descriptors));
  m.push_back({"process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", "gauge",
               {{"", Seconds(p.start_time)}}});
  // The last family: readers of the status report take its line as the end of a report.
  m.push_back(Gauge("parlix_registry_consistent",
                    "1 when the registry's lists agree with each other, 0 when they do not.",
                    chat.lists_agree ? 1 : 0));
  return m;
}

std::string ExpositionText(const std::vector<MetricFamily>& families) {
  std::string text;
  for (const MetricFamily& family : families) {
    // Each family gets its HELP line and then its TYPE line, followed by all of its series.
    text += "# HELP " + family.name + " " + HelpText(family.help) + "\n";
    text += "# TYPE " + family.name + " " + family.type + "\n";
    for (const MetricSample& sample : family.samples) text += SeriesLine(family, sample);
  }
  return text;
}

std::string StatusReportText(const std::vector<MetricFamily>& families) {
  // "<6>" is the syslog info priority prefix. It goes on every line, the header included, so a
  // journal reader files each line at info level.
  std::string text = "<6>parlix status report\n";
  for (const MetricFamily& family : families)
    for (const MetricSample& sample : family.samples) text += "<6>" + SeriesLine(family, sample);
  return text;
}

}  // namespace parlix
