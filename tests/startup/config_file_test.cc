/*
 * Tests the reading of the server's settings file, from parsing text into settings through to
 * deciding what a re-read may change. Parsed text yields settings, ordered warnings and an
 * unusable flag; disk reads add missing, unreadable, linked and oversized files, with a stricter
 * reading for reloads. Expected settings are built by applying a mutator to default Settings and
 * compared through SettingsText, so one string equality covers each printed setting and a mismatch
 * shows as readable text. Disk tests work in fresh mkdtemp folders and remove them afterwards.
 */
#include "startup/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fakes/limited_child.h"
#include "startup/number_text.h"

namespace parlix {
namespace {

// Both helpers unwrap with value(), so a test literal that fails to parse stops the test instead
// of quietly becoming a default address or block.
IpAddress Address(std::string_view text) { return ParseIpAddress(text).value(); }
AddressBlock Block(std::string_view text) { return ParseAddressBlock(text).value(); }

// Each file is compared with the defaults changed by `expect`, through the
// printed settings, which name every setting the file can change.
TEST(ConfigFileTest, ReadsEveryKeyAndNamesEachLineItPassesOver) {
  // A mutator applied to default Settings gives the wanted result, which lets each case state only
  // what the file changes; `unusable` is the flag the reading must report.
  struct Case {
    const char* label;
    std::string contents;
    std::function<void(Settings*)> expect;
    std::vector<std::string> warnings;  // a part of each warning, in order
    bool unusable;
  };
  // `port` returns a mutator that sets only port_text; the port is held as text, which is how an
  // out-of-range value such as "70000" can be kept and still reported.
  const auto none = [](Settings*) {};
  const auto port = [](const char* p) { return [p](Settings* s) { s->port_text = p; }; };
  // Rules these cases pin down: a later line for the same key wins; a value that fails its check
  // leaves the earlier line's value and marks the reading unusable; unknown keys and lines without
  // "=" only warn and leave it usable.
  const Case kCases[] = {
      {"empty file keeps the defaults", "", none, {}, false},
      // Line ends.
      {"LF lines", "PortNum=8080\nMaxConnPerAddress=40\n",
       [](Settings* s) {
         // The CR LF case below expects exactly this result, so line ends never reach the value.
         s->port_text = "8080";
         s->limits.max_conn_per_address = 40;
       },
       {}, false},
      {"CR LF lines", "PortNum=8080\r\nMaxConnPerAddress=40\r\n",
       [](Settings* s) {
         s->port_text = "8080";
         s->limits.max_conn_per_address = 40;
       },
       {}, false},
      {"lone CR lines", "PortNum=81\rPortNum=83\r", port("83"), {}, false},
      {"mixed ends, last line unended", "PauseMs=0\nPostBurst=3\r\nPortNum=84", [](Settings* s) {
         // At start an unended last line is still read; the reload reading further down refuses
         // the same shape as possibly cut short.
         s->pause_ms = 0;
         s->limits.post_burst = 3;
         s->port_text = "84";
       },
       {}, false},
      {"an editor's UTF-8 mark is not part of the key", "\xEF\xBB\xBFPortNum=86\r\n", port("86"),
       {}, false},
      // The port, read as it always was.
      {"key case does not matter", "PORTNUM=81\nportnum=82", port("82"), {}, false},
      {"blanks around the value are accepted", "PortNum= 8080 \n", port("8080"), {}, false},
      {"leading zeros are dropped", "PortNum=0080\n", port("80"), {}, false},
      {"half rounds to even, down", "PortNum=80.5\n", port("80"), {}, false},
      {"half rounds to even, up", "PortNum=81.5\n", port("82"), {}, false},
      {"a value that does not convert keeps the line before", "PortNum=81\nPortNum=abc\n",
       port("81"), {"line 2 ignored: PortNum takes a whole number"}, true},
      {"a port out of range is kept but unusable", "PortNum=70000\n", port("70000"),
       {"line 1: port 70000 is outside 1 to 65535"}, true},
      // Lines that are not settings.
      {"comments and blank lines", "# chat\n; port\n\n  \t\nPortNum=84\n", port("84"), {}, false},
      {"a line without =", "[chat]\nPortNum=84\n", port("84"),
       {"line 1 ignored: no \"=\" in it: \"[chat]\""}, false},
      {"an unknown key", "Port=85\nPortNumber=86\n", none,
       {"line 1 ignored: unknown key \"Port\"", "line 2 ignored: unknown key \"PortNumber\""},
       false},
      {"a blank in the key makes another key", "portnum = 8080\n PortNum=8081\n", none,
       {"unknown key \"portnum \" (blanks around a key are part of it)",
        "unknown key \" PortNum\" (blanks around a key are part of it)"},
       false},
      {"control bytes are not written out", "X\x01\x1b[2J=1\n", none,
       {"unknown key \"X??[2J\""}, false},
      // The listening address.
      {"an IPv4 address", "ListenAddress=127.0.0.1\n",
       [](Settings* s) { s->listen_address = Address("127.0.0.1"); }, {}, false},
      {"an IPv6 address with blanks", "ListenAddress= ::1 \n",
       [](Settings* s) { s->listen_address = Address("::1"); }, {}, false},
      {"an IPv6 address in brackets", "listenaddress=[fe80::1]\n",
       [](Settings* s) { s->listen_address = Address("fe80::1"); }, {}, false},
      {"an empty value is every interface again", "ListenAddress=::1\nListenAddress=\n", none, {},
       false},
      {"a host name is no address", "ListenAddress=localhost\n", none,
       {"line 1 ignored: ListenAddress takes one IPv4 or IPv6 address"}, true},
      // The public address of the include script's link.
      {"a public URL", "PublicUrl= https://example.org/chat/ \n",
       [](Settings* s) { s->public_url = "https://example.org/chat/"; }, {}, false},
      {"a bad public URL keeps the one before", "PublicUrl=http://a.example/\nPublicUrl=b.example\n",
       [](Settings* s) { s->public_url = "http://a.example/"; },
       {"line 2 ignored: PublicUrl takes an absolute http:// or https:// address"}, true},
      // The limits.
      {"both per-address limits, 0 meaning none",
       "MaxConnPerAddress=0\nMaxNewUsersPerAddress=3\n",
       [](Settings* s) {
         // 0 here means no limit, while PostBurst and LoginBurst reject 0 as unusable.
         s->limits.max_conn_per_address = 0;
         s->limits.max_new_users_per_address = 3;
       },
       {}, false},
      {"a negative count is unusable", "MaxNewUsersPerAddress=-1\nMaxConnPerAddress=x\n", none,
       {"line 1 ignored: MaxNewUsersPerAddress takes a whole number from 0",
        "line 2 ignored: MaxConnPerAddress takes a whole number from 0"},
       true},
      {"post burst and rate", "PostBurst=1\nPostRate= 0.25 \n",
       [](Settings* s) {
         // Rates are fractional, so 0.25 must survive the parse unrounded, unlike the port and the
         // pause, which round half to even (80.5 to 80, 81.5 to 82, 10.5 to 10).
         s->limits.post_burst = 1;
         s->limits.post_rate = 0.25;
       },
       {}, false},
      {"a rate of 0 is no limit", "PostRate=0\n", [](Settings* s) { s->limits.post_rate = 0; }, {},
       false},
      {"a burst of 0 is unusable", "PostBurst=0\n", none, {"PostBurst takes a whole number from 1"},
       true},
      {"rates that are not plain numbers", "PostRate=-1\nPostRate=inf\nPostRate=0x10\nPostRate=\n",
       none,
       {"line 1 ignored: PostRate", "line 2 ignored: PostRate", "line 3 ignored: PostRate",
        "line 4 ignored: PostRate"},
       true},
      {"login burst and rate", "LoginBurst=3\nloginrate= 0.5 \n",
       [](Settings* s) {
         // The key in this case is written "loginrate": key matching ignores case, while blanks
         // around a key make a different key.
         s->limits.login_burst = 3;
         s->limits.login_rate = 0.5;
       },
       {}, false},
      {"a login rate of 0 is no limit", "LoginRate=0\n",
       [](Settings* s) { s->limits.login_rate = 0; }, {}, false},
      {"unusable login values keep the lines before", "LoginBurst=4\nLoginBurst=0\nLoginRate=-2\n",
       [](Settings* s) { s->limits.login_burst = 4; },
       {"line 2 ignored: LoginBurst takes a whole number from 1",
        "line 3 ignored: LoginRate takes logins a second"},
       true},
      {"proxies by comma and blank", "TrustedProxies=10.0.0.0/8, ::1  192.168.1.7,,fd00::/8\n",
       [](Settings* s) {
         // Entries split on commas and blanks, and the empty entry between ",," is skipped; a bare
         // address becomes a block, which the reload notes print with a full prefix, e.g.
         // "::1/128".
         s->limits.trusted_proxies = {Block("10.0.0.0/8"), Block("::1"), Block("192.168.1.7"),
                                      Block("fd00::/8")};
       },
       {}, false},
      {"a bad proxy entry keeps the line before, named",
       "TrustedProxies=10.0.0.1\nTrustedProxies=10.0.0.2, proxy.example\n",
       [](Settings* s) { s->limits.trusted_proxies = {Block("10.0.0.1")}; },
       {"line 2 ignored: TrustedProxies takes addresses and CIDR blocks separated by commas or "
        "blanks; \"proxy.example\" is neither"},
       true},
      {"a prefix too long for its family", "TrustedProxies=10.0.0.0/33\n", none,
       {"\"10.0.0.0/33\" is neither"}, true},
      {"an empty proxy list trusts nobody", "TrustedProxies=::1\nTrustedProxies=\n", none, {},
       false},
      // The pause.
      {"pause bounds", "PauseMs=0\nPauseMs=51\n", [](Settings* s) { s->pause_ms = 0; },
       {"line 2 ignored: PauseMs takes a whole number of milliseconds from 0 to 50"}, true},
      {"pause rounds as the port does", "PauseMs=10.5\n", [](Settings* s) { s->pause_ms = 10; },
       {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const ConfigReading r = ParseConfig(c.contents, "/x/config.ini");
    Settings want;
    c.expect(&want);
    // Comparing printed text instead of fields makes a failure show the whole settings side by
    // side.
    EXPECT_EQ(SettingsText(want), SettingsText(r.settings));
    EXPECT_EQ(c.unusable, r.unusable);
    // The count is asserted first so the index loop below never reads past r.warnings.
    ASSERT_EQ(c.warnings.size(), r.warnings.size()) << ::testing::PrintToString(r.warnings);
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      // Each warning must begin with the path passed to ParseConfig followed by " line ", so a
      // message always says where in which file.
      EXPECT_EQ(0u, r.warnings[i].find("/x/config.ini line ")) << r.warnings[i];
      EXPECT_NE(std::string::npos, r.warnings[i].find(c.warnings[i])) << r.warnings[i];
    }
  }
}

TEST(ConfigFileTest, PublicUrlIsAnAbsoluteWebAddressThatCannotBreakOutOfAScriptString) {
  // Accepted: http or https in any letter case, a port, a query with "&" and "%22"; the escaped
  // quote is only percent text, which cannot end a script string.
  const char* kUsable[] = {"https://example.org/chat/", "http://example.org:8090",
                           "HTTPS://example.org/c?room=1&x=%22"};
  // Refused: relative or scheme-relative forms, other schemes, no host, and any quote, backslash,
  // "<", blank, tab, non-ASCII byte or DEL, any of which could end or break the script string the
  // address is placed into.
  const char* kUnusable[] = {
      "example.org/chat",       "//example.org/chat", "javascript:alert(1)", "ftp://example.org/",
      "https://",               "https:///chat",      "https://a\"+alert(1)+\"", "https://a'b",
      "https://a</script>",     "https://a\\u0022",   "https://a b",         "https://a\tb",
      "https://ex\xC3\xA4mple", "https://a\x7f",
  };
  for (const char* url : kUsable) {
    SCOPED_TRACE(url);
    // ParseConfig is called here without a path, so the test relies on a default for that
    // argument.
    const ConfigReading r = ParseConfig(std::string("PublicUrl=") + url + "\n");
    EXPECT_EQ(url, r.settings.public_url);
    EXPECT_FALSE(r.unusable);
  }
  for (const char* url : kUnusable) {
    SCOPED_TRACE(url);
    const ConfigReading r = ParseConfig(std::string("PublicUrl=") + url + "\n");
    // A refused address leaves public_url at its default, here checked to be the empty string.
    EXPECT_EQ("", r.settings.public_url);
    EXPECT_TRUE(r.unusable);
  }
}

TEST(ConfigFileTest, PrintedSettingsReadBackToTheSameSettings) {
  Settings s;
  s.port_text = "8080";
  s.listen_address = Address("2001:db8::7");
  s.public_url = "https://example.org/chat/";
  s.limits.max_conn_per_address = 0;
  s.limits.max_new_users_per_address = 3;
  s.limits.post_burst = 9;
  s.limits.post_rate = 0.1;
  s.limits.login_burst = 2;
  s.limits.login_rate = 0.25;
  s.limits.trusted_proxies = {Block("10.0.0.0/8"), Block("::1")};
  s.pause_ms = 7;
  // A bracketed IPv6 address with a port; the assert guards that the parse succeeded before the
  // round trip uses it.
  s.status_address = ParseStatusAddress("[2001:db8::7]:9190");
  ASSERT_TRUE(s.status_address);
  // Both the defaults and a settings value with every field changed must print to text that reads
  // back with no warnings and prints the same.
  for (const Settings& settings : {Settings{}, s}) {
    const std::string text = SettingsText(settings);
    SCOPED_TRACE(text);
    const ConfigReading r = ParseConfig(text);
    EXPECT_TRUE(r.warnings.empty()) << ::testing::PrintToString(r.warnings);
    EXPECT_EQ(text, SettingsText(r.settings));
  }
  // Text equality alone would pass even if printing rounded 0.1 consistently; these field checks
  // show the values themselves survive the trip.
  EXPECT_EQ(0.1, ParseConfig(SettingsText(s)).settings.limits.post_rate);
  EXPECT_EQ(s.limits.trusted_proxies, ParseConfig(SettingsText(s)).settings.limits.trusted_proxies);
  EXPECT_EQ(s.status_address, ParseConfig(SettingsText(s)).settings.status_address);
}

class ConfigFileOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the template in place, so it must be a writable array, not a string
    // literal.
    char dir[] = "/tmp/parlix-config-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ConfigFileOnDiskTest, MissingFileIsTheDefaultsAndAnUnreadableOneIsReported) {
  // A missing file is not a problem: found is false, no warning, and the defaults apply, with port
  // "90".
  const ConfigReading missing = ReadConfig(dir_ + "/config.ini");
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.unusable);
  EXPECT_TRUE(missing.warnings.empty());
  EXPECT_EQ("90", missing.settings.port_text);

