/*
 * Tests the metrics output. ServerMetrics turns a ServerFigures snapshot into metric families,
 * ExpositionText writes them in the Prometheus text format, and StatusReportText writes the same
 * series as log lines. A small parser splits the exposition text into series, TYPE words and HELP
 * names, and collects problems instead of failing at once. The tests compare the parsed result
 * against expected values. They also check that known limits and events show before they happen,
 * that times come out to the millisecond, that the process start is read from stat text, that
 * promtool accepts the output, and that label values are escaped.
 */
#include "startup/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace parlix {
namespace {

using std::chrono::milliseconds;

// A server that has seen some of everything, each figure a different number
// so that a figure reading the wrong field shows.
ServerFigures Busy() {
  ServerFigures f;
  f.version = "1.11";
  // Expected as "90.25" seconds.
  f.uptime = milliseconds(90250);
  f.chat.rows = 7;
  f.chat.online_names = 7;
  f.chat.slots_in_use = 7;
  f.chat.open_streams = 5;
  f.chat.queued_broadcasts = 3;
  f.chat.queued_line_bytes = 4096;
  f.chat.line_broadcast_running = true;
  f.chat.posts_from_known_senders = 40;
  f.chat.message_broadcasts = 31;
  f.chat.posts_refused_pace = 6;
  f.chat.posts_refused_busy = 2;
  f.chat.posts_refused_length = 1;
  f.chat.lists_agree = true;
  f.chat.logins = 50;
  f.chat.departures = 43;
  f.chat.line_broadcasts_begun = 125;
  f.chat.line_broadcasts_ended = 124;
  // The expected series puts connections{state="other"} at 3, which is 12 in use minus 4 waiting
  // minus 5 on a board.
  f.connections_in_use = 12;
  f.connections_waiting = 4;
  f.connections_board = 5;
  f.open_sockets = 11;
  f.output_bytes_waiting = 777;
  f.output_bytes_counted = 1024;
  // This value does not fit in 32 bits, and it is expected printed whole under
  // parlix_sent_bytes_total.
  f.bytes_sent = 123456789012ULL;
  f.request_bytes_held = 64;
  f.output_budget = 268435456;
  f.held_request_budget = 16777216;
  f.max_output_per_connection = 1048576;
  f.max_connections = 10000;
  f.process.resident_bytes = 9437184;
  f.process.virtual_bytes = 20971520;
  f.process.cpu = milliseconds(12340);
  f.process.open_descriptors = 17;
  f.process.max_descriptors = 65536;
  // Milliseconds since the epoch, expected as "1700000000.25".
  f.process.start_time = milliseconds(1700000000250);
  // The expectations put post-pace and room-full under parlix_limits_total, and accept-paused and
  // some-new-kind under parlix_events_total.
  f.logged = {{"post-pace", 6}, {"room-full", 9}, {"accept-paused", 4}, {"some-new-kind", 2}};
  return f;
}

// Series by "name{labels}" from the exposition text, with the HELP and
// TYPE lines seen before each name.
struct Parsed {
  // Keyed by "name{labels}", or by the bare name where there are no labels.
  std::map<std::string, std::string> series;
  // The bare name mapped to the text after it on its TYPE line.
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::vector<std::string> problems;
};

// A HELP line records the name up to the next space, and a TYPE line maps the name to the rest of
// the line. Any other line is split at its last space into key and value, and the name is the key
// up to its first brace. A sample whose name had no HELP and TYPE before it, or a key seen twice,
// is added to problems.
Parsed Parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      p.helped.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      p.types[line.substr(7, space - 7)] = line.substr(space + 1);
      continue;
    }
    const size_t space = line.rfind(' ');
    const std::string key = line.substr(0, space);
    const std::string name = key.substr(0, key.find('{'));
    if (!p.types.contains(name) || !p.helped.contains(name))
      p.problems.push_back("no HELP and TYPE before " + line);
    if (!p.series.emplace(key, line.substr(space + 1)).second)
      p.problems.push_back("twice: " + key);
  }
  return p;
}

