#include "startup/metrics.h"

#include <gtest/gtest.h>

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
  f.connections_in_use = 12;
  f.connections_waiting = 4;
  f.connections_board = 5;
  f.open_sockets = 11;
  f.output_bytes_waiting = 777;
  f.bytes_sent = 123456789012ULL;
  f.request_bytes_held = 64;
  f.limits = {{"post-pace", 6}, {"room-full", 9}, {"some-new-limit", 2}};
  return f;
}

// Series by "name{labels}" from the exposition text, with the HELP and
// TYPE lines seen before each name.
struct Parsed {
  std::map<std::string, std::string> series;
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  std::vector<std::string> problems;
};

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
      {"parlix_line_broadcast_bytes_waiting", "4096"},
      {"parlix_line_broadcast_running", "1"},
      {"parlix_message_posts_total", "40"},
      {"parlix_posts_accepted_total", "31"},
      {"parlix_posts_refused_total{reason=\"pace\"}", "6"},
      {"parlix_posts_refused_total{reason=\"busy\"}", "2"},
      {"parlix_posts_refused_total{reason=\"length\"}", "1"},
      {"parlix_limits_total{limit=\"post-pace\"}", "6"},
      {"parlix_limits_total{limit=\"room-full\"}", "9"},
      {"parlix_limits_total{limit=\"some-new-limit\"}", "2"},
      {"parlix_output_bytes_waiting", "777"},
      {"parlix_sent_bytes_total", "123456789012"},
      {"parlix_request_bytes_held", "64"},
      {"parlix_registry_consistent", "1"},
  };
  for (const auto& [key, value] : kWant) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(p.series.contains(key));
    EXPECT_EQ(value, p.series.at(key));
  }
  // Counters end in _total, and only they.
  for (const auto& [name, type] : p.types) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.ends_with("_total") ? "counter" : "gauge", type);
    EXPECT_EQ(0u, name.rfind("parlix_", 0));
  }
}

TEST(MetricsTest, EveryKnownLimitIsThereBeforeItFirstActs) {
  ServerFigures quiet;
  quiet.version = "1.11";
  const Parsed p = Parse(ExpositionText(ServerMetrics(quiet)));
  for (const std::string_view limit : kKnownLimits) {
    SCOPED_TRACE(limit);
    const std::string key = "parlix_limits_total{limit=\"" + std::string(limit) + "\"}";
    ASSERT_TRUE(p.series.contains(key));
    EXPECT_EQ("0", p.series.at(key));
  }
  EXPECT_EQ("0", p.series.at("parlix_uptime_seconds"));
  EXPECT_EQ("0", p.series.at("parlix_connections{state=\"other\"}"));
}

TEST(MetricsTest, ReportHasTheSameSeriesOneALineAtInfoEndingWithTheRegistryCheck) {
  ServerFigures f = Busy();
  f.chat.lists_agree = false;
  const std::vector<MetricFamily> families = ServerMetrics(f);
  const std::string report = StatusReportText(families);
  const Parsed scraped = Parse(ExpositionText(families));

  std::istringstream in(report);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ("<6>parlix status report", line);
  std::map<std::string, std::string> reported;
  std::string last;
  while (std::getline(in, line)) {
    ASSERT_EQ(0u, line.rfind("<6>parlix_", 0)) << line;
    const size_t space = line.rfind(' ');
    reported[line.substr(3, space - 3)] = line.substr(space + 1);
    last = line;
  }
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

TEST(MetricsTest, LabelValuesAreEscapedAsTheTextFormatWants) {
  EXPECT_EQ("plain-kind", LabelValue("plain-kind"));
  EXPECT_EQ("a\\\"b\\\\c\\nd", LabelValue("a\"b\\c\nd"));
  ServerFigures f;
  f.version = "1.11\"}\nparlix_fake 1";
  const std::string text = ExpositionText(ServerMetrics(f));
  EXPECT_NE(std::string::npos, text.find("parlix_build_info{version=\"1.11\\\"}\\nparlix_fake 1\"} 1\n"));
  EXPECT_EQ(std::string::npos, text.find("\nparlix_fake"));
}

}  // namespace
}  // namespace parlix
