#include "startup/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "startup/number_text.h"

namespace parlix {
namespace {

TEST(ConfigFileTest, PortTextFromConfigLines) {
  struct Case {
    const char* label;
    std::string contents;
    const char* port;
  };
  const Case kCases[] = {
      {"empty file keeps the default", "", "90"},
      {"plain setting", "PortNum=8080\r\n", "8080"},
      {"key case does not matter", "PORTNUM=81\r\nportnum=82", "82"},
      {"blank before = makes another key", "portnum = 8080\r\n", "90"},
      {"blank before the key makes another key", " PortNum=8080\r\n", "90"},
      {"blanks around the value are accepted", "PortNum= 8080 \r\n", "8080"},
      {"tabs around the value are accepted", "PortNum=\t8080\t\r\n", "8080"},
      {"a value that does not convert is skipped", "PortNum=81\r\nPortNum=abc\r\n", "81"},
      {"the last converting line wins", "PortNum=81\r\nPortNum=82\r\n", "82"},
      {"leading zeros are dropped", "PortNum=0080\r\n", "80"},
      {"half rounds to even, down", "PortNum=80.5\r\n", "80"},
      {"half rounds to even, up", "PortNum=81.5\r\n", "82"},
      {"a lone CR ends a line", "PortNum=81\rPortNum=83\r", "83"},
      {"a lone LF does not end a line", "PortNum=81\nPortNum=83\r\n", "90"},
      {"lines without = are ignored", "[chat]\r\nPortNum=84\r\nnothing\r\n", "84"},
      {"other keys are ignored", "Port=85\r\nPortNumber=86\r\n", "90"},
      {"the value is everything after the first =", "PortNum=8=8\r\n", "90"},
      {"hexadecimal is refused", "PortNum=&H50\r\n", "90"},
      {"digit groups are refused", "PortNum=1,000\r\n", "90"},
      {"trailing letters are refused", "PortNum=8080xy\r\n", "90"},
      {"out of the 32-bit range is refused", "PortNum=2147483648\r\n", "90"},
      {"a number with exponent converts", "PortNum=8e3\r\n", "8000"},
      {"a negative number converts (refused later when listening)", "PortNum=-5\r\n", "-5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.port, PortTextFromConfig(c.contents, "90"));
  }
}

TEST(ConfigFileTest, WholeNumberAcceptsOnlyTheLenientForms) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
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

TEST(ConfigFileTest, PerAddressLimitsFromConfigLines) {
  struct Case {
    const char* label;
    std::string contents;
    int conns;
    int new_users;
  };
  const SafetyLimits defaults;
  const int dc = defaults.max_conn_per_address;
  const int du = defaults.max_new_users_per_address;
  const Case kCases[] = {
      {"no lines keep the defaults", "PortNum=8080\r\n", dc, du},
      {"both set", "MaxConnPerAddress=40\r\nMaxNewUsersPerAddress=3\r\n", 40, 3},
      {"key case does not matter", "maxconnperaddress=41\rMAXNEWUSERSPERADDRESS=4", 41, 4},
      {"0 means no limit", "MaxConnPerAddress=0\r\nMaxNewUsersPerAddress=0\r\n", 0, 0},
      {"the last converting line wins", "MaxConnPerAddress=5\r\nMaxConnPerAddress=x\r\n", 5, du},
      {"a negative count is passed over", "MaxNewUsersPerAddress=-1\r\n", dc, du},
      {"blanks and fractions as for the port", "MaxConnPerAddress= 7.5 \r\n", 8, du},
      {"blank before = makes another key", "MaxConnPerAddress =9\r\n", dc, du},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const SafetyLimits limits = LimitsFromConfig(c.contents, SafetyLimits{});
    EXPECT_EQ(c.conns, limits.max_conn_per_address);
    EXPECT_EQ(c.new_users, limits.max_new_users_per_address);
  }
  // The port is read from the same text as before.
  EXPECT_EQ("8080", PortTextFromConfig("MaxConnPerAddress=3\r\nPortNum=8080\r\n", "90"));
}

TEST(ConfigFileTest, TrustedProxiesFromAConfigLine) {
  EXPECT_TRUE(LimitsFromConfig("PortNum=8080\r\n", SafetyLimits{}).trusted_proxies.empty());
  const SafetyLimits limits =
      LimitsFromConfig("TrustedProxies=127.0.0.1, 10.0.0.0/8 ::1\r\n", SafetyLimits{});
  std::vector<std::string> blocks;
  for (const AddressBlock& b : limits.trusted_proxies) blocks.push_back(AddressBlockText(b));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1/32", "10.0.0.0/8", "::1/128"}), blocks);
}

TEST(ConfigFileTest, MissingOrUnreadableFileKeepsThePort) {
  EXPECT_EQ("90", ReadPortText("/nonexistent/dir/config.ini", "90"));
  // A directory in the file's place (root can read any plain file).
  char dir[] = "/tmp/parlix-config-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  EXPECT_EQ("90", ReadPortText(dir, "90"));
  rmdir(dir);
}

}  // namespace
}  // namespace parlix