TEST(MetricsTest, EachFigureCarriesItsOwnValueUnderItsName) {
  // All problems are printed together in one failure message.
  const Parsed p = Parse(ExpositionText(ServerMetrics(Busy())));
  EXPECT_TRUE(p.problems.empty()) << ::testing::PrintToString(p.problems);
  const std::map<std::string, std::string> kWant = {
      {"parlix_build_info{version=\"1.11\"}", "1"},
      {"parlix_uptime_seconds", "90.25"},
      {"parlix_users_present", "7"},
      {"parlix_boards_open", "5"},
      {"parlix_users_without_board", "2"},
      {"parlix_user_slots_in_use", "7"},
      {"parlix_online_list_entries", "7"},
      {"parlix_connections_in_use", "12"},
      {"parlix_connections{state=\"waiting\"}", "4"},
      {"parlix_connections{state=\"board\"}", "5"},
      {"parlix_connections{state=\"other\"}", "3"},
      {"parlix_open_sockets", "11"},
      {"parlix_line_broadcasts_waiting", "3"},
      {"parlix_line_broadcasts_waiting_bytes", "4096"},
      {"parlix_line_broadcasts_started_total", "125"},
      {"parlix_line_broadcasts_completed_total", "124"},
      {"parlix_logins_total", "50"},
      {"parlix_departures_total", "43"},
      {"parlix_line_broadcast_running", "1"},
      {"parlix_message_posts_total", "40"},
      {"parlix_posts_accepted_total", "31"},
      {"parlix_posts_refused_total{reason=\"pace\"}", "6"},
      {"parlix_posts_refused_total{reason=\"busy\"}", "2"},
      {"parlix_posts_refused_total{reason=\"length\"}", "1"},
      {"parlix_limits_total{limit=\"post-pace\"}", "6"},
      {"parlix_limits_total{limit=\"room-full\"}", "9"},
      {"parlix_events_total{event=\"accept-paused\"}", "4"},
      {"parlix_events_total{event=\"some-new-kind\"}", "2"},
      {"parlix_output_waiting_bytes", "777"},
      {"parlix_output_counted_bytes", "1024"},
      {"parlix_output_budget_bytes", "268435456"},
      {"parlix_output_per_connection_max_bytes", "1048576"},
      {"parlix_sent_bytes_total", "123456789012"},
      {"parlix_request_held_bytes", "64"},
      {"parlix_request_held_budget_bytes", "16777216"},
      {"parlix_connections_max", "10000"},
      {"process_resident_memory_bytes", "9437184"},
      {"process_virtual_memory_bytes", "20971520"},
      {"process_cpu_seconds_total", "12.34"},
      {"process_open_fds", "17"},
      {"process_max_fds", "65536"},
      {"process_start_time_seconds", "1700000000.25"},
      {"parlix_registry_consistent", "1"},
  };
  for (const auto& [key, value] : kWant) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(p.series.contains(key));
    EXPECT_EQ(value, p.series.at(key));
  }
  // Counters end in _total, and only they; byte figures end in their unit.
  for (const auto& [name, type] : p.types) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.ends_with("_total") ? "counter" : "gauge", type);
    EXPECT_TRUE(name.starts_with("parlix_") || name.starts_with("process_"));
    if (name.find("bytes") != std::string::npos) {
      EXPECT_TRUE(name.ends_with("_bytes") || name.ends_with("_bytes_total"));
    }
  }
  // An event is no limit: nothing counted twice, nothing in the wrong family.
  EXPECT_FALSE(p.series.contains("parlix_limits_total{limit=\"accept-paused\"}"));
  EXPECT_FALSE(p.series.contains("parlix_events_total{event=\"post-pace\"}"));
}

TEST(MetricsTest, EveryKnownLimitAndEventIsThereBeforeItFirstHappens) {
  // Apart from version, every figure keeps its default. So every known limit and event, and each
  // counter, must already show as a series with the value 0.
  ServerFigures quiet;
  quiet.version = "1.11";
  const Parsed p = Parse(ExpositionText(ServerMetrics(quiet)));
  const auto expect_zero = [&](const std::string& key) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(p.series.contains(key));
    EXPECT_EQ("0", p.series.at(key));
  };
  for (const std::string_view limit : kKnownLimits)
    expect_zero("parlix_limits_total{limit=\"" + std::string(limit) + "\"}");
  for (const std::string_view event : kKnownEvents)
    expect_zero("parlix_events_total{event=\"" + std::string(event) + "\"}");
  // The two that had no series until their first hit.
  expect_zero("parlix_limits_total{limit=\"login-pace\"}");
  expect_zero("parlix_limits_total{limit=\"presence-queue\"}");
  for (const char* counter : {"parlix_logins_total", "parlix_departures_total",
                              "parlix_line_broadcasts_started_total",
                              "parlix_line_broadcasts_completed_total"})
    expect_zero(counter);
  // A zero uptime prints as "0", and the "other" connections come out at 0 when all the connection
  // counts are 0.
  EXPECT_EQ("0", p.series.at("parlix_uptime_seconds"));
  EXPECT_EQ("0", p.series.at("parlix_connections{state=\"other\"}"));
}

TEST(MetricsTest, ReportHasTheSameSeriesOneALineAtInfoEndingWithTheRegistryCheck) {
  ServerFigures f = Busy();
  // Set to false so that parlix_registry_consistent prints 0, which makes the report's last line
  // show it.
  f.chat.lists_agree = false;
  const std::vector<MetricFamily> families = ServerMetrics(f);
  const std::string report = StatusReportText(families);
  const Parsed scraped = Parse(ExpositionText(families));

  std::istringstream in(report);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // "<6>" is the syslog prefix for the info level, and every following line carries it too.
  EXPECT_EQ("<6>parlix status report", line);
  std::map<std::string, std::string> reported;
  std::string last;
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.starts_with("<6>parlix_") || line.starts_with("<6>process_")) << line;
    const size_t space = line.rfind(' ');
    // Drops the three-character "<6>" prefix and splits at the last space, the same way Parse
    // does.
    reported[line.substr(3, space - 3)] = line.substr(space + 1);
    last = line;
  }
  // The report and the scrape must hold exactly the same keys with the same value text.
  EXPECT_EQ(scraped.series, reported);
  EXPECT_EQ("<6>parlix_registry_consistent 0", last);
}