  // A directory in the file's place (root can read any plain file).
  ASSERT_EQ(0, mkdir((dir_ + "/config.ini").c_str(), 0755));
  const ConfigReading unreadable = ReadConfig(dir_ + "/config.ini");
  EXPECT_TRUE(unreadable.unusable);
  ASSERT_EQ(1u, unreadable.warnings.size());
  // The message carries errno and its text, here 21, and says the defaults apply.
  EXPECT_EQ("cannot read " + dir_ + "/config.ini (21: Is a directory); the defaults apply",
            unreadable.warnings[0]);
  EXPECT_EQ("90", unreadable.settings.port_text);
}

TEST_F(ConfigFileOnDiskTest, ASymbolicLinkIsReadThrough) {
  ASSERT_EQ(0, mkdir((dir_ + "/etc").c_str(), 0755));
  std::ofstream(dir_ + "/etc/config.ini") << "PortNum=8123\nMaxConnPerAddress=4\n";
  std::filesystem::create_symlink(dir_ + "/etc/config.ini", dir_ + "/config.ini");
  const ConfigReading r = ReadConfig(dir_ + "/config.ini");
  EXPECT_EQ("8123", r.settings.port_text);
  EXPECT_EQ(4, r.settings.limits.max_conn_per_address);
  // A warning names the path the server was given, not the link's target.
  std::ofstream(dir_ + "/etc/config.ini") << "Nonsense\n";
  EXPECT_EQ(0u, ReadConfig(dir_ + "/config.ini").warnings.at(0).find(dir_ + "/config.ini line 1"));
}

TEST(ConfigFileTest, SettingThePortKeepsEveryOtherLine) {
  struct Case {
    const char* label;
    std::string before;
    std::string after;
  };
  // WithPortLine rewrites the first port line in place as "PortNum=", drops later port lines
  // because a later line would win, keeps the file's line ends and a leading UTF-8 mark, and
  // appends a line in the file's style when none exists; an empty input gets CR LF.
  const Case kCases[] = {
      {"no file: the port line alone, as the dialog always wrote it", "", "PortNum=8080\r\n"},
      {"a file holding only the port comes out as before", "PortNum=90\r\n", "PortNum=8080\r\n"},
      {"other settings stay, in place",
       "PortNum=90\r\nMaxConnPerAddress=40\r\nListenAddress=127.0.0.1\r\n",
       "PortNum=8080\r\nMaxConnPerAddress=40\r\nListenAddress=127.0.0.1\r\n"},
      {"an LF file keeps its comments and its line ends",
       "# mine\nMaxConnPerAddress=40\nportnum=90\n\nPauseMs=0\n",
       "# mine\nMaxConnPerAddress=40\nPortNum=8080\n\nPauseMs=0\n"},
      {"no port line: one is added in the file's style", "PauseMs=0\n", "PauseMs=0\nPortNum=8080\n"},
      {"an unended last line is ended first", "PauseMs=0\r\nPostBurst=2",
       "PauseMs=0\r\nPostBurst=2\r\nPortNum=8080\r\n"},
      {"an unended port line gets a line end", "A=1\nPortNum=90", "A=1\nPortNum=8080\n"},
      {"later port lines would win, so they go", "portnum=1\r\nX=1\r\nPORTNUM=2\r\nY=2\r\n",
       "PortNum=8080\r\nX=1\r\nY=2\r\n"},
      {"lines that only look like the port stay", "PortNum =5\n# PortNum=6\n",
       "PortNum =5\n# PortNum=6\nPortNum=8080\n"},
      {"the UTF-8 mark stays in front", "\xEF\xBB\xBFPortNum=90\r\nA=1\r\n",
       "\xEF\xBB\xBFPortNum=8080\r\nA=1\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string after = WithPortLine(c.before, "8080");
    EXPECT_EQ(c.after, after);
    // Read back, only the port differs from the file before.
    Settings want = ParseConfig(c.before).settings;
    want.port_text = "8080";
    EXPECT_EQ(SettingsText(want), SettingsText(ParseConfig(after).settings));
  }
}

TEST(ConfigFileTest, ReloadNotesSayWhatChangesNowAndWhatWaitsForARestart) {
  // Running and read settings differ here in limits, proxies, pause, port and address; the
  // defaults shown in the notes are 16 for MaxNewUsersPerAddress and 90 for the port.
  Settings running;
  running.pause_ms = 0;
  Settings read = running;
  read.limits.max_new_users_per_address = 2;
  read.limits.trusted_proxies = {Block("10.0.0.0/8")};
  read.port_text = "8080";
  read.listen_address = Address("127.0.0.1");
  read.pause_ms = 20;

  struct Case {
    const char* label;
    Settings read;
    bool pause_from_command_line;
    std::vector<std::pair<LogLevel, std::string>> notes;
  };
  // Changes that apply at once are info notes; port, listen address and status address only take
  // effect on restart, so they are warnings. EXPECT_EQ on the vector also fixes the notes' order.
  const Case kCases[] = {
      {"nothing changed", running, false, {{LogLevel::kInfo, "config.ini re-read: nothing changed"}}},
      {"limits now, address and port later", read, false,
       {{LogLevel::kInfo, "config.ini re-read: MaxNewUsersPerAddress is now 2 (was 16)"},
        {LogLevel::kInfo, "config.ini re-read: TrustedProxies is now 10.0.0.0/8 (was none)"},
        {LogLevel::kInfo, "config.ini re-read: PauseMs is now 20 (was 0)"},
        {LogLevel::kWarning,
         "config.ini re-read: PortNum is now 8080, but the server keeps listening on port 90 "
         "until it is restarted"},
        {LogLevel::kWarning,
         "config.ini re-read: ListenAddress is now 127.0.0.1, but the server keeps listening on "
         "every interface until it is restarted"}}},
      {"the command line's pause wins", [&] {
         Settings s = running;
         s.pause_ms = 20;
         return s;
       }(),
       true,
       {{LogLevel::kInfo,
         "config.ini re-read: PauseMs=20 is passed over; --pause-ms=0 on the command line wins"}}},
      {"a status endpoint waits for a restart", [&] {
         Settings s = running;
         s.status_address = ParseStatusAddress("127.0.0.1:9190");
         return s;
       }(),
       false,
       {{LogLevel::kWarning,
         "config.ini re-read: StatusAddress is now 127.0.0.1:9190, but the server keeps its "
         "status endpoint off until it is restarted"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::vector<std::pair<LogLevel, std::string>> notes;
    for (const ReloadNote& n : ReloadNotes(running, c.read, c.pause_from_command_line))
      notes.emplace_back(n.level, n.text);
    EXPECT_EQ(c.notes, notes);
  }
}

TEST(ConfigFileTest, ReloadNotesWarnWhenATrustedProxyIsDroppedAndNameOnlyAPauseLineThatIsThere) {
  Settings running;
  running.limits.trusted_proxies = {Block("10.0.0.0/8"), Block("::1")};
  running.pause_ms = 0;
  struct Case {
    const char* label;
    std::vector<AddressBlock> proxies;
    bool pause_in_file;
    std::vector<std::pair<LogLevel, std::string>> notes;
  };
  const std::string lost = "; clients behind a proxy no longer listed are counted by the proxy's own address";
  // Dropping any trusted proxy is a warning with the `lost` suffix, because clients behind it are
  // then counted by the proxy's address; only adding one is info.
  const Case kCases[] = {
      {"all dropped", {}, false,
       {{LogLevel::kWarning, "config.ini re-read: TrustedProxies is now none (was 10.0.0.0/8, ::1/128)" + lost}}},
      {"one dropped, one added", {Block("::1"), Block("192.0.2.0/24")}, false,
       {{LogLevel::kWarning,
         "config.ini re-read: TrustedProxies is now ::1/128, 192.0.2.0/24 (was 10.0.0.0/8, ::1/128)" + lost}}},
      {"one added", {Block("10.0.0.0/8"), Block("::1"), Block("192.0.2.1")}, false,
       {{LogLevel::kInfo,
         "config.ini re-read: TrustedProxies is now 10.0.0.0/8, ::1/128, 192.0.2.1/32 (was 10.0.0.0/8, ::1/128)"}}},
      {"the default pause of a file without PauseMs is not passed over",
       {Block("10.0.0.0/8"), Block("::1")}, false,
       {{LogLevel::kInfo, "config.ini re-read: nothing changed"}}},
      {"a PauseMs line is", {Block("10.0.0.0/8"), Block("::1")}, true,
       {{LogLevel::kInfo,
         "config.ini re-read: PauseMs=50 is passed over; --pause-ms=0 on the command line wins"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Settings read;  // PauseMs at its default, 50
    read.limits.trusted_proxies = c.proxies;
    std::vector<std::pair<LogLevel, std::string>> notes;
    for (const ReloadNote& n : ReloadNotes(running, read, true, c.pause_in_file))
      notes.emplace_back(n.level, n.text);
    EXPECT_EQ(c.notes, notes);
  }
}

// What SIGHUP reads: a file that cannot be read whole gives no settings and
// says why; one that can gives what the start would.
// `first` and then comment lines up to `size` bytes in all.
std::string Padded(const std::string& first, size_t size) {
  // Pads to exactly `size` bytes: each added line is up to 79 '#' plus '\n'. From 12 bytes to 100:
  // an 80-byte line gives 92, then 7 '#' and '\n' give 100. Text already at or past `size` comes
  // back unchanged.
  std::string text = first;
  while (text.size() < size) {
    const size_t line = std::min<size_t>(80, size - text.size());
    text += std::string(line - 1, '#') + "\n";
  }
  return text;
}

// A file of `size` bytes that takes no room on the disk.
void Sparse(const std::string& path, off_t size) {
  // The temporary ofstream closes at the end of this statement, so the line is on disk before
  // truncate extends the file with zero bytes.
  std::ofstream(path) << "PostBurst=3\n";
  ASSERT_EQ(0, truncate(path.c_str(), size));
}

// This text is the expected message at start and the expected problem on reload alike.
constexpr char kTooLarge[] =
    "is larger than 64 KiB, far more than any settings file holds, so it was not read";

// At start a file past the size bound is refused as one that cannot be
// read: the defaults with a warning, and a value the start cannot use.
TEST(ConfigFileTest, AFilePastTheSizeBoundIsRefusedUnreadAtStart) {
  char tmpl[] = "/tmp/parlix-large-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string path = std::string(tmpl) + "/config.ini";
  // 1 GiB, far past the bound, yet sparse so the test uses almost no disk.
  Sparse(path, off_t{1} << 30);
  const ConfigReading reading = ReadConfig(path);
  EXPECT_TRUE(reading.found);
  EXPECT_TRUE(reading.unusable);
  EXPECT_EQ(std::vector<std::string>{path + " " + kTooLarge + "; the defaults apply"},
            reading.warnings);
  // The file starts with PostBurst=3, so seeing the default post burst shows the oversized file
  // was refused without being read.
  EXPECT_EQ(SafetyLimits{}.post_burst, reading.settings.limits.post_burst);
  // The byte reader reports the refusal as EFBIG, the errno that the warning above is built from.
  EXPECT_EQ(EFBIG, ReadConfigBytes(path).error);
  std::filesystem::remove_all(tmpl);
}

TEST(ConfigFileTest, ReadingForAReloadRefusesAFileThatCannotBeReadWhole) {
  char tmpl[] = "/tmp/parlix-reload-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string path = dir + "/config.ini";
  const auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string problem;  // empty: the file is read
  };
  // Reload is stricter than start: an empty file or one without a final line end is refused as
  // possibly being written, while a lone CR counts as a line end.
  const Case kCases[] = {
      {"missing", [] {}, "does not exist"},
      {"empty", [&] { write(""); }, "is empty, so it may be being written"},
      {"cut short", [&] { write("PostBurst=3\nPauseMs=1"); },
       "ends without a line end, so it may be cut short or being written"},
      {"a dangling link", [&] { std::filesystem::create_symlink(dir + "/gone.ini", path); },
       "is a symbolic link to a file that does not exist"},
      {"a directory", [&] { std::filesystem::create_directory(path); }, "cannot be read (21: Is a directory)"},
      {"whole, CR LF", [&] { write("PostBurst=3\r\n"); }, ""},
      {"whole, a lone CR", [&] { write("PostBurst=3\r"); }, ""},
      // A settings file is a few KiB; the bound holds a whole one padded
      // with comments, and refuses a byte more, or a huge file, unread.
      {"at the size bound", [&] { write(Padded("PostBurst=3\n", kMaxConfigBytes)); }, ""},
      {"a byte past the bound", [&] { write(Padded("PostBurst=3\n", kMaxConfigBytes + 1)); },
       kTooLarge},
      {"1 GiB (sparse)", [&] { Sparse(path, off_t{1} << 30); }, kTooLarge},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Cases leave a file, a link or a directory at the path, so it is cleared before each arrange.
    std::filesystem::remove_all(path);
    c.arrange();
    const ReloadReading reading = ReadConfigForReload(path);
    EXPECT_EQ(c.problem, reading.problem);
    // A reading carries settings exactly when it names no problem.
    EXPECT_EQ(c.problem.empty(), reading.config.has_value());
    if (reading.config) EXPECT_EQ(3, reading.config->settings.limits.post_burst);
  }

  // Kept from the server's user (root's file, 0600, and a server that runs
  // as parlix): the warning says what to do about it.
  std::filesystem::remove_all(path);
  write("PostBurst=3\n");
  // Mode 0 blocks every user, but root would read it anyway; the child drops that override first.
  ASSERT_EQ(0, chmod(path.c_str(), 0));
  const int status = ExitStatusOfChild([&] {
    // The child exits 2 if the override cannot be dropped, 1 on a wrong reading and 0 on the
    // expected refusal, so the status tells which step failed.
    if (!DropFilePermissionOverrides()) return 2;
    const ReloadReading reading = ReadConfigForReload(path);
    return !reading.config && reading.problem ==
                                  "cannot be read (13: Permission denied); make it readable by "
                                  "the user the server runs as"
               ? 0
               : 1;
  });
  EXPECT_EQ(0, status);
  std::filesystem::remove_all(dir);
}

TEST(ConfigFileTest, WholeNumberAcceptsOnlyTheLenientForms) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  // Accepted forms: blanks around, a sign, a fraction rounded half to even (2.5 to 2, 3.5 to 4,
  // -2.5 to -2, -0.5 to 0), and an exponent (1e2 to 100), within the int32 range. Refused: empty,
  // a lone sign, an unfinished exponent, hex, inner blanks, overflow.
  const Case kCases[] = {
      {"80", 80},         {" +80 ", 80},      {"-0.5", 0},        {"2.5", 2},
      {"3.5", 4},         {"-2.5", -2},       {".5", 0},          {"1.", 1},
      {"1e2", 100},       {"1E+2", 100},      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},         {"-2147483649", std::nullopt},
      {"", std::nullopt}, {" ", std::nullopt}, {"+", std::nullopt}, {"1e", std::nullopt},
      {"0x10", std::nullopt}, {"1 2", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, WholeNumber(c.text));
  }
}

}  // namespace
}  // namespace parlix