TEST(MetricsTest, UptimeIsWrittenInSecondsToTheMillisecond) {
  const struct {
    milliseconds uptime;
    const char* text;
  } kCases[] = {
      {milliseconds(0), "0"},          {milliseconds(5), "0.005"},
      {milliseconds(1500), "1.5"},     {milliseconds(60000), "60"},
      {milliseconds(86400123), "86400.123"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ServerFigures f;
    f.uptime = c.uptime;
    EXPECT_EQ(c.text, Parse(ExpositionText(ServerMetrics(f))).series.at("parlix_uptime_seconds"));
  }
}

TEST(MetricsTest, TheProcessStartIsTheBootTimePlusItsTicks) {
  const std::string stat = "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n";
  // Fields 3 to 21, then the start (field 22) in ticks since boot.
  const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ";
  // For example, 12345 ticks at 100 a second is 123.45 s after boot, and added to btime 1700000000
  // this gives 1700000123450 ms. The second case's name holds spaces and parentheses but still
  // yields 250 ticks. A want_ms of 0 is expected when btime is missing, when the line has fewer
  // than 22 fields, or when there are zero ticks a second.
  const struct {
    const char* label;
    std::string self_stat;
    std::string stat;
    long ticks_per_second;
    long long want_ms;  // 0: unknown
  } kCases[] = {
      {"a plain name", "42 (parlix)" + fields + "12345 99 0", stat, 100, 1700000123450},
      {"a name with spaces and parentheses", "42 (a) (b c)" + fields + "250 99", stat, 100,
       1700000002500},
      {"btime on the first line", "42 (parlix)" + fields + "100", "btime 1700000000\n", 100,
       1700000001000},
      {"no btime", "42 (parlix)" + fields + "100", "cpu 1\n", 100, 0},
      {"too few fields", "42 (parlix) S 1 2", stat, 100, 0},
      {"no ticks a second", "42 (parlix)" + fields + "100", stat, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want_ms, ProcessStartTime(c.self_stat, c.stat, c.ticks_per_second).count());
  }
  // This process started before now and after the machine did.
  const ProcessFigures own = ReadProcessFigures();
  const auto now = std::chrono::duration_cast<milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  EXPECT_GT(own.start_time.count(), 0);
  EXPECT_LE(own.start_time, now + milliseconds(1000));
  EXPECT_GT(own.resident_bytes, 0u);
  EXPECT_GE(own.max_descriptors, own.open_descriptors);
  EXPECT_GE(own.open_descriptors, 3u);
}

// What Prometheus' own checker says of the figures, where it is installed.
TEST(MetricsTest, PromtoolFindsNothingToSayOfTheFigures) {
  // Skipped when promtool is not on the PATH. Otherwise both the busy figures and the all-default
  // figures are checked.
  if (system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  for (const ServerFigures& f : {Busy(), ServerFigures{}}) {
    char path[] = "/tmp/parlix_metrics_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = ExpositionText(ServerMetrics(f));
    ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
    close(fd);
    const std::string out_path = std::string(path) + ".out";
    // promtool reads the file on stdin. Its stdout and stderr both go to path.out, and both files
    // are removed before the checks.
    const int status = system(
        ("promtool check metrics < " + std::string(path) + " > " + out_path + " 2>&1").c_str());
    std::ifstream in(out_path);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    unlink(out_path.c_str());
    EXPECT_EQ(0, status) << said;
    // promtool must exit 0 and also print nothing, so warnings alone fail the test too.
    EXPECT_EQ("", said);
  }
}

TEST(MetricsTest, LabelValuesAreEscapedAsTheTextFormatWants) {
  EXPECT_EQ("plain-kind", LabelValue("plain-kind"));
  EXPECT_EQ("a\\\"b\\\\c\\nd", LabelValue("a\"b\\c\nd"));
  ServerFigures f;
  // This version would close the label and start a made-up series line. Escaped, it must stay
  // inside the label value, and no line may begin with parlix_fake.
  f.version = "1.11\"}\nparlix_fake 1";
  const std::string text = ExpositionText(ServerMetrics(f));
  EXPECT_NE(std::string::npos, text.find("parlix_build_info{version=\"1.11\\\"}\\nparlix_fake 1\"} 1\n"));
  EXPECT_EQ(std::string::npos, text.find("\nparlix_fake"));
}

}  // namespace
}  // namespace parlix
